import testlib

import os
import time
import unittest

import nginx
import panel
import qm_apps as A
import qm_common as C

LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"


class RestoreWebRoot(unittest.TestCase):
    """Against the stand-in panel classes and the real nginx."""

    @classmethod
    def setUpClass(cls):
        if not nginx.available():
            raise unittest.SkipTest("nginx is not installed")
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("shop.test")
        cls.path = cls.p.site_path(cls.sid)
        testlib.write(cls.path + "/index.html", "old site\n")
        testlib.write(cls.path + "/public/index.html", "laravel public\n")
        cls.ngx = nginx.Nginx()
        cls.ngx.start()

    @classmethod
    def tearDownClass(cls):
        cls.ngx.stop()

    def setUp(self):
        # As the web root setting leaves a website: root at public, the Laravel rule.
        self.p.plan("panelSite.SetSiteRunPath")
        C.panel_obj("panel_site_v2", "panelSite").SetSiteRunPath(C.panel_args(id=str(self.sid), runPath="/public"))
        testlib.write(self.p.rewrite_path("shop.test"), LARAVEL_RULE)
        C.nginx_test_reload()
        self.wait_for("laravel public\n")
        self.p.clear_calls()
        self.ngx.clear_calls()
        self.site = C.aa_site(self.sid)

    def wait_for(self, body):
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if self.ngx.get("shop.test", "/") == (200, body):
                    return
            except OSError:  # workers being replaced by the reload
                pass
            time.sleep(0.05)
        self.fail("nginx never served %r" % body)

    def test_both_restored_and_served(self):
        rec = {"rewrite_before": "# old rules\n", "runpath_before": "/"}
        self.assertIsNone(A.restore_web_root(self.site, rec))
        self.assertEqual(rec, {"rewrite_before": "# old rules\n", "runpath_before": "/"})
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), "# old rules\n")
        self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), [{"id": str(self.sid), "runPath": "/"}])
        self.assertEqual(C.site_root("shop.test", ""), self.path)
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.wait_for("old site\n")

    def test_keys_absent_or_empty(self):
        cases = [
            ({"rewrite_before": ""}, "", []),
            ({}, LARAVEL_RULE, []),
            ({"rewrite_before": "", "runpath_before": None}, "", []),
        ]
        for rec, rewrite, calls in cases:
            testlib.write(self.p.rewrite_path("shop.test"), LARAVEL_RULE)
            self.ngx.clear_calls()
            self.assertIsNone(A.restore_web_root(self.site, rec))
            self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), rewrite, rec)
            self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), calls, rec)
            self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]], rec)

    def test_refusal_is_reported_and_restore_goes_on(self):
        self.p.plan("panelSite.SetSiteRunPath", refuse="Site is locked")
        got = A.restore_web_root(self.site, {"rewrite_before": "", "runpath_before": "/"})
        self.assertEqual(got, "Site is locked")
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), "")
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.assertRegex(C.tail(C.LOG_FILE)[-1], r"shop\.test.*'/'.*Site is locked$")
        self.p.plan("panelSite.SetSiteRunPath", refuse="")
        self.assertTrue(A.restore_web_root(self.site, {"runpath_before": "/"}))

    def test_panel_exception_stops_it(self):
        self.p.plan("panelSite.SetSiteRunPath", raise_="panel broke")
        with self.assertRaises(RuntimeError) as cm:
            A.restore_web_root(self.site, {"rewrite_before": "# back\n", "runpath_before": "/"})
        self.assertEqual(str(cm.exception), "panel broke")
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), "# back\n")
        self.assertEqual(self.ngx.calls(), [])

    def test_panel_module_missing(self):
        code = ("import os, qm_apps as A, qm_common as C\n"
                "os.rename(C.PANEL + '/class_v2/panel_site_v2.py', C.PANEL + '/class_v2/gone.py')\n"
                "try:\n"
                "    A.restore_web_root(C.aa_site(%d), {'runpath_before': '/'})\n"
                "except ImportError as e:\n"
                "    print(type(e).__name__, e.name)\n"
                "finally:\n"
                "    os.rename(C.PANEL + '/class_v2/gone.py', C.PANEL + '/class_v2/panel_site_v2.py')\n" % self.sid)
        self.assertEqual(testlib.python(code).stdout.strip(), "ModuleNotFoundError panel_site_v2")

    def test_failing_nginx_test_after_both_restores(self):
        with self.assertRaises(RuntimeError) as cm:
            A.restore_web_root(self.site, {"rewrite_before": "location / {\n", "runpath_before": "/"})
        self.assertTrue(str(cm.exception).startswith("nginx -t failed: nginx: [emerg] "), str(cm.exception))
        self.assertEqual(C.site_root("shop.test", ""), self.path)
        self.assertEqual(self.ngx.calls(), [["-t"]])

    def test_rewrite_file_cannot_be_opened(self):
        rec = {"rewrite_before": "", "runpath_before": "/"}
        with self.assertRaises(ValueError):
            A.restore_web_root(dict(self.site, name="../../x"), rec)
        os.rename(C.REWRITE_DIR, C.REWRITE_DIR + ".away")
        try:
            with self.assertRaises(FileNotFoundError) as cm:
                A.restore_web_root(self.site, rec)
        finally:
            os.rename(C.REWRITE_DIR + ".away", C.REWRITE_DIR)
        self.assertEqual(cm.exception.filename, self.p.rewrite_path("shop.test"))
        self.assertEqual(self.p.calls(), [])
        self.assertEqual(self.ngx.calls(), [])

if __name__ == "__main__":
    unittest.main()
