"""Git access: the deploy key's place, the ssh environment, and git_info on
real checkouts read as the site user; address and branch checks from Python
(their full tables are in tests/cpp/qm_apps_git_test.cpp)."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import subprocess
import tempfile
import unittest

import accounts

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
ISO = accounts.ISOLATED


def git(d, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@x", GIT_CONFIG_NOSYSTEM="1", HOME=ROOT)
    return subprocess.run(["git", "-C", d] + list(args), check=True, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True).stdout.strip()


def checkout():
    """A root-owned checkout (as a root job leaves it) with two commits."""
    d = tempfile.mkdtemp(dir=ROOT)
    os.chmod(d, 0o755)
    git(d, "init", "-q", "-b", "main")
    for name in ("a.txt", "b.txt", "c.txt"):
        testlib.write(os.path.join(d, name), "1\n")
    git(d, "add", ".")
    git(d, "commit", "-q", "-m", "first")
    testlib.write(os.path.join(d, "a.txt"), "2\n")
    git(d, "commit", "-q", "-am", "Second: fix the thing")
    return d


class Keys(unittest.TestCase):
    def test_key_path(self):
        self.assertEqual(A.key_path("www", 12), C.HOMES + "/www/.ssh/qm_12")
        self.assertEqual(A.key_path("www", "12"), C.HOMES + "/www/.ssh/qm_12")
        self.assertFalse(os.path.exists(C.HOMES + "/www/.ssh"))     # nothing made inside the home
        self.assertTrue(os.path.isdir(C.HOMES + "/www"))
        for bad in ("../12", "12/x", None):
            with self.assertRaises(ValueError):
                A.key_path("www", bad)
        with self.assertRaises(KeyError):
            A.key_path("qm-nobody", 12)

    def test_git_env(self):
        ssh = C.HOMES + "/" + ISO + "/.ssh"
        base = ("ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=%s/known_hosts -o BatchMode=yes"
                % ssh)
        self.assertEqual(A.git_env(ISO, 12), {"GIT_SSH_COMMAND": base, "GIT_TERMINAL_PROMPT": "0"})
        testlib.write(ssh + "/qm_12", "key")
        self.assertEqual(list(A.git_env(ISO, 12).items()), [
            ("GIT_SSH_COMMAND", base + " -o IdentitiesOnly=yes -i %s/qm_12" % ssh), ("GIT_TERMINAL_PROMPT", "0")])
        self.assertEqual(A.git_env(ISO, 13)["GIT_SSH_COMMAND"], base)


class Info(unittest.TestCase):
    def test_checkout_with_changes(self):
        d = checkout()
        git(d, "remote", "add", "origin", "git@example.com:you/app.git")
        testlib.write(d + "/a.txt", "3\n")
        testlib.write(d + "/b.txt", "3\n")
        git(d, "add", "b.txt")                                          # staged counts too
        for i in range(5):
            testlib.write(d + "/new%d.txt" % i, "u\n")                   # untracked ones do not
        short = git(d, "rev-parse", "--short", "HEAD")
        for user in ("www", ISO):
            self.assertEqual(A.git_info(d, user, "83"), {
                "branch": "main", "commit": short + " Second: fix the thing",
                "remote": "git@example.com:you/app.git", "dirty": 2})

    def test_without_origin_and_detached(self):
        d = checkout()
        git(d, "checkout", "-q", "HEAD~1")
        info = A.git_info(d, "www", "83")
        self.assertEqual(list(info), ["branch", "commit", "remote", "dirty"])
        self.assertEqual((info["branch"], info["remote"], info["dirty"]), ("HEAD", "", 0))
        self.assertTrue(info["commit"].endswith(" first"))

    def test_no_checkout(self):
        d = tempfile.mkdtemp(dir=ROOT)
        self.assertIsNone(A.git_info(d, "www", "83"))
        testlib.write(d + "/.git", "gitdir: /elsewhere\n")              # a .git file is no checkout
        self.assertIsNone(A.git_info(d, "www", "83"))
        self.assertIsNone(A.git_info(d + "/missing", "www", "83"))

    def test_git_missing_or_failing(self):
        d = checkout()
        saved = os.environ["PATH"]
        os.environ["PATH"] = tempfile.mkdtemp(dir=ROOT)
        try:
            self.assertIsNone(A.git_info(d, "www", "83"))
        finally:
            os.environ["PATH"] = saved
        # every command failing leaves empty texts and 0, never an error
        self.assertEqual(A.git_info(d, "qm-nobody", "83"), {"branch": "", "commit": "", "remote": "", "dirty": 0})
        empty = tempfile.mkdtemp(dir=ROOT)
        os.chmod(empty, 0o755)
        git(empty, "init", "-q", "-b", "main")
        self.assertEqual(A.git_info(empty, "www", "83"), {"branch": "", "commit": "", "remote": "", "dirty": 0})


class Checks(unittest.TestCase):
    def test_from_python(self):
        self.assertEqual((A.check_repo(None), A.check_repo("  https://example.com/a.git ")),
                         ("", "https://example.com/a.git"))
        with self.assertRaises(ValueError) as cm:
            A.check_repo("http://example.com/a.git")
        self.assertTrue(str(cm.exception).startswith("Use an HTTPS ("))
        self.assertEqual((A.check_branch(None), A.check_branch(""), A.check_branch(" dev ")), ("main", "main", "dev"))
        with self.assertRaises(ValueError) as cm:
            A.check_branch("a..b")
        self.assertEqual(str(cm.exception), "That branch name is not valid.")
        self.assertTrue(A.REPO_RE.match("ssh://git@example.com/a.git"))
        self.assertEqual((A.REPO_RE.flags & 0xff, A.BRANCH_RE.pattern), (32, "^[A-Za-z0-9._/\\-]{1,100}$"))


if __name__ == "__main__":
    unittest.main()
