"""One upkeep pass end to end: the real Laravel app behind the real nginx and
PHP-FPM on 127.0.0.1:80, a queue worker against the stand-in systemctl,
monitoring on. The pass writes the worker's unit, records what it applied,
probes the app, turns its log's error into an issue and cuts the oversized
worker log."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import unittest

import accounts
import laravel
import nginx
import panel
import phpfpm
import ports
import systemd

import qm_common as C
import qm_monitor as M
import qm_procs as P
import qm_tick as K

ROOT = testlib.ROOT


@unittest.skipUnless(nginx.available() and phpfpm.available() and laravel.available(),
                     "nginx, php-fpm or the Laravel framework is missing")
class EndToEnd(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        testlib.upkeep_root()
        cls.lock = ports.WebPorts()
        cls.lock.acquire()
        cls.fpm = cls.ngx = None
        try:
            cls.p = panel.Panel()
            sid, cls.dir = laravel.add_site(cls.p, "upkeep.test", env={"APP_NAME": "Upkeep"})
            cls.sid = str(sid)
            nginx.also_on_loopback(cls.p, "upkeep.test")
            cls.fpm, cls.ngx = nginx.serve_php("83", accounts.WWW, name="upkeep")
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

    def test_one_pass(self):
        systemd.reset()
        rec = {"site_id": int(self.sid), "dir": self.dir, "adopted": 1, "created_by": "adopt",
               "workers": {"1": P.clean_worker({"name": "default"})}, "scheduler": {"enabled": False},
               "git": {"repo": "", "branch": "main"}}
        C.write_json(C.STATE_FILE, {"apps": {self.sid: rec}, "settings": {"log_max_mb": 1}})
        testlib.write(self.dir + "/storage/logs/laravel.log",
                      "[2025-01-01 10:00:00] production.ERROR: Boom {\"exception\":\"[object] "
                      "(RuntimeException(code: 0): Boom at %s/app/X.php:7)\n[stacktrace]\n#0 {main}\n\"}\n"
                      % self.dir.replace("/", "\\/"))
        ld = P.log_dir(self.sid)
        os.makedirs(ld, exist_ok=True)
        testlib.write(ld + "/worker-1.log", b"".join(b"%09d\n" % n for n in range(700000)))
        K.main()
        a = C.load_state()["apps"][self.sid]
        self.assertEqual((a["php_seen"], a["user_seen"], a["units_v"]), ("83", "www", P.UNITS_V))
        self.assertTrue(os.path.exists(P.unit_file(self.sid, "1")))
        self.assertEqual(systemd.enabled(), ["quillmoor-%s-w1@1.service" % self.sid])
        up = C.read_json(M.MON + "/" + self.sid + "/uptime.json")
        self.assertEqual((up["state"], up["last"]["why"]), ("up", "HTTP 200"))
        self.assertEqual([(i["class"], i["message"]) for i in M.issues(self.sid)], [("RuntimeException", "Boom")])
        self.assertIn("1", C.read_json(M.MON + "/" + self.sid + "/workers.json"))
        out = testlib.read(ld + "/worker-1.log", binary=True)
        self.assertTrue(out.startswith(b"[log cut by Quillmoor: older lines removed]\n"))
        self.assertTrue(out.endswith(b"000699999\n"))
        lines = [l[20:] for l in testlib.read(C.LOG_FILE).splitlines()]
        self.assertIn("upkeep.test: PHP 83, user www -> workers/scheduler updated", lines)
        self.assertFalse([l for l in lines if "failed" in l], lines)


if __name__ == "__main__":
    unittest.main()
