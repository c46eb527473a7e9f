"""Release and rollback jobs under a hostile tenant: links planted in the
website folder (releases/, current, a commit's own public/) must not let the
root job write, flag or remove anything of another website, and a hard link
to another tenant's file renamed over `current` while it is switched never
gets that file handed over."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import time
import unittest

import accounts
import meanwhile
import origin
import tenant
import test_deploy_release as R

import qm_jobs as J

ISO = accounts.ISOLATED
WWW = accounts.WWW
setUpModule = R.setUpModule
tearDownModule = R.tearDownModule


def tree(d):
    out = []
    for dirpath, dirnames, filenames in os.walk(d):
        for n in sorted(dirnames + filenames):
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out.append((p, st.st_mode, st.st_uid, st.st_size, st.st_mtime))
    return sorted(out)


class Tenant(unittest.TestCase):
    def setUp(self):
        R.HEALTH.status = 200
        # the victim: a dedicated user's app with one live release
        self.vo, self.victim = R.release_app(user=ISO)
        rec, text = R.start(self.victim)
        self.assertEqual(rec["status"], "done", text)
        self.vrel = self.victim.dir + "/releases/" + rec["result"]["release"]
        self.before = tree(self.victim.dir + "/releases")
        time.sleep(1.05)

    def untouched(self):
        self.assertEqual(tree(self.victim.dir + "/releases"), self.before)

    def test_releases_planted_as_a_link(self):
        o, app = R.release_app()
        os.symlink(self.victim.dir + "/releases", app.dir + "/releases")
        rec, text = R.start(app)
        self.assertEqual(rec["status"], "failed", text)
        self.assertIn("releases", rec["error"])
        self.untouched()
        self.assertNotIn("history", R.record(app)["deploy"])

    def test_current_pointing_at_another_site(self):
        o, app = R.release_app(deploy={"keep": 1})
        name = os.path.basename(self.vrel)
        os.symlink(self.vrel, app.dir + "/current")
        R.HEALTH.status = 500
        rec, text = R.start(app)
        # the victim's release is no previous release of this app: nothing to switch back to
        self.assertEqual(rec["error"], "Health check failed (HTTP 500)")
        self.assertNotIn(name, os.listdir(app.dir + "/releases"))
        self.untouched()
        R.HEALTH.status = 200
        time.sleep(1.05)
        os.unlink(app.dir + "/current")
        os.symlink(self.vrel, app.dir + "/current")
        rec, text = R.start(app)
        self.assertEqual(rec["status"], "done", text)
        self.untouched()
        # a rollback only goes to this app's own releases
        rec, text = R.start(app, "rollback", {"release": name})
        self.assertEqual(rec["error"], "Release %s not found." % name)
        self.untouched()

    def test_commit_with_public_linked_elsewhere(self):
        o, app = R.release_app()
        os.remove(o.work + "/public/index.php")
        os.rmdir(o.work + "/public")
        os.symlink(self.vrel + "/public", o.work + "/public")
        origin.git("add", "-A", cwd=o.work)
        origin.git("commit", "-q", "-m", "public elsewhere", cwd=o.work)
        origin.git("push", "-q", "-f", "origin", "main", cwd=o.work)
        rec, text = R.start(app)
        self.assertEqual(rec["status"], "done", text)
        # the release keeps the commit's link; nothing is written or flagged through it
        self.assertTrue(os.path.islink(app.dir + "/releases/%s/public" % rec["result"]["release"]))
        self.untouched()

    def test_a_hard_link_renamed_over_current_is_never_handed_over(self):
        # a file of the dedicated user that this app's user (www) may link to
        vdir = testlib.ROOT + "/iso-files"
        os.makedirs(vdir, exist_ok=True)
        os.chown(vdir, *accounts.ids(ISO))
        victim = vdir + "/cache.bin"
        tenant.as_user(ISO, testlib.write, victim, "the other tenant's\n", 0o666)
        st = os.stat(victim)
        want = (st.st_uid, st.st_gid, 0o666)
        o, app = R.release_app()
        releases = [R.start(app)[0]["result"]["release"]]

        jobs = []
        # a process of the user renames hard links to the file over `current` and its new link, without end
        with tenant.RenameLoop(WWW, victim, app.dir, ["current", "current", "current.qm-new"]):
            deadline = time.time() + 6
            while time.time() < deadline:
                if len(jobs) % 6 == 5:
                    time.sleep(1.05)   # a new release name
                    rec, text = R.start(app)
                    if rec["status"] == "done":
                        releases.append(rec["result"]["release"])
                else:
                    rec, text = R.start(app, "rollback", {"release": releases[len(jobs) % len(releases)]})
                jobs.append((rec.get("error") or "", text))
        st = os.stat(victim)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), want, jobs)
        for err, text in jobs:   # a job the race met fails with the replaced name
            if err:
                self.assertTrue("was replaced while" in err or "File exists" in err, text)
        self.assertGreater(len(jobs), 3)
        self.untouched()

    def test_a_folder_renamed_over_the_new_release_stays_as_it_is(self):
        # right after the job makes the release's folder, a folder of the
        # dedicated user takes its name: it is neither handed over nor
        # removed as a failed release
        o, app = R.release_app()
        os.makedirs(app.dir + "/releases", exist_ok=True)
        theirs = testlib.ROOT + "/iso-folder-%d" % os.getpid()
        os.makedirs(theirs)
        testlib.write(theirs + "/own.txt", "the other tenant's\n")
        for p in (theirs, theirs + "/own.txt"):
            os.chown(p, *accounts.ids(ISO))
        env = meanwhile.env((), [(app.dir + "/releases/*", theirs)])
        jid = testlib.python("import qm_jobs as J, sys\n"
                             "print(J.start('release', sys.argv[1], {'ref': '', 'trigger': 'panel'}, 'Deploy')['id'])",
                             str(app.sid), env=env).stdout.strip()
        rec = testlib.wait_job(jid, timeout=60)
        self.assertEqual(rec["status"], "failed")
        self.assertRegex(rec["error"], r"/releases/\d{8}-\d{6} was replaced while it was made\.$")
        [name] = os.listdir(app.dir + "/releases")
        there = app.dir + "/releases/" + name
        self.assertEqual(os.listdir(there), ["own.txt"])
        for p in (there, there + "/own.txt"):
            self.assertEqual(os.lstat(p).st_uid, accounts.ids(ISO)[0], p)
        self.assertNotIn("history", R.record(app)["deploy"])
        self.untouched()
        # nor does the next release take it for one whose build never finished
        time.sleep(1.05)
        rec, text = R.start(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertNotIn("never finished", text)
        self.assertEqual(os.listdir(there), ["own.txt"])

    def test_stop_during_a_stubborn_script_line(self):
        pause = "67.%03d" % (os.getpid() % 1000)
        o, app = R.release_app("trap '' TERM; sleep " + pause)
        jid = J.start("release", str(app.sid), {}, "Deploy")["id"]
        testlib.wait_for(lambda: "$ trap" in testlib.read(J._lpath(jid)))
        J.cancel(jid)
        rec = testlib.wait_job(jid, 30)
        self.assertEqual((rec["status"], rec["error"]), ("failed", "Stopped by the admin."))
        def sleeping(p):
            try:
                with open("/proc/%d/cmdline" % p[0], "rb") as f:
                    return f.read() == b"sleep\0" + pause.encode() + b"\0"
            except OSError:
                return False
        testlib.wait_for(lambda: not testlib.living(sleeping), 15)
        self.untouched()


if __name__ == "__main__":
    unittest.main()
