"""The Laravel app served as on a server: the real nginx in front of a real
PHP-FPM master, both inside the test root, for the shared web user's website
and for a dedicated user's one (its own pool and socket)."""
import testlib  # noqa: F401  (first: sets the test root)

import http.client
import json
import os
import unittest

import accounts
import laravel
import nginx
import panel
import php as php_fixture
import phpfpm

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
SITES = {}   # name -> (site id, folder, user, PHP tag)
FPMS = []
NGX = None


def setUpModule():
    global NGX
    accounts.ensure()
    p = panel.Panel()
    # each website's own PHP tag, so each reaches its own pool through the panel's include
    for name, user, tag in (("shop.test", accounts.WWW, "83"), ("iso.test", ISO, "82")):
        php_fixture.link_php(ROOT, tag)
        sid, d = laravel.add_site(p, name, user=user, php=tag, env={"APP_NAME": name.replace(".", " ")})
        SITES[name] = (sid, d, user, tag)
    NGX = nginx.Nginx()
    try:
        for name, (sid, d, user, tag) in SITES.items():
            fpm = phpfpm.PhpFpm(name=name)
            FPMS.append(fpm)
            fpm.start(user, ROOT + "/tmp/php-cgi-%s.sock" % tag, tag=tag)
        NGX.start()
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    if NGX:
        NGX.stop()
    for fpm in FPMS:
        fpm.stop()


def request(host, path, headers=None):
    """(status, headers as a dict of lower-case names, body)."""
    c = http.client.HTTPConnection(NGX.host, NGX.port, timeout=10)
    try:
        h = {"Host": host}
        h.update(headers or {})
        c.request("GET", path, headers=h)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8", "replace")
    finally:
        c.close()


class Served(unittest.TestCase):
    def test_page_and_health_of_each_site(self):
        for name, (sid, d, user, tag) in SITES.items():
            with self.subTest(site=name):
                status, _, body = request(name, "/")
                self.assertEqual(status, 200, body[:500])
                self.assertIn("<h1>%s</h1>" % name.replace(".", " "), body)
                self.assertIn("Running on Laravel %s" % laravel.version(), body)
                status, headers, body = request(name, "/health")
                self.assertEqual(status, 200, body[:500])
                self.assertEqual(headers["content-type"], "application/json")
                self.assertEqual(json.loads(body), {"status": "ok", "app": name.replace(".", " ")})
                status, _, body = request(name, "/no/such/page")
                self.assertEqual(status, 404)
                self.assertIn("Not Found", body)

    def test_workers_run_as_the_site_user(self):
        for fpm in FPMS:
            with self.subTest(pool=fpm.user):
                pids = fpm.workers()
                self.assertEqual(len(pids), 2)
                uid = accounts.ids(fpm.user)[0]
                for pid in pids:
                    self.assertEqual(os.stat("/proc/%d" % pid).st_uid, uid)
        # what the dedicated user's workers wrote (compiled views) is theirs
        sid, d, user, tag = SITES["iso.test"]
        self.assertEqual(request("iso.test", "/")[0], 200)
        views = [os.path.join(d + "/storage/framework/views", n) for n in os.listdir(d + "/storage/framework/views")
                 if n.endswith(".php")]
        self.assertTrue(views)
        for v in views:
            self.assertEqual(os.stat(v).st_uid, accounts.ids(ISO)[0])

    def test_maintenance_mode_with_a_secret(self):
        name = "iso.test"
        sid, d, user, tag = SITES[name]
        code, out, err = C.run_as(user, ["php", "artisan", "down", "--secret=let-me-in"], d, tag)
        self.assertEqual(code, 0, out + err)
        try:
            self.assertTrue(A.is_down(d))
            status, _, body = request(name, "/")
            self.assertEqual(status, 503)
            self.assertIn("Service Unavailable", body)
            self.assertEqual(request(name, "/health")[0], 503)
            status, headers, _ = request(name, "/let-me-in")
            self.assertEqual(status, 302)
            cookie = headers["set-cookie"].split(";", 1)[0]
            self.assertTrue(cookie.startswith("laravel_maintenance="), cookie)
            self.assertEqual(request(name, "/", {"Cookie": cookie})[0], 200)
            self.assertEqual(request(name, "/", {"Cookie": "laravel_maintenance=forged"})[0], 503)
            self.assertEqual(request("shop.test", "/")[0], 200)   # the other website is not affected
        finally:
            code, out, err = C.run_as(user, ["php", "artisan", "up"], d, tag)
        self.assertEqual(code, 0, out + err)
        self.assertFalse(A.is_down(d))
        self.assertEqual(request(name, "/")[0], 200)


class Reload(unittest.TestCase):
    def test_init_script_reload_replaces_the_workers(self):
        fpm = FPMS[0]
        master, before = fpm.pid(), set(fpm.workers())
        code, out, err = C.run([fpm.init_script, "reload"], check=False)
        self.assertEqual(code, 0, err)
        fpm.reload_wait(before)
        self.assertEqual(fpm.pid(), master)
        self.assertFalse(set(fpm.workers()) & before)
        self.assertEqual(fpm.calls(), [["reload"]])
        self.assertEqual(request("shop.test", "/health")[0], 200)
        self.assertEqual(C.run([fpm.init_script, "status"], check=False)[1].strip(), "php-fpm is running")


if __name__ == "__main__":
    unittest.main()
