"""Unmanaging an app through Api against the stand-in systemctl, the stand-in
panel classes and the real nginx: the app's units, enablement links, cron
file and nginx fronts go while another app's stay, the web root comes back
on request, a refused restore keeps the record, and the upkeep's lock is
waited for."""
import testlib

import os
import threading
import time
import unittest

import accounts
import nginx
import php as php_fixture
import systemd

import qm_api as API
import qm_common as C
import qm_procs as P
import qm_staging as S

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"
DONE = {"status": True, "msg": "Quillmoor stopped managing this app. Its workers and scheduler were removed; "
                               "the website and its files are unchanged.", "data": None}
NOT_MANAGED = {"status": False, "msg": "That app is not managed."}
HOLD = ("import qm_common as C, sys, time\n"
        "with C.lock('tick'):\n"
        "    print('held', flush=True)\n"
        "    time.sleep(float(sys.argv[1]))\n")


def worker(**kw):
    return P.clean_worker(kw)


class Unmanage(nginx.PanelCase):
    _n = 0

    def setUp(self):
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        os.makedirs(P.CRON_DIR, exist_ok=True)
        systemd.reset()
        self.api = API.Api()
        self.a = self.app()
        self.b = self.app()
        self.p.clear_calls()
        self.ngx.clear_calls()
        systemd.clear_calls()

    def app(self, workers=None, **extra):
        """A managed app whose units and cron file are in place; its site id."""
        Unmanage._n += 1
        name = "un%d.test" % Unmanage._n
        sid = self.p.add_site(name)
        d = self.p.laravel_app(self.p.site_path(sid))
        testlib.write(self.p.rewrite_path(name), LARAVEL_RULE)
        rec = {"site_id": sid, "dir": d, "adopted": int(time.time()), "created_by": "adopt",
               "workers": workers if workers is not None else {"1": worker(processes=2), "3": worker()},
               "scheduler": {"enabled": True}}
        rec.update(extra)
        site = C.aa_site(sid)
        P.apply_app(site, rec, "www", "83")
        P.apply_nginx(site, rec)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), rec))
        return sid

    def call(self, sid, **fields):
        fields["site_id"] = str(sid)
        return self.api.unmanage(fields)

    def left(self, sid):
        """What the server still holds of the app's units and cron file."""
        pre = "quillmoor-%d-" % sid
        return {"units": sorted(n for n in os.listdir(C.UNIT_DIR) if n.startswith(pre)),
                "enabled": [n for n in systemd.enabled() if n.startswith(pre)],
                "loaded": sorted(n for n in systemd.units() if n.startswith(pre)),
                "cron": os.path.exists(P.cron_file(sid))}

    def name(self, sid):
        return C.aa_site(sid)["name"]

    # --- units and record ----------------------------------------------

    def test_units_links_and_cron_go_and_another_apps_stay(self):
        # a unit of the site that the record no longer names goes as well
        testlib.write(P.unit_file(self.a, 9), "[Unit]\nDescription=left over\n")
        other = self.left(self.b)
        self.assertEqual(other["enabled"], ["quillmoor-%d-w1@1.service" % self.b, "quillmoor-%d-w1@2.service" % self.b,
                                            "quillmoor-%d-w3@1.service" % self.b])
        self.assertEqual(self.call(self.a), DONE)
        self.assertEqual(self.left(self.a), {"units": [], "enabled": [], "loaded": [], "cron": False})
        self.assertEqual(self.left(self.b), other)
        apps = C.load_state()["apps"]
        self.assertNotIn(str(self.a), apps)
        self.assertIn(str(self.b), apps)
        self.assertTrue(testlib.read(C.WORK + "/actions.log").endswith(" unmanaged site %d\n" % self.a))
        # the website and its folder stay
        self.assertIsNotNone(C.aa_site(self.a))
        self.assertTrue(os.path.exists(self.p.site_path(self.a) + "/artisan"))
        self.assertEqual(self.call(self.a), NOT_MANAGED)

    def test_app_without_workers_or_scheduler(self):
        sid = self.app(workers={}, scheduler={"enabled": False})
        testlib.write(P.unit_file(sid, 4), "[Unit]\nDescription=stray\n")
        # a worker the record names whose unit file is already gone
        C.update_state(lambda st: st["apps"][str(sid)].__setitem__("workers", {"7": worker()}))
        self.assertEqual(self.call(sid), DONE)
        self.assertEqual(self.left(sid)["units"], [])

    def test_refusals_change_nothing(self):
        before = testlib.read(C.STATE_FILE)
        for fields, want in (({"site_id": ""}, {"status": False, "msg": "Pick an app."}),
                             ({"site_id": "x1"}, {"status": False, "msg": "Pick an app."}),
                             ({"site_id": "424242"}, NOT_MANAGED)):
            with self.subTest(fields):
                self.assertEqual(self.api.unmanage(fields), want)
        C.update_state(lambda st: st["apps"].__setitem__("424243", {}))
        self.assertEqual(self.api.unmanage({"site_id": "424243"}), NOT_MANAGED)
        C.update_state(lambda st: st["apps"].pop("424243"))
        self.assertEqual(testlib.read(C.STATE_FILE), before)
        self.assertEqual(systemd.calls(), [])

    def test_deleted_website(self):
        C.update_state(lambda st: st["apps"][str(self.a)].update(runpath_before="/", rewrite_before="# old\n"))
        self.p.delete_site(self.a)
        self.assertEqual(self.call(self.a, restore_root="1"), DONE)
        self.assertEqual(self.left(self.a), {"units": [], "enabled": [], "loaded": [], "cron": False})
        self.assertNotIn(str(self.a), C.load_state()["apps"])
        self.assertEqual(self.p.calls(), [])
        self.assertEqual(self.ngx.calls(), [])

    # --- the web root ----------------------------------------------------

    def test_restore_on_request_only(self):
        kept = {"runpath_before": "/", "rewrite_before": "# before\n"}
        cases = (
            # restore_root, record keys, rewrite afterwards, panel calls, nginx calls
            (None, kept, LARAVEL_RULE, [], []),
            ("0", kept, LARAVEL_RULE, [], []),
            ("on", kept, "# before\n", [{"runPath": "/"}], [["-t"], ["-s", "reload"]]),
            ("1", {}, LARAVEL_RULE, [], [["-t"], ["-s", "reload"]]),
            ("true", {"rewrite_before": ""}, "", [], [["-t"], ["-s", "reload"]]),
            ("yes", {"runpath_before": None}, LARAVEL_RULE, [], [["-t"], ["-s", "reload"]]),
        )
        for flag, keys, rewrite, panel_calls, ngx_calls in cases:
            with self.subTest(flag=flag, keys=keys):
                sid = self.app(**keys)
                self.p.write_vhost(self.name(sid), self.p._pub.vhost_text(self.name(sid), self.p.site_path(sid),
                                                                         root=self.p.site_path(sid) + "/public"))
                self.p.clear_calls()
                self.ngx.clear_calls()
                fields = {} if flag is None else {"restore_root": flag}
                self.assertEqual(self.call(sid, **fields), DONE)
                self.assertEqual(testlib.read(self.p.rewrite_path(self.name(sid))), rewrite)
                self.assertEqual([{k: c[k] for k in ("runPath",)} for c in self.p.calls("panelSite.SetSiteRunPath")],
                                 panel_calls)
                if panel_calls:
                    self.assertEqual(self.p.calls("panelSite.SetSiteRunPath")[0]["id"], str(sid))
                    self.assertEqual(C.site_root(self.name(sid), ""), self.p.site_path(sid))
                else:
                    self.assertEqual(C.site_root(self.name(sid), ""), self.p.site_path(sid) + "/public")
                self.assertEqual(self.ngx.calls(), ngx_calls)

    def test_refused_restore_keeps_the_record_and_a_retry_works(self):
        C.update_state(lambda st: st["apps"][str(self.a)].update(runpath_before="/", rewrite_before="# old\n"))
        self.p.plan("panelSite.SetSiteRunPath", refuse="Site is locked")
        self.assertEqual(self.call(self.a, restore_root="1"),
                         {"status": False, "msg": "aaPanel could not set the running directory: Site is locked"})
        self.assertIn(str(self.a), C.load_state()["apps"])
        self.assertEqual(self.left(self.a)["units"], [])
        self.p.plan("panelSite.SetSiteRunPath")
        self.assertEqual(self.call(self.a, restore_root="1"), DONE)
        self.assertNotIn(str(self.a), C.load_state()["apps"])
        self.assertEqual(testlib.read(self.p.rewrite_path(self.name(self.a))), "# old\n")
        self.assertEqual(len(self.p.calls("panelSite.SetSiteRunPath")), 2)

    # --- nginx fronts ----------------------------------------------------

    def test_fronts_go_and_other_snippets_stay(self):
        for restore, rewrite in ((None, LARAVEL_RULE), ("1", "# my own rules\n")):
            with self.subTest(restore=restore):
                sid = self.app(workers={"1": dict(worker(kind="reverb"), port=47901),
                                        "2": dict(worker(kind="octane"), port=47902)},
                               rewrite_before="# my own rules\n")
                site = C.aa_site(sid)
                S.apply_auth(site, "tester", "s3cret-pass")
                snippet = P.ext_conf_path(site)
                self.assertTrue(os.path.exists(snippet))
                self.assertIn("# Quillmoor Octane", testlib.read(self.p.rewrite_path(site["name"])))
                self.ngx.clear_calls()
                fields = {} if restore is None else {"restore_root": restore}
                self.assertEqual(self.call(sid, **fields), DONE)
                self.assertFalse(os.path.exists(snippet))
                self.assertEqual(testlib.read(self.p.rewrite_path(site["name"])), rewrite)
                self.assertTrue(S.auth_on(site))
                self.assertEqual(S.auth_user(site), "tester")
                self.assertEqual(self.ngx.calls()[:2], [["-t"], ["-s", "reload"]])
                S.remove_auth(site)

    # --- the upkeep's lock -------------------------------------------------

    def hold_tick(self, seconds):
        p = testlib.popen(HOLD, str(seconds))
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close(), p.stderr.close()))
        self.assertEqual(p.stdout.readline().strip(), "held")
        return p

    def test_waits_for_the_upkeep(self):
        holder = self.hold_tick(1.5)
        out = {}
        t = threading.Thread(target=lambda: out.update(r=self.call(self.a), at=time.monotonic()))
        t.start()
        time.sleep(0.8)
        self.assertEqual(self.left(self.a)["cron"], True)    # nothing removed while the pass runs
        self.assertIn(str(self.a), C.load_state()["apps"])
        holder.wait(10)
        released = time.monotonic()
        t.join(30)
        self.assertFalse(t.is_alive())
        self.assertEqual(out["r"], DONE)
        self.assertGreaterEqual(out["at"], released - 0.1)
        self.assertEqual(self.left(self.a)["cron"], False)

    def test_busy_upkeep_removes_nothing(self):
        self.hold_tick(120)
        before = testlib.read(C.STATE_FILE)
        t0 = time.monotonic()
        r = self.call(self.a)
        self.assertGreaterEqual(time.monotonic() - t0, 59)
        self.assertEqual(r, {"status": False, "msg": "Another Quillmoor task is using tick. Try again in a moment."})
        self.assertEqual(testlib.read(C.STATE_FILE), before)
        self.assertEqual(self.left(self.a)["cron"], True)
        self.assertEqual(systemd.calls(), [])


if __name__ == "__main__":
    unittest.main()
