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
import time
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


def contents(top):
    """Every entry under top with its kind, mode and content: what an
    install leaves, whatever the inodes."""
    return {p: (mode, what) for p, (ino, mode, what) in tree(top).items()}


def plugin_of(root):
    return root + "/www/server/panel/plugin/quillmoor"


# mv that, on its call number $T/at, does $T/what first: "fail" (it renames
# nothing), or sends that signal to its process group, as a ^C or a timeout
# does to the whole install.
FAKE_MV = r"""#!/bin/sh
n=$(cat "$T/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo $n >"$T/count"
if [ "$n" = "$(cat "$T/at" 2>/dev/null)" ]; then
  what=$(cat "$T/what")
  if [ "$what" = fail ]; then
    echo "mv: cannot move: Input/output error" >&2
    exit 1
  fi
  kill -s "$what" -- -"$(ps -o pgid= $$ | tr -d ' ')"
fi
exec %s "$@"
"""


@unittest.skipUnless(all(os.path.isdir(BUILD + "/python" + v) for v in ("3.12", "3.7")), "needs both builds")
class Upgrade(unittest.TestCase):
    """An install over another one, each in a root of its own: cut by a
    signal or a failing rename at each of its renames, two at once, a build
    without the panel's variant."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-upgrade-")
        os.makedirs(cls.tmp + "/bin")
        testlib.write(cls.tmp + "/bin/mv", FAKE_MV % shutil.which("mv"), mode=0o755)
        # a build of 3.12 alone, beside a python3.7/ an earlier configure left
        cls.only312 = cls.tmp + "/only312"
        for v in ("3.12", "3.7"):
            os.makedirs(cls.only312 + "/python" + v)
            for n in os.listdir(BUILD + "/python" + v):
                os.symlink(BUILD + "/python" + v + "/" + n, cls.only312 + "/python" + v + "/" + n)
        testlib.write(cls.only312 + "/python-variants", "3.12\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def root(self, panel=None):
        """A root of its own, with a panel interpreter of version panel."""
        r = tempfile.mkdtemp(dir=self.tmp, prefix="root-")
        if panel:
            testlib.write(r + "/www/server/panel/pyenv/bin/python3", "#!/bin/sh\necho %s\n" % panel, mode=0o755)
        return r

    def install(self, root, build=BUILD, cut=None, wait=True):
        env = dict(os.environ, QUILLMOOR_ROOT=root, T=self.tmp)
        if cut:
            env["PATH"] = self.tmp + "/bin" + os.pathsep + env["PATH"]
            testlib.write(self.tmp + "/at", "%d\n" % cut[1])
            testlib.write(self.tmp + "/what", cut[0] + "\n")
            testlib.write(self.tmp + "/count", "0\n")
        p = subprocess.Popen([os.path.join(testlib.SRC, "scripts", "install-plugin"), build], env=env,
                             start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True)
        if not wait:
            return p
        out, err = p.communicate(timeout=300)
        return p.returncode, out, err

    def make_old(self, plugin, new):
        """Every entry of the install new, as an older install's file."""
        for rel, (mode, what) in new.items():
            if not stat.S_ISDIR(mode):
                os.unlink(plugin + "/" + rel)
                testlib.write(plugin + "/" + rel, "old " + rel)

    def test_cut_at_each_rename_leaves_it_all_old_or_all_new(self):
        r = self.root("3.12")
        plugin = plugin_of(r)
        self.assertEqual(self.install(r)[0], 0)
        new = contents(plugin)
        # how many renames an install makes
        self.make_old(plugin, new)
        self.assertEqual(self.install(r, cut=("fail", 0))[0], 0)
        renames = int(testlib.read(self.tmp + "/count"))
        self.assertGreater(renames, 50)
        self.assertEqual(contents(plugin), new)
        codes = {"TERM": 143, "INT": 130, "HUP": 129}
        for k in range(1, renames + 1):
            sig = ("TERM", "INT", "HUP")[k % 3]
            with self.subTest(k=k, sig=sig):
                self.make_old(plugin, new)
                rc, out, err = self.install(r, cut=(sig, k))
                self.assertEqual(rc, codes[sig], err)
                self.assertEqual(contents(plugin), new)
            with self.subTest(k=k, fails=True):
                self.make_old(plugin, new)
                old = tree(plugin)
                rc, out, err = self.install(r, cut=("fail", k))
                self.assertEqual(rc, 1, out)
                self.assertIn("the installed plugin is as it was", err)
                self.assertEqual(tree(plugin), old)

    def test_killed_install_is_made_whole_by_the_next(self):
        r = self.root("3.12")
        plugin = plugin_of(r)
        self.install(r)
        new = contents(plugin)
        for k in (1, 30, 60):
            with self.subTest(k=k):
                self.make_old(plugin, new)
                rc, out, err = self.install(r, cut=("KILL", k))
                self.assertEqual(rc, -9, err)
                self.assertNotEqual(contents(plugin), new)
                self.assertEqual(self.install(r)[0], 0)
                self.assertEqual(contents(plugin), new)

    def test_two_at_once(self):
        r = self.root("3.12")
        plugin = plugin_of(r)
        self.install(r)
        new = contents(plugin)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.make_old(plugin, new)
                ps = [self.install(r, wait=False) for _ in range(2)]
                got = [(p.wait(timeout=300), p.communicate()) for p in ps]
                self.assertEqual([rc for rc, _ in got], [0, 0], got)
                self.assertEqual(contents(plugin), new)
        # one that finds another holding the plugin folder waits for it
        holder = subprocess.Popen(["flock", plugin, "sleep", "2"])
        self.addCleanup(holder.wait)
        time.sleep(0.5)
        rc, out, err = self.install(r)
        self.assertEqual(rc, 0, err)
        self.assertIn("waiting for another install into %s to end" % plugin, err)
        self.assertIsNotNone(holder.poll())

    def test_build_without_the_panels_variant(self):
        for panel in ("3.7", "3.12"):
            with self.subTest(panel=panel):
                r = self.root(panel)
                plugin = plugin_of(r)
                self.assertEqual(self.install(r)[0], 0)
                self.assertTrue(os.path.isdir(plugin + "/lib/python3.7"))
                before = tree(plugin)
                rc, out, err = self.install(r, self.only312)
                if panel == "3.7":
                    # refused, naming the variant and how to build it
                    self.assertEqual(rc, 1, out)
                    self.assertIn("is CPython 3.7 and %s has no CPython 3.7 build (python3.7/): nothing was installed"
                                  % self.only312, err)
                    self.assertIn("make install CMAKE_ARGS='-DQM_PYTHONS=%s/www/server/panel/pyenv/bin/python3'" % r, err)
                    self.assertEqual(tree(plugin), before)
                    continue
                self.assertEqual(rc, 0, err)
                self.assertIn("%s/python3.7/ is left from an earlier build: not installed" % self.only312, err)
                self.assertIn("removed %s/lib/python3.7/: this build has no CPython 3.7 modules" % plugin, err)
                self.assertNotIn("python3.7", os.listdir(plugin + "/lib"))
                self.assertEqual(sorted(os.listdir(plugin + "/lib/python3.12")), sorted(os.listdir(BUILD + "/python3.12")))
                self.assertEqual([n for n in os.listdir(plugin + "/lib") if n.startswith(".")], [])


if __name__ == "__main__":
    unittest.main()
