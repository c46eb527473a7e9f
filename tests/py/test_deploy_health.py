import testlib

import json
import os
import subprocess
import time
import unittest

import accounts
import laravel
import nginx
import panel
import phpfpm
import ports
import qm_common as C
import qm_deploy as D

# Answers by the request's own headers, so a wrong Host or User-Agent shows.
INDEX = """<?php
if (($_SERVER['HTTP_HOST'] ?? '') !== '%s') { http_response_code(421); exit; }
if (($_SERVER['HTTP_USER_AGENT'] ?? '') !== 'Quillmoor-HealthCheck') { http_response_code(400); exit; }
if (isset($_SERVER['HTTP_ACCEPT'])) { http_response_code(406); exit; }
http_response_code(%d);
echo "%s";
"""
# Fails the first request, answers 200 from the second on.
FLAKY = """<?php
$f = '%s';
$n = (int) @file_get_contents($f);
file_put_contents($f, (string) ($n + 1));
http_response_code($n === 0 ? 503 : 200);
"""


class HealthCheck(unittest.TestCase):
    """The check against the real nginx on 127.0.0.1:80/443 and PHP-FPM,
    serving the release that current points at."""

    @classmethod
    def setUpClass(cls):
        if not (nginx.available() and phpfpm.available()):
            raise unittest.SkipTest("nginx or php-fpm is not installed")
        cls.lock = ports.WebPorts()
        cls.lock.acquire()
        cls.started = []
        try:
            cls._set_up()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def _set_up(cls):
        accounts.ensure()
        accounts.open_to_users(testlib.ROOT)
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("health.test", php="82", domains=["health.test", "www.health.test"])
        cls.nodomain = cls.p.add_site("bare.test", php="82", domains=[])
        cls.site = C.aa_site(cls.sid)
        base = cls.site["path"]
        os.makedirs(testlib.ROOT + "/flaky")
        os.chmod(testlib.ROOT + "/flaky", 0o777)                 # the pool runs as www
        cls.counter = testlib.ROOT + "/flaky/count"
        for name, code in (("20250101-120000", 200), ("20250102-080000", 500)):
            for host in ("health.test", "bare.test"):
                pub = C.aa_site(cls.sid if host == "health.test" else cls.nodomain)["path"]
                testlib.write("%s/releases/%s/public/index.php" % (pub, name), INDEX % (host, code, name))
                testlib.write("%s/releases/%s/public/flaky.php" % (pub, name), FLAKY % cls.counter)
        D.switch(cls.site, "20250101-120000")
        D.switch(C.aa_site(cls.nodomain), "20250101-120000")

        cert, key = testlib.ROOT + "/cert.pem", testlib.ROOT + "/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=health.test",
                        "-days", "2", "-keyout", key, "-out", cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(cls.p.panel + "/data/sandbox.json") as f:
            listen = json.load(f)["listen"]
        cls.laravel = None
        if laravel.available():
            cls.laravel = cls._laravel_release()
        cls.sock = testlib.ROOT + "/tmp/php-cgi-82.sock"
        cls.fpm = phpfpm.PhpFpm()
        for name, sid in (("health.test", cls.sid), ("bare.test", cls.nodomain), ("laravel.test", cls.laravel)):
            if sid is None:
                continue
            path = C.aa_site(sid)["path"]
            cls.p.write_vhost(name, """server {
    listen %(listen)s;
    listen 127.0.0.1:80;
    listen 127.0.0.1:443 ssl;
    ssl_certificate %(cert)s;
    ssl_certificate_key %(key)s;
    server_name %(name)s www.%(name)s;
    root %(path)s/current/public;
    index index.php;
    location = /moved { return 301 /; }
    location / { try_files $uri $uri/ /index.php?$query_string; }
    location ~ \\.php$ {
        include /etc/nginx/fastcgi_params;
        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
        fastcgi_pass unix:%(sock)s;
    }
}
""" % {"listen": listen, "cert": cert, "key": key, "name": name, "path": path, "sock": cls.sock})
        cls.started.append(cls.fpm)
        cls.fpm.start(accounts.WWW, cls.sock, tag="82")
        cls.ngx = nginx.Nginx()
        cls.ngx.start()
        cls.started.append(cls.ngx)

    @classmethod
    def _laravel_release(cls):
        """The real Laravel app as the release current points at: its .env
        and storage in shared/ through link_shared, as a deploy leaves it."""
        sid = cls.p.add_site("laravel.test", php="82")
        site = C.aa_site(sid)
        rel = site["path"] + "/releases/20250101-120000"
        laravel.install(rel, user=accounts.WWW, env={"APP_NAME": "Released"})
        os.makedirs(site["path"] + "/shared")
        os.rename(rel + "/.env", site["path"] + "/shared/.env")
        D.link_shared(rel, accounts.WWW)
        D.switch(site, "20250101-120000")
        return sid

    @classmethod
    def tearDownClass(cls):
        for s in reversed(getattr(cls, "started", [])):
            s.stop()
        cls.lock.release()

    def setUp(self):
        self.lines = []
        cert_dir = self.p.panel + "/vhost/cert/health.test"
        if os.path.exists(cert_dir + "/fullchain.pem"):
            os.unlink(cert_dir + "/fullchain.pem")
        self.use("20250101-120000")

    def use(self, name):
        D.switch(self.site, name)
        before = self.fpm.workers()
        D.reload_php(self.site, "82")                   # the panel's init script: a real reload
        self.fpm.reload_wait(before)

    def check(self, health, site=None):
        return D.health_check(site or self.site, {"health": health}, self.lines.append)

    def test_ok_through_current(self):
        self.assertEqual(self.check(None), (True, "HTTP 200"))
        self.assertEqual(self.lines, ["Health check health.test/: HTTP 200 OK"])

    def test_status_rules(self):
        self.use("20250102-080000")
        cases = [
            ({"status": "500"}, True, "HTTP 500"),
            ({"status": "500-"}, True, "HTTP 500"),
            ({"status": "500-599", "path": "/index.php"}, True, "HTTP 500"),
            ({"status": "200", "path": "/moved"}, False, "HTTP 301"),
            ({"path": "/moved"}, True, "HTTP 301"),          # redirects are not followed
        ]
        for health, ok, why in cases:
            health = dict(health, tries=1)
            self.assertEqual(self.check(health), (ok, why), health)
        self.assertEqual(self.lines[-2], "Health check health.test/moved: HTTP 301 (try 1 of 1)")

    def test_release_switch_and_reload(self):
        self.assertEqual(self.check({"status": "200", "tries": 1})[0], True)
        self.use("20250102-080000")
        t0 = time.time()
        self.assertEqual(self.check({"status": "200-399", "tries": 1}), (False, "HTTP 500"))
        self.assertGreaterEqual(time.time() - t0, 3)          # the pause after the failed try
        self.assertEqual(self.lines[-1], "Health check health.test/: HTTP 500 (try 1 of 1)")

    def test_https_when_panel_has_a_certificate(self):
        self.p.add_cert("health.test")
        self.assertEqual(self.check({"path": "index.php"}), (True, "HTTP 200"))
        self.assertEqual(self.lines, ["Health check health.testindex.php: HTTP 200 OK"])

    def test_host_is_name_without_domains(self):
        self.assertEqual(self.check(None, site=C.aa_site(self.nodomain)), (True, "HTTP 200"))
        self.assertEqual(self.lines, ["Health check bare.test/: HTTP 200 OK"])

    def test_laravel_health_route(self):
        if self.laravel is None:
            self.skipTest("the packaged Laravel framework is not installed")
        site = C.aa_site(self.laravel)
        self.assertEqual(D.health_check(site, {"health": {"path": "/health", "status": "200", "tries": 1}},
                                        self.lines.append), (True, "HTTP 200"))
        self.assertEqual(D.health_check(site, {"health": {"path": "/no-such-page", "status": "200-399",
                                                          "tries": 1}}, self.lines.append), (False, "HTTP 404"))
        self.assertEqual(self.lines, ["Health check laravel.test/health: HTTP 200 OK",
                                      "Health check laravel.test/no-such-page: HTTP 404 (try 1 of 1)"])

    def test_fail_then_ok(self):
        if os.path.exists(self.counter):
            os.unlink(self.counter)
        t0 = time.time()
        self.assertEqual(self.check({"path": "/flaky.php", "status": "200", "tries": 0}), (True, "HTTP 200"))
        self.assertGreaterEqual(time.time() - t0, 3)
        self.assertEqual(self.lines, ["Health check health.test/flaky.php: HTTP 503 (try 1 of 3)",
                                      "Health check health.test/flaky.php: HTTP 200 OK"])

    def test_closed_port(self):
        self.ngx.stop()
        try:
            ok, why = self.check({"tries": 1})
        finally:
            self.ngx.start()
        self.assertFalse(ok)
        self.assertTrue(why and "HTTP" not in why and len(why) <= 200, why)
        self.assertEqual(self.lines, ["Health check health.test/: %s (try 1 of 1)" % why])

    def test_no_request_and_bad_settings(self):
        self.assertEqual(self.check({"tries": -1}), (False, ""))
        self.assertEqual(self.lines, [])
        for bad in ({"status": "abc"}, {"status": "-200"}, {"tries": "x"}):
            with self.assertRaises(ValueError):
                self.check(bad)
        self.assertEqual(self.lines, [])


if __name__ == "__main__":
    unittest.main()
