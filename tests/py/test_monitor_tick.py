"""The per-app monitor run: the checks in order, each guarded, the marks of
the slow checks, the files a run leaves; and one run end to end against the
real nginx in front of the real Laravel app on 127.0.0.1:80."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import threading
import time
import unittest

import accounts
import laravel
import local_web
import nginx
import panel
import php as php_fixture
import phpfpm
import ports

import qm_common as C
import qm_monitor as M
import qm_procs as P

ROOT = testlib.ROOT
PHAR = "<?php echo '{\"advisories\": {}, \"abandoned\": {}}';\n/*" + "x" * 500001 + "*/\n"


class FakeProcs(object):
    def __init__(self, fail=()):
        self.fail = fail
        self.calls = []

    def worker_status(self, site_id, wid, w):
        self.calls.append("workers")
        if "workers" in self.fail:
            raise RuntimeError("no systemd here")
        return {"status": "running", "running": 1, "procs": [{"restarts": 0}]}

    def scheduler_status(self, site_id, enabled):
        self.calls.append("scheduler")
        if "scheduler" in self.fail:
            raise ValueError("cron broke")
        return {"enabled": True, "last": int(time.time()), "status": "ok"}


def log_lines():
    try:
        return [line[20:] for line in testlib.read(C.LOG_FILE).splitlines()]
    except OSError:
        return []


class Run(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        accounts.ensure()
        accounts.open_to_users(ROOT)
        php_fixture.link_php(ROOT, "83")
        cls.p = panel.Panel()
        cls.sid = str(cls.p.add_site("tick.test"))
        cls.site = C.aa_site(cls.sid)
        cls.web = local_web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        if os.path.exists(C.LOG_FILE):
            os.unlink(C.LOG_FILE)
        self.st = {"apps": {}, "settings": {}}
        self.a = {"dir": self.site["path"], "workers": {"1": {"enabled": True, "name": "w"}},
                  "scheduler": {"enabled": True}}
        os.makedirs(C.BIN, exist_ok=True)
        testlib.write(C.COMPOSER_PHAR, PHAR, 0o755)
        testlib.write(self.site["path"] + "/composer.lock", "{}")

    def mon(self, name):
        return C.read_json(M.MON + "/" + self.sid + "/" + name)

    def tick(self, P=None, a=None, user="www"):
        P = P or FakeProcs()
        M.tick(self.st, self.site, a or self.a, user, "83", P)
        return P

    def test_switched_off(self):
        a = dict(self.a, monitor={"enabled": False})
        P = self.tick(a=a)
        self.assertEqual(P.calls, [])
        self.assertFalse(os.path.exists(M.MON + "/" + self.sid + "/marks.json"))
        M._wj(self.sid, "marks.json", {"ssl": 5, "x": 1})
        self.tick(a=a)
        self.assertEqual(self.mon("marks.json"), {"ssl": 5, "x": 1})
        self.assertEqual(log_lines(), [])

    def test_first_run_then_the_next(self):
        t0 = time.time()
        P = self.tick()
        self.assertEqual(P.calls, ["workers", "scheduler"])
        marks = self.mon("marks.json")
        self.assertEqual(list(marks), ["ssl", "audit"])
        self.assertEqual(marks["ssl"], marks["audit"])
        self.assertIsInstance(marks["ssl"], float)
        self.assertAlmostEqual(marks["ssl"], t0, delta=5)
        for name in ("offsets.json", "issues.json", "uptime.json", "workers.json", "ssl.json", "audit.json"):
            self.assertIsNotNone(self.mon(name), name)
        self.assertEqual(self.mon("uptime.json")["last"]["why"], "HTTP 200")
        self.assertEqual(log_lines(), [])
        os.unlink(M.MON + "/" + self.sid + "/ssl.json")
        os.unlink(M.MON + "/" + self.sid + "/audit.json")
        folder = M.MON + "/" + self.sid + "/"
        before = {n: os.stat(folder + n).st_ino for n in ("marks.json", "offsets.json", "uptime.json")}
        self.tick()
        self.assertEqual(self.mon("marks.json"), marks)
        # what holds its text already is left as it is; what changed is written anew
        after = {n: os.stat(folder + n).st_ino for n in before}
        self.assertEqual(after["marks.json"], before["marks.json"])
        self.assertEqual(after["offsets.json"], before["offsets.json"])
        self.assertNotEqual(after["uptime.json"], before["uptime.json"])
        os.chmod(folder + "marks.json", 0o644)   # the same text with another mode is written anew
        self.tick()
        self.assertNotEqual(os.stat(folder + "marks.json").st_ino, before["marks.json"])
        self.assertEqual(os.stat(folder + "marks.json").st_mode & 0o777, 0o600)
        self.assertIsNone(self.mon("ssl.json"))
        self.assertIsNone(self.mon("audit.json"))

    def test_every_check_guarded_in_order(self):
        d = M.MON + "/" + self.sid
        for name in ("offsets.json", "ssl.json"):
            os.makedirs(d + "/" + name + "/blocked")
        a = dict(self.a, monitor={"uptime_status": "up"})
        P = self.tick(P=FakeProcs(fail=("workers", "scheduler")), a=a, user="no-such-user-qm")
        self.assertEqual(P.calls, ["workers", "scheduler"])
        lines = log_lines()
        self.assertEqual([l.split(" failed: ")[0] for l in lines],
                         ["tick.test: monitor logs", "tick.test: monitor uptime", "tick.test: monitor workers",
                          "tick.test: monitor scheduler", "tick.test: ssl check", "tick.test: composer audit"])
        self.assertEqual(lines[1], "tick.test: monitor uptime failed: invalid literal for int() with base 10: 'up'")
        self.assertEqual(lines[2], "tick.test: monitor workers failed: no systemd here")
        self.assertEqual(lines[3], "tick.test: monitor scheduler failed: cron broke")
        self.assertEqual(list(self.mon("marks.json")), ["ssl", "audit"])

    def test_intervals(self):
        now = time.time()
        cases = [({"ssl": now - 43200 + 60, "audit": now - 86400 + 60}, False, False),
                 ({"ssl": now - 43200 - 60, "audit": now - 86400 + 60}, True, False),
                 ({"ssl": now - 43200 + 60, "audit": now - 86400 - 60}, False, True),
                 ({"ssl": now + 99999, "audit": now + 99999, "other": [1]}, False, False)]
        for marks, ssl, audit in cases:
            shutil.rmtree(M.MON, ignore_errors=True)
            M._wj(self.sid, "marks.json", marks)
            self.tick()
            got = self.mon("marks.json")
            self.assertEqual(self.mon("ssl.json") is not None, ssl, marks)
            self.assertEqual(self.mon("audit.json") is not None, audit, marks)
            self.assertEqual(got["ssl"] != marks["ssl"], ssl)
            self.assertEqual(got["audit"] != marks["audit"], audit)
            self.assertEqual(got.get("other"), marks.get("other"))
        testlib.write(M.MON + "/" + self.sid + "/marks.json", "{not json")
        self.tick()
        self.assertEqual(list(self.mon("marks.json")), ["ssl", "audit"])

    def test_audit_mark_saved_before_the_audit(self):
        # The stand-in says it started, then takes two seconds: the mark is on disk by then.
        flag = ROOT + "/audit-started/flag"
        os.makedirs(os.path.dirname(flag), exist_ok=True)
        os.chmod(os.path.dirname(flag), 0o777)
        testlib.write(C.COMPOSER_PHAR, "<?php touch('%s'); sleep(2); echo '{}';\n/*%s*/\n" % (flag, "x" * 500001),
                      0o755)
        th = threading.Thread(target=self.tick)
        th.start()
        try:
            testlib.wait_for(lambda: os.path.exists(flag), timeout=20)
            self.assertIn("audit", self.mon("marks.json"))
        finally:
            th.join(30)
        self.assertIsNotNone(self.mon("audit.json"))

    def test_monitor_settings_not_a_mapping(self):
        with self.assertRaises(ValueError):
            self.tick(a=dict(self.a, monitor=["x"]))
        self.tick(a=dict(self.a, monitor=[]))                          # empty: the defaults


@unittest.skipUnless(nginx.available() and phpfpm.available() and laravel.available(),
                     "nginx, php-fpm or the Laravel framework is missing")
class EndToEnd(unittest.TestCase):
    """The real Laravel app behind the real nginx on 127.0.0.1:80; qm_procs
    as the workers module against the stand-in systemctl."""

    @classmethod
    def setUpClass(cls):
        accounts.ensure()
        accounts.open_to_users(ROOT)
        php_fixture.link_php(ROOT, "83")
        cls.lock = ports.WebPorts()
        cls.lock.acquire()
        cls.fpm = cls.ngx = None
        try:
            cls.p = panel.Panel()
            sid, cls.dir = laravel.add_site(cls.p, "live.test", env={"APP_NAME": "Live"})
            cls.sid = str(sid)
            cls.site = C.aa_site(sid)
            nginx.also_on_loopback(cls.p, "live.test")
            cls.fpm, cls.ngx = nginx.serve_php("83", accounts.WWW, name="live")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ngx:
            cls.ngx.stop()
        if cls.fpm:
            cls.fpm.stop()
        cls.lock.release()

    def test_one_run(self):
        testlib.write(self.dir + "/storage/logs/laravel.log",
                      "[2025-01-01 10:00:00] production.ERROR: Boom {\"exception\":\"[object] "
                      "(RuntimeException(code: 0): Boom at %s/app/X.php:7)\n[stacktrace]\n#0 {main}\n\"}\n"
                      % self.dir.replace("/", "\\/"))
        st = {"apps": {}, "settings": {}}
        a = {"dir": self.dir, "workers": {}, "scheduler": {"enabled": False}}
        M.tick(st, self.site, a, "www", "83", P)
        d = M.MON + "/" + self.sid
        self.assertEqual(sorted(os.listdir(d)),
                         ["issues.json", "marks.json", "offsets.json", "ssl.json", "uptime.json", "workers.json"])
        up = C.read_json(d + "/uptime.json")
        self.assertEqual((up["state"], up["last"]["why"]), ("up", "HTTP 200"))
        issues = M.issues(self.sid)
        self.assertEqual([(i["class"], i["message"]) for i in issues], [("RuntimeException", "Boom")])
        self.assertEqual(C.read_json(d + "/ssl.json")["info"], None)
        summary = M.summary(self.sid, self.site)
        self.assertEqual((summary["uptime"]["percent_24h"], summary["issues_open"]), (100.0, 1))


if __name__ == "__main__":
    unittest.main()
