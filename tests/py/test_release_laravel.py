"""One release job of the real Laravel app, started as the panel starts it
and run by the installed runner: built from a local origin by real git, its
migrations run against the shared SQLite database, then served by the real
nginx on 127.0.0.1:80 and PHP-FPM, where the job's health check asks."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import sqlite3
import unittest

import accounts
import create_app
import laravel
import nginx
import origin
import panel
import phpfpm
import ports

import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
NAME = "released-shop.test"
SCRIPT = "php artisan migrate --force\nphp artisan config:cache"


class RealLaravelRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (laravel.available() and nginx.available() and phpfpm.available()):
            raise unittest.SkipTest("the packaged Laravel framework, nginx or php-fpm is not installed")
        import php as php_fixture
        testlib.install_plugin()
        php_fixture.link_php(ROOT, "83")
        C.ensure_wrappers("83")
        if not C.composer_ok():
            create_app.write_composer(C.COMPOSER_PHAR)   # a stand-in: install keeps the committed vendor/
        cls.lock = ports.WebPorts()
        cls.lock.acquire()
        try:
            cls.o = origin.laravel_origin("released-shop")
            cls.app = origin.release_app(NAME, cls.o, script=SCRIPT, laravel_env={"APP_NAME": "Released Shop"},
                                         deploy={"health": {"path": "/health", "status": "200", "tries": 1}})
            nginx.loopback_vhost(panel.Panel(), NAME, cls.app.dir + "/current/public")
            # the job's reload lets running requests finish: no worker is cut
            # under the check that follows it (php-fpm's default cuts them, 502)
            cls.fpm, cls.ngx = nginx.serve_php("83", accounts.WWW, drain=10)
        except Exception:
            cls.lock.release()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ngx.stop()
        cls.fpm.stop()
        cls.lock.release()

    def test_release_is_live(self):
        app = self.app
        jid = J.start("release", str(app.sid), {"ref": "", "trigger": "panel"}, "Zero-downtime deploy")["id"]
        rec = testlib.wait_job(jid, timeout=300)
        text = testlib.read(J._lpath(jid))
        self.assertEqual((rec["status"], rec["error"]), ("done", ""), text)
        res = rec["result"]
        name = res["release"]
        self.assertEqual((res["commit"], res["ok"], res["snapshot"]), (self.o.head()[1], True, None))
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + name)
        rel = app.dir + "/releases/" + name
        self.assertEqual((os.readlink(rel + "/.env"), os.readlink(rel + "/storage")),
                         ("../../shared/.env", "../../shared/storage"))
        self.assertEqual(os.readlink(rel + "/vendor/laravel/framework/src"), laravel.FRAMEWORK)
        for line in ("$ php artisan migrate --force", "Configuration cached successfully!",
                     "Switching current -> releases/" + name, "Health check %s/health: HTTP 200 OK" % NAME):
            self.assertIn("\n" + line + "\n", text)
        self.assertEqual(C.load_state()["apps"][str(app.sid)]["deploy"]["history"][0], res)
        # served from the release, with the shared .env; the migrations went into the shared database
        self.assertEqual(self.ngx.get(NAME, "/health"), (200, '{"status":"ok","app":"Released Shop"}'))
        con = sqlite3.connect(app.dir + "/shared/database.sqlite")
        try:
            self.assertGreater(con.execute("SELECT COUNT(*) FROM migrations").fetchone()[0], 0)
        finally:
            con.close()


if __name__ == "__main__":
    unittest.main()
