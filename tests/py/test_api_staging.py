"""The staging actions through Api, as the panel calls them: the stand-in
panel's AddSite makes the staging website (and its database), the record
waits as "creating" and the create job is started through the systemd-run
stand-in, without a runner to run, so it stays queued; the refresh job the
same way; the password switch against the real openssl and nginx. Every
refusal in its order with nothing made, what the panel making nothing or
half leaves, and where the passwords may appear."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import subprocess
import sys
import threading
import time
import unittest

import accounts
import nginx
import php as php_fixture
import qm_api as API
import qm_common as C
import qm_jobs as J
import qm_staging as S

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
WWWROOT = ROOT + "/www/wwwroot/"
EXT = ROOT + "/www/server/panel/vhost/nginx/extension"
HTPASS = ROOT + "/www/server/quillmoor/htpasswd"
DOMAIN_MSG = "Enter a domain for the staging copy, e.g. staging.shop.example.com"
AUTH_MSG = "Password protection: user name of letters/digits, password of at least 8 characters (no colon)."
PICK_MSG = "Pick what to copy from production."
MYSQL_ENV = "APP_NAME=Shop\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=shop_db\nDB_PASSWORD=prodpw\n"


def log_text():
    try:
        return testlib.read(C.LOG_FILE)
    except OSError:
        return ""


def state_text():
    return testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None


class Base(nginx.PanelCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        super(Base, cls).setUpClass()
        os.makedirs(ROOT + "/run/systemd/system", exist_ok=True)   # jobs go to systemd-run
        if os.path.lexists(C.PY):
            os.unlink(C.PY)                                         # whose runner cannot start

    def setUp(self):
        Base._n += 1
        self.n = Base._n
        self.api = API.Api()
        for call in ("panelSite.AddSite", "panelSite.SetSiteRunPath"):
            self.p.plan(call)
        self.p.clear_calls()
        self.domain = "stg%d.shop.test" % self.n

    def managed(self, name, env=MYSQL_ENV, git=None, php="83", **rec):
        """A managed app in a new website; its site id."""
        sid = self.p.add_site(name, php=php)
        d = self.p.site_path(sid)
        testlib.write(d + "/artisan", "<?php\n")
        if env is not None:
            testlib.write(d + "/.env", self.own_db(sid, env))

        def add(st):
            r = {"site_id": sid, "dir": d, "adopted": 1, "created_by": "adopt", "workers": {},
                 "scheduler": {"enabled": False}}
            if git is not None:
                r["git"] = git
            r.update(rec)
            st["apps"][str(sid)] = r
        C.update_state(add)
        return sid

    def own_db(self, sid, env):
        """env with shop_db named as a database of the website's own, listed for it in the panel."""
        if "DB_DATABASE=shop_db\n" not in env:
            return env
        self.p.add_db(sid, "shop_db_%d" % sid, "shop")
        return env.replace("DB_DATABASE=shop_db\n", "DB_DATABASE=shop_db_%d\n" % sid)

    def new_site(self):
        rows = self.p.sql("SELECT id FROM sites WHERE name=?", (self.domain,))
        return rows[-1][0] if rows else None


class StagingCreate(Base):

    def setUp(self):
        super(StagingCreate, self).setUp()
        self.prod = self.managed("shop%d.test" % self.n, git={
            "repo": "git@example.com:shop/app.git", "branch": "live", "script": "make deploy\n",
            "last": {"commit": "abc"}}, deploy={"mode": "releases"}, monitor={"enabled": True},
            workers={"1": {"name": "queue"}})

    def create(self, **fields):
        fields.setdefault("site_id", str(self.prod))
        fields.setdefault("domain", self.domain)
        return self.api.staging_create(fields)

    def test_website_record_job_and_reply(self):
        before_log = log_text()
        r = self.create(domain="  %s. " % self.domain.upper())
        sid = self.new_site()
        self.assertEqual(r, {"status": True, "msg": "Staging website created. Copying the app...",
                             "data": {"site_id": sid, "job": r["data"]["job"], "auth": None}})
        self.assertEqual(list(r["data"]), ["site_id", "job", "auth"])
        (kw,) = self.p.calls("panelSite.AddSite")
        password = kw["datapassword"]
        self.assertRegex(password, r"\A[A-Za-z0-9]{19}\Z")
        self.assertEqual(kw, {
            "webname": '{"domain": "%s", "domainlist": [], "count": 0}' % self.domain,
            "path": WWWROOT + self.domain, "type_id": "0", "type": "PHP", "version": "83", "port": "80",
            "ps": "Staging of shop%d.test (Quillmoor)" % self.n, "ftp": "false", "sql": "true",
            "codeing": "utf8mb4", "project_type": "PHP", "datauser": "stg%d_shop_test" % self.n,
            "datapassword": password})
        rec = C.load_state()["apps"][str(sid)]
        self.assertEqual(rec["git"], {"repo": "git@example.com:shop/app.git", "branch": "live",
                                      "script": rec["git"]["script"], "last": None})
        self.assertTrue(rec["git"]["script"].startswith("composer install"))
        self.assertEqual({k: v for k, v in rec.items() if k not in ("adopted", "git")}, {
            "site_id": sid, "dir": WWWROOT + self.domain, "created_by": "staging", "workers": {},
            "scheduler": {"enabled": False}, "status": "creating", "staging_of": self.prod})
        self.assertIs(type(rec["staging_of"]), int)
        job = J.get(r["data"]["job"])
        self.assertEqual((job["type"], job["site_id"], job["status"], job["title"]),
                         ("staging_create", str(sid), "queued", "Create staging copy of shop%d.test" % self.n))
        self.assertEqual(list(job["params"]), ["prod", "php", "db", "auth"])
        self.assertEqual(job["params"], {"prod": str(self.prod), "php": "83", "auth": None, "db": {
            "user": "stg%d_shop_test" % self.n, "password": password, "name": "stg%d_shop_test" % self.n}})
        self.assertTrue(os.path.isdir(C.APP_LOGS + "/" + str(sid)))
        # the database password went to the panel and the job only
        self.assertNotIn(password, json.dumps(r))
        self.assertNotIn(password, log_text()[len(before_log):])
        self.assertNotIn(password, state_text())

    def test_protection(self):
        before_log = log_text()
        cases = [
            ({"protect": "1"}, "staging", None),
            ({"protect": "on", "auth_user": "qa.team-1", "auth_password": "password-ok"},
             "qa.team-1", "password-ok"),
            ({"protect": "YES", "auth_user": "", "auth_password": "\u00e9" * 8}, "staging", "\u00e9" * 8),
            ({"protect": "0", "auth_user": "bad user", "auth_password": "x"}, None, None),   # off: not read
            ({"auth_user": "bad user\n", "auth_password": "short"}, None, None),
        ]
        seen = set()
        for fields, user, password in cases:
            with self.subTest(fields=fields):
                self.domain = "p%d-%d.shop.test" % (self.n, len(seen))
                r = self.create(**fields)
                self.assertTrue(r["status"], r)
                job = J.get(r["data"]["job"])
                auth = r["data"]["auth"]
                self.assertEqual(job["params"]["auth"], auth)
                if user is None:
                    self.assertIsNone(auth)
                    seen.add(self.domain)
                    continue
                self.assertEqual(list(auth), ["user", "password"])
                self.assertEqual(auth["user"], user)
                if password is None:
                    self.assertRegex(auth["password"], r"\A[A-Za-z0-9_-]{16}\Z")
                else:
                    self.assertEqual(auth["password"], password)
                self.assertNotIn(auth["password"], seen)
                seen.add(auth["password"])
                self.assertNotIn(auth["password"], log_text()[len(before_log):])
                self.assertNotIn(auth["password"], state_text())

    def test_refusals_in_order_make_nothing(self):
        static = self.managed("static%d.test" % self.n, php="")
        copy = self.managed("copy%d.test" % self.n, staging_of=self.prod)
        gone = self.managed("gone%d.test" % self.n)
        self.p.delete_site(gone)
        taken = "taken%d.shop.test" % self.n
        self.p.add_site(taken)
        full = "full%d.shop.test" % self.n
        testlib.write(WWWROOT + full + "/index.html", "x")
        bad_auth = {"protect": "1", "auth_user": "staging\n"}
        cases = [
            ({"site_id": ""}, "Pick an app."),
            ({"site_id": "12a", "domain": "nodot"}, "Pick an app."),
            ({"domain": "nodot"}, DOMAIN_MSG),
            ({"domain": "shop.x"}, DOMAIN_MSG),
            ({"domain": ".".join(["a" * 49] * 4) + ".test"}, DOMAIN_MSG),            # 201 characters
            ({"domain": "a" * 64 + ".test"}, DOMAIN_MSG),
            ({"domain": "sh_op.test"}, DOMAIN_MSG),
            ({"domain": "-shop.test"}, DOMAIN_MSG),
            ({"domain": "shop-.test"}, DOMAIN_MSG),
            ({"domain": "stg.shop\n.test"}, DOMAIN_MSG),
            ({"site_id": "99999", "domain": "nodot"}, DOMAIN_MSG),
            ({"site_id": "99999", "domain": taken}, "That app is not managed by Quillmoor."),
            ({"site_id": str(gone)}, "The aaPanel website of this app was deleted."),
            ({"site_id": str(static), "domain": taken},
             "static%d.test has no PHP version set in aaPanel (static site). Pick a PHP version for it first." % self.n),
            (dict(bad_auth, site_id=str(copy), domain=taken), "This app is a staging copy itself."),
            (dict(bad_auth, domain=taken), "A website called %s already exists in aaPanel." % taken),
            (dict(bad_auth, domain=full), "%s already exists and is not empty." % (WWWROOT + full)),
            (bad_auth, AUTH_MSG),
            ({"protect": "1", "auth_user": "x" * 33}, AUTH_MSG),
            ({"protect": "1", "auth_user": "a b"}, AUTH_MSG),
            ({"protect": "1", "auth_password": "1234567"}, AUTH_MSG),
            ({"protect": "1", "auth_password": "1234:5678"}, AUTH_MSG),
            ({"protect": "1", "auth_password": "12345678\n"}, AUTH_MSG),
            ({"protect": "1", "auth_password": "1234\r5678"}, AUTH_MSG),
        ]
        before = state_text()
        jobs = sorted(os.listdir(C.JOBS))
        for fields, msg in cases:
            with self.subTest(fields=fields):
                self.assertEqual(self.create(**fields), {"status": False, "msg": msg})
        self.assertEqual(self.p.calls("panelSite.AddSite"), [])
        self.assertEqual(state_text(), before)
        self.assertEqual(sorted(os.listdir(C.JOBS)), jobs)
        # the limits themselves pass; an existing empty folder too
        os.makedirs(WWWROOT + self.domain)
        r = self.create(protect="1", auth_user="A" * 32, auth_password="12345678")
        self.assertTrue(r["status"], r)

    def test_database_decision(self):
        cases = [
            (MYSQL_ENV, {}, True),
            (MYSQL_ENV, {"db": ""}, True),
            (MYSQL_ENV, {"db": "On"}, True),
            (MYSQL_ENV, {"db": "0"}, False),
            (MYSQL_ENV, {"db": "off"}, False),
            (MYSQL_ENV, {"db": "no"}, False),
            (MYSQL_ENV, {"db": "false"}, False),
            (MYSQL_ENV, {"db": " 1"}, False),
            ("DB_CONNECTION=sqlite\n", {"db": "1"}, False),
            ("DB_CONNECTION=mysql\nDB_HOST=db.example.com\nDB_DATABASE=x\n", {"db": "1"}, False),
            (None, {"db": "1"}, False),
        ]
        for i, (env, fields, with_db) in enumerate(cases):
            with self.subTest(env=env, fields=fields):
                self.prod = self.managed("db%d-%d.test" % (self.n, i), env=env)
                self.domain = "db%d-%d.shop.test" % (self.n, i)
                self.p.clear_calls()
                r = self.create(**fields)
                self.assertTrue(r["status"], r)
                (kw,) = self.p.calls("panelSite.AddSite")
                self.assertEqual(kw["sql"], "true" if with_db else "false")
                self.assertEqual("datapassword" in kw, with_db)
                params = J.get(r["data"]["job"])["params"]
                self.assertEqual(bool(params["db"]), with_db)

    def test_a_database_not_listed_for_production_is_refused(self):
        # the administrator's own database, or one a deleted website left behind
        gone = self.p.add_site("gone%d.test" % self.n)
        self.p.add_db(gone, "left_db", "left")
        self.p.delete_site(gone)
        for name in ("admin_db", "left_db"):
            with self.subTest(name=name):
                self.prod = self.managed("unlisted-%s%d.test" % (name, self.n), env=MYSQL_ENV.replace("shop_db", name))
                before = state_text()
                msg = ("Database '%s' is not listed for this website in aaPanel; add it to the website in aaPanel "
                       "first." % name)
                self.assertEqual(self.create(), {"status": False, "msg": msg})
                self.assertEqual(self.create(db="1"), {"status": False, "msg": msg})
                self.assertEqual(self.p.calls("panelSite.AddSite"), [])
                self.assertEqual(state_text(), before)
                # without a database the copy is made
                r = self.create(db="0")
                self.assertTrue(r["status"], r)
                (kw,) = self.p.calls("panelSite.AddSite")
                self.assertEqual(kw["sql"], "false")
                self.assertFalse(J.get(r["data"]["job"])["params"]["db"])
                self.p.clear_calls()
                self.domain = "again-%s%d.shop.test" % (name.replace("_", ""), self.n)

    def test_database_user_names(self):
        for domain, user in [
            ("my-very-long-shop.example.com", "my_very_long_sho"),
            ("abcdefghijklmno.example.com", "abcdefghijklmno"),       # the 16th character was a "."
            ("a1.b-2.test", "a1_b_2_test"),
        ]:
            with self.subTest(domain=domain):
                self.p.clear_calls()
                r = self.create(domain=domain)
                self.assertTrue(r["status"], r)
                self.assertEqual(self.p.calls("panelSite.AddSite")[0]["datauser"], user)
                self.assertEqual(J.get(r["data"]["job"])["params"]["db"]["user"], user)

    def test_a_production_link_to_its_release(self):
        # the database test reads production's folder with its links resolved
        base = self.p.site_path(self.prod)
        testlib.write(base + "/releases/1/.env", MYSQL_ENV.replace("shop_db", "shop_db_%d" % self.prod))
        os.unlink(base + "/.env")
        os.symlink("releases/1", base + "/current")
        C.update_state(lambda st: st["apps"][str(self.prod)].__setitem__("dir", base + "/current"))
        self.create()
        self.assertEqual(self.p.calls("panelSite.AddSite")[0]["sql"], "true")

    def test_what_the_panel_made(self):
        cases = [
            # fails but makes everything: goes on as after a success
            ({"refuse": "Something went wrong", "made": True}, True, True),
            # makes the website without its database: no database of its own
            ({"refuse": "The database could not be made", "no_db": True}, True, False),
            # succeeds but makes nothing
            ({"nothing": True}, False, False),
            ({"refuse": "Domain is blocked"}, False, False),
        ]
        for plan, made, with_db in cases:
            with self.subTest(plan=plan):
                self.domain = "made%d-%d.shop.test" % (self.n, len(self.p.calls("panelSite.AddSite")))
                self.p.plan("panelSite.AddSite", **plan)
                before, jobs = state_text(), sorted(os.listdir(C.JOBS))
                r = self.create()
                sid = self.new_site()
                if not made:
                    msg = plan.get("refuse", "Website created")
                    self.assertEqual(r, {"status": False, "msg": "aaPanel could not create the website: " + msg})
                    self.assertIsNone(sid)
                    self.assertEqual(state_text(), before)
                    self.assertEqual(sorted(os.listdir(C.JOBS)), jobs)
                    continue
                self.assertTrue(r["status"], r)
                self.assertEqual(r["data"]["site_id"], sid)
                db = J.get(r["data"]["job"])["params"]["db"]
                self.assertEqual(bool(db), with_db)
                self.assertEqual(C.load_state()["apps"][str(sid)]["status"], "creating")

    def test_panel_raises(self):
        self.p.plan("panelSite.AddSite", raise_="panel exploded")
        self.assertEqual(self.create(), {"status": False, "msg": "panel exploded"})
        self.p.plan("panelSite.AddSite")
        self.assertTrue(self.create()["status"])     # the name's lock went with the failure

    def test_job_refused_because_another_runs(self):
        rows = self.p.sql("SELECT seq FROM sqlite_sequence WHERE name='sites'")
        sid = rows[0][0] + 1
        jid = time.strftime("%Y%m%d-%H%M%S") + "-%06x" % sid
        J._save({"id": jid, "type": "deploy", "site_id": str(sid), "params": {}, "title": "Deploy",
                 "status": "running", "pid": os.getpid(), "created": int(time.time()), "result": None, "error": ""})
        try:
            r = self.create()
        finally:
            J._save(dict(J.get(jid), status="failed", ended=int(time.time())))
        self.assertEqual(r, {"status": False, "msg": "\"Deploy\" is still running for this app. Wait for it to finish."})
        self.assertEqual(self.new_site(), sid)
        self.assertEqual(C.load_state()["apps"][str(sid)]["status"], "creating")
        self.assertEqual([j["id"] for j in J.listing(50, str(sid))], [jid])

    def test_production_gone_while_the_panel_works(self):
        self.p.plan("panelSite.AddSite", delay=1)
        reply = {}
        t = threading.Thread(target=lambda: reply.update(r=self.create()))
        t.start()
        testlib.wait_for(lambda: self.p.calls("panelSite.AddSite"), 10)
        C.update_state(lambda st: st["apps"].pop(str(self.prod)))
        t.join(30)
        self.assertEqual(reply["r"], {"status": False, "msg": "The production app is no longer managed by Quillmoor."})
        sid = self.new_site()
        self.assertIsNotNone(sid)                                   # the website stays
        self.assertNotIn(str(sid), C.load_state()["apps"])
        self.assertEqual(J.listing(50, str(sid)), [])

    def test_two_requests_for_one_domain(self):
        self.p.plan("panelSite.AddSite", delay=1)
        code = ("import sys, json\nimport qm_api\n"
                "print(json.dumps(qm_api.Api().staging_create({'site_id': sys.argv[1], 'domain': sys.argv[2]})))\n")
        procs = [testlib.popen(code, str(self.prod), self.domain) for _ in range(2)]
        replies = testlib.json_lines(procs)
        self.assertEqual(sorted(r["status"] for r in replies), [False, True])
        self.assertIn({"status": False, "msg": "A website called %s already exists in aaPanel." % self.domain}, replies)
        self.assertEqual(len(self.p.sql("SELECT id FROM sites WHERE name=?", (self.domain,))), 1)


class StagingRefresh(Base):

    def setUp(self):
        super(StagingRefresh, self).setUp()
        self.prod = self.managed("rp%d.test" % self.n)
        self.sid = self.managed("rs%d.test" % self.n, staging_of=self.prod, status="ready")

    def refresh(self, **fields):
        fields.setdefault("site_id", str(self.sid))
        return self.api.staging_refresh(fields)

    def test_starts_the_job_with_the_parts_asked_for(self):
        for fields, params in [
            ({"db": "YES"}, {"db": True, "code": False, "files": False}),
            ({"db": "0", "code": "on", "files": "True"}, {"db": False, "code": True, "files": True}),
            ({"files": "1"}, {"db": False, "code": False, "files": True}),
        ]:
            with self.subTest(fields=fields):
                r = self.refresh(**fields)
                self.assertEqual(r, {"status": True, "msg": "", "data": {"job": r["data"]["job"]}})
                job = J.get(r["data"]["job"])
                self.assertEqual((job["type"], job["site_id"], job["title"], job["status"]),
                                 ("staging_refresh", str(self.sid), "Refresh staging from production", "queued"))
                self.assertEqual(list(job["params"].items()), list(params.items()))
                J._save(dict(job, status="failed", ended=int(time.time())))

    def test_refusals(self):
        other = self.managed("ro%d.test" % self.n)
        everything = {"db": "1", "code": "1", "files": "1"}
        cases = [
            (dict(everything, site_id=""), "Pick an app."),
            (dict(everything, site_id="99999"), "That app is not managed by Quillmoor."),
            (dict(everything, site_id=str(other)), "This app is not a staging copy."),
            ({}, PICK_MSG),
            ({"db": "off", "code": "0", "files": "false"}, PICK_MSG),
            ({"db": " on", "code": "", "files": "no"}, PICK_MSG),
        ]
        jobs = sorted(os.listdir(C.JOBS))
        for fields, msg in cases:
            with self.subTest(fields=fields):
                self.assertEqual(self.refresh(**fields), {"status": False, "msg": msg})
        self.assertEqual(sorted(os.listdir(C.JOBS)), jobs)

    def test_refused_while_a_job_of_the_copy_runs(self):
        first = self.refresh(db="1")["data"]["job"]
        J._save(dict(J.get(first), status="running", pid=os.getpid()))
        try:
            r = self.refresh(code="1")
        finally:
            J._save(dict(J.get(first), status="failed", ended=int(time.time())))
        self.assertEqual(r, {"status": False, "msg": "\"Refresh staging from production\" is still running for "
                                                     "this app. Wait for it to finish."})
        self.assertEqual([j["id"] for j in J.listing(50, str(self.sid))], [first])


class StagingAuth(Base):

    def setUp(self):
        super(StagingAuth, self).setUp()
        self.sid = self.managed("auth%d.test" % self.n)            # any managed app, not only a copy
        self.site = C.aa_site(self.sid)
        self.pw_file = HTPASS + "/%d.htpasswd" % self.sid
        self.rule = S.conf_path(self.site)

    def auth(self, **fields):
        fields.setdefault("site_id", str(self.sid))
        return self.api.staging_auth(fields)

    def assert_verifies(self, user, password):
        line = testlib.read(self.pw_file)
        got_user, hashed = line.rstrip("\n").split(":", 1)
        self.assertEqual((got_user, line.count("\n")), (user, 1))
        salt = hashed.split("$")[2]
        again = subprocess.run(["openssl", "passwd", "-apr1", "-salt", salt, "-stdin"], input=password + "\n",
                               stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
        self.assertEqual(hashed, again)

    def test_on_generated_given_and_off(self):
        before_log = log_text()
        r1 = self.auth(on="1")
        self.assertEqual((r1["status"], r1["msg"], list(r1["data"])), (True, "Password protection on", ["password"]))
        self.assertRegex(r1["data"]["password"], r"\A[A-Za-z0-9_-]{16}\Z")
        self.assertEqual(S.auth_user(self.site), "staging")
        self.assert_verifies("staging", r1["data"]["password"])
        r2 = self.auth(on="1")
        self.assertNotEqual(r2["data"]["password"], r1["data"]["password"])
        r3 = self.auth(on="TRUE", user="qa", password="given pass 1")
        self.assertEqual(r3, {"status": True, "msg": "Password protection on", "data": {"password": "given pass 1"}})
        self.assert_verifies("qa", "given pass 1")
        self.assertEqual(testlib.read(self.rule).count("auth_basic_user_file %s;" % self.pw_file), 1)
        for r in (r1, r2, r3):
            self.assertNotIn(r["data"]["password"], log_text()[len(before_log):])
        for fields in ({}, {"on": "0"}, {"on": " 1"}):
            with self.subTest(fields=fields):
                self.assertEqual(self.auth(**fields), {"status": True, "msg": "Password protection off", "data": None})
                self.assertFalse(os.path.lexists(self.rule))
                self.assertFalse(os.path.lexists(self.pw_file))

    def test_refusals_write_nothing(self):
        user_msg = "User name: letters, digits, . _ - (up to 32)."
        pw_msg = "Password: at least 8 characters (no colon)."
        for fields, msg in [
            ({"site_id": "x"}, "Pick an app."),
            ({"site_id": "99999", "on": "1"}, "That app is not managed by Quillmoor."),
            ({"on": "1", "password": "1234567"}, pw_msg),
            ({"on": "1", "password": "1234:5678"}, pw_msg),
            ({"on": "1", "password": "12345678\n"}, pw_msg),
            ({"on": "1", "password": "1234\r5678"}, pw_msg),
            ({"on": "1", "user": "a b", "password": "short"}, user_msg),
            ({"on": "1", "user": "staging\n"}, user_msg),
        ]:
            with self.subTest(fields=fields):
                self.assertEqual(self.auth(**fields), {"status": False, "msg": msg})
                self.assertFalse(os.path.lexists(self.rule))
                self.assertFalse(os.path.lexists(self.pw_file))

    def test_failed_nginx_test_keeps_the_earlier_files(self):
        first = self.auth(on="1", user="first", password="first-pass")
        self.assertTrue(first["status"], first)
        before = {p: testlib.read(p, True) for p in (self.pw_file, self.rule)}
        broken = EXT + "/auth%d.test/zz-broken.conf" % self.n
        testlib.write(broken, "no_such_directive on;\n")
        try:
            r = self.auth(on="1", user="second", password="second-pass")
        finally:
            os.unlink(broken)
        self.assertFalse(r["status"])
        self.assertTrue(r["msg"].startswith("nginx -t failed: "), r)
        self.assertNotIn("second-pass", json.dumps(r))
        self.assertEqual({p: testlib.read(p, True) for p in before}, before)
        self.assert_verifies("first", "first-pass")


class EntryScript(Base):
    """The three actions through the installed entry script, in this interpreter."""

    def test_through_the_entry_script(self):
        plugin = testlib.install_plugin()
        if os.path.lexists(C.PY):
            os.unlink(C.PY)
        prod = self.managed("ep%d.test" % self.n)
        code = (
            "import json, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public\n"
            "import quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "def get(**kw):\n"
            "    g = public.dict_obj()\n"
            "    for k, v in kw.items():\n"
            "        setattr(g, k, v)\n"
            "    return g\n"
            "r = plugin.staging_create(get(site_id=sys.argv[2], domain=sys.argv[3], protect='1'))\n"
            "print(json.dumps(r))\n"
            "sid = str(r['data']['site_id'])\n"
            "print(json.dumps(plugin.staging_refresh(get(site_id=sid, db='1'))))\n"
            "print(json.dumps(plugin.staging_auth(get(site_id=sid, on='1', password='entry-pass'))))\n"
            "print(json.dumps(plugin.staging_auth(get(site_id=sid))))\n"
        )
        env = dict(os.environ, PYTHONPATH=self.p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, str(prod), self.domain], cwd=self.p.panel, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        created, refreshed, on, off = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual((created["status"], created["data"]["auth"]["user"]), (True, "staging"), created)
        # the create job is still queued: the refresh waits for it
        self.assertEqual(refreshed, {"status": False, "msg": "\"Create staging copy of ep%d.test\" is still running "
                                                             "for this app. Wait for it to finish." % self.n})
        self.assertEqual(on, {"status": True, "msg": "Password protection on", "data": {"password": "entry-pass"}})
        self.assertEqual(off, {"status": True, "msg": "Password protection off", "data": None})


if __name__ == "__main__":
    unittest.main()
