"""The upkeep's write-back: only its own results (dropped apps, the three
keys of what the units were written for, auto-scaled counts and backlogs)
reach the fresh state; every other writer's change survives, also one made
under the state lock while a merge waits for it."""
import testlib  # noqa: F401  (first: sets the test root)

import copy
import json
import os
import unittest

import qm_common as C
import qm_tick as K

C.ensure_dirs()


def rec(workers=None, **kw):
    a = {"site_id": 1, "dir": "/www/wwwroot/a", "workers": workers if workers is not None else {}}
    a.update(kw)
    return a


def scaled(processes=None, last_size=None, on=True, **kw):
    w = {"name": "mail", "enabled": True, "autoscale": {"enabled": on, "min": 1, "max": 5, "per": 10}}
    if processes is not None:
        w["processes"] = processes
    if last_size is not None:
        w["last_size"] = last_size
    w.update(kw)
    return w


def state(apps, **settings):
    return {"apps": apps, "settings": dict({"env_versions": 10, "log_max_mb": 50}, **settings)}


class Merge(unittest.TestCase):

    def merge(self, st, st2, dropped=()):
        before = copy.deepcopy(st)
        K._merge(st, st2, list(dropped))
        self.assertEqual(st, before)   # the pass's copy is only read
        return st2

    def test_apps(self):
        seen = {"php_seen": "83", "user_seen": "www", "units_v": 5}
        cases = [
            # (pass's apps, fresh apps, dropped, result)
            # created, adopted or made as a staging copy meanwhile: untouched
            ({}, {"2": rec()}, [], {"2": rec()}),
            # gone from the panel: removed, whatever another writer changed
            ({}, {"3": rec(git={"branch": "dev"})}, ["3"], {}),
            # unmanaged meanwhile: never added back
            ({"4": rec(**seen)}, {}, [], {}),
            # the three keys win, also when the pass did not change them
            ({"5": rec(**seen)}, {"5": rec(php_seen="82", status="ready")}, [],
             {"5": rec(php_seen="83", status="ready", user_seen="www", units_v=5)}),
            # a key the pass's record lacks leaves the fresh value
            ({"6": rec(php_seen="83")}, {"6": rec(user_seen="qm-x", units_v=4)}, [],
             {"6": rec(user_seen="qm-x", units_v=4, php_seen="83")}),
            # values are carried as they are
            ({"7": rec(php_seen=None, units_v="5")}, {"7": rec()}, [], {"7": rec(php_seen=None, units_v="5")}),
            # a record that is no mapping on either side is left alone
            ({"8": None, "9": rec(**seen)}, {"8": rec(), "9": "x"}, [], {"8": rec(), "9": "x"}),
        ]
        for mine, fresh, dropped, want in cases:
            out = self.merge(state(mine), state(fresh, alerts={"webhook": "u"}), dropped)
            self.assertEqual(out, state(want, alerts={"webhook": "u"}), (mine, fresh, dropped))
            self.assertEqual(list(out["apps"]), list(want))

    def test_workers(self):
        cases = [
            # (pass's worker, fresh worker, result)
            # a count the panel changed meanwhile: the pass's count and backlog
            (scaled(3, 40), scaled(1, 2, timeout=60), scaled(3, 40, timeout=60)),
            # without a backlog reading: null
            (scaled(3), scaled(1, 2), dict(scaled(1), processes=3, last_size=None)),
            # switched off in the panel meanwhile: the admin's count stays
            (scaled(3, 40), scaled(1, 2, on=False), scaled(1, 2, on=False)),
            (scaled(3, 40), dict(scaled(1), autoscale=None), dict(scaled(1), autoscale=None)),
            # off in the pass's copy: the fresh values, even when switched on meanwhile
            (scaled(3, 40, on=False), scaled(1, 2), scaled(1, 2)),
            (dict(scaled(3, 40), autoscale={}), scaled(1, 2), scaled(1, 2)),
            # a pass worker without processes: left alone, backlog too
            (scaled(None, 40), scaled(1, 2), scaled(1, 2)),
            # other keys, enabled and autoscale included, come from the fresh record
            (scaled(3, 4, enabled=True, queue="a"), scaled(1, 2, enabled=False, queue="b"),
             scaled(3, 4, enabled=False, queue="b")),
            # an empty fresh worker has auto-scaling off
            (scaled(3, 4), {}, {}),
        ]
        for w, w2, want in cases:
            out = self.merge(state({"1": rec({"1": w})}), state({"1": rec({"1": w2})}))
            self.assertEqual(out["apps"]["1"]["workers"]["1"], want, (w, w2))

    def test_workers_added_and_deleted(self):
        mine = rec({"1": scaled(2, 9), "2": scaled(4, 30), "3": scaled(2, 1)})
        fresh = rec({"3": scaled(1), "1": scaled(1), "9": scaled(7, 70)})
        out = self.merge(state({"1": mine}), state({"1": fresh}))
        self.assertEqual(out["apps"]["1"]["workers"],
                         {"3": scaled(2, 1), "1": scaled(2, 9), "9": scaled(7, 70)})
        # no workers on either side
        for mw, fw in (({"1": scaled(2)}, None), ({"1": scaled(2)}, {}), (None, {"1": scaled(1)})):
            a, a2 = rec(), rec()
            a["workers"], a2["workers"] = mw, fw
            out = self.merge(state({"1": a}), state({"1": copy.deepcopy(a2)}))
            self.assertEqual(out["apps"]["1"], a2)

    def test_a_concurrent_writer_keeps_its_change(self):
        # A panel action saves while the pass runs; the write-back re-reads
        # under the lock and keeps what that action wrote.
        C.write_json(C.STATE_FILE, state({"1": rec({"1": scaled(1)}), "2": rec()}))
        st = C.load_state()
        st["apps"]["1"]["php_seen"] = "83"
        st["apps"]["1"]["workers"]["1"].update(processes=4, last_size=35)
        del st["apps"]["2"]
        holder = testlib.popen(
            "import sys, time, qm_common as C\n"
            "with C.lock('state'):\n"
            "    print('held', flush=True)\n"
            "    s = C.load_state()\n"
            "    s['apps']['1']['git'] = {'branch': 'release'}\n"
            "    s['apps']['1']['workers']['1']['timeout'] = 90\n"
            "    s['apps']['7'] = {'site_id': 7}\n"
            "    s['settings']['log_max_mb'] = 20\n"
            "    time.sleep(0.6)\n"
            "    C.save_state(s)\n")
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            C.update_state(lambda st2: K._merge(st, st2, ["2"]))
        finally:
            holder.communicate(timeout=30)
        out = C.load_state()
        self.assertEqual(sorted(out["apps"]), ["1", "7"])
        a = out["apps"]["1"]
        self.assertEqual((a["git"], a["php_seen"]), ({"branch": "release"}, "83"))
        self.assertEqual(a["workers"]["1"], dict(scaled(4, 35), timeout=90))
        self.assertEqual(out["settings"]["log_max_mb"], 20)


if __name__ == "__main__":
    unittest.main()
