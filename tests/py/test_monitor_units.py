"""The worker and scheduler checks: a recording stand-in for the workers
module for the sample windows and alert rules, and the real qm_procs against
the stand-in systemctl with instances and restart counters."""
import testlib  # noqa: F401  (first: sets the test root)

import html
import os
import shutil
import time
import unittest

import accounts
import panel
import php as php_fixture
import systemd

import qm_common as C
import qm_monitor as M
import qm_procs as P

ROOT = testlib.ROOT


class FakeProcs(object):
    """Answers worker_status and scheduler_status from what the test set."""

    def __init__(self):
        self.workers = {}
        self.sched = {"enabled": True, "last": 0, "status": "waiting"}
        self.calls = []

    def worker_status(self, site_id, wid, w):
        self.calls.append(("worker_status", site_id, wid, w.get("name")))
        s = self.workers[wid]
        if isinstance(s, Exception):
            raise s
        return s

    def scheduler_status(self, site_id, enabled):
        self.calls.append(("scheduler_status", site_id, enabled))
        if isinstance(self.sched, Exception):
            raise self.sched
        return self.sched


def status(restarts=(0,), running=None, state=None):
    procs = [{"n": i + 1, "state": "active", "sub": "running", "restarts": r, "since": "", "pid": 1}
             for i, r in enumerate(restarts)]
    running = len(procs) if running is None else running
    return {"status": state or ("running" if running else "down"), "running": running, "procs": procs}


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = str(cls.p.add_site("units.test"))
        cls.site = C.aa_site(cls.sid)

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.st = {"apps": {}, "settings": {"alerts": {"channels": ["mail"], "webhook": "", "events": {}}}}
        self.P = FakeProcs()

    def alerts(self):
        return [(c["mail"]["title"], html.unescape(c["mail"]["msg"].split("<br/>")[0]))
                for c in self.p.calls("panelPush.push_message_immediately")]

    def hist(self):
        return C.read_json(M.MON + "/" + self.sid + "/workers.json")


class Workers(Base):

    def app(self, **workers):
        return {"workers": {wid: {"enabled": True, "name": "Worker " + wid} for wid in workers}}

    def seed(self, wid, samples):
        M._wj(self.sid, "workers.json", {wid: {"samples": samples}})

    def sample(self, a):
        M.workers_tick(self.st, self.site, a, self.P)

    def test_crash_loop_after_three_samples(self):
        a = self.app(w1=1)
        now = int(time.time())
        self.seed("w1", [[now - 120, 10, 1], [now - 60, 12, 1]])
        self.P.workers["w1"] = status([15])
        self.sample(a)
        self.assertEqual(self.alerts(), [('[Quillmoor] units.test: worker "Worker w1" keeps crashing',
                                          "5 restarts in 10 minutes. See its log in Quillmoor (Queue workers > Log).")])
        self.assertEqual(self.P.calls, [("worker_status", self.sid, "w1", "Worker w1")])
        self.seed("w1", [[now - 120, 10, 1], [now - 60, 12, 1]])
        os.unlink(M.MON + "/alerts_sent.json")
        self.P.workers["w1"] = status([14])
        self.sample(a)
        self.assertEqual(len(self.alerts()), 1)                    # 10, 12, 14: not a loop

    def test_window_boundary(self):
        a = self.app(w1=1)
        now = int(time.time())
        self.seed("w1", [[now - 700, 0, 1], [now - 590, 0, 1], [now - 60, 3, 1]])
        self.P.workers["w1"] = status([5])
        self.sample(a)
        samples = self.hist()["w1"]["samples"]
        self.assertEqual([s[1] for s in samples], [0, 3, 5])
        # time() may lag time.time() by a tick, or the second may turn
        self.assertIn(samples[-1][0] - samples[0][0], (589, 590, 591))
        self.assertEqual(self.alerts()[0][0], '[Quillmoor] units.test: worker "Worker w1" keeps crashing')

    def test_first_sample_then_down(self):
        a = self.app(w1=1)
        self.P.workers["w1"] = status([0], running=0)
        self.sample(a)
        self.assertEqual(self.alerts(), [])                        # one reading: nothing yet
        self.sample(a)
        self.assertEqual(self.alerts(), [('[Quillmoor] units.test: worker "Worker w1" is down',
                                          "No process is running. See its log in Quillmoor (Queue workers > Log).")])
        self.sample(a)
        self.assertEqual(len(self.alerts()), 1)
        self.P.workers["w1"] = status([0])
        self.sample(a)
        self.assertEqual(self.alerts()[1], ('[Quillmoor] units.test: worker "Worker w1" is running again',
                                            "All processes are up."))

    def test_running_without_problem_and_falling_totals(self):
        a = self.app(w1=1)
        now = int(time.time())
        self.seed("w1", [[now - 120, 40, 2], [now - 60, 45, 2]])
        self.P.workers["w1"] = status([1, 2])                      # instances removed by scaling
        self.sample(a)
        self.assertEqual(self.alerts(), [])

    def test_restart_totals(self):
        a = self.app(w1=1, w2=1)
        self.P.workers["w1"] = {"status": "stopped", "running": 0, "procs": []}
        self.P.workers["w2"] = status([1, 0, 4])
        self.sample(a)
        h = self.hist()
        self.assertEqual((h["w1"]["samples"][0][1:], h["w2"]["samples"][0][1:]), ([0, 0], [5, 3]))

    def test_disabled_and_removed_workers_kept_as_read(self):
        M._wj(self.sid, "workers.json", {"old": {"samples": [[1, 2, 3]]}, "off": {"samples": [[4, 5, 6]], "x": 1}})
        a = {"workers": {"off": {"enabled": False, "name": "off"}, "none": {"name": "no switch"}}}
        self.sample(a)
        self.assertEqual(self.hist(), {"old": {"samples": [[1, 2, 3]]}, "off": {"samples": [[4, 5, 6]], "x": 1}})
        self.assertEqual(self.P.calls, [])
        shutil.rmtree(M.MON)
        self.sample({})
        self.assertEqual(self.hist(), {})

    def test_error_writes_no_history(self):
        a = self.app(w1=1, w2=1)
        self.P.workers["w1"] = status([0])
        self.P.workers["w2"] = KeyError("gone")
        with self.assertRaises(KeyError):
            self.sample(a)
        self.assertIsNone(C.read_json(M.MON + "/" + self.sid + "/workers.json"))
        testlib.write(M.MON + "/" + self.sid + "/workers.json", "{bad")
        self.P.workers["w2"] = status([0])
        self.sample(a)
        self.assertEqual(sorted(self.hist()), ["w1", "w2"])

    def test_event_switch(self):
        self.st["settings"]["alerts"]["events"]["worker"] = False
        a = self.app(w1=1)
        self.P.workers["w1"] = status([0], running=0)
        self.sample(a)
        self.sample(a)
        self.assertEqual(self.alerts(), [])
        self.assertIn(self.sid + ":worker-w1", C.read_json(M.MON + "/alerts_sent.json"))


class Scheduler(Base):

    def check(self, last=None, status="ok", a=None):
        if last is not None:
            self.P.sched = {"enabled": True, "last": int(time.time()) - last if last else 0, "status": status}
        M.scheduler_tick(self.st, self.site, {"scheduler": {"enabled": True}} if a is None else a, self.P)

    def test_ages_at_the_boundary(self):
        self.check(598, "late")
        self.assertEqual(self.alerts(), [])
        self.check(601, "late")
        self.check(900, "late")
        self.assertEqual(self.alerts(), [("[Quillmoor] units.test: scheduler not running",
                                          "php artisan schedule:run last ran 10 minutes ago.")])
        self.check(200, "late")
        self.assertEqual(len(self.alerts()), 1)
        self.check(100, "ok")
        self.check(30, "ok")
        self.assertEqual(self.alerts()[1:], [("[Quillmoor] units.test: scheduler running again",
                                              "It runs every minute again.")])
        self.assertEqual(self.P.calls[0], ("scheduler_status", self.sid, True))

    def test_never_ran_and_switched_off(self):
        for _ in range(3):
            self.check(0, "waiting")
        self.assertEqual(self.alerts(), [])
        self.check(700, "late")
        self.P.calls = []
        for a in ({}, {"scheduler": {}}, {"scheduler": {"enabled": False}}):
            self.check(30, "ok", a=a)
        self.assertEqual(self.P.calls, [])
        self.assertEqual(len(self.alerts()), 1)                    # still outstanding

    def test_errors_pass_on(self):
        self.P.sched = RuntimeError("status broke")
        with self.assertRaises(RuntimeError) as cm:
            self.check()
        self.assertEqual(str(cm.exception), "status broke")


class RealProcs(Base):
    """qm_procs itself as the workers module, over the stand-in systemctl."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        accounts.ensure()
        accounts.open_to_users(ROOT)
        php_fixture.link_php(ROOT, "83")

    def test_instances_and_restart_counters(self):
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        systemd.reset()
        w = P.clean_worker({"name": "Mail", "processes": 3})
        P.apply_worker(self.site, self.site["path"], "www", "83", "1", w, True)
        a = {"workers": {"1": w}}
        base = "quillmoor-%s-w1@%%d.service" % self.sid
        for n, r in ((1, 4), (2, 0), (3, 2)):
            systemd.set_unit(base % n, NRestarts=str(r))
        systemd.clear_calls()
        M.workers_tick(self.st, self.site, a, P)
        self.assertLessEqual(len(systemd.calls()), 2)
        self.assertEqual(self.hist()["1"]["samples"][0][1:], [6, 3])


if __name__ == "__main__":
    unittest.main()
