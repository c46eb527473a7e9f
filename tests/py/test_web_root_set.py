"""Pointing a website at its app's public folder with the Laravel rewrite
rule, against the stand-in panel classes and the real nginx: what changes,
what is recorded, what is left alone, and what is put back on failure."""
import testlib

import os
import time
import unittest

import nginx
import panel
import qm_apps as A
import qm_common as C

LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"
OCTANE_RULE = ("# Quillmoor Octane (port 8000)\nlocation / {\n    try_files $uri @octane;\n}\n"
               "location @octane {\n    proxy_pass http://127.0.0.1:8000;\n}\n")


class SetWebRoot(nginx.PanelCase):
    _n = 0

    def setUp(self):
        SetWebRoot._n += 1
        self.name = "root%d.test" % SetWebRoot._n
        self.sid = self.p.add_site(self.name)
        self.path = self.p.site_path(self.sid)
        testlib.write(self.path + "/index.html", "old site\n")
        testlib.write(self.path + "/public/index.html", "laravel public\n")
        self.p.plan("panelSite.SetSiteRunPath")
        C.nginx_test_reload()
        self.p.clear_calls()
        self.ngx.clear_calls()
        self.site = C.aa_site(self.sid)
        self.rewrite = self.p.rewrite_path(self.name)
        self.broken = self.p.panel + "/vhost/nginx/zz-broken.conf"

    def tearDown(self):
        if os.path.exists(self.broken):
            os.unlink(self.broken)
            C.nginx_test_reload()

    def served(self, body):
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                if self.ngx.get(self.name, "/") == (200, body):
                    return True
            except OSError:  # workers being replaced by the reload
                pass
            time.sleep(0.05)
        self.fail("nginx never served %r" % body)

    def runpaths(self):
        return [c["runPath"] for c in self.p.calls("panelSite.SetSiteRunPath")]

    def test_first_call_then_nothing_to_do(self):
        workers = {}
        rec = {"site_id": self.sid, "dir": self.path, "workers": workers}
        self.assertEqual(A.set_web_root(self.site, self.path, rec), ["web root /public", "rewrite rule"])
        self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), [{"id": str(self.sid), "runPath": "/public"}])
        self.assertEqual(rec, {"site_id": self.sid, "dir": self.path, "workers": {},
                               "runpath_before": "/", "rewrite_before": ""})
        self.assertIs(rec["workers"], workers)
        with open(self.rewrite, "rb") as f:
            self.assertEqual(f.read(), LARAVEL_RULE.encode())
        self.assertEqual(C.site_root(self.name, ""), self.path + "/public")
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.served("laravel public\n")
        # A second call finds everything in place.
        self.p.clear_calls()
        self.ngx.clear_calls()
        self.assertEqual(A.set_web_root(site=self.site, d=self.path + "/", rec=rec), [])
        self.assertEqual(self.p.calls(), [])
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual(rec["runpath_before"], "/")

    def test_current_folder_and_earlier_public_root(self):
        os.makedirs(self.path + "/releases/1/public")
        os.symlink("releases/1", self.path + "/current")
        testlib.write(self.path + "/releases/1/public/index.html", "release one\n")
        C.panel_obj("panel_site_v2", "panelSite").SetSiteRunPath(C.panel_args(id=str(self.sid), runPath="/public"))
        testlib.write(self.rewrite, LARAVEL_RULE)
        self.p.clear_calls()
        rec = {}
        self.assertEqual(A.set_web_root(self.site, self.path + "/current/", rec), ["web root /current/public"])
        self.assertEqual(rec, {"runpath_before": "/public"})
        self.assertEqual(self.runpaths(), ["/current/public"])
        self.served("release one\n")

    def test_root_already_public_and_no_rewrite_file(self):
        C.panel_obj("panel_site_v2", "panelSite").SetSiteRunPath(C.panel_args(id=str(self.sid), runPath="/public"))
        os.unlink(self.rewrite)
        self.p.clear_calls()
        self.ngx.clear_calls()
        rec = {}
        self.assertEqual(A.set_web_root(self.site, self.path, rec), ["rewrite rule"])
        self.assertEqual(rec, {"rewrite_before": ""})
        with open(self.rewrite, "rb") as f:
            self.assertEqual(f.read(), LARAVEL_RULE.encode())
        self.assertEqual(self.p.calls(), [])
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])

    def test_rewrite_texts(self):
        cases = [
            ("", True),
            ("location / {\n    try_files $uri $uri/ =404;\n}\n", True),     # a static rule: replaced
            ("# index.php is the front controller\nlocation / { try_files $uri /x; }\n", False),
            ("location / { try_files $uri $uri/ /index.php?$query_string; }\r\n", False),
            (OCTANE_RULE, False),
            ("# Quillmoor Octane\n# index.php\n", False),
        ]
        for text, replaced in cases:
            with open(self.rewrite, "w", newline="") as f:
                f.write(text)
            rec = {}
            self.ngx.clear_calls()
            got = A.set_web_root(self.site, self.path, rec)
            self.assertEqual("rewrite rule" in got, replaced, text)
            with open(self.rewrite, newline="") as f:
                self.assertEqual(f.read(), LARAVEL_RULE if replaced else text, text)
            self.assertEqual(rec.get("rewrite_before"), text if replaced else None, text)
            self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]] if got else [], text)

    def test_recorded_values_are_never_overwritten(self):
        testlib.write(self.rewrite, "# static\n")
        rec = {"rewrite_before": "# first ever\n", "runpath_before": "/old"}
        self.assertEqual(A.set_web_root(self.site, self.path, rec), ["web root /public", "rewrite rule"])
        self.assertEqual(rec, {"rewrite_before": "# first ever\n", "runpath_before": "/old"})

    def test_outside_the_website_folder(self):
        for d in [self.path + "/../elsewhere", self.path + "2", self.path + "/./../" + self.name + "x",
                  "/tmp", os.path.dirname(self.path)]:
            rec = {}
            with self.assertRaises(ValueError, msg=d) as cm:
                A.set_web_root(self.site, d, rec)
            self.assertEqual(str(cm.exception),
                             "The app folder %s is outside the website folder %s." % (d, self.site["path"]))
            self.assertEqual(rec, {})
        self.assertEqual(self.p.calls(), [])
        self.assertEqual(testlib.read(self.rewrite), "")
        self.assertEqual(self.ngx.calls(), [])
        # "." and ".." that stay inside are folded, not refused
        self.assertEqual(A.set_web_root(self.site, self.path + "/public/../.", {}), ["web root /public", "rewrite rule"])

    def test_panel_refuses(self):
        self.p.plan("panelSite.SetSiteRunPath", refuse="Site is locked")
        rec = {}
        with self.assertRaises(RuntimeError) as cm:
            A.set_web_root(self.site, self.path, rec)
        self.assertEqual(str(cm.exception), "aaPanel could not set the running directory: Site is locked")
        self.assertEqual(rec, {"runpath_before": "/"})      # dropped with the caller's failed callback
        self.assertEqual(testlib.read(self.rewrite), "")
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual(C.site_root(self.name, ""), self.path)

    def test_failed_nginx_test_puts_things_back(self):
        testlib.write(self.rewrite, "# static\nlocation / { try_files $uri =404; }\n")
        testlib.write(self.broken, "server { listen 1.2.3.4:1; broken_directive; }\n")
        rec = {"rewrite_before": "# older\n"}
        with self.assertRaises(RuntimeError) as cm:
            A.set_web_root(self.site, self.path, rec)
        self.assertTrue(str(cm.exception).startswith("nginx -t failed: nginx: [emerg] "), str(cm.exception))
        self.assertEqual(testlib.read(self.rewrite), "# static\nlocation / { try_files $uri =404; }\n")
        self.assertEqual(self.runpaths(), ["/public", "/"])
        self.assertEqual(C.site_root(self.name, ""), self.path)
        self.assertEqual(self.ngx.calls(), [["-t"]])

    def test_failed_nginx_test_after_the_running_directory_alone(self):
        testlib.write(self.rewrite, LARAVEL_RULE)
        testlib.write(self.broken, "broken_directive;\n")
        with self.assertRaises(RuntimeError):
            A.set_web_root(self.site, self.path, {})
        self.assertEqual(self.runpaths(), ["/public", "/"])
        self.assertEqual(testlib.read(self.rewrite), LARAVEL_RULE)

    def test_rewrite_step_fails(self):
        os.unlink(self.rewrite)
        os.mkdir(self.rewrite)          # neither readable nor writable as a file
        try:
            with self.assertRaises(IsADirectoryError) as cm:
                A.set_web_root(self.site, self.path, {})
        finally:
            os.rmdir(self.rewrite)
            testlib.write(self.rewrite, "")
        self.assertEqual(cm.exception.filename, self.rewrite)
        self.assertEqual(self.runpaths(), ["/public", "/"])
        self.assertEqual(self.ngx.calls(), [])

    def test_undecodable_rewrite_is_left_alone(self):
        with open(self.rewrite, "wb") as f:
            f.write(b"# caf\xe9\n")
        rec = {}
        with self.assertRaises(ValueError):
            A.set_web_root(self.site, self.path, rec)
        with open(self.rewrite, "rb") as f:
            self.assertEqual(f.read(), b"# caf\xe9\n")
        self.assertNotIn("rewrite_before", rec)
        self.assertEqual(self.runpaths(), ["/public", "/"])


if __name__ == "__main__":
    unittest.main()
