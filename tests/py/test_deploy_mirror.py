"""The bare mirror and the commit lookup against real git, with local bare
repositories reached through https addresses that the site user's git
rewrites to the test root."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import subprocess
import unittest

import accounts
import origin
import panel

import qm_apps as A
import qm_common as C
import qm_deploy as D
import qm_jobs as J

ROOT = testlib.ROOT
JOB = {"id": "20250101-120000-0000bb"}
ISO = accounts.ISOLATED
accounts.ensure()
accounts.open_to_users(ROOT)


def log():
    return testlib.read(J._lpath(JOB["id"]), True).decode("utf-8", "replace")


_n = [0]


def site(user="www"):
    _n[0] += 1
    p = panel.Panel()
    sid = p.add_site("mirror%d-%d.test" % (os.getpid(), _n[0]))
    if user != "www":
        p.isolate(sid, user)
    d = p.site_path(sid)
    os.chown(d, *accounts.ids(user))
    return C.aa_site(sid)


def genv(user, sid):
    e = A.git_env(user, sid)
    e["GIT_CONFIG_PARAMETERS"] = "'safe.directory=*'"
    return e


class Mirror(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        testlib.write(J._lpath(JOB["id"]), b"")
        for u in ("www", ISO):
            origin.route(u)
        self.o = origin.Origin("mirror%d" % os.getpid(), {"a.txt": "1\n"})

    def fetch(self, s, repo=None, user="www"):
        return D.mirror_fetch(J.step, JOB, user, s, "83", repo or self.o.url, genv(user, s["id"]))

    def test_clone_then_fetch_and_refs(self):
        for user in ("www", ISO):
            testlib.write(J._lpath(JOB["id"]), b"")
            s = site(user)
            m = self.fetch(s, user=user)
            self.assertEqual(m, s["path"] + "/.qm-repo.git")
            self.assertEqual(os.stat(m).st_uid, accounts.ids(user)[0])
            self.assertTrue(log().startswith("\n$ git clone --mirror -- %s %s\n" % (self.o.url, m)), log())
            self.assertEqual(list(D.commit_info(user, s, "83", "main", genv(user, s["id"]))), self.o.head())
            # a new commit, a new branch and a tag reach the mirror on the next fetch
            self.o.commit({"a.txt": "2\n"}, "Second: it moves")
            self.o.commit({"b.txt": "1\n"}, "On a branch", branch="feature")
            origin.git("tag", "-f", "v1", cwd=self.o.work)
            origin.git("push", "-q", "-f", "origin", "v1", cwd=self.o.work)
            testlib.write(J._lpath(JOB["id"]), b"")
            self.assertEqual(self.fetch(s, user=user), m)
            self.assertEqual(log().split("\n")[:2], ["", "$ git --git-dir %s remote set-url -- origin %s" % (m, self.o.url)])
            self.assertIn("\n$ git --git-dir %s fetch --prune origin '+refs/heads/*:refs/heads/*' "
                          "'+refs/tags/*:refs/tags/*'\n" % m, log())
            for ref in ("main", "feature", "v1"):
                self.assertEqual(list(D.commit_info(user, s, "83", ref, genv(user, s["id"]))), self.o.head(ref))
            full, short = self.o.head("main")
            self.assertEqual(D.commit_info(user, s, "83", full[:9], {})[0], full)
            self.assertEqual(short.split(" ", 1)[1], "Second: it moves")
            # a branch deleted at the remote leaves the mirror
            origin.git("push", "-q", "origin", ":feature", cwd=self.o.work)
            self.fetch(s, user=user)
            with self.assertRaises(ValueError) as cm:
                D.commit_info(user, s, "83", "feature", {})
            self.assertTrue(str(cm.exception).startswith(
                'Branch or commit "feature" not found in the repository: '), str(cm.exception))

    def test_commands_and_limits_given_to_the_step(self):
        calls = []

        def step(job, user, argv, cwd, php, timeout=None, extra_env=None):
            calls.append((argv, cwd, php, timeout, sorted(extra_env)))
            J.step(job, user, argv, cwd, php, timeout, extra_env)

        s = site()
        m = D.mirror_fetch(step, JOB, "www", s, "83", self.o.url, {"GIT_TERMINAL_PROMPT": "0",
                                                                    "GIT_CONFIG_PARAMETERS": "'safe.directory=*'"})
        env = ["GIT_CONFIG_PARAMETERS", "GIT_TERMINAL_PROMPT"]
        self.assertEqual(calls, [(["git", "clone", "--mirror", "--", self.o.url, m], s["path"], "83", 1800, env)])
        del calls[:]
        D.mirror_fetch(step, JOB, "www", s, "83", self.o.url, {"GIT_TERMINAL_PROMPT": "0",
                                                                "GIT_CONFIG_PARAMETERS": "'safe.directory=*'"})
        self.assertEqual([(c[0][3:5], c[3]) for c in calls], [(["remote", "set-url"], 60), (["fetch", "--prune"], 900)])

    def test_address_is_never_an_option(self):
        s = site()
        planted = ROOT + "/pwned-%d" % os.getpid()
        for repo in ("--upload-pack=touch " + planted, "-c", "--template=" + ROOT):
            with self.assertRaises(J.JobError):
                self.fetch(s, repo=repo)
            self.assertFalse(os.path.exists(planted))
            self.assertFalse(os.path.exists(s["path"] + "/.qm-repo.git"))
        self.fetch(s)
        # on an existing mirror the address is taken as the address, whatever it looks like
        with self.assertRaises(J.JobError):
            self.fetch(s, repo="--upload-pack=touch " + planted)
        self.assertFalse(os.path.exists(planted))
        self.assertEqual(origin.git("--git-dir", s["path"] + "/.qm-repo.git", "config", "remote.origin.url"),
                         "--upload-pack=touch " + planted)

    def test_option_like_and_unknown_refs_are_not_found(self):
        s = site()
        self.fetch(s)
        out = ROOT + "/out-%d" % os.getpid()
        for ref in ("-1", "--all", "--output=" + out, "main..main", "HEAD~1..", "-", "nosuch", "x" * 400):
            with self.assertRaises(ValueError) as cm:
                D.commit_info("www", s, "83", ref, {})
            msg = str(cm.exception)
            head = 'Branch or commit "%s" not found in the repository: ' % ref
            self.assertTrue(msg.startswith(head), msg)
            self.assertLessEqual(len(msg) - len(head), 300)
            self.assertNotEqual(msg, head)
        self.assertFalse(os.path.exists(out))

    def test_credentials_stay_out_of_the_log(self):
        s = site()
        for repo in ("https://deploy:s3cr3t-pw@git.qm.test/%s.git" % self.o.name,
                     "https://t0ken-only@git.qm.test/%s.git" % self.o.name):
            self.fetch(s, repo=repo)
            text = log()
            self.assertNotIn("s3cr3t", text)
            self.assertNotIn("t0ken", text)
            self.assertIn("https://***@git.qm.test/%s.git" % self.o.name, text)
        # a failing clone's error names the command masked
        s2 = site()
        with self.assertRaises(J.JobError) as cm:
            self.fetch(s2, repo="https://t0ken@git.qm.test/no-such-repo.git")
        self.assertEqual(str(cm.exception), '"git clone --mirror" ended with exit code 128. See the log above.')
        self.assertNotIn("t0ken", log())
        with open(s["path"] + "/.qm-repo.git/config") as f:
            self.assertNotIn("t0ken", f.read())

    def test_planted_mirror_link_is_no_mirror(self):
        victim, s = site(ISO), site()
        D.mirror_fetch(J.step, JOB, ISO, victim, "83", self.o.url, genv(ISO, victim["id"]))
        vm = victim["path"] + "/.qm-repo.git"
        before = sorted(os.listdir(vm))
        os.symlink(vm, s["path"] + "/.qm-repo.git")
        testlib.write(J._lpath(JOB["id"]), b"")
        with self.assertRaises(J.JobError):
            self.fetch(s)
        self.assertIn("$ git clone --mirror", log())
        self.assertEqual(sorted(os.listdir(vm)), before)
        self.assertEqual(origin.git("--git-dir", vm, "config", "remote.origin.url"), self.o.url)


if __name__ == "__main__":
    unittest.main()
