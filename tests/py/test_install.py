"""`make install` (scripts/install-plugin) into the test root: each binary
stripped, what both interpreters' builds share installed once in
PLUGIN/lib and linked from each interpreter's folder, and the installed
entry script working from there, its site-user commands included; an
install that fails changes nothing installed."""
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import testlib
from testlib import ROOT

import qm_common as C

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(C.__file__)))
HERE = "python%d.%d" % sys.version_info[:2]


def sections(path):
    """The section names of an ELF file."""
    out = subprocess.run(["readelf", "-S", "-W", path], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    return {line.split("]", 1)[1].split()[0] for line in out.splitlines() if line.strip().startswith("[")
            and "]" in line and line.split("]", 1)[1].split()}


def install():
    subprocess.run([os.path.join(testlib.SRC, "scripts", "install-plugin"), BUILD], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, QUILLMOOR_ROOT=ROOT))


def tree(top):
    """Every entry under top with its inode, mode and content (a link: its target)."""
    out = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            path = os.path.join(d, n)
            st = os.lstat(path)
            what = None
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(path, top)] = (st.st_ino, st.st_mode, what)
    return out


class Layout(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.plugin = testlib.install_plugin()
        cls.lib = cls.plugin + "/lib"
        cls.folders = sorted(n for n in os.listdir(BUILD) if n.startswith("python") and os.path.isdir(BUILD + "/" + n))

    def test_shared_files_installed_once_and_linked(self):
        built = [f for f in os.listdir(BUILD + "/" + HERE) if f.startswith("libqm_") or f == "qm-launch"]
        self.assertIn("libqm_common.so", built)
        self.assertIn("qm-launch", built)
        for name in built:
            with self.subTest(name=name):
                self.assertTrue(os.path.isfile(self.lib + "/" + name) and not os.path.islink(self.lib + "/" + name))
                for folder in self.folders:
                    self.assertEqual(os.readlink("%s/%s/%s" % (self.lib, folder, name)), "../" + name)

    def test_modules_stay_in_their_interpreters_folder(self):
        for folder in self.folders:
            mods = [f for f in os.listdir(BUILD + "/" + folder) if f.startswith("qm_") and f.endswith(".so")]
            self.assertTrue(mods, folder)
            for m in mods:
                path = "%s/%s/%s" % (self.lib, folder, m)
                self.assertTrue(os.path.isfile(path) and not os.path.islink(path), path)

    def test_binaries_are_stripped(self):
        paths = [self.lib + "/" + n for n in os.listdir(self.lib) if os.path.isfile(self.lib + "/" + n)]
        paths += [self.lib + "/" + HERE + "/" + n for n in os.listdir(self.lib + "/" + HERE)
                  if not os.path.islink(self.lib + "/" + HERE + "/" + n)]
        self.assertGreater(len(paths), 10)
        for p in paths:
            with self.subTest(p=p):
                self.assertFalse({".symtab", ".debug_info"} & sections(p))
        # the build itself keeps its symbols
        self.assertIn(".symtab", sections(BUILD + "/" + HERE + "/libqm_common.so"))

    def test_reinstall_replaces_an_earlier_copy_with_the_link(self):
        # An install of the earlier layout: a copy of the library in the interpreter's folder.
        old = "%s/%s/libqm_apps.so" % (self.lib, HERE)
        os.unlink(old)
        testlib.write(old, b"older copy")
        install()
        self.assertEqual(os.readlink(old), "../libqm_apps.so")
        self.assertEqual(sorted(n for n in os.listdir(self.lib + "/" + HERE) if n.startswith(".")), [])

    def test_reinstall_renames_a_new_file_over_each_of_plugin(self):
        names = sorted(os.listdir(os.path.join(testlib.SRC, "plugin")))
        self.assertTrue({"quillmoor_main.py", "job.py", "info.json", "quillmoor-tick.timer"} <= set(names))
        # a reader of the installed files meanwhile, which also keeps their
        # inodes from being given out again
        held = {n: open(self.plugin + "/" + n, "rb") for n in names}
        try:
            before = {n: os.fstat(f.fileno()).st_ino for n, f in held.items()}
            install()
            self.assertEqual([n for n in names if os.stat(self.plugin + "/" + n).st_ino == before[n]], [])
        finally:
            for f in held.values():
                f.close()
        self.assertEqual([n for n in os.listdir(self.plugin) if n.endswith(".new")], [])

    def test_entry_script_imports_and_runs_as_the_site_user(self):
        import accounts
        import panel
        import php as php_fixture
        accounts.ensure()
        accounts.open_to_users(ROOT)
        p = panel.Panel()
        php_fixture.link_php(ROOT, "83")
        d = p.site_path(p.add_site("install.test"))
        code = (
            "import os, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import quillmoor_main, qm_api, qm_common\n"
            "print(os.path.dirname(qm_api.__file__))\n"
            "print(callable(quillmoor_main.quillmoor_main().get_info))\n"
            "print(qm_common.run_as('www', ['id', '-un'], sys.argv[2], '83')[1].strip())\n"
        )
        env = dict(os.environ, PYTHONPATH=p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, self.plugin, d], cwd=p.panel, env=env, timeout=60,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), [self.lib + "/" + HERE, "True", "www"])


class FailedInstall(unittest.TestCase):
    """An install refused or failing part-way leaves the installed plugin as
    it was: the same files, the same inodes, no new file beside them."""

    @classmethod
    def setUpClass(cls):
        cls.plugin = testlib.install_plugin()
        cls.tmp = tempfile.mkdtemp(prefix="qm-install-")
        # an interpreter's build cut short: its qm_api module missing
        cut = cls.tmp + "/cut/" + HERE
        os.makedirs(cut)
        for n in os.listdir(BUILD + "/" + HERE):
            if not n.startswith("qm_api."):
                os.symlink(BUILD + "/" + HERE + "/" + n, cut + "/" + n)
        os.makedirs(cls.tmp + "/empty")
        # a strip that does a few files, then fails
        os.makedirs(cls.tmp + "/bin")
        testlib.write(cls.tmp + "/bin/strip",
                      "#!/bin/sh\n"
                      "n=$(cat %s/count 2>/dev/null || echo 0)\n"
                      "echo $((n + 1)) >%s/count\n"
                      "[ $n -lt 5 ] || { echo 'strip: out of space' >&2; exit 1; }\n"
                      "exec /usr/bin/strip \"$@\"\n" % (cls.tmp, cls.tmp), mode=0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_nothing_installed_changes(self):
        import qm_common
        panel_py = "CPython %d.%d" % sys.version_info[:2]
        cases = [
            ("no build folder", "/nonexistent/build", False,
             ["no built modules under /nonexistent/build", panel_py, "-DQM_PYTHONS=" + qm_common.PY]),
            ("a build without modules", self.tmp + "/empty", False,
             ["neither CPython 3.12's (python3.12/) nor CPython 3.7's (python3.7/)", "-DQM_PYTHONS="]),
            ("a build cut short", self.tmp + "/cut", False, ["has no qm_api module"]),
            ("strip failing part-way", BUILD, True, ["strip: out of space"]),
        ]
        for what, build, bad_strip, said in cases:
            with self.subTest(what):
                before = tree(self.plugin)
                env = dict(os.environ, QUILLMOOR_ROOT=ROOT)
                if bad_strip:
                    env["PATH"] = self.tmp + "/bin" + os.pathsep + env["PATH"]
                r = subprocess.run([os.path.join(testlib.SRC, "scripts", "install-plugin"), build], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                   timeout=300)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                for words in said:
                    self.assertIn(words, r.stderr)
                self.assertEqual(tree(self.plugin), before)
        # the failing strip got as far as staging some files
        self.assertEqual(testlib.read(self.tmp + "/count").strip(), "6")


if __name__ == "__main__":
    unittest.main()
