"""The monitor store: alert and monitor settings with their defaults, the
per-app folders and files, the issue store as the panel reads and changes
it, and the monitor summary."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import stat
import subprocess
import time
import unittest

import panel

import qm_common as C
import qm_monitor as M

ROOT = testlib.ROOT
EVENT_KEYS = ["error_new", "error_spike", "down", "ssl", "audit", "deploy", "worker", "scheduler"]


def mode(p):
    return stat.S_IMODE(os.stat(p).st_mode)


def put_issues(sid, recs):
    M._wj(sid, "issues.json", {r["id"]: r for r in recs})


def issue(iid, status="open", last=100, **kw):
    r = {"id": iid, "class": "", "message": "m", "file": "", "line": 0, "level": "ERROR", "count": 1,
         "first": last, "last": last, "status": status, "trace": "t"}
    r.update(kw)
    return r


class Constants(unittest.TestCase):

    def test_values(self):
        self.assertEqual(M.MON, ROOT + "/www/backup/quillmoor/monitor")
        self.assertEqual(M.LEVELS, ["ERROR", "CRITICAL", "ALERT", "EMERGENCY"])
        self.assertEqual(M.MAX_ISSUES, 500)
        self.assertEqual([k for k, _ in M.EVENTS], EVENT_KEYS)
        self.assertEqual(dict(M.EVENTS)["deploy"], "Deploy failed or rolled back")
        self.assertEqual(list(M.DEFAULT_ALERTS), ["channels", "webhook", "events"])
        self.assertEqual(M.DEFAULT_ALERTS["events"], {k: True for k in EVENT_KEYS})
        self.assertEqual(M.DEFAULT_MON, {"enabled": True, "uptime_path": "/", "uptime_status": "200-399", "spike": 50})
        self.assertEqual(list(M.DEFAULT_MON), ["enabled", "uptime_path", "uptime_status", "spike"])
        m = M.HEAD_RE.match("[2024-05-01 12:00:00] local.ERROR: Boom")
        self.assertEqual(m.groups(), ("2024-05-01 12:00:00", "ERROR", "Boom"))
        e = M.EXC_RE.search("x\n(A(code: 0): m at /f.php:3)\ny")
        self.assertEqual(e.groups(), ("A", "m", "/f.php", "3"))

    def test_import_makes_nothing(self):
        r = testlib.python("import qm_monitor, os; print(os.path.exists(qm_monitor.MON))",
                           env={"QUILLMOOR_ROOT": ROOT + "/fresh"})
        self.assertEqual(r.stdout.strip(), "False")


class Settings(unittest.TestCase):

    def test_missing_alerts(self):
        st = {"apps": {}, "settings": {"env_versions": 10}}
        s = M.settings(st)
        self.assertEqual(s, {"channels": [], "webhook": "", "events": {k: True for k in EVENT_KEYS}})
        self.assertIs(st["settings"]["alerts"], s)
        self.assertIs(M.settings(st), s)
        s["channels"].append("mail")
        self.assertEqual(M.DEFAULT_ALERTS["channels"], [])

    def test_stored_values_kept(self):
        st = {"settings": {"alerts": {"events": {"down": False, "legacy": False}, "webhook": "https://h/x"}}}
        events = st["settings"]["alerts"]["events"]
        s = M.settings(st)
        self.assertIs(s["events"], events)
        self.assertFalse(s["events"]["down"])
        self.assertFalse(s["events"]["legacy"])
        self.assertEqual([k for k in s["events"] if s["events"][k]], [k for k in EVENT_KEYS if k != "down"])
        self.assertEqual(s["webhook"], "https://h/x")
        self.assertEqual(s["channels"], [])

    def test_state_file_untouched(self):
        C.update_state(lambda st: st["settings"].pop("alerts", None))
        before = testlib.read(C.STATE_FILE)
        st = C.load_state()
        M.settings(st)
        self.assertTrue(M.has_channels(st) is False)
        self.assertEqual(testlib.read(C.STATE_FILE), before)

    def test_damaged_settings_raise(self):
        for bad in ({"alerts": []}, {"alerts": {"events": "x"}}):
            with self.assertRaises(Exception):
                M.settings({"settings": bad})

    def test_app_cfg(self):
        for rec in ({}, {"monitor": None}, {"monitor": {}}):
            self.assertEqual(M.app_cfg(rec), M.DEFAULT_MON)
        rec = {"monitor": {"enabled": False, "extra": 1}}
        cfg = M.app_cfg(rec)
        self.assertEqual(cfg, {"enabled": False, "uptime_path": "/", "uptime_status": "200-399", "spike": 50,
                               "extra": 1})
        cfg["spike"] = 5
        self.assertEqual(rec, {"monitor": {"enabled": False, "extra": 1}})
        self.assertEqual(M.DEFAULT_MON["spike"], 50)


class Files(unittest.TestCase):

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)

    def test_mdir(self):
        d = M.mdir(12)
        self.assertEqual(d, M.MON + "/12")
        self.assertEqual(M.mdir("12"), d)
        self.assertEqual(mode(d), 0o700)
        os.chmod(d, 0o750)
        M.mdir(12)
        self.assertEqual(mode(d), 0o750)
        for bad in ("", ".", "..", "../x", "1/2"):
            with self.assertRaises(ValueError):
                M.mdir(bad)
        self.assertEqual(sorted(os.listdir(M.MON)), ["12"])

    def test_read_and_write(self):
        self.assertEqual(M._rj("13", "x.json", {"d": 1}), {"d": 1})
        self.assertTrue(os.path.isdir(M.MON + "/13"))
        M._wj(13, "x.json", {"b": 1, "a": [1, 2]})
        p = M.MON + "/13/x.json"
        self.assertEqual(testlib.read(p), json.dumps({"b": 1, "a": [1, 2]}, indent=1))
        self.assertEqual(mode(p), 0o600)
        self.assertEqual(M._rj(13, "x.json", None), {"b": 1, "a": [1, 2]})
        testlib.write(p, "{damaged")
        self.assertEqual(M._rj(13, "x.json", []), [])
        self.assertEqual(testlib.read(p), "{damaged")


class Issues(unittest.TestCase):

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)

    def test_listing(self):
        self.assertEqual(M.issues("20"), [])
        put_issues("20", [issue("a", last=5), issue("b", "resolved", last=9), issue("c", last=9),
                          issue("d", "ignored", last=1)])
        self.assertEqual([i["id"] for i in M.issues("20")], ["b", "c", "a", "d"])
        self.assertEqual([i["id"] for i in M.issues("20", "")], ["b", "c", "a", "d"])
        self.assertEqual([i["id"] for i in M.issues("20", "open")], ["c", "a"])
        self.assertEqual(M.issues("20", "nope"), [])
        got = M.issues("20")
        got[0]["status"] = "x"
        self.assertEqual(M.issues("20")[0]["status"], "resolved")

    def test_listing_with_times_out_of_range(self):
        # a damaged store: a NaN time counts as none, huge ones as the newest
        put_issues("25", [issue("nan", last=float("nan")), issue("a", last=5), issue("c", last=9),
                          issue("inf", last=float("inf")), issue("u64", last=2 ** 64 - 1), issue("big", last=10 ** 30),
                          issue("txt", last="x"), issue("neg", last=float("-inf"))])
        self.assertEqual([i["id"] for i in M.issues("25")], ["inf", "big", "u64", "c", "a", "nan", "txt", "neg"])

    def test_set_one_and_all(self):
        put_issues("21", [issue("a"), issue("b", "resolved"), issue("c", "ignored", reopened=7), issue("d")])
        M.set_issue("21", "c", "open")
        store = M._rj("21", "issues.json", {})
        self.assertEqual(store["c"]["status"], "open")
        self.assertEqual(store["c"]["reopened"], 7)
        M.set_issue("21", "c", "ignored")
        M.set_issue("21", "*", "resolved")
        store = M._rj("21", "issues.json", {})
        self.assertEqual({k: v["status"] for k, v in store.items()},
                         {"a": "resolved", "b": "resolved", "c": "ignored", "d": "resolved"})
        self.assertEqual(list(store), ["a", "b", "c", "d"])
        self.assertEqual(store["a"]["count"], 1)

    def test_not_found(self):
        put_issues("22", [issue("a")])
        before = testlib.read(M.MON + "/22/issues.json")
        with self.assertRaisesRegex(ValueError, r"^Issue not found\.$"):
            M.set_issue("22", "zzz", "resolved")
        self.assertEqual(testlib.read(M.MON + "/22/issues.json"), before)
        with self.assertRaisesRegex(ValueError, r"^Issue not found\.$"):
            M.set_issue("23", "a", "resolved")
        M.set_issue("23", "*", "resolved")
        self.assertEqual(testlib.read(M.MON + "/23/issues.json"), "{}")

    def test_one_writer_at_a_time(self):
        """A status change waits while another writer holds the app's issue lock."""
        put_issues("24", [issue("a")])
        holder = testlib.popen("import qm_common, sys, time\n"
                               "l = qm_common.lock('issues-24')\nl.__enter__()\nprint('held', flush=True)\n"
                               "time.sleep(1.0)\nl.__exit__(None, None, None)\n")
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            t0 = time.time()
            M.set_issue("24", "a", "resolved")
            self.assertGreater(time.time() - t0, 0.5)
        finally:
            holder.communicate(timeout=10)
        self.assertEqual(M._rj("24", "issues.json", {})["a"]["status"], "resolved")


class Summary(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("sum.test")
        cls.site = C.aa_site(cls.sid)

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        shutil.rmtree(self.p.panel + "/vhost/cert/sum.test", ignore_errors=True)

    def cert(self, days):
        d = self.p.panel + "/vhost/cert/sum.test"
        os.makedirs(d, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/key.pem",
                        "-out", d + "/fullchain.pem", "-days", str(days), "-subj", "/C=DE/O=Test CA/CN=sum.test"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_nothing_stored(self):
        s = M.summary(str(self.sid), self.site)
        self.assertEqual(list(s), ["uptime", "ssl", "issues_open", "audit"])
        self.assertEqual(s["uptime"], {"state": "unknown", "since": 0, "last": None, "percent_24h": None,
                                       "avg_ms": None, "checks": []})
        self.assertEqual(list(s["uptime"]), ["state", "since", "last", "percent_24h", "avg_ms", "checks"])
        self.assertIsNone(s["ssl"])
        self.assertEqual(s["issues_open"], 0)
        self.assertIsNone(s["audit"])
        self.assertTrue(os.path.isdir(M.MON + "/%d" % self.sid))

    def test_stored_values(self):
        sid = str(self.sid)
        checks = [[i, 1 if i % 3 else 0, 10 * i] for i in range(150)]
        M._wj(sid, "uptime.json", {"checks": checks, "state": "up", "since": 5, "last": {"at": 149}})
        M._wj(sid, "ssl.json", {"at": 1, "info": None})
        M._wj(sid, "audit.json", {"at": 9, "error": "composer broke"})
        put_issues(sid, [issue("a", "resolved"), issue("b", "resolved"), issue("c"), issue("d"), issue("e"),
                         issue("f", "ignored")])
        self.cert(30)
        s = M.summary(sid, self.site)
        ok = [c for c in checks if c[1]]
        self.assertEqual(s["uptime"]["percent_24h"], round(100.0 * len(ok) / 150, 2))
        self.assertEqual(s["uptime"]["avg_ms"], sum(c[2] for c in ok) // len(ok))
        self.assertEqual(s["uptime"]["checks"], checks[-120:])
        self.assertEqual(s["uptime"]["state"], "up")
        self.assertIsNone(s["ssl"])          # the stored check wins over the file installed since
        self.assertEqual(s["issues_open"], 3)
        self.assertEqual(s["audit"], {"at": 9, "count": 0, "error": "composer broke"})
        M._wj(sid, "audit.json", {"advisories": [{"id": 1}, {"id": 2}], "abandoned": []})
        self.assertEqual(M.summary(sid, self.site)["audit"], {"at": None, "count": 2, "error": None})
        M._wj(sid, "audit.json", {})
        self.assertIsNone(M.summary(sid, self.site)["audit"])

    def test_live_certificate(self):
        self.cert(30)
        info = M.summary(str(self.sid), self.site)["ssl"]
        self.assertEqual(list(info), ["expires", "days", "issuer"])
        self.assertIn(info["days"], (29, 30))
        self.assertAlmostEqual(info["expires"], time.time() + 30 * 86400, delta=120)
        self.assertEqual(info["issuer"], "CN=sum.test,O=Test CA,C=DE")
        testlib.write(self.p.panel + "/vhost/cert/sum.test/fullchain.pem", "not a certificate")
        bad = M.summary(str(self.sid), self.site)["ssl"]
        self.assertEqual(list(bad), ["error"])

    def test_damaged_files(self):
        sid = str(self.sid)
        for n in ("uptime.json", "ssl.json", "audit.json", "issues.json"):
            testlib.write(M.MON + "/" + sid + "/" + n, "{bad")
        s = M.summary(sid, self.site)
        self.assertEqual(s["uptime"]["state"], "unknown")
        self.assertIsNone(s["ssl"])
        self.assertEqual(s["issues_open"], 0)
        self.assertIsNone(s["audit"])


if __name__ == "__main__":
    unittest.main()
