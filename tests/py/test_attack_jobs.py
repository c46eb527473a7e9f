"""A job's runner against a dedicated site user's tricks: a stop signal that
reaches the runner while its command is being started, behind a launcher
the user has stopped, still ends the runner at once, and the command with it."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import signal
import time
import unittest

import accounts
import artisan_app
import stopped_launch

import qm_common as C
import qm_jobs as J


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
