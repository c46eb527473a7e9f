"""Creating an app through Api, as the panel calls it: the stand-in panel's
AddSite makes the website (and its database), the record waits as
"creating", and the create job is started (through the systemd-run
stand-in, without a runner to run, so it stays queued). Every refusal in its
order with nothing made, what the panel making nothing or half leaves, two
requests for one domain at once, and where the database password and a
repository's credentials may appear."""
import testlib

import json
import os
import re
import shutil
import time
import unittest

import accounts
import panel
import php as php_fixture
import qm_api as API
import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
MYSQL = ROOT + "/www/server/mysql/bin/mysql"
WWWROOT = ROOT + "/www/wwwroot/"
DOMAIN_MSG = "Enter a domain name, e.g. shop.example.com"
REPO_MSG = "Use an HTTPS (https://github.com/you/app.git) or SSH (git@github.com:you/app.git) repository address."


def log_text():
    try:
        return testlib.read(C.LOG_FILE)
    except OSError:
        return ""


class Create(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        os.makedirs(ROOT + "/run/systemd/system", exist_ok=True)   # jobs go to systemd-run
        if os.path.lexists(C.PY):
            os.unlink(C.PY)                                         # whose runner cannot start

    def setUp(self):
        Create._n += 1
        self.domain = "new%d.test" % Create._n
        self.api = API.Api()
        for call in ("panelSite.AddSite", "panelSite.SetSiteRunPath"):
            self.p.plan(call)
        self.p.clear_calls()
        testlib.write(MYSQL, "#!/bin/sh\n", 0o755)

    def create(self, **fields):
        fields.setdefault("domain", self.domain)
        fields.setdefault("php", "83")
        return self.api.create_app(fields)

    def site(self):
        rows = self.p.sql("SELECT id FROM sites WHERE name=?", (self.domain,))
        return rows[-1][0] if rows else None

    def jobs_of(self, sid):
        return J.listing(50, str(sid))

    def next_site_id(self):
        rows = self.p.sql("SELECT seq FROM sqlite_sequence WHERE name='sites'")
        return (rows[0][0] if rows else 0) + 1

    def test_each_source(self):
        repo = "https://user:tok3n@example.com/you/app.git"
        cases = [
            ({}, "fresh", "", "main", "Create Laravel app"),
            ({"source": "fresh", "version": " ^11.0 ", "repo": "ignored", "branch": "-x"}, "fresh", "", "main",
             "Create Laravel app"),
            ({"source": "git", "repo": "  " + repo + " ", "branch": " dev "}, "git", repo, "dev",
             "Clone https://***@example.com/you/app.git"),
            ({"source": "git", "repo": "git@example.com:you/app.git"}, "git", "git@example.com:you/app.git", "main",
             "Clone git@example.com:you/app.git"),
            ({"source": "empty", "repo": "not an address", "app_name": "Shop"}, "empty", "", "main",
             "Prepare empty app folder"),
        ]
        for fields, source, want_repo, want_branch, title in cases:
            with self.subTest(fields=fields):
                self.setUp()
                before = log_text()
                r = self.create(**fields)
                sid = self.site()
                self.assertEqual(list(r), ["status", "msg", "data"])
                self.assertEqual((r["status"], r["msg"]), (True, "Website created. Setting up the app..."))
                self.assertEqual(list(r["data"]), ["site_id", "job", "db"])
                self.assertEqual((r["data"]["site_id"], r["data"]["db"]), (sid, None))
                self.assertIs(type(r["data"]["site_id"]), int)
                self.assertNotIn("tok3n", json.dumps(r))
                rec = C.load_state()["apps"][str(sid)]
                self.assertEqual((rec["site_id"], rec["dir"], rec["created_by"], rec["status"]),
                                 (sid, WWWROOT + self.domain, "create", "creating"))
                self.assertEqual((rec["git"]["repo"], rec["git"]["branch"]), (want_repo, want_branch))
                job = J.get(r["data"]["job"])
                self.assertEqual((job["type"], job["site_id"], job["status"], job["title"]),
                                 ("create", str(sid), "queued", title))
                self.assertEqual(job["params"], {
                    "source": source, "repo": want_repo, "branch": want_branch,
                    "version": fields.get("version", "").strip(), "php": "83", "db": {},
                    "app_name": fields.get("app_name", "")})
                self.assertTrue(os.path.isdir(C.APP_LOGS + "/" + str(sid)))
                self.assertEqual(log_text()[len(before):].split(" ", 2)[2], "create %s (%s)\n" % (self.domain, source))

    def test_panel_keywords(self):
        self.create(db="0")
        (args,) = self.p.calls("panelSite.AddSite")
        self.assertEqual(args, {
            "webname": '{"domain": "%s", "domainlist": [], "count": 0}' % self.domain,
            "path": WWWROOT + self.domain, "type_id": "0", "type": "PHP", "version": "83", "port": "80",
            "ps": "Laravel (Quillmoor)", "ftp": "false", "sql": "false", "codeing": "utf8mb4",
            "project_type": "PHP"})

    def test_the_database(self):
        self.domain = "my-very-long-shop.example.com"
        lines = log_text()
        r = self.create(db="1")
        (args,) = self.p.calls("panelSite.AddSite")
        password = args["datapassword"]
        self.assertEqual((args["sql"], args["datauser"]), ("true", "my_very_long_sho"))
        self.assertRegex(password, r"^[A-Za-z0-9]{19}\Z")
        self.assertEqual(r["data"]["db"], {"name": "my_very_long_sho", "user": "my_very_long_sho"})
        job = J.get(r["data"]["job"])
        self.assertEqual(job["params"]["db"], {"user": "my_very_long_sho", "password": password,
                                               "name": "my_very_long_sho"})
        # the password went to the panel and the job only
        self.assertNotIn(password, json.dumps(r))
        self.assertNotIn(password, log_text()[len(lines):])
        self.assertNotIn(password, testlib.read(C.STATE_FILE))
        # a second create gets another password; a cut name loses the "_" a point became
        self.domain = "abcdefghijklmno.example.com"
        self.create(db="true")
        args2 = self.p.calls("panelSite.AddSite")[-1]
        self.assertEqual(args2["datauser"], "abcdefghijklmno")
        self.assertNotEqual(args2["datapassword"], password)

    def test_panel_makes_the_website_without_its_database(self):
        self.p.plan("panelSite.AddSite", refuse="The database could not be made", no_db=True)
        r = self.create(db="yes")
        self.assertEqual((r["status"], r["msg"], r["data"]["db"]), (True, "Website created. Setting up the app...",
                                                                     None))
        self.assertEqual(J.get(r["data"]["job"])["params"]["db"], {})

    def test_panel_makes_nothing(self):
        self.p.plan("panelSite.AddSite", refuse="Domain is blocked")
        before = testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None
        jobs = os.listdir(C.JOBS)
        self.assertEqual(self.create(), {"status": False, "msg": "aaPanel could not create the website: Domain is blocked"})
        self.assertEqual(testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None, before)
        self.assertEqual(os.listdir(C.JOBS), jobs)

    def test_panel_raises(self):
        self.p.plan("panelSite.AddSite", raise_="panel exploded")
        self.assertEqual(self.create(), {"status": False, "msg": "panel exploded"})
        self.assertIsNone(self.site())
        self.p.plan("panelSite.AddSite")
        self.assertTrue(self.create()["status"])     # the name's lock went with the failure

    def test_interrupt_inside_the_panel_call_passes_through(self):
        self.p.plan("panelSite.AddSite", interrupt=True)
        with self.assertRaises(KeyboardInterrupt):
            self.create()
        self.p.plan("panelSite.AddSite")
        self.assertTrue(self.create()["status"])

    def test_job_refused_because_another_runs(self):
        sid = self.next_site_id()
        jid = time.strftime("%Y%m%d-%H%M%S") + "-%06x" % sid
        J._save({"id": jid, "type": "deploy", "site_id": str(sid), "params": {}, "title": "Deploy",
                 "status": "running", "pid": os.getpid(), "created": int(time.time()), "result": None, "error": ""})
        try:
            r = self.create()
        finally:
            J._save(dict(J.get(jid), status="failed", ended=int(time.time())))
        self.assertEqual(r, {"status": False, "msg": "\"Deploy\" is still running for this app. Wait for it to finish."})
        self.assertEqual(self.site(), sid)
        self.assertEqual(C.load_state()["apps"][str(sid)]["status"], "creating")
        self.assertEqual([j["id"] for j in self.jobs_of(sid)], [jid])

    def test_refusals_in_order_make_nothing(self):
        taken = self.p.add_site("taken%d.test" % Create._n)
        testlib.write(self.p.site_path(taken) + "/index.html", "x")
        full = "full%d.test" % Create._n
        testlib.write(WWWROOT + full + "/index.html", "x")
        afile = "file%d.test" % Create._n
        testlib.write(WWWROOT + afile, "x")
        long_name = ".".join(["a" * 60] * 4)
        cases = [
            ({"domain": "nodot"}, DOMAIN_MSG),
            ({"domain": "shop.x"}, DOMAIN_MSG),
            ({"domain": "-shop.test"}, DOMAIN_MSG),
            ({"domain": "sh_op.test"}, DOMAIN_MSG),
            ({"domain": long_name}, DOMAIN_MSG),
            ({"php": "8.3", "source": "nope"}, "Pick an installed PHP version."),
            ({"php": "74"}, "Pick an installed PHP version."),
            ({"php": ""}, "Pick an installed PHP version."),
            ({"source": "Git", "version": "x"}, "Pick where the code comes from."),
            ({"source": " git"}, "Pick where the code comes from."),
            ({"source": "git", "repo": "http://example.com/a.git", "version": "x"}, REPO_MSG),
            ({"source": "git", "repo": "ssh://-oProxyCommand=x/a.git"}, REPO_MSG),
            ({"source": "git", "repo": "  "}, "Enter the repository address."),
            ({"source": "git", "repo": "https://example.com/a.git", "branch": "-x", "version": "x"},
             "That branch name is not valid."),
            ({"source": "git", "repo": "https://example.com/a.git", "branch": "a..b"}, "That branch name is not valid."),
            ({"version": "1.2.3.4"}, "Laravel version: e.g. 12 or ^11.0 (empty = the latest)."),
            ({"source": "empty", "version": "v12"}, "Laravel version: e.g. 12 or ^11.0 (empty = the latest)."),
            ({"domain": "taken%d.test" % Create._n, "db": "1"},
             "A website called taken%d.test already exists in aaPanel. Use \"Add existing site\" for it." % Create._n),
            ({"domain": full}, "%s already exists and is not empty." % (WWWROOT + full)),
            ({"domain": afile}, "[Errno 20] Not a directory: '%s'" % (WWWROOT + afile)),
            ({"app_name": "line\nbreak"}, "The app name must not hold control characters (line breaks, tabs and the like)."),
            ({"app_name": "bell\x07"}, "The app name must not hold control characters (line breaks, tabs and the like)."),
            ({"app_name": "del\x7f", "db": "1"},
             "The app name must not hold control characters (line breaks, tabs and the like)."),
        ]
        before = testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None
        jobs = sorted(os.listdir(C.JOBS))
        for fields, msg in cases:
            with self.subTest(fields=fields):
                self.assertEqual(self.create(**fields), {"status": False, "msg": msg})
        self.assertEqual(self.p.calls("panelSite.AddSite"), [])
        self.assertEqual(testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None, before)
        self.assertEqual(sorted(os.listdir(C.JOBS)), jobs)
        # MySQL is tested last, and only when a database is asked for
        os.unlink(MYSQL)
        self.assertEqual(self.create(db="1"), {
            "status": False, "msg": "MySQL is not installed in aaPanel. Install it, or create the app without a database."})
        self.assertEqual(self.p.calls("panelSite.AddSite"), [])

    def test_git_missing(self):
        saved = os.environ["PATH"]
        os.environ["PATH"] = testlib.FIXTURE_BIN
        try:
            r = self.create(source="git", repo="https://example.com/a.git")
            r2 = self.create(source="empty")
        finally:
            os.environ["PATH"] = saved
        self.assertEqual(r, {"status": False, "msg": "git is not installed on this server."})
        self.assertTrue(r2["status"], r2)

    def test_request_values_as_read(self):
        # trimmed, lower-cased, trailing points gone; an empty folder passes
        os.makedirs(WWWROOT + self.domain)
        r = self.create(domain="  %s.. " % self.domain.upper(), source="", app_name="Café ☕ " + "日本" * 40)
        self.assertTrue(r["status"], r)
        self.assertEqual(self.p.calls("panelSite.AddSite")[0]["path"], WWWROOT + self.domain)
        params = J.get(r["data"]["job"])["params"]
        self.assertEqual((params["source"], params["app_name"]), ("fresh", "Café ☕ " + "日本" * 26 + "日"))
        for good in ("12", "^11.0", "~10.4.2", "11.*"):
            with self.subTest(version=good):
                self.domain = "v%d-%s.test" % (Create._n, re.sub(r"\W", "x", good))
                self.assertTrue(self.create(version=good, source="empty")["status"])

    def test_two_requests_for_one_domain(self):
        # the panel takes its time; without the name's lock both would find the name free
        self.p.plan("panelSite.AddSite", delay=1)
        code = ("import sys, json\nimport qm_api\n"
                "print(json.dumps(qm_api.Api().create_app({'domain': sys.argv[1], 'php': '83', 'source': 'empty'})))\n")
        procs = [testlib.popen(code, self.domain) for _ in range(2)]
        replies = testlib.json_lines(procs)
        self.assertEqual(sorted(r["status"] for r in replies), [False, True])
        self.assertIn({"status": False, "msg": "A website called %s already exists in aaPanel. "
                                               "Use \"Add existing site\" for it." % self.domain}, replies)
        self.assertEqual(len(self.p.calls("panelSite.AddSite")), 1)
        self.assertEqual(len(self.p.sql("SELECT id FROM sites WHERE name=?", (self.domain,))), 1)


if __name__ == "__main__":
    unittest.main()
