"""The overview through Api as the panel's first page asks for it, against the
sandbox panel, the stand-in systemctl and real users: apps in site-number
order with their website, .env, worker, scheduler, job and monitoring facts,
deleted websites, the adoptable websites and the server's tools."""
import testlib

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import accounts
import panel
import systemd

import qm_api as API
import qm_common as C
import qm_jobs as J
import qm_monitor as M
import qm_procs as P

accounts.ensure()
ISO = accounts.ISOLATED
INFO_KEYS = ["apps", "candidates", "php", "composer", "systemd", "git", "now", "hostname"]
APP_KEYS = ["site_id", "name", "dir", "php", "user", "isolated", "laravel", "env", "debug", "down", "workers",
            "status", "scheduler", "last_deploy", "url", "has_artisan", "job", "staging_of", "monitor"]


class Overview(unittest.TestCase):
    _ids = 1000

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()
        os.makedirs(C.UNIT_DIR, exist_ok=True)

    def setUp(self):
        systemd.reset()
        C.update_state(lambda st: st["apps"].clear())
        self.p.sql("DELETE FROM sites")
        self.p.sql("DELETE FROM domain")

    def site(self, name, site_id=None, **kw):
        if site_id is None:
            Overview._ids += 1
            site_id = Overview._ids
        return self.p.add_site(name, site_id=site_id, **kw)

    def manage(self, sid, **rec):
        d = rec.pop("dir") if "dir" in rec else self.p.site_path(sid)
        full = {"site_id": sid, "dir": d, "adopted": 1700000000, "created_by": "adopt", "workers": {},
                "scheduler": {"enabled": False}}
        full.update(rec)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), full))
        return full

    def info(self):
        r = self.api.get_info({})
        self.assertEqual(list(r), ["status", "msg", "data"], r)
        self.assertEqual(r["msg"], "ok")
        return r["data"]

    def entry(self, sid):
        return [a for a in self.info()["apps"] if a["site_id"] == sid][0]

    # --- the whole reply -------------------------------------------------

    def test_no_apps_every_php_website_is_a_candidate(self):
        os.makedirs(self.p.wwwroot + "/shop.test", exist_ok=True)
        shop = self.site("shop.test")
        self.p.laravel_app(self.p.site_path(shop))
        blog = self.site("blog.test", php="82")
        self.site("node.test", project_type="Node")
        if os.path.exists(C.STATE_FILE):
            os.unlink(C.STATE_FILE)
        t0 = int(time.time())
        data = self.info()
        self.assertEqual(list(data), INFO_KEYS)
        self.assertEqual(data["apps"], [])
        self.assertEqual(data["candidates"], [
            {"id": blog, "name": "blog.test", "path": self.p.site_path(blog), "laravel": False, "dir": "", "php": "82"},
            {"id": shop, "name": "shop.test", "path": self.p.site_path(shop), "laravel": True,
             "dir": self.p.site_path(shop), "php": "83"}])
        self.assertEqual(data["php"], C.installed_php())
        self.assertEqual((data["composer"], data["systemd"], data["git"]),
                         (C.composer_ok(), C.has_systemd(), C.git_ok()))
        self.assertIs(data["git"], True)
        self.assertTrue(t0 <= data["now"] <= time.time())
        self.assertIsInstance(data["now"], int)
        self.assertEqual(data["hostname"], C.hostname())

    def test_site_number_order_deleted_websites_and_candidates(self):
        for n in (100, 9, 10, 55):
            self.site("s%d.test" % n, site_id=n)
            self.manage(n)
        self.manage(77, dir="/gone/app")
        C.update_state(lambda st: st["apps"].__setitem__("78", {"site_id": 78}))
        self.p.delete_site(55)
        free = self.site("free.test")
        systemd.clear_calls()
        data = self.info()
        self.assertEqual([a["site_id"] for a in data["apps"]], [9, 10, 55, 77, 78, 100])
        self.assertEqual(data["apps"][2], {"site_id": 55, "name": "(deleted site 55)", "missing": True,
                                           "dir": self.p.wwwroot + "/s55.test"})
        self.assertEqual(data["apps"][3], {"site_id": 77, "name": "(deleted site 77)", "missing": True,
                                           "dir": "/gone/app"})
        self.assertEqual(data["apps"][4], {"site_id": 78, "name": "(deleted site 78)", "missing": True, "dir": None})
        for a in data["apps"][:2] + data["apps"][5:]:
            self.assertEqual(list(a), APP_KEYS)
        self.assertEqual([c["id"] for c in data["candidates"]], [free])
        # nothing was looked at for the deleted ones
        for sid in ("55", "77", "78"):
            self.assertFalse(os.path.exists(M.MON + "/" + sid), sid)
        self.assertTrue(os.path.isdir(M.MON + "/9"))

    # --- one app's entry -------------------------------------------------

    def test_entry_of_an_app(self):
        sid = self.site("full.test", domains=["full.test", "www.full.test"])
        d = self.p.laravel_app(self.p.site_path(sid) + "/app", version="11.9.2", down=True)
        testlib.write(d + "/.env", "APP_ENV=production\nAPP_DEBUG=true\n")
        self.p.isolate(sid, ISO)
        self.p.add_cert("full.test")
        last = {"at": 1700000100, "took": 12, "commit": "abc123", "job": "j1", "ok": True}
        workers = {"10": {"name": "mail", "enabled": True, "processes": 2},
                   "2": {"name": "default", "enabled": True, "processes": 1},
                   "3": {"name": "off", "enabled": False, "processes": 1}}
        self.manage(sid, dir=d, workers=workers, scheduler={"enabled": True}, git={"repo": "", "last": last},
                    status="creating", staging_of=4)
        for n in (1, 2):
            systemd.set_unit("quillmoor-%d-w10@%d.service" % (sid, n), ActiveState="active" if n == 1 else "failed")
        systemd.set_unit("quillmoor-%d-w2@1.service" % sid, ActiveState="active")
        testlib.write(P.schedule_stamp(sid), str(int(time.time()) - 30))
        testlib.write(P.cron_file(sid), "# cron\n")
        e = self.entry(sid)
        sched = e.pop("scheduler")
        self.assertEqual(e, {
            "site_id": sid, "name": "full.test", "dir": d, "php": "83", "user": ISO, "isolated": True,
            "laravel": "11.9.2", "env": "production", "debug": True, "down": True,
            "workers": [{"id": "2", "name": "default", "status": "running", "processes": 1, "running": 1},
                        {"id": "3", "name": "off", "status": "stopped", "processes": 1, "running": 0},
                        {"id": "10", "name": "mail", "status": "partly", "processes": 2, "running": 1}],
            "status": "creating", "last_deploy": last, "url": "https://full.test", "has_artisan": True,
            "job": None, "staging_of": 4, "monitor": {"issues_open": 0, "uptime": "unknown"}})
        self.assertEqual(list(sched), ["enabled", "last", "status", "cron_running", "installed"])
        self.assertEqual((sched["enabled"], sched["status"], sched["installed"]), (True, "ok", True))

    def test_defaults_of_a_bare_record(self):
        sid = self.site("bare.test", php="00", domains=[])
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"dir": "/nowhere/app"}))
        e = self.entry(sid)
        self.assertEqual({k: e[k] for k in APP_KEYS if k != "scheduler"}, {
            "site_id": sid, "name": "bare.test", "dir": "/nowhere/app", "php": "00", "user": "www",
            "isolated": False, "laravel": "", "env": None, "debug": False, "down": False, "workers": [],
            "status": "ready", "last_deploy": None, "url": "", "has_artisan": False, "job": None,
            "staging_of": None, "monitor": {"issues_open": 0, "uptime": "unknown"}})
        self.assertEqual((e["scheduler"]["enabled"], e["scheduler"]["status"]), (False, "off"))

    def test_env_facts(self):
        sid = self.site("env.test")
        d = self.p.site_path(sid)
        self.manage(sid)
        cases = (
            # .env text (None: no file), env, debug
            (None, None, False),
            ("", None, False),
            ("APP_ENV=\n", "", False),
            ("APP_ENV=local\n", "local", False),
            ("APP_DEBUG=true\n", None, True),
            ("APP_DEBUG=TRUE\n", None, True),
            ("APP_DEBUG=1\n", None, True),
            ('APP_DEBUG="1"\n', None, True),
            ("APP_ENV=staging # note\nAPP_DEBUG=yes\n", "staging", False),
            ("APP_DEBUG=on\n", None, False),
            ("APP_DEBUG=0\n", None, False),
            ("APP_DEBUG=false\n", None, False),
        )
        for text, env, debug in cases:
            with self.subTest(text=text):
                if text is None:
                    if os.path.exists(d + "/.env"):
                        os.unlink(d + "/.env")
                else:
                    testlib.write(d + "/.env", text)
                e = self.entry(sid)
                self.assertEqual((e["env"], e["debug"]), (env, debug))

    def test_jobs_dead_and_alive(self):
        sid = self.site("job.test")
        self.manage(sid)
        dead = subprocess.Popen(["true"])
        dead.wait()
        now = int(time.time())
        jid = time.strftime("%Y%m%d-%H%M%S") + "-00dead"
        J._save({"id": jid, "type": "artisan", "site_id": str(sid), "params": {}, "title": "Died",
                 "status": "running", "pid": dead.pid, "created": now - 600, "result": None, "error": ""})
        self.assertIsNone(self.entry(sid)["job"])
        rec = J.get(jid)
        self.assertEqual((rec["status"], rec["error"]),
                         ("failed", "The job stopped unexpectedly (server restart or killed)."))
        live = time.strftime("%Y%m%d-%H%M%S") + "-00a11e"
        J._save({"id": live, "type": "artisan", "site_id": str(sid), "params": {}, "title": "Migrating",
                 "status": "running", "pid": os.getpid(), "created": now, "result": None, "error": ""})
        try:
            self.assertEqual(self.entry(sid)["job"], "Migrating")
        finally:
            J._save(dict(J.get(live), status="done", ended=now))

    def test_monitor_facts(self):
        sid = self.site("mon.test")
        self.manage(sid)
        os.makedirs(M.MON + "/%d" % sid, exist_ok=True)
        testlib.write(M.MON + "/%d/issues.json" % sid, json.dumps({
            "a": {"status": "open", "last": 3}, "b": {"status": "resolved", "last": 2}, "c": {"status": "open", "last": 1}}))
        testlib.write(M.MON + "/%d/uptime.json" % sid, json.dumps({"state": "down", "checks": []}))
        self.assertEqual(self.entry(sid)["monitor"], {"issues_open": 2, "uptime": "down"})

    # --- a record that breaks the whole overview -------------------------

    def test_broken_record_fails_the_whole_overview(self):
        good = self.site("good.test")
        self.manage(good)
        bad = self.site("bad.test")
        cases = (
            ({"site_id": bad}, "'dir'"),
            ({"dir": "/x", "workers": {"1": {"name": "w", "enabled": True}}}, "'processes'"),
            ({"dir": "/x", "workers": {"1": {"enabled": True, "processes": 1}}}, "'name'"),
        )
        for rec, msg in cases:
            with self.subTest(rec=rec):
                C.update_state(lambda st: st["apps"].__setitem__(str(bad), rec))
                self.assertEqual(self.api.get_info({}), {"status": False, "msg": msg})
        C.update_state(lambda st: st["apps"].__setitem__("x7", {"dir": "/x"}))
        self.assertEqual(self.api.get_info({}),
                         {"status": False, "msg": "invalid literal for int() with base 10: 'x7'"})

    def test_missing_systemctl_fails_it(self):
        sid = self.site("nosys.test")
        self.manage(sid, workers={"1": {"name": "w", "enabled": True, "processes": 1}})
        bare = testlib.ROOT + "/bin-without-systemctl"
        os.makedirs(bare, exist_ok=True)
        for tool in ("sh", "pgrep"):
            if not os.path.exists(bare + "/" + tool):
                os.symlink(shutil.which(tool), bare + "/" + tool)
        code = ("import qm_api, sys, json\n"
                "print(json.dumps(qm_api.Api().get_info({})))\n")
        out = testlib.python(code, env={"PATH": bare})
        r = json.loads(out.stdout)
        self.assertIs(r["status"], False)
        self.assertIn("systemctl", r["msg"])


class EntryScript(unittest.TestCase):
    """The overview and unmanaging through the installed entry script, as the
    panel calls them: its interpreter, in the panel folder."""

    def test_overview_then_unmanage(self):
        p = panel.Panel()
        plugin = testlib.install_plugin()
        sid = p.add_site("entry-ov.test")
        d = p.laravel_app(p.site_path(sid))
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"site_id": sid, "dir": d, "workers": {}}))
        testlib.write(P.cron_file(sid), "# cron\n")
        code = (
            "import json, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public, quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "get = public.dict_obj()\n"
            "get.site_id = sys.argv[2]\n"
            "for action in ('get_info', 'unmanage', 'get_info'):\n"
            "    print(json.dumps(getattr(plugin, action)(get)))\n"
        )
        env = dict(os.environ, PYTHONPATH=p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, str(sid)], cwd=p.panel, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        before, done, after = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual([a["name"] for a in before["data"]["apps"]], ["entry-ov.test"])
        self.assertEqual(done["msg"], "Quillmoor stopped managing this app. Its workers and scheduler were removed; "
                                      "the website and its files are unchanged.")
        self.assertEqual(after["data"]["apps"], [])
        self.assertIn(sid, [c["id"] for c in after["data"]["candidates"]])
        self.assertFalse(os.path.exists(P.cron_file(sid)))


if __name__ == "__main__":
    unittest.main()
