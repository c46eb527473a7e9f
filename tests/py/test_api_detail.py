"""The app page through Api as the panel asks for it, against the sandbox
panel, the stand-in systemctl, real git checkouts and real users: the 33 keys
in order, workers with their live instances, git with and without a checkout,
the job list, the deploy section and the package flags."""
import testlib

import json
import os
import subprocess
import sys
import time
import unittest

import accounts
import panel
import systemd

import qm_api as API
import qm_apps as A
import qm_common as C
import qm_deploy as D
import qm_jobs as J
import qm_monitor as M
import qm_procs as P
import qm_staging as S

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
ISO = accounts.ISOLATED
KEYS = ["site_id", "name", "site_path", "dir", "php", "user", "isolated", "laravel", "url", "domains", "root",
        "env_exists", "app_env", "app_debug", "queue_connection", "db_connection", "down", "warnings", "logs_size",
        "requirements", "workers", "scheduler", "git", "jobs", "status", "has_artisan", "dbs", "deploy", "packages",
        "monitor", "staging_of", "stagings", "auth"]
DEPLOY_KEYS = ["mode", "keep", "snapshot", "health", "history", "snapshots", "db", "webhook"]
HEALTH = {"enabled": True, "path": "/", "status": "200-399", "tries": 3}
NO_ENV = ["There is no .env file yet."]
GIT_ENV = dict(GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@x",
               GIT_CONFIG_NOSYSTEM="1", HOME=ROOT)


def git(d, *args):
    return subprocess.run(["git", "-C", d] + list(args), check=True, env=dict(os.environ, **GIT_ENV),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True).stdout.strip()


def checkout(d, owner=None, files=3, remote=None):
    """A git checkout in d with one commit (and origin), handed to owner."""
    os.makedirs(d, exist_ok=True)
    git(d, "init", "-q", "-b", "main")
    for i in range(files):
        testlib.write("%s/f%d.txt" % (d, i), "1\n")
    git(d, "add", ".")
    git(d, "commit", "-q", "-m", "First commit")
    if remote:
        git(d, "remote", "add", "origin", remote)
    if owner:
        checkout_owner(d, owner)
    return d


def checkout_owner(d, owner):
    uid, gid = accounts.ids(owner)
    for top, dirs, names in os.walk(d):
        for n in [top] + [os.path.join(top, x) for x in dirs + names]:
            os.lchown(n, uid, gid)


def job(jid, sid, **kw):
    rec = {"id": jid, "type": "artisan", "site_id": str(sid), "params": {}, "title": "Job " + jid,
           "status": "done", "created": 1700000000, "started": 1700000001, "ended": 1700000002, "pid": None,
           "unit": "", "result": None, "error": ""}
    rec.update(kw)
    J._save(rec)
    return rec


class Page(unittest.TestCase):
    _ids = 2000

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()
        os.makedirs(C.UNIT_DIR, exist_ok=True)

    def setUp(self):
        systemd.reset()
        C.update_state(lambda st: st["apps"].clear())

    def site(self, name, **kw):
        Page._ids += 1
        return self.p.add_site(name, site_id=Page._ids, **kw)

    def manage(self, sid, **rec):
        d = rec.pop("dir") if "dir" in rec else self.p.site_path(sid)
        full = {"site_id": sid, "dir": d, "adopted": 1700000000, "created_by": "adopt", "workers": {},
                "scheduler": {"enabled": False}}
        full.update(rec)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), full))
        return full

    def detail(self, sid):
        r = self.api.app_detail({"site_id": str(sid)})
        self.assertEqual(list(r), ["status", "msg", "data"], r)
        self.assertEqual(r["msg"], "ok")
        self.assertEqual(list(r["data"]), KEYS)
        return r["data"]

    # --- the whole page --------------------------------------------------

    def test_page_of_a_full_app(self):
        sid = self.site("full.test", domains=["full.test", "www.full.test"])
        d = self.p.laravel_app(self.p.site_path(sid) + "/app", version="11.9.2", down=True)
        testlib.write(d + "/.env", "APP_ENV=production\nAPP_DEBUG=true\nQUEUE_CONNECTION=redis\n"
                                   "DB_CONNECTION=mysql\nDB_DATABASE=full_db\nAPP_KEY=base64:x\n")
        testlib.write(d + "/storage/logs/laravel.log", "x" * 1000)
        testlib.write(d + "/storage/logs/old/laravel-1.log", "y" * 24)
        self.p.isolate(sid, ISO)
        self.p.add_cert("full.test")
        self.p.add_db(sid, "full_db", "full_user", "dbpass")
        prod = self.site("prod.test")
        self.manage(prod)
        last = {"at": 1700000100, "took": 12, "commit": "abc123", "job": "j1", "ok": True}
        self.manage(sid, dir=d, scheduler={"enabled": True}, status="creating", staging_of=prod,
                    git={"repo": "https://bob:tok3n@git.example/you/app.git", "branch": "main", "script": "x\n",
                         "last": last})
        data = self.detail(sid)
        types = {"site_id": int, "name": str, "site_path": str, "dir": str, "php": str, "user": str,
                 "isolated": bool, "laravel": str, "url": str, "domains": list, "root": str, "env_exists": bool,
                 "down": bool, "warnings": list, "logs_size": int, "requirements": dict, "workers": list,
                 "scheduler": dict, "git": dict, "jobs": list, "status": str, "has_artisan": bool, "dbs": list,
                 "deploy": dict, "packages": dict, "monitor": dict, "stagings": list, "auth": dict}
        for k, t in types.items():
            self.assertIsInstance(data[k], t, k)
        self.assertEqual({k: data[k] for k in KEYS[:19]}, {
            "site_id": sid, "name": "full.test", "site_path": self.p.site_path(sid), "dir": d, "php": "83",
            "user": ISO, "isolated": True, "laravel": "11.9.2", "url": "https://full.test",
            "domains": ["full.test", "www.full.test"], "root": self.p.site_path(sid), "env_exists": True,
            "app_env": "production", "app_debug": "true", "queue_connection": "redis", "db_connection": "mysql",
            "down": True,
            "warnings": ["APP_DEBUG is on in production: error pages show your code and settings to visitors."],
            "logs_size": 1024})
        self.assertEqual(list(data["requirements"]), ["checks", "why", "php_min", "ok"])
        self.assertEqual(list(data["scheduler"]), ["enabled", "last", "status", "cron_running", "installed"])
        self.assertIs(data["scheduler"]["enabled"], True)
        self.assertEqual(data["git"], {"repo": "https://***@git.example/you/app.git", "branch": "main",
                                       "script": "x\n", "last": last, "key": "", "info": None})
        self.assertEqual((data["status"], data["has_artisan"]), ("creating", True))
        self.assertEqual(data["dbs"], [{"name": "full_db", "username": "full_user"}])
        self.assertEqual(data["deploy"]["db"], "full_db")
        self.assertEqual(data["packages"], {"horizon": False, "reverb": False, "octane": False})
        self.assertEqual(list(data["monitor"]), ["uptime", "ssl", "issues_open", "audit", "cfg"])
        self.assertEqual(data["monitor"]["cfg"], M.app_cfg({}))
        self.assertEqual((data["staging_of"], data["stagings"]), (prod, []))
        self.assertEqual(data["auth"], {"on": False, "user": ""})
        # the stored record keeps its address whole
        self.assertEqual(C.load_state()["apps"][str(sid)]["git"]["repo"], "https://bob:tok3n@git.example/you/app.git")
        self.assertNotIn("tok3n", json.dumps(data))

    def test_app_without_env_or_logs(self):
        sid = self.site("bare.test", php="00", domains=[])
        d = self.p.site_path(sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"dir": d}))
        data = self.detail(sid)
        self.assertEqual({k: data[k] for k in KEYS if k not in ("requirements", "scheduler", "deploy", "monitor")}, {
            "site_id": sid, "name": "bare.test", "site_path": d, "dir": d, "php": "00", "user": "www",
            "isolated": False, "laravel": "", "url": "", "domains": [], "root": d, "env_exists": False,
            "app_env": None, "app_debug": None, "queue_connection": None, "db_connection": None, "down": False,
            "warnings": NO_ENV, "logs_size": 0, "workers": [], "git": {"key": "", "info": None}, "jobs": [],
            "status": "ready", "has_artisan": False, "dbs": [], "packages": {"horizon": False, "reverb": False,
                                                                              "octane": False},
            "staging_of": None, "stagings": [], "auth": {"on": False, "user": ""}})
        self.assertIs(data["scheduler"]["enabled"], False)

    def test_folder_gone(self):
        sid = self.site("gone.test")
        self.manage(sid, dir=ROOT + "/no/such/app")
        data = self.detail(sid)
        self.assertEqual((data["env_exists"], data["logs_size"], data["down"], data["has_artisan"], data["laravel"]),
                         (False, 0, False, False, ""))
        self.assertEqual((data["git"]["info"], data["deploy"]["db"]), (None, None))

    def test_refusals(self):
        sid = self.site("ref.test")
        gone = self.site("deleted.test")
        self.manage(gone)
        self.p.delete_site(gone)
        for get, msg in (({}, "Pick an app."), ({"site_id": "x1"}, "Pick an app."),
                         ({"site_id": str(sid)}, "That app is not managed by Quillmoor."),
                         ({"site_id": str(gone)}, "The aaPanel website of this app was deleted.")):
            with self.subTest(get=get):
                self.assertEqual(self.api.app_detail(get), {"status": False, "msg": msg})

    # --- workers ---------------------------------------------------------

    def test_workers_keep_their_stored_fields_with_live_ones_in_place(self):
        sid = self.site("work.test")
        workers = {"10": {"name": "mail", "enabled": True, "processes": 2, "status": "stale", "queue": "mail"},
                   "2": {"name": "default", "enabled": True, "processes": 1, "id": "old"},
                   "02": {"name": "twin", "enabled": False, "processes": 1}}
        self.manage(sid, workers=workers)
        systemd.set_unit("quillmoor-%d-w10@1.service" % sid, ActiveState="active")
        systemd.set_unit("quillmoor-%d-w10@2.service" % sid, ActiveState="failed")
        systemd.set_unit("quillmoor-%d-w2@1.service" % sid, ActiveState="active")
        ws = self.detail(sid)["workers"]
        self.assertEqual([w["id"] for w in ws], ["2", "02", "10"])
        self.assertEqual(list(ws[0]), ["name", "enabled", "processes", "id", "status", "running", "procs"])
        self.assertEqual(list(ws[2]), ["name", "enabled", "processes", "status", "queue", "id", "running", "procs"])
        self.assertEqual((ws[0]["status"], ws[0]["running"], ws[0]["id"]), ("running", 1, "2"))
        self.assertEqual((ws[1]["status"], ws[1]["running"]), ("stopped", 0))
        self.assertEqual((ws[2]["status"], ws[2]["running"], ws[2]["queue"]), ("partly", 1, "mail"))
        self.assertEqual(len(ws[2]["procs"]), 2)
        self.assertEqual(ws[2]["procs"], P.worker_status(sid, "10", workers["10"])["procs"])

    # --- git -------------------------------------------------------------

    def git_calls(self, sid, php):
        """app_detail with a git noting each call first on the site user's
        search path for PHP tag php; (reply, calls)."""
        log = ROOT + "/git-calls.log"
        testlib.write(log, "", 0o666)
        wrapper = C.wrapper_dir(php) + "/git"
        testlib.write(wrapper, '#!/bin/sh\necho "$*" >> %s\nexec /usr/bin/git "$@"\n' % log, 0o755)
        try:
            r = self.api.app_detail({"site_id": str(sid)})
        finally:
            os.unlink(wrapper)
        return r, testlib.read(log).splitlines()

    def test_git_of_a_checkout_read_as_the_site_user(self):
        sid = self.site("git.test")
        d = checkout(self.p.site_path(sid) + "/app", remote="https://ci:s3cret@git.example/you/app.git")
        testlib.write(d + "/f0.txt", "changed\n")
        short = git(d, "rev-parse", "--short", "HEAD")
        checkout_owner(d, ISO)
        self.p.isolate(sid, ISO)
        self.manage(sid, dir=d)
        r, calls = self.git_calls(sid, "83")
        info = r["data"]["git"]["info"]
        self.assertEqual(info, {"branch": "main", "commit": short + " First commit",
                                "remote": "https://***@git.example/you/app.git", "dirty": 1})
        self.assertEqual(sorted(c.split()[0] for c in calls), ["config", "log", "rev-parse", "status"])
        self.assertIn("s3cret", testlib.read(d + "/.git/config"))

    def test_no_git_for_a_static_website_and_no_key_made(self):
        for php in ("00", ""):
            with self.subTest(php=php):
                sid = self.site("static%s.test" % php, php=php)
                d = checkout(self.p.site_path(sid) + "/app", owner="www")
                self.manage(sid, dir=d)
                r, calls = self.git_calls(sid, php)
                self.assertEqual(r["data"]["php"], php)
                self.assertEqual(r["data"]["git"], {"key": "", "info": None})
                self.assertEqual(calls, [])
                self.assertFalse(os.path.exists(A.key_path("www", sid)))
                self.assertFalse(os.path.exists(A.key_path("www", sid) + ".pub"))

    def test_deploy_key_shown_and_folder_without_checkout(self):
        sid = self.site("key.test")
        self.manage(sid, git={"repo": "git@git.example:you/app.git", "branch": "dev"})
        pub = A.deploy_key("www", sid, True)
        self.assertTrue(pub.startswith("ssh-ed25519 "))
        g = self.detail(sid)["git"]
        self.assertEqual(g, {"repo": "git@git.example:you/app.git", "branch": "dev", "key": pub, "info": None})

    # --- jobs ------------------------------------------------------------

    def test_jobs_newest_first_own_only_passwords_blank(self):
        sid = self.site("jobs.test")
        other = self.site("other.test")
        self.manage(sid)
        for i in range(20):
            job("20260101-0000%02d-aaaaaa" % i, sid)
        job("20260101-000099-bbbbbb", other)
        secret = {"db": {"user": "u", "password": "dbpw1", "name": "n"}, "auth": {"user": "a", "password": "apw2"},
                  "repo": "https://x:tokpw3@git.example/r.git"}
        job("20260101-000050-cccccc", sid, params=secret, type="create",
            title="Create from https://x:tokpw3@git.example/r.git")
        jobs = self.detail(sid)["jobs"]
        self.assertEqual(len(jobs), 15)
        self.assertEqual(jobs[0]["id"], "20260101-000050-cccccc")
        self.assertEqual([j["id"] for j in jobs[1:]], ["20260101-0000%02d-aaaaaa" % i for i in range(19, 5, -1)])
        self.assertEqual(jobs[0]["params"]["db"], {"user": "u", "password": "", "name": "n"})
        self.assertEqual(jobs[0]["params"]["auth"], {"user": "a", "password": ""})
        self.assertEqual(jobs[0]["title"], "Create from https://***@git.example/r.git")
        text = json.dumps(jobs)
        for pw in ("dbpw1", "apw2"):
            self.assertNotIn(pw, text)
        # the files are untouched
        self.assertEqual(J.get("20260101-000050-cccccc")["params"], secret)

    def test_a_dead_job_is_shown_failed_and_saved_so(self):
        sid = self.site("dead.test")
        self.manage(sid)
        dead = subprocess.Popen(["true"])
        dead.wait()
        jid = time.strftime("%Y%m%d-%H%M%S") + "-00dead"
        job(jid, sid, status="running", pid=dead.pid, ended=None, created=int(time.time()) - 600)
        shown = self.detail(sid)["jobs"][0]
        self.assertEqual((shown["id"], shown["status"], shown["error"]),
                         (jid, "failed", "The job stopped unexpectedly (server restart or killed)."))
        self.assertEqual(J.get(jid)["status"], "failed")

    # --- staging and monitoring -------------------------------------------

    def test_staging_links_and_password_protection(self):
        prod = self.site("shop.test")
        self.manage(prod)
        s1 = self.site("stage1.shop.test")
        s2 = self.site("stage2.shop.test")
        self.manage(s2, staging_of=str(prod))
        self.manage(s1, staging_of=prod)
        self.manage(4321, staging_of=prod, dir="/gone")
        self.manage(self.site("unrelated.test"), staging_of=None)
        data = self.detail(prod)
        self.assertEqual(data["stagings"], [{"site_id": s2, "name": "stage2.shop.test"},
                                            {"site_id": s1, "name": "stage1.shop.test"},
                                            {"site_id": 4321, "name": "4321"}])
        site = C.aa_site(s1)
        S.apply_auth(site, "tester", "pw-123456")
        try:
            staged = self.detail(s1)
            self.assertEqual((staged["staging_of"], staged["auth"]), (prod, {"on": True, "user": "tester"}))
        finally:
            S.remove_auth(site)

    def test_monitor_summary_then_settings(self):
        sid = self.site("mon.test")
        self.manage(sid, monitor={"spike": 7})
        os.makedirs(M.MON + "/%d" % sid, exist_ok=True)
        testlib.write(M.MON + "/%d/issues.json" % sid, json.dumps({
            "a": {"status": "open", "last": 3}, "b": {"status": "resolved", "last": 2}}))
        mon = self.detail(sid)["monitor"]
        self.assertEqual(mon["issues_open"], 1)
        self.assertEqual(mon["uptime"]["state"], "unknown")
        self.assertEqual(mon["cfg"], {"enabled": True, "uptime_path": "/", "uptime_status": "200-399", "spike": 7})

    # --- a section that fails fails the page ------------------------------

    def test_a_failing_section_fails_the_page(self):
        sid = self.site("bad.test")
        for rec, msg in (({"site_id": sid}, "'dir'"),
                         ({"dir": "/x", "workers": {"w1": {"name": "w", "enabled": True, "processes": 1}}},
                          "invalid literal for int() with base 10: 'w1'"),
                         ({"dir": "/x", "workers": {"1": {"name": "w", "enabled": True}}}, "'processes'")):
            with self.subTest(rec=rec):
                C.update_state(lambda st: st["apps"].__setitem__(str(sid), rec))
                self.assertEqual(self.api.app_detail({"site_id": str(sid)}), {"status": False, "msg": msg})

    def test_missing_systemctl_fails_it(self):
        sid = self.site("nosys.test")
        self.manage(sid, workers={"1": {"name": "w", "enabled": True, "processes": 1}})
        bare = ROOT + "/bin-no-systemctl"
        os.makedirs(bare, exist_ok=True)
        for tool in ("sh", "pgrep", "git", "node"):
            if not os.path.exists(bare + "/" + tool) and os.path.exists("/usr/bin/" + tool):
                os.symlink("/usr/bin/" + tool, bare + "/" + tool)
        out = testlib.python("import qm_api, json\n"
                             "print(json.dumps(qm_api.Api().app_detail({'site_id': '%d'})))\n" % sid,
                             env={"PATH": bare})
        r = json.loads(out.stdout)
        self.assertIs(r["status"], False)
        self.assertIn("systemctl", r["msg"])


class DeploySection(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()
        cls.sid = cls.p.add_site("deploy.test", site_id=3001)
        cls.site = C.aa_site(cls.sid)
        cls.base = cls.p.site_path(cls.sid)
        for name in ("shop", "shop2"):
            cls.p.add_db(cls.sid, name, name)

    def info(self, deploy=None, d=None, **rec):
        a = {"site_id": self.sid, "dir": d or self.base}
        if deploy is not None:
            a["deploy"] = deploy
        a.update(rec)
        return self.api._deploy_info(a, self.site, str(self.sid))

    def test_defaults(self):
        for deploy in (None, {}, [], 0):
            out = self.info(deploy)
            self.assertEqual(out, {"mode": "inplace", "keep": 5, "snapshot": True, "health": HEALTH, "history": [],
                                   "snapshots": [], "db": None,
                                   "webhook": {"enabled": False, "secret": "", "url": ""}})
        self.assertTrue(os.path.isdir(D.SNAPS + "/%d" % self.sid))
        self.assertEqual(oct(os.stat(D.SNAPS + "/%d" % self.sid).st_mode & 0o777), "0o700")

    def test_stored_values_as_stored_nulls_included(self):
        out = self.info({"mode": None, "keep": None, "snapshot": None, "health": {"path": "/up"}})
        self.assertEqual(list(out), DEPLOY_KEYS)
        self.assertEqual((out["mode"], out["keep"], out["snapshot"], out["health"]), (None, None, None, {"path": "/up"}))
        out = self.info({"mode": "inplace", "keep": 0, "snapshot": False, "health": {}})
        self.assertEqual((out["keep"], out["snapshot"], out["health"]), (0, False, HEALTH))
        for mode in ("inplace", "Releases", None):
            os.makedirs(self.base + "/releases/20260101-000000", exist_ok=True)
            self.assertNotIn("releases", self.info({"mode": mode}))

    def test_history_first_fifteen(self):
        hist = [{"release": "r%d" % i, "ok": True} for i in range(30)]
        self.assertEqual(self.info({"history": hist})["history"], hist[:15])
        self.assertEqual(self.info({"history": hist[:3]})["history"], hist[:3])

    def test_database_name(self):
        d = self.base + "/dbapp"
        os.makedirs(d, exist_ok=True)
        for env, want in (("DB_CONNECTION=mysql\nDB_DATABASE=shop\n", "shop"),
                          ("DB_CONNECTION=MariaDB\nDB_HOST=localhost\nDB_DATABASE=shop2\n", "shop2"),
                          ("DB_CONNECTION=mysql\nDB_HOST=10.0.0.9\nDB_DATABASE=shop\n", None),
                          ("DB_CONNECTION=mysql\nDB_DATABASE=not_this_sites\n", None),   # no panel row
                          ("DB_CONNECTION=sqlite\n", None)):
            with self.subTest(env=env):
                testlib.write(d + "/.env", env)
                self.assertEqual(self.info(d=d)["db"], want)
        self.assertIsNone(self.info(d=ROOT + "/no/such")["db"])

    def test_releases_newest_first_with_meta_and_the_live_one(self):
        sid = self.p.add_site("rel.test", site_id=3002)
        site = C.aa_site(sid)
        base = self.p.site_path(sid)
        for name in ("20260101-000000", "20260301-000000", "20260201-000000", "not-a-release"):
            os.makedirs(base + "/releases/" + name)
        testlib.write(base + "/releases/20991231-235959", "a file is no release")
        meta = {"20260301-000000": {"commit": "c3", "at": 3}, "20260201-000000": {"commit": "c2"},
                "20260101-000000": None}
        a = {"dir": base + "/current", "deploy": {"mode": "releases", "meta": meta}}
        out = self.api._deploy_info(a, site, str(sid))
        self.assertEqual(list(out), DEPLOY_KEYS + ["releases"])
        self.assertEqual(out["releases"], [
            {"name": "20260301-000000", "current": False, "commit": "c3", "at": 3},
            {"name": "20260201-000000", "current": False, "commit": "c2", "at": None},
            {"name": "20260101-000000", "current": False, "commit": "", "at": None}])
        os.symlink("releases/20260201-000000/", base + "/current")
        out = self.api._deploy_info(a, site, str(sid))
        self.assertEqual([r["current"] for r in out["releases"]], [False, True, False])
        empty = self.p.add_site("rel-empty.test", site_id=3003)
        out = self.api._deploy_info({"dir": "/x", "deploy": {"mode": "releases"}}, C.aa_site(empty), str(empty))
        self.assertEqual(out["releases"], [])

    def test_snapshots_newest_first(self):
        folder = D.snap_dir(self.sid)
        for name in ("20260101-000000-shop.sql.gz", "20260301-000000-shop.sql.gz", "odd.sql.gz", "notes.txt"):
            testlib.write(folder + "/" + name, "x" * 10)
        try:
            snaps = self.info()["snapshots"]
            self.assertEqual([s["id"] for s in snaps], ["odd", "20260301-000000-shop", "20260101-000000-shop"])
            self.assertEqual(snaps, D.snapshots(self.sid))
        finally:
            for name in os.listdir(folder):
                os.unlink(folder + "/" + name)

    def test_webhook_url_and_the_secret_never_in_the_reply(self):
        secret = "Sx7_kq2-Lm9vQ0wE4rT6yU8iO1pA3sDz"
        cases = (
            ({"enabled": True, "token": "tok123", "secret": secret},
             {"enabled": True, "secret": "****" + secret[-4:], "url": "https://deploy.test/_quillmoor/hook/3001/tok123"}),
            ({"enabled": 0, "token": "tok123"},
             {"enabled": False, "secret": "", "url": "https://deploy.test/_quillmoor/hook/3001/tok123"}),
            ({"enabled": "yes", "token": "", "secret": "short"}, {"enabled": True, "secret": "****", "url": ""}),
            ({"enabled": True, "secret": ""}, {"enabled": True, "secret": "", "url": ""}),
        )
        self.p.add_cert("deploy.test")
        for hook, want in cases:
            with self.subTest(hook=hook):
                out = self.info({"webhook": hook})
                self.assertEqual(list(out["webhook"]), ["enabled", "secret", "url"])
                self.assertEqual(out["webhook"], want)
                self.assertNotIn(secret, json.dumps(out))

    def test_hook_url_without_a_domain(self):
        sid = self.p.add_site("nodomain.test", site_id=3004, domains=[])
        out = self.api._deploy_info({"dir": "/x", "deploy": {"webhook": {"token": "t1"}}}, C.aa_site(sid), str(sid))
        self.assertEqual(out["webhook"]["url"], "http://nodomain.test/_quillmoor/hook/3004/t1")

    def test_a_record_without_dir_fails(self):
        with self.assertRaises(KeyError):
            self.api._deploy_info({"deploy": {}}, self.site, str(self.sid))


class Packages(unittest.TestCase):

    def test_table_of_composer_files(self):
        api = API.Api()
        d = testlib.ROOT + "/pkg-app"
        os.makedirs(d, exist_ok=True)
        cases = (
            # composer.json text (None: no file), horizon, reverb, octane
            (None, False, False, False),
            ("{not json", False, False, False),
            ('["laravel/horizon"]', False, False, False),
            ('{"require-dev": {"laravel/horizon": "^5"}}', True, False, False),
            ('{"require": {"laravel/octane": "^2"}, "require-dev": {"laravel/octane": "^2"}}', False, False, True),
            ('{"require": {"laravel/reverb": "*", "laravel/horizon": "*"}}', True, True, False),
            ('{"require": {"Laravel/horizon": "*", "laravel/Horizon": "*"}}', False, False, False),
            ('{"require": null}', False, False, False),
            ('{"require": [], "require-dev": {"laravel/reverb": "1"}}', False, True, False),
            ('{"require": ["laravel/reverb"], "require-dev": {"laravel/reverb": "1"}}', False, False, False),
            ('{"suggest": {"laravel/horizon": "x"}, "require": {"php": "^8.2"}}', False, False, False),
            ('{"require": {"laravel/octane": "^2"}}\n\xff', False, False, False),
        )
        for text, horizon, reverb, octane in cases:
            with self.subTest(text=text):
                if text is None:
                    if os.path.exists(d + "/composer.json"):
                        os.unlink(d + "/composer.json")
                else:
                    with open(d + "/composer.json", "w", encoding="latin-1") as f:
                        f.write(text)
                out = api._packages(d)
                self.assertEqual(list(out), ["horizon", "reverb", "octane"])
                self.assertEqual(out, {"horizon": horizon, "reverb": reverb, "octane": octane})
        testlib.write(d + "/composer.lock", '{"packages": [{"name": "laravel/horizon"}]}')
        os.unlink(d + "/composer.json")
        self.assertEqual(api._packages(d), {"horizon": False, "reverb": False, "octane": False})
        self.assertEqual(api._packages(testlib.ROOT + "/nowhere"), {"horizon": False, "reverb": False, "octane": False})


class EntryScript(unittest.TestCase):
    """The app page through the installed entry script, as the panel calls it."""

    def test_app_detail(self):
        p = panel.Panel()
        sid = p.add_site("entry-detail.test", site_id=3100)
        d = p.laravel_app(p.site_path(sid))
        testlib.write(d + "/composer.json", '{"require": {"laravel/horizon": "^5"}}')
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"site_id": sid, "dir": d, "workers": {}}))
        r, = testlib.entry_actions(p, sid, ["app_detail"])
        self.assertEqual((r["status"], r["msg"]), (True, "ok"), r)
        self.assertEqual(list(r["data"]), KEYS)
        self.assertEqual((r["data"]["site_id"], r["data"]["packages"]["horizon"]), (sid, True))


if __name__ == "__main__":
    unittest.main()
