"""The two repairs of a managed app through Api, as the panel calls them:
permissions of storage and bootstrap/cache for the site user, and the web
root with the Laravel rewrite rule, against the stand-in panel classes and
the real nginx; what the replies say and what the state keeps."""
import testlib

import os
import shutil
import stat
import tempfile
import time
import unittest

import accounts
import nginx
import state_faults
import qm_api as API
import qm_common as C
import qm_jobs as J

WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"
OCTANE_RULE = "# Quillmoor Octane (port 8000)\nlocation / {\n    try_files $uri @octane;\n}\n"


def owner_mode(p):
    st = os.lstat(p)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


class Repairs(nginx.PanelCase):
    _n = 0

    def setUp(self):
        Repairs._n += 1
        self.name = "fix%d.test" % Repairs._n
        self.sid = self.p.add_site(self.name)
        self.path = self.p.site_path(self.sid)
        self.p.laravel_app(self.path)
        self.p.plan("panelSite.SetSiteRunPath")
        self.rewrite = self.p.rewrite_path(self.name)
        self.broken = self.p.panel + "/vhost/nginx/zz-broken.conf"
        self.api = API.Api()
        self.manage()
        self.p.clear_calls()
        self.ngx.clear_calls()

    def tearDown(self):
        if os.path.exists(self.broken):
            os.unlink(self.broken)
            C.nginx_test_reload()

    def manage(self, **extra):
        rec = {"site_id": self.sid, "dir": self.path, "adopted": int(time.time()), "created_by": "adopt",
               "workers": {}, "scheduler": {"enabled": False}}
        rec.update(extra)
        C.update_state(lambda st: st["apps"].__setitem__(str(self.sid), rec))

    def record(self):
        return C.load_state()["apps"][str(self.sid)]

    def call(self, action, **fields):
        fields.setdefault("site_id", str(self.sid))
        return getattr(self.api, action)(fields)

    # --- permissions ---------------------------------------------------

    def test_permissions_for_both_users(self):
        # storage, framework, logs, the log, bootstrap/cache, services.php; then
        # for the dedicated user also the first user's log. A dedicated
        # user's entries only lose bits: its 0600 log stays 0600.
        for user, uid, modes, n in (("www", WWW_UID, (0o775, 0o664), 6), (ISO, ISO_UID, (0o750, 0o600), 7)):
            with self.subTest(user):
                self.p.isolate(self.sid, None if user == "www" else user)
                log = testlib.write(self.path + "/storage/logs/%s.log" % user, "x", 0o600)
                cache = testlib.write(self.path + "/bootstrap/cache/services.php", "<?php\n", 0o600)
                for q in (log, cache, self.path + "/storage/logs", self.path + "/storage", self.path + "/bootstrap/cache"):
                    os.chown(q, 0, 0)
                before = testlib.read(C.STATE_FILE)
                r = self.call("fix_permissions")
                self.assertEqual(r, {"status": True, "msg": "storage/ and bootstrap/cache/ checked: %d item(s) fixed" % n,
                                     "data": n})
                self.assertEqual(owner_mode(log), (uid, WWW_GID, modes[1]))
                self.assertEqual(owner_mode(self.path + "/storage/logs"), (uid, WWW_GID, modes[0]))
                self.assertEqual(owner_mode(cache), (uid, WWW_GID, 0o600))      # .php keeps its mode
                self.assertEqual(testlib.read(C.STATE_FILE), before)
                self.assertEqual(self.call("fix_permissions", site_id=self.sid)["data"], 0)

    def test_permissions_without_the_trees(self):
        sid = self.p.add_site("bare%d.test" % self.sid)
        d = self.p.site_path(sid) + "/app"
        os.makedirs(d)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"site_id": sid, "dir": d}))
        self.assertEqual(self.api.fix_permissions({"site_id": str(sid)}),
                         {"status": True, "msg": "storage/ and bootstrap/cache/ checked: 0 item(s) fixed", "data": 0})

    def test_linked_storage_inside_and_outside_the_website(self):
        outside = tempfile.mkdtemp(dir=testlib.ROOT)
        for target, n in ((self.path + "/shared/storage", 3), (outside, 0)):
            with self.subTest(target=target):
                log = testlib.write(target + "/logs/app.log", "x", 0o600)
                for q in (log, target + "/logs", target):
                    os.chown(q, 0, 0)
                    os.chmod(q, 0o600 if q == log else 0o700)
                if os.path.islink(self.path + "/storage"):
                    os.unlink(self.path + "/storage")
                else:
                    shutil.rmtree(self.path + "/storage")
                os.symlink(target, self.path + "/storage")
                # inside the website the link's target folder is treated like
                # what it holds (and counts); outside it nothing is touched
                self.assertEqual(self.call("fix_permissions")["data"], n)
                want = (WWW_UID, WWW_GID, 0o664) if n else (0, 0, 0o600)
                self.assertEqual(owner_mode(log), want)
                self.assertEqual(owner_mode(target), (WWW_UID, WWW_GID, 0o775) if n else (0, 0, 0o700))

    def test_refusals(self):
        for action in ("fix_permissions", "fix_web_root"):
            with self.subTest(action):
                self.assertEqual(self.call(action, site_id=""), {"status": False, "msg": "Pick an app."})
                self.assertEqual(self.call(action, site_id="424242"),
                                 {"status": False, "msg": "That app is not managed by Quillmoor."})
        sid = self.p.add_site("gone%d.test" % self.sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"site_id": sid, "dir": "/nowhere"}))
        self.p.delete_site(sid)
        for action in ("fix_permissions", "fix_web_root"):
            with self.subTest(action):
                self.assertEqual(getattr(self.api, action)({"site_id": str(sid)}),
                                 {"status": False, "msg": "The aaPanel website of this app was deleted."})
        self.assertEqual(self.p.calls(), [])

    # --- web root --------------------------------------------------------

    def test_web_root_then_already_right(self):
        testlib.write(self.rewrite, "# static\n")
        r = self.call("fix_web_root")
        self.assertEqual(r, {"status": True, "msg": "Fixed: web root /public, rewrite rule",
                             "data": ["web root /public", "rewrite rule"]})
        rec = self.record()
        self.assertEqual((rec["runpath_before"], rec["rewrite_before"]), ("/", "# static\n"))
        self.assertEqual(testlib.read(self.rewrite), LARAVEL_RULE)
        self.assertEqual(C.site_root(self.name, ""), self.path + "/public")
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.ngx.clear_calls()
        self.assertEqual(self.call("fix_web_root"),
                         {"status": True, "msg": "Web root and rewrite rule are already right", "data": []})
        self.assertEqual(self.ngx.calls(), [])

    def test_first_values_kept(self):
        testlib.write(self.rewrite, "# first\n")
        self.call("fix_web_root")
        # Changed by hand since: the repair runs again, the first values stay.
        testlib.write(self.rewrite, "# second\n")
        self.p.write_vhost(self.name, self.p._pub.vhost_text(self.name, self.path, root=self.path + "/web"))
        self.assertEqual(self.call("fix_web_root")["data"], ["web root /public", "rewrite rule"])
        rec = self.record()
        self.assertEqual((rec["runpath_before"], rec["rewrite_before"]), ("/", "# first\n"))

    def test_octane_rewrite_left_alone(self):
        testlib.write(self.rewrite, OCTANE_RULE)
        r = self.call("fix_web_root")
        self.assertEqual(r["data"], ["web root /public"])
        self.assertEqual(r["msg"], "Fixed: web root /public")
        self.assertEqual(testlib.read(self.rewrite), OCTANE_RULE)
        self.assertNotIn("rewrite_before", self.record())

    def test_failed_nginx_test_keeps_the_state(self):
        testlib.write(self.rewrite, "# this call's text\n")
        self.manage(rewrite_before="# remembered from long ago\n")
        testlib.write(self.broken, "broken_directive;\n")
        before = testlib.read(C.STATE_FILE)
        r = self.call("fix_web_root")
        self.assertFalse(r["status"])
        self.assertTrue(r["msg"].startswith("nginx -t failed: "), r["msg"])
        self.assertEqual(list(r), ["status", "msg"])
        self.assertEqual(testlib.read(self.rewrite), "# this call's text\n")
        self.assertEqual(testlib.read(C.STATE_FILE), before)

    def test_panel_refusal(self):
        self.p.plan("panelSite.SetSiteRunPath", refuse="Site is locked")
        before = testlib.read(C.STATE_FILE)
        self.assertEqual(self.call("fix_web_root"),
                         {"status": False, "msg": "aaPanel could not set the running directory: Site is locked"})
        self.assertEqual(testlib.read(C.STATE_FILE), before)

    def test_a_record_that_cannot_be_saved_puts_the_website_back(self):
        def prepare():
            self.setUp()       # a fresh website for each fault
            return self.name
        state_faults.check_put_back(
            self, self.p, prepare,
            lambda env: state_faults.api_error("fix_web_root", {"site_id": str(self.sid)}, env), self.record)

    def test_app_folder_outside_the_website(self):
        self.manage(dir="/tmp")
        self.assertEqual(self.call("fix_web_root"), {
            "status": False, "msg": "The app folder /tmp is outside the website folder %s." % self.path})

    # --- a record left "creating" ---------------------------------------

    def live_job(self):
        jid = time.strftime("%Y%m%d-%H%M%S") + "-%06x" % self.sid
        J._save({"id": jid, "type": "create", "site_id": str(self.sid), "params": {}, "title": "Create",
                 "status": "running", "pid": os.getpid(), "created": int(time.time()), "result": None, "error": ""})
        return jid

    def test_creating_record_with_an_uploaded_app_becomes_ready(self):
        self.manage(created_by="create", status="creating")
        self.call("fix_web_root")
        self.assertEqual(self.record()["status"], "ready")

    def test_creating_record_stays_while_its_job_runs_or_without_app(self):
        self.manage(created_by="create", status="creating")
        jid = self.live_job()
        try:
            self.assertTrue(self.call("fix_web_root")["status"])
            self.assertEqual(self.record()["status"], "creating")
        finally:
            J._save(dict(J.get(jid), status="failed", ended=int(time.time())))
        os.rename(self.path + "/artisan", self.path + "/artisan.away")
        self.call("fix_web_root")
        self.assertEqual(self.record()["status"], "creating")
        testlib.write(self.path + "/artisan", "#!/usr/bin/env php\n")
        self.call("fix_web_root")
        self.assertEqual(self.record()["status"], "ready")

    def test_other_statuses_untouched(self):
        for status in ("failed", None):
            with self.subTest(status=status):
                self.manage(**({"status": status} if status else {}))
                self.call("fix_web_root")
                self.assertEqual(self.record().get("status"), status)


if __name__ == "__main__":
    unittest.main()
