"""Worker units and status against the stand-in systemctl: the exact call
sequences of apply, remove, restart and remove_app, and the status of
running, stopped, failed and missing instances."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import unittest

import accounts
import php as php_fixture
import systemd

import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
php_fixture.link_php(ROOT, "82")
SITE = {"id": 12, "name": "shop.test"}
D = ROOT + "/www/wwwroot/shop"
B = "quillmoor-12-w1"


def inst(n, base=B):
    return "%s@%d.service" % (base, n)


def listing(base=B):
    return ["list-units", "--all", "--plain", "--no-legend", base + "@*"]


def worker(**kw):
    return P.clean_worker(kw)


class Base(unittest.TestCase):

    def setUp(self):
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        os.makedirs(P.CRON_DIR, exist_ok=True)
        for name in os.listdir(C.UNIT_DIR):
            if name.startswith("quillmoor-"):
                os.unlink(os.path.join(C.UNIT_DIR, name))
        systemd.reset()

    def apply(self, w, wid="1", restart=True, php="83", clear=True):
        P.apply_worker(SITE, D, "www", php, wid, w, restart)
        calls = systemd.calls()
        if clear:
            systemd.clear_calls()
        return calls


class Apply(Base):

    def test_new_then_unchanged(self):
        self.assertEqual(self.apply(worker(processes=2)), [
            ["daemon-reload"], listing(), ["enable", "--now", inst(1), inst(2)]])
        self.assertEqual(testlib.read(P.unit_file(12, 1)),
                         P.worker_unit_text(SITE, D, "www", "83", "1", worker(processes=2)))
        self.assertTrue(os.path.exists(C.UNIT_DIR + "/quillmoor.slice"))
        self.assertEqual(systemd.enabled(), [inst(1), inst(2)])
        self.assertEqual(sorted(systemd.units()), [inst(1), inst(2)])
        os.utime(P.unit_file(12, 1), ns=(1, 1000000000))
        # the same record again: no reload, no restart
        self.assertEqual(self.apply(worker(processes=2)), [
            listing(), ["enable", "--now", inst(1), inst(2)]])
        self.assertEqual(os.stat(P.unit_file(12, 1)).st_mtime_ns, 1000000000)
        self.assertEqual({u["_starts"] for u in systemd.units().values()}, {1})

    def test_lower_and_raise(self):
        self.apply(worker(processes=4))
        self.assertEqual(self.apply(worker(processes=2)), [
            listing(), ["disable", "--now", inst(4), inst(3)], ["enable", "--now", inst(1), inst(2)]])
        self.assertEqual(systemd.enabled(), [inst(1), inst(2)])
        self.assertEqual(sorted(systemd.units()), [inst(1), inst(2)])
        self.assertEqual(self.apply(worker(processes=3)), [
            listing(), ["enable", "--now", inst(1), inst(2), inst(3)]])

    def test_changed_unit_restarts_known_instances(self):
        self.apply(worker(processes=2))
        self.assertEqual(self.apply(worker(processes=3), php="82"), [
            ["daemon-reload"], listing(), ["enable", inst(1), inst(2), inst(3)],
            ["restart", inst(1), inst(2), inst(3)]])
        self.assertEqual([systemd.units()[inst(n)]["_starts"] for n in (1, 2, 3)], [2, 2, 1])
        self.assertEqual(systemd.enabled(), [inst(1), inst(2), inst(3)])
        # with restart false (auto-scaling) running processes are left alone
        self.apply(worker(processes=2), php="83")
        self.assertEqual(self.apply(worker(processes=3), php="82", restart=False), [
            ["daemon-reload"], listing(), ["enable", "--now", inst(1), inst(2), inst(3)]])

    def test_one_systemctl_per_step_whatever_the_count(self):
        self.apply(worker(processes=1))
        all8 = [inst(n) for n in range(1, 9)]
        # growth, as auto-scaling does it
        self.assertEqual(self.apply(worker(processes=8), restart=False),
                         [listing(), ["enable", "--now"] + all8])
        self.assertEqual(systemd.enabled(), sorted(all8))
        self.assertEqual({n: u["ActiveState"] for n, u in systemd.units().items()}, {n: "active" for n in all8})
        self.assertEqual({u["_starts"] for u in systemd.units().values()}, {1})
        # shrink: the highest first, in one call
        self.assertEqual(self.apply(worker(processes=3)),
                         [listing(), ["disable", "--now"] + all8[:2:-1], ["enable", "--now"] + all8[:3]])
        self.assertEqual(sorted(systemd.units()), all8[:3])
        self.assertEqual(systemd.enabled(), all8[:3])
        # removal of eight instances of one worker and two of another
        self.apply(worker(processes=8))
        self.apply(worker(processes=2), wid="2")
        P.remove_app(12, {"dir": D, "workers": {"1": worker(processes=8), "2": worker(processes=2)}})
        calls = systemd.calls()
        self.assertEqual(len(calls), 4, calls)
        self.assertEqual(calls[1], ["disable", "--now"] + all8 + [inst(1, "quillmoor-12-w2"), inst(2, "quillmoor-12-w2")])
        self.assertEqual((systemd.units(), systemd.enabled()), ({}, []))

    def test_disabled_worker(self):
        self.apply(worker(processes=3))
        self.assertEqual(self.apply(worker(processes=3, enabled=False)), [
            listing(), ["disable", "--now", inst(3), inst(2), inst(1)]])
        self.assertTrue(os.path.exists(P.unit_file(12, 1)))
        self.assertEqual(systemd.enabled(), [])
        self.assertEqual(systemd.units(), {})

    def test_leftover_loaded_instance_is_stopped(self):
        self.apply(worker(processes=1))
        systemd.set_unit(inst(5), ActiveState="failed", SubState="failed")
        self.assertEqual(self.apply(worker(processes=1)), [
            listing(), ["disable", "--now", inst(5)], ["enable", "--now", inst(1)]])

    def test_instances(self):
        self.assertEqual(P.instances(12, 1), [])
        os.makedirs(systemd.wants_dir(), exist_ok=True)
        for n in (3, 1):
            os.symlink(P.unit_file(12, 1), os.path.join(systemd.wants_dir(), inst(n)))
        os.symlink(P.unit_file(12, 10), os.path.join(systemd.wants_dir(), inst(4, "quillmoor-12-w10")))
        systemd.set_unit(inst(7), ActiveState="failed")
        systemd.set_unit(inst(3), ActiveState="active")
        self.assertEqual(P.instances(12, "1"), [1, 3, 7])
        self.assertEqual(P.instances("12", 10), [4])
        os.environ["QM_SYSTEMCTL_FAIL"] = "list-units"
        try:
            self.assertEqual(P.instances(12, 1), [1, 3])
        finally:
            del os.environ["QM_SYSTEMCTL_FAIL"]

    def test_failures_of_systemctl_are_not_raised(self):
        os.environ["QM_SYSTEMCTL_FAIL"] = "enable"
        try:
            self.apply(worker(processes=1))
        finally:
            del os.environ["QM_SYSTEMCTL_FAIL"]
        self.assertEqual(P.worker_status(12, 1, worker(processes=1))["status"], "down")

    def test_missing_systemctl_raises(self):
        old = os.environ["PATH"]
        os.environ["PATH"] = "/nonexistent"
        try:
            with self.assertRaises(FileNotFoundError):
                self.apply(worker())
        finally:
            os.environ["PATH"] = old


class Remove(Base):

    def test_remove_worker(self):
        self.apply(worker(processes=2))
        P.remove_worker(12, "1")
        self.assertEqual(systemd.calls(), [
            listing(), ["disable", "--now", inst(1), inst(2)], ["daemon-reload"], ["reset-failed", B + "@*"]])
        self.assertFalse(os.path.exists(P.unit_file(12, 1)))
        self.assertEqual(systemd.units(), {})
        systemd.clear_calls()
        P.remove_worker(12, 9)   # never had a unit
        self.assertEqual(systemd.calls(), [listing("quillmoor-12-w9"), ["daemon-reload"],
                                           ["reset-failed", "quillmoor-12-w9@*"]])

    def test_remove_app_leaves_other_apps(self):
        other = {"id": 1, "name": "other.test"}
        P.apply_worker(other, D, "www", "83", "1", worker())
        P.apply_scheduler(other, D, "www", "83", True)
        P.apply_worker(SITE, D, "www", "83", "1", worker(processes=2))
        P.apply_worker(SITE, D, "www", "83", "7", worker())      # no longer in the record
        P.apply_scheduler(SITE, D, "www", "83", True)
        systemd.clear_calls()
        P.remove_app(12, {"dir": D, "workers": {"1": worker(processes=2), "2": worker()}})
        w7 = "quillmoor-12-w7"
        w2 = "quillmoor-12-w2"
        self.assertEqual(systemd.calls(), [
            ["list-units", "--all", "--plain", "--no-legend", B + "@*", w2 + "@*", w7 + "@*"],
            ["disable", "--now", inst(1), inst(2), inst(1, w7)], ["daemon-reload"],
            ["reset-failed", B + "@*", w2 + "@*", w7 + "@*"]])
        self.assertFalse(os.path.exists(P.cron_file(12)))
        self.assertEqual(sorted(n for n in os.listdir(C.UNIT_DIR) if n.startswith("quillmoor-")),
                         ["quillmoor-1-w1@.service"])
        self.assertTrue(os.path.exists(P.cron_file(1)))
        self.assertEqual(systemd.enabled(), [inst(1, "quillmoor-1-w1")])
        # nothing left: the record's workers still get their (empty) removal
        systemd.clear_calls()
        P.remove_app("12", {"dir": D})
        self.assertEqual(systemd.calls(), [])


class Restart(Base):

    def test_restart_workers(self):
        self.apply(worker(processes=2), wid="1")
        self.apply(worker(), wid="2")
        self.apply(worker(enabled=False), wid="3")
        systemd.set_unit(inst(1, "quillmoor-12-w3"), ActiveState="failed")   # known, but stopped by the admin
        P.restart_workers(12, {"2": worker(), "1": worker(processes=2), "3": worker(enabled=False), "4": {}})
        w2, w4 = "quillmoor-12-w2", "quillmoor-12-w4"
        self.assertEqual(systemd.calls(), [
            ["list-units", "--all", "--plain", "--no-legend", w2 + "@*", B + "@*", w4 + "@*"],
            ["restart", inst(1, w2), inst(1), inst(2)]])
        systemd.clear_calls()
        P.restart_workers(12, {})
        self.assertEqual(systemd.calls(), [])


class ApplyApp(Base):

    def test_workers_then_scheduler(self):
        a = {"dir": D, "workers": {"1": worker(), "2": worker(kind="horizon")}, "scheduler": {"enabled": True}}
        P.apply_app(SITE, a, "www", "83")
        self.assertTrue(os.path.exists(P.unit_file(12, 1)))
        self.assertTrue(os.path.exists(P.unit_file(12, 2)))
        self.assertEqual(testlib.read(P.cron_file(12)), P.cron_text(SITE, D, "www", "83"))
        systemd.clear_calls()
        P.apply_app(SITE, a, "www", "83")
        self.assertNotIn(["daemon-reload"], systemd.calls())
        P.apply_app(SITE, {"dir": D, "workers": {}}, "www", "83")
        self.assertFalse(os.path.exists(P.cron_file(12)))
        P.apply_app(SITE, {"dir": D}, "www", "83", restart=False)
        with self.assertRaises(KeyError) as cm:
            P.apply_app(SITE, {"workers": {}}, "www", "83")
        self.assertEqual(str(cm.exception), "'dir'")


class Status(Base):

    def status(self, w, wid="1"):
        systemd.clear_calls()
        s = P.worker_status(12, wid, w)
        self.assertLessEqual(len(systemd.calls()), 2)
        return s

    def test_running_partly_down_stopped(self):
        self.apply(worker(processes=2))
        s = self.status(worker(processes=2))
        self.assertEqual((s["status"], s["running"]), ("running", 2))
        self.assertEqual([list(p) for p in s["procs"]], [["n", "state", "sub", "restarts", "since", "pid"]] * 2)
        self.assertEqual([(p["n"], p["state"], p["sub"]) for p in s["procs"]],
                         [(1, "active", "running"), (2, "active", "running")])
        self.assertTrue(all(p["pid"] > 0 and p["since"] for p in s["procs"]))
        cases = [
            ({"NRestarts": "3"}, {}, 2, "running", 2),
            ({"NRestarts": "50"}, {}, 2, "partly", 2),
            ({"NRestarts": "49"}, {"ActiveState": "activating", "SubState": "auto-restart"}, 2, "partly", 1),
            ({"ActiveState": "failed", "SubState": "failed", "MainPID": "0"},
             {"ActiveState": "failed", "SubState": "failed", "MainPID": "0"}, 2, "down", 0),
            ({}, {}, 1, "partly", 2),
        ]
        for p1, p2, processes, status, running in cases:
            for n, p in ((1, p1), (2, p2)):
                systemd.set_unit(inst(n), **dict({"ActiveState": "active", "SubState": "running", "NRestarts": "0"}, **p))
            s = self.status(worker(processes=processes))
            self.assertEqual((s["status"], s["running"]), (status, running), (p1, p2))
        s = self.status(worker(processes=2, enabled=False))
        self.assertEqual((s["status"], s["running"], len(s["procs"])), ("stopped", 2, 2))   # whatever still runs
        s = self.status({"processes": 2})
        self.assertEqual(s["status"], "stopped")

    def test_stopped_and_missing(self):
        s = self.status(worker())
        self.assertEqual(s, {"status": "down", "running": 0, "procs": []})
        self.assertEqual(list(s), ["status", "running", "procs"])
        self.assertEqual(systemd.calls(), [listing()])
        s = self.status(worker(enabled=False))
        self.assertEqual(s, {"status": "stopped", "running": 0, "procs": []})
        self.apply(worker(processes=1))
        self.apply(worker(processes=1, enabled=False))
        systemd.set_unit(inst(1), ActiveState="active", SubState="running", MainPID="77")
        s = self.status(worker(enabled=False))
        self.assertEqual((s["status"], s["running"], s["procs"][0]["pid"]), ("stopped", 1, 77))

    def test_missing_and_empty_properties(self):
        self.apply(worker(processes=2))
        systemd.set_unit(inst(1), NRestarts="", ActiveEnterTimestamp="", MainPID="")
        u = systemd.units()
        del u[inst(2)]["ActiveState"]
        systemd._save(u)
        s = self.status(worker(processes=2))
        self.assertEqual(s["procs"][0], {"n": 1, "state": "active", "sub": "running", "restarts": 0, "since": "",
                                         "pid": 0})
        # the stand-in's default for an unset state, as systemd's for a unit without one
        self.assertEqual(s["procs"][1]["state"], "inactive")

    def test_same_as_one_show_per_instance(self):
        self.apply(worker(processes=5))
        systemd.set_unit(inst(2), ActiveState="failed", SubState="failed", NRestarts="7", MainPID="0")
        systemd.set_unit(inst(4), ActiveState="activating", SubState="auto-restart", ActiveEnterTimestamp="")
        s = self.status(worker(processes=5))
        one_by_one = []
        for n in P.instances(12, 1):
            out = C.systemctl("show", inst(n), "-p", "ActiveState", "-p", "SubState", "-p", "NRestarts",
                              "-p", "ActiveEnterTimestamp", "-p", "MainPID")[1]
            props = dict(l.split("=", 1) for l in out.splitlines() if "=" in l)
            one_by_one.append({"n": n, "state": props.get("ActiveState", ""), "sub": props.get("SubState", ""),
                               "restarts": int(props.get("NRestarts") or 0),
                               "since": props.get("ActiveEnterTimestamp", ""),
                               "pid": int(props.get("MainPID") or 0)})
        self.assertEqual(s["procs"], one_by_one)
        self.assertEqual((s["status"], s["running"]), ("partly", 3))


if __name__ == "__main__":
    unittest.main()
