"""The installed entry scripts, the launcher and scripts/fuzz given what they
do not take (--help among it): the usage on stderr and exit 2, and none of
their work: nothing in the test root written, no listener serving (it would
outlast the timeout), no sender run."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import testlib
from testlib import ROOT

import qm_common as C

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(C.__file__)))
HERE = "python%d.%d" % sys.version_info[:2]


def tree(top):
    """Every file under top with its size and change time."""
    got = {}
    for d, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            got[p] = (st.st_size, st.st_mtime_ns)
    return got


class BadArguments(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        testlib.install_plugin()
        C.ensure_dirs()
        C.write_json(C.STATE_FILE, {"apps": {}, "settings": {}})

    def check_refused(self, argv, usage):
        before = tree(ROOT)
        p = subprocess.run(argv, cwd=C.PANEL, timeout=60, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertTrue(p.stderr.startswith("usage: " + usage), p.stderr)
        self.assertEqual(tree(ROOT), before)

    def test_entry_scripts(self):
        # script: the arguments it refuses
        cases = {
            "tick.py": (["--help"], ["-h"], ["1"]),
            "alerts.py": (["--help"], ["now"]),
            "hook.py": (["--help"], ["8080"]),
            "audit.py": (["--help"], ["abc"], ["--run", "abc"], ["--run"], ["1", "2"], ["--run", "--help"], ["1.5"],
                         # past what a site id holds
                         ["99999999999999999999"], ["--run", "9223372036854775808"], ["-9223372036854775809"],
                         ["9" * 5000]),
            "job.py": (["--help"], [], ["../x"], ["20250101-120000-ABCDEF"], ["20250101-120000-abcdef", "x"]),
        }
        for script, bad in cases.items():
            for args in bad:
                with self.subTest(script=script, args=args):
                    self.check_refused([C.PY, C.PLUGIN + "/" + script] + args, script)

    def test_unknown_ids(self):
        # well formed, but no app and no job of the panel's: one line, exit 1,
        # no lock or record left
        cases = [
            ("audit.py", ["123456"], "audit.py: site 123456: That app is not managed by Quillmoor.\n"),
            ("audit.py", ["--run", "123456"], "audit.py: site 123456: That app is not managed by Quillmoor.\n"),
            ("audit.py", ["-5"], "audit.py: site -5: That app is not managed by Quillmoor.\n"),
            ("audit.py", ["9223372036854775807"],
             "audit.py: site 9223372036854775807: That app is not managed by Quillmoor.\n"),
            ("job.py", ["20250101-120000-abcdef"], "job.py: no job 20250101-120000-abcdef\n"),
        ]
        for script, args, said in cases:
            with self.subTest(script=script, args=args):
                before = tree(ROOT)
                p = subprocess.run([C.PY, C.PLUGIN + "/" + script] + args, cwd=C.PANEL, timeout=60,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", said))
                self.assertEqual(tree(ROOT), before)

    def test_launcher(self):
        launch = os.path.join(BUILD, HERE, "qm-launch")
        ok = ["5", "6", "0", "0", "022", "-m", "0", "/bin/true"]
        for args in (["--help"], [], ok[:-1], ["x"] + ok[1:], ok[:5] + ["tm"] + ok[6:], ok[:5] + ["-z"] + ok[6:]):
            with self.subTest(args=args):
                self.check_refused([launch] + args, "qm-launch")

    def test_fuzz_refuses_unknown_targets(self):
        findings = os.path.join(testlib.SRC, "build", "fuzz", "findings")
        had = sorted(os.listdir(findings)) if os.path.isdir(findings) else None
        for args in (["nosuch"], ["audit", "--help"], ["audit json"]):
            with self.subTest(args=args):
                p = subprocess.run([os.path.join(testlib.SRC, "scripts", "fuzz")] + args, timeout=60,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("no target", p.stderr)
                # the targets that do exist are named
                self.assertIn(" audit ", p.stderr)
                self.assertIn(" json ", p.stderr)
                self.assertEqual(sorted(os.listdir(findings)) if os.path.isdir(findings) else None, had)

    def test_make_fuzz_refuses_before_installing(self):
        # install-deps asks dpkg-query first: a stand-in that counts its
        # calls (and says installed, should it be reached)
        tmp = tempfile.mkdtemp(prefix="qm-fuzz-")
        self.addCleanup(shutil.rmtree, tmp)
        os.mkdir(tmp + "/bin")
        testlib.write(tmp + "/bin/dpkg-query", "#!/bin/sh\necho \"$*\" >>%s/calls\necho 'install ok installed'\n" % tmp,
                      mode=0o755)
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        env["PATH"] = tmp + "/bin" + os.pathsep + env["PATH"]
        for targets in ("nosuch", "json nosuch"):
            with self.subTest(targets=targets):
                p = subprocess.run(["make", "-C", testlib.SRC, "fuzz", "FUZZ_TARGETS=" + targets], env=env, timeout=60,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   universal_newlines=True)
                self.assertNotEqual(p.returncode, 0, p.stdout)
                self.assertIn("fuzz: no target nosuch", p.stderr)
                self.assertFalse(os.path.exists(tmp + "/calls"), "install-deps ran")


if __name__ == "__main__":
    unittest.main()
