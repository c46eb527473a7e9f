"""The build's configure step finding its interpreters: the panel's own
first (under a test root, the root's), then pyenv's versions and PATH,
-DQM_PYTHONS over all of them; each found interpreter's version picks the
build it serves, and with neither CPython configure stops at once saying
where it looked."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import testlib


def pyenv_roots():
    roots = {os.environ.get("PYENV_ROOT", ""), os.path.expanduser("~/.pyenv"), "/root/.pyenv"}
    try:
        roots.add(subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 universal_newlines=True).stdout.strip())
    except OSError:
        pass
    return sorted(r for r in roots if r and os.path.isdir(r))


def newest(ver):
    for r in pyenv_roots():
        found = sorted(glob.glob("%s/versions/%s*/bin/python%s" % (r, ver, ver)))
        if found:
            return found[-1]
    return None


def version_of(exe):
    return subprocess.run([exe, "-c", "import sys;print('%d.%d'%sys.version_info[:2])"], stdout=subprocess.PIPE,
                          universal_newlines=True, check=True).stdout.strip()


class Configure(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-configure-")
        self.root = self.tmp + "/root"
        self.panel_py = self.root + "/www/server/panel/pyenv/bin/python3"
        os.makedirs(os.path.dirname(self.panel_py))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def configure(self, *args, hide_pyenv=False, path=None):
        """cmake's configure of the tree into a build folder of its own; with
        hide_pyenv, pyenv's folders look empty to it."""
        b = self.tmp + "/build"
        shutil.rmtree(b, ignore_errors=True)
        cmd = ["cmake", "-S", testlib.SRC, "-B", b, "-DQM_OUT_DIR=" + self.tmp + "/out"] + list(args)
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        env["QUILLMOOR_ROOT"] = self.root
        if path:
            env["PATH"] = path
        if hide_pyenv:
            mounts = "".join("mount -t tmpfs none '%s' && " % r for r in pyenv_roots())
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", mounts + 'exec "$@"', "sh"] + cmd
        r = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                           timeout=600)
        note = b + "/python-note.txt"
        return r.returncode, r.stdout, " ".join(r.stdout.split()), testlib.read(note) if os.path.exists(note) else ""

    def test_the_panels_interpreter_is_taken_first(self):
        for ver, other in (("3.12", "3.7"), ("3.7", "3.12")):
            with self.subTest(panel=ver):
                if not newest(ver) or not newest(other):
                    self.skipTest("pyenv has no CPython 3.12 and 3.7")
                if os.path.lexists(self.panel_py):
                    os.unlink(self.panel_py)
                os.symlink(newest(ver), self.panel_py)
                rc, out, _, note = self.configure()
                self.assertEqual(rc, 0, out)
                self.assertIn("-- CPython %s: %s\n" % (ver, self.panel_py), out)
                self.assertIn("-- CPython %s: %s\n" % (other, newest(other)), out)
                self.assertEqual(note, "")

    def test_named_interpreters_override_the_panels(self):
        if not newest("3.12") or not newest("3.7"):
            self.skipTest("pyenv has no CPython 3.12 and 3.7")
        os.symlink(newest("3.12"), self.panel_py)
        rc, out, _, note = self.configure("-DQM_PYTHONS=" + newest("3.7"))
        self.assertEqual(rc, 0, out)
        self.assertIn("-- CPython 3.7: %s\n" % newest("3.7"), out)
        self.assertNotIn("-- CPython 3.12:", out)
        # the build it skips is said again where `make build` ends
        self.assertIn("CPython 3.12 (with its headers) was not found", note)
        self.assertIn("-DQM_PYTHONS", note)

    def test_neither_found_stops_configure_at_once(self):
        path = "/usr/local/bin:/usr/bin:/bin"
        if shutil.which("python3.12", path=path) or shutil.which("python3.7", path=path):
            self.skipTest("a CPython 3.12 or 3.7 is on the system's PATH")
        system = shutil.which("python3", path=path)
        cases = [("no panel interpreter", None, self.panel_py + " (not there)")]
        if system and version_of(system) not in ("3.12", "3.7"):
            cases.append(("the panel's of another version", system,
                          "The panel's interpreter %s is CPython %s" % (self.panel_py, version_of(system))))
        for what, target, said in cases:
            with self.subTest(what):
                if os.path.lexists(self.panel_py):
                    os.unlink(self.panel_py)
                if target:
                    os.symlink(target, self.panel_py)
                rc, out, flat, _ = self.configure(hide_pyenv=True, path=path)
                self.assertNotEqual(rc, 0, out)
                self.assertIn("Neither CPython 3.12 nor CPython 3.7 (with its headers) was found", flat)
                self.assertIn(said, flat)
                self.assertIn("pyenv's versions folders", flat)
                self.assertIn("-DQM_PYTHONS", flat)
                # before anything else was looked for
                self.assertNotIn("Found PkgConfig", out)
                self.assertFalse(os.path.exists(self.tmp + "/build/Makefile"))


if __name__ == "__main__":
    unittest.main()
