"""Jobs under a hostile tenant: a site user's command that ignores SIGTERM
must not outlive a cancel and run beside the app's next job, and no ended
job record keeps a password the tenant's job was given. A stop signal that
reaches the runner while its command is being started, behind a launcher
the user has stopped, still ends the runner at once, and the command with it."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import signal
import subprocess
import threading
import time
import unittest

import accounts
import artisan_app
import stopped_launch

import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
SYSTEMD_DIR = ROOT + "/run/systemd/system"
SECRETS = {"db": {"user": "u", "password": "s3cret"}, "list": [{"password": "pw", "keep": 1}], "password": "top"}
BLANKED = {"db": {"user": "u", "password": ""}, "list": [{"password": "", "keep": 1}], "password": ""}


def setUpModule():
    accounts.ensure()
    testlib.install_plugin()


def systemd(on):
    if on:
        os.makedirs(SYSTEMD_DIR, exist_ok=True)
    elif os.path.isdir(SYSTEMD_DIR):
        os.rmdir(SYSTEMD_DIR)


wait_for = testlib.wait_for


def command_group(runner):
    """The process group of the command the runner started (its child)."""
    kids = testlib.living(lambda p: p[2] == runner)
    return kids[0][3] if kids else None


def in_group(pgid):
    return [p[1] for p in testlib.living(lambda p: p[3] == pgid)]


class StubbornCommand(unittest.TestCase):
    """artisan "stubborn": the site user's shell and its sleep ignore SIGTERM."""

    def tearDown(self):
        systemd(False)

    def cancel_stubborn(self, name, user):
        app = artisan_app.make(name, user=user)
        rec = J.start("artisan", str(app.sid), {"args": ["stubborn", "60"]}, "Stubborn")
        wait_for(lambda: "$ php artisan stubborn 60" in testlib.read(J._lpath(rec["id"])))
        runner = J.get(rec["id"])["pid"]
        wait_for(lambda: command_group(runner))
        pg = command_group(runner)
        wait_for(lambda: "sleep" in in_group(pg))       # php, the shell that ignores TERM, its sleep
        self.addCleanup(lambda: testlib.group_gone(pg) or os.killpg(pg, 9))
        seen = []
        t = threading.Thread(target=J.cancel, args=(rec["id"],))
        t.start()
        # while the command still lives the job still counts: no second job of the app gets in
        while t.is_alive():
            if not testlib.group_gone(pg):
                seen.append(J.running_for(str(app.sid)) is not None)
            time.sleep(0.05)
        t.join()
        self.assertTrue(seen and all(seen), seen)
        # once cancel returns nothing of the command is left, and the record is final
        self.assertEqual(in_group(pg), [])
        after = J.get(rec["id"])
        self.assertEqual((after["status"], after["error"]), ("failed", "Stopped by the admin."))
        self.assertIsNone(J.running_for(str(app.sid)))
        nxt = J.start("artisan", str(app.sid), {"args": ["say"]}, "Next")
        self.assertEqual(testlib.wait_job(nxt["id"])["status"], "done")

    def test_detached_www(self):
        systemd(False)
        self.cancel_stubborn("stubborn.test", "www")

    def test_unit_dedicated_user(self):
        systemd(True)
        self.cancel_stubborn("stubborn-unit.test", accounts.ISOLATED)


class FinalRecordsKeepNoPassword(unittest.TestCase):

    ID = "20250102-120000-abcdef"

    def setUp(self):
        C.ensure_dirs()

    def record(self, **kw):
        rec = {"id": self.ID, "type": "artisan", "site_id": "7", "params": SECRETS, "title": "T",
               "status": "running", "created": int(time.time()), "result": None, "error": ""}
        rec.update(kw)
        J._save(rec)

    def test_cancel(self):
        sleeper = subprocess.Popen(["setsid", "sleep", "30"])
        try:
            wait_for(lambda: os.getpgid(sleeper.pid) == sleeper.pid)
            self.record(pid=sleeper.pid)
            J.cancel(self.ID)
            sleeper.wait(timeout=10)
        finally:
            if sleeper.poll() is None:
                sleeper.kill()
                sleeper.wait()
        rec = J.get(self.ID)
        self.assertEqual((rec["status"], rec["params"]), ("failed", BLANKED))

    def test_listing_marks_a_dead_job(self):
        p = subprocess.Popen(["true"])
        p.wait()
        self.record(pid=p.pid)
        listed = [r for r in J.listing(50) if r["id"] == self.ID]
        self.assertEqual(listed[0]["params"], BLANKED)
        rec = J.get(self.ID)
        self.assertEqual((rec["status"], rec["params"]), ("failed", BLANKED))

    def test_queued_job_cancelled_before_its_runner(self):
        self.record(status="queued")
        J.cancel(self.ID)
        self.assertEqual(J.get(self.ID)["params"], BLANKED)


class StopWhileStarting(unittest.TestCase):

    def test_stop_signal_ends_the_runner(self):
        app = artisan_app.make("stall.test", user=accounts.ISOLATED)
        jid = "20250101-120000-00c0de"
        C.ensure_dirs()
        J._save({"id": jid, "type": "artisan", "site_id": str(app.sid), "params": {"args": ["say"], "timeout": 600},
                 "title": "T", "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        t = stopped_launch.Traced(lambda: J.run(jid))
        launcher = t.launcher(20)
        os.kill(t.pid, signal.SIGTERM)
        t0 = time.time()
        ok, status, _ = t.result(10)
        self.assertLess(time.time() - t0, 5)
        self.assertFalse(ok)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status)
        deadline = time.time() + 5
        while not testlib.process_gone(launcher) and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(testlib.process_gone(launcher))


if __name__ == "__main__":
    unittest.main()
