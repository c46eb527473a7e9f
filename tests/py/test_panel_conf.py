import testlib

import os
import unittest

import nginx
import panel
import qm_common as C


class Vhost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def test_readers_on_vhost_files(self):
        self.assertEqual(C.site_conf("shop.test"), C.NGX_VHOST + "/shop.test.conf")
        self.p.write_vhost("q.test", "server {\n    # root /old;\n    root \"/www/wwwroot/q/public/\";\n"
                                     "    root /second;\n    include enable-php-82-wpfastcgi.conf;\n}\n")
        self.assertEqual(C.site_root("q.test", "/fallback"), "/www/wwwroot/q/public")
        self.assertEqual(C.site_php("q.test"), "82")
        self.assertEqual(C.site_root("none.test", "/fallback"), "/fallback")
        self.assertEqual(C.site_php("none.test"), "")
        self.assertEqual(C.site_conf_text("none.test"), "")

    def test_unreadable_texts_are_empty(self):
        testlib.write(C.site_conf("bad.test"), b"root /www/\xff;\ninclude enable-php-83.conf;\n")
        self.assertEqual(C.site_conf_text("bad.test"), "")
        self.assertEqual(C.site_root("bad.test", "/fb"), "/fb")
        testlib.write(C.site_conf("crlf.test"), b"root /www/c;\r\n")
        self.assertEqual(C.site_conf_text("crlf.test"), "root /www/c;\n")
        # a name is one file name: nothing outside the vhost folder is read
        testlib.write(C.PANEL + "/vhost/secret.conf", "root /etc;")
        self.assertEqual(C.site_conf_text("../secret"), "")


class SiteUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def tearDown(self):
        if os.path.exists(self.p.si_state):
            os.unlink(self.p.si_state)

    def test_table(self):
        cases = [
            (None, ("www", False)),                                  # no state file
            ("not json", ("www", False)),
            ("[]", ("www", False)),
            ({}, ("www", False)),
            ({"sites": None}, ("www", False)),
            ({"sites": {}}, ("www", False)),
            ({"sites": {"7": {}}}, ("www", False)),
            ({"sites": {"7": {"user": ""}}}, ("www", False)),
            ({"sites": {"7": {"user": "qm-no-such-user"}}}, ("www", False)),
            ({"sites": {"7": {"user": "root"}}}, ("www", False)),  # uid 0 is never a site user
            ({"sites": {"8": {"user": "daemon"}}}, ("www", False)),
            ({"sites": {"7": {"user": "daemon"}}}, ("daemon", True)),
        ]
        for state, want in cases:
            if state is None:
                self.tearDown()
            else:
                self.p.write_si_state(state)
            self.assertEqual(C.site_user(7), want, state)
            self.assertEqual(C.site_user("7"), want, state)

    def test_other_shapes_raise(self):
        for state in ({"sites": [1]}, {"sites": {"7": "daemon"}}, [1]):
            self.p.write_si_state(state)
            with self.assertRaises(Exception, msg=state):
                C.site_user(7)


class SiteUrl(unittest.TestCase):
    def test_scheme_and_first_domain(self):
        p = panel.Panel()
        sid = p.add_site("url.test", domains=["url.test", "www.url.test"], vhost=False)
        bare = p.add_site("bare.test", domains=[], vhost=False)
        self.assertEqual(C.site_url(C.aa_site(sid)), "http://url.test")
        self.assertEqual(C.site_url({"id": bare, "name": "bare.test"}), "")
        p.add_cert("url.test")
        self.assertEqual(C.site_url({"id": sid, "name": "url.test"}), "https://url.test")


class NginxTestReload(nginx.PanelCase):
    """Against the real nginx, started and stopped here."""

    FIRST_SITE = "ok.test"

    def setUp(self):
        self.ngx.clear_calls()

    def test_good_configuration_is_reloaded(self):
        self.assertIsNone(C.nginx_test_reload())
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.assertIsNotNone(self.ngx.pid())

    def test_broken_configuration_is_not_reloaded(self):
        rw = self.p.rewrite_path("ok.test")
        testlib.write(rw, "location / { try_files $uri\n")
        try:
            with self.assertRaises(RuntimeError) as cm:
                C.nginx_test_reload()
        finally:
            testlib.write(rw, "")
        text = str(cm.exception)
        self.assertTrue(text.startswith("nginx -t failed: nginx: [emerg] "), text)
        self.assertIn("configuration file " + self.ngx.conf + " test failed", text)
        self.assertEqual(self.ngx.calls(), [["-t"]])


class NginxStandIns(unittest.TestCase):
    """Outputs the real nginx does not make: a program at NGX_BIN that prints
    only on standard output, or a lot; and no program at all."""

    def setUp(self):
        os.makedirs(os.path.dirname(C.NGX_BIN), exist_ok=True)
        self.saved = None
        if os.path.exists(C.NGX_BIN):
            self.saved = C.NGX_BIN + ".saved"
            os.rename(C.NGX_BIN, self.saved)
        self.log = testlib.ROOT + "/standin.log"
        if os.path.exists(self.log):
            os.unlink(self.log)

    def tearDown(self):
        if os.path.exists(C.NGX_BIN):
            os.unlink(C.NGX_BIN)
        if self.saved:
            os.rename(self.saved, C.NGX_BIN)

    def standin(self, body):
        testlib.write(C.NGX_BIN, "#!/bin/sh\necho \"$*\" >> %s\n%s\n" % (self.log, body), mode=0o755)

    def test_missing_program_does_nothing(self):
        self.assertIsNone(C.nginx_test_reload())

    def test_failure_texts(self):
        cases = [
            ("echo '  on stdout  '; exit 1", "nginx -t failed: on stdout"),
            ("echo out; echo '  err ' >&2; exit 1", "nginx -t failed: err"),
            ("printf 'x%.0s' $(seq 1 600) >&2; printf 'END' >&2; exit 1", "nginx -t failed: " + "x" * 497 + "END"),
        ]
        for body, want in cases:
            self.standin(body)
            with self.assertRaises(RuntimeError) as cm:
                C.nginx_test_reload()
            self.assertEqual(str(cm.exception), want)
        with open(self.log) as f:
            self.assertEqual(f.read().splitlines(), ["-t"] * 3)

    def test_failed_reload_is_not_reported(self):
        self.standin('[ "$1" = -t ] || exit 3')
        self.assertIsNone(C.nginx_test_reload())
        with open(self.log) as f:
            self.assertEqual(f.read().splitlines(), ["-t", "-s reload"])


if __name__ == "__main__":
    unittest.main()
