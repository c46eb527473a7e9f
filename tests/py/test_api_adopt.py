"""Adopting a website's Laravel app through Api, as the panel calls it: the
record keyed by the website's own id, the web root and rewrite rule set with
the real nginx under the state lock, the checkout's remote and branch read
as the site user, permissions and the log folder; every refusal with nothing
changed, two adopts at once, and both lifecycle actions through the
installed entry script."""
import testlib

import json
import os
import stat
import subprocess
import sys
import time
import unittest

import accounts
import nginx
import php as php_fixture
import state_faults
import qm_api as API
import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"
DEFAULT_SCRIPT = ("composer install --no-dev --no-interaction --prefer-dist --optimize-autoloader\n"
                  "php artisan migrate --force\nphp artisan optimize\nphp artisan queue:restart\n")
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")


def git(d, *args):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@x", GIT_CONFIG_NOSYSTEM="1", HOME=ROOT)
    return subprocess.run(["git", "-C", d] + list(args), check=True, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True).stdout.strip()


def checkout(d, branch):
    git(d, "init", "-q", "-b", branch)
    git(d, "commit", "-q", "--allow-empty", "-m", "first")


def log_lines():
    try:
        return testlib.read(C.LOG_FILE).splitlines()
    except OSError:
        return []


class Adopt(nginx.PanelCase):
    _n = 0

    def setUp(self):
        Adopt._n += 1
        self.name = "adopt%d.test" % Adopt._n
        self.sid = self.p.add_site(self.name)
        self.path = self.p.site_path(self.sid)
        self.p.laravel_app(self.path)
        self.p.plan("panelSite.SetSiteRunPath")
        self.rewrite = self.p.rewrite_path(self.name)
        self.broken = self.p.panel + "/vhost/nginx/zz-broken.conf"
        self.api = API.Api()
        self.p.clear_calls()
        self.ngx.clear_calls()

    def tearDown(self):
        if os.path.exists(self.broken):
            os.unlink(self.broken)
            C.nginx_test_reload()

    def adopt(self, site_id=None):
        return self.api.adopt({"site_id": str(self.sid) if site_id is None else site_id})

    def apps(self):
        return C.load_state()["apps"]

    def test_first_adopt(self):
        testlib.write(self.rewrite, "# static\n")
        os.chown(self.path + "/storage", 0, 0)
        lines = len(log_lines())
        r = self.adopt()
        notes = ["web root /public", "rewrite rule", "storage/ and bootstrap/cache/ made writable for www"]
        self.assertEqual(r, {"status": True, "msg": "Laravel app added: " + ", ".join(notes),
                             "data": {"site_id": self.sid, "notes": notes}})
        self.assertIs(type(r["data"]["site_id"]), int)
        rec = self.apps()[str(self.sid)]
        self.assertEqual(list(rec), ["site_id", "dir", "adopted", "created_by", "workers", "scheduler", "git",
                                     "runpath_before", "rewrite_before"])
        self.assertEqual((rec["site_id"], rec["dir"], rec["created_by"], rec["workers"], rec["scheduler"]),
                         (self.sid, self.path, "adopt", {}, {"enabled": False}))
        self.assertLessEqual(abs(rec["adopted"] - time.time()), 5)
        self.assertEqual(rec["git"], {"repo": "", "branch": "main", "script": DEFAULT_SCRIPT, "last": None})
        self.assertEqual((rec["runpath_before"], rec["rewrite_before"]), ("/", "# static\n"))
        self.assertEqual(C.site_root(self.name, ""), self.path + "/public")
        self.assertEqual(testlib.read(self.rewrite), LARAVEL_RULE)
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        st = os.stat(self.path + "/storage")
        self.assertEqual((st.st_uid, st.st_gid), (WWW_UID, WWW_GID))
        logs = os.stat(C.APP_LOGS + "/" + str(self.sid))
        self.assertEqual((logs.st_uid, stat.S_IMODE(logs.st_mode)), (WWW_UID, 0o750))
        self.assertTrue(os.path.isfile(C.wrapper_dir("83") + "/php"))
        new = log_lines()[lines:]
        self.assertEqual(len(new), 1)
        self.assertTrue(new[0].endswith(" adopted %s (%s)" % (self.name, self.path)), new[0])

    def test_app_in_the_releases_layout(self):
        self.p.laravel_app(self.path + "/current")
        r = self.adopt()
        self.assertEqual(r["data"]["notes"][:2], ["web root /current/public", "rewrite rule"])
        rec = self.apps()[str(self.sid)]
        self.assertEqual(rec["dir"], self.path + "/current")
        self.assertEqual(C.site_root(self.name, ""), self.path + "/current/public")

    def test_app_beside_the_website(self):
        # the vhost already serves the public folder of an app outside the website folder
        outside = self.p.laravel_app(ROOT + "/beside-%d" % self.sid)
        sid = self.p.add_site("beside%d.test" % self.sid, web_root=outside + "/public")
        testlib.write(self.p.rewrite_path("beside%d.test" % self.sid), LARAVEL_RULE)
        r = self.api.adopt({"site_id": str(sid)})
        self.assertTrue(r["status"], r)
        self.assertNotIn("web root /public", r["data"]["notes"])
        rec = self.apps()[str(sid)]
        self.assertEqual(rec["dir"], outside)
        self.assertNotIn("runpath_before", rec)
        self.assertNotIn("rewrite_before", rec)
        self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), [])

    def test_nothing_to_change(self):
        self.p.write_vhost(self.name, self.p._pub.vhost_text(self.name, self.path, root=self.path + "/public/"))
        testlib.write(self.rewrite, "location / { try_files $uri /index.php?$query_string; }\n")
        for sub in ("storage", "storage/framework"):
            os.chown(self.path + "/" + sub, WWW_UID, WWW_GID)
            os.chmod(self.path + "/" + sub, 0o775)
        r = self.adopt()
        self.assertEqual(r, {"status": True, "msg": "Laravel app added", "data": {"site_id": self.sid, "notes": []}})
        rec = self.apps()[str(self.sid)]
        self.assertNotIn("runpath_before", rec)
        self.assertNotIn("rewrite_before", rec)
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual(self.p.calls(), [])

    def test_refusals_in_order_change_nothing(self):
        bare = self.p.add_site("bare%d.test" % self.sid, php="00")             # no app and static
        static = self.p.add_site("static%d.test" % self.sid, php="00")
        self.p.laravel_app(self.p.site_path(static))
        no_php = self.p.add_site("nophp%d.test" % self.sid, php="")
        self.p.laravel_app(self.p.site_path(no_php))
        cases = [
            ("", "Pick an app."),
            ("12a", "Pick an app."),
            (" 12", "Pick an app."),
            ("424242", "Website not found."),
            (str(bare), "No Laravel app (artisan file) was found in %s. Upload the app first, or create a new app."
             % self.p.site_path(bare)),
            (str(static), "static%d.test is a static site. Pick a PHP version for it in aaPanel first." % self.sid),
            (str(no_php), "nophp%d.test is a static site. Pick a PHP version for it in aaPanel first." % self.sid),
        ]
        before = testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None
        lines = len(log_lines())
        for site_id, msg in cases:
            with self.subTest(site_id=site_id):
                self.assertEqual(self.adopt(site_id), {"status": False, "msg": msg})
        now = testlib.read(C.STATE_FILE) if os.path.exists(C.STATE_FILE) else None
        self.assertEqual(now, before)
        self.assertEqual((self.p.calls(), self.ngx.calls(), len(log_lines())), ([], [], lines))

    def test_already_managed_by_any_spelling_of_its_id(self):
        # "007", Arabic-Indic and fullwidth digits all name the same website
        spellings = ["00" + str(self.sid), "".join(chr(0x660 + int(c)) for c in str(self.sid)),
                     "".join(chr(0xFF10 + int(c)) for c in str(self.sid))]
        r = self.adopt(spellings[0])
        self.assertTrue(r["status"], r)
        self.assertEqual(r["data"]["site_id"], self.sid)
        self.assertEqual([k for k in self.apps() if self.apps()[k].get("dir") == self.path], [str(self.sid)])
        before = testlib.read(C.STATE_FILE)
        self.p.clear_calls()
        self.ngx.clear_calls()
        for s in spellings + [str(self.sid)]:
            with self.subTest(s=s):
                self.assertEqual(self.adopt(s), {"status": False, "msg": "That app is already managed."})
        self.assertEqual(testlib.read(C.STATE_FILE), before)
        self.assertEqual((self.p.calls(), self.ngx.calls()), ([], []))

    def test_record_of_a_created_app_is_not_replaced(self):
        C.update_state(lambda st: st["apps"].__setitem__(str(self.sid), {"site_id": self.sid, "status": "creating"}))
        self.assertEqual(self.adopt(), {"status": False, "msg": "That app is already managed."})
        self.assertEqual(self.apps()[str(self.sid)], {"site_id": self.sid, "status": "creating"})

    def test_panel_refuses_the_running_folder(self):
        self.p.plan("panelSite.SetSiteRunPath", refuse="Site is locked")
        testlib.write(self.rewrite, "# mine\n")
        r = self.adopt()
        self.assertEqual(r, {"status": False, "msg": "aaPanel could not set the running directory: Site is locked"})
        self.assertNotIn(str(self.sid), self.apps())
        self.assertEqual(testlib.read(self.rewrite), "# mine\n")

    def test_failed_nginx_test_records_nothing(self):
        testlib.write(self.rewrite, "# mine\n")
        testlib.write(self.broken, "broken_directive;\n")
        r = self.adopt()
        self.assertFalse(r["status"])
        self.assertTrue(r["msg"].startswith("nginx -t failed: "), r["msg"])
        self.assertNotIn(str(self.sid), self.apps())
        self.assertEqual(testlib.read(self.rewrite), "# mine\n")
        os.unlink(self.broken)
        C.nginx_test_reload()
        self.assertTrue(self.adopt()["status"])   # nothing was left half-managed

    def test_a_record_that_cannot_be_saved_puts_the_website_back(self):
        def prepare():
            self.setUp()       # a fresh website for each fault
            return self.name
        state_faults.check_put_back(
            self, self.p, prepare, lambda env: state_faults.api_error("adopt", {"site_id": str(self.sid)}, env),
            lambda: self.apps().get(str(self.sid)))

    def test_php_version_the_panel_lacks(self):
        sid = self.p.add_site("old%d.test" % self.sid, php="56")
        self.p.laravel_app(self.p.site_path(sid))
        lines = len(log_lines())
        r = self.api.adopt({"site_id": str(sid)})
        self.assertEqual(r, {"status": False, "msg": "PHP 56 is not installed in aaPanel."})
        # recorded with its web root; the later steps were skipped
        self.assertEqual(self.apps()[str(sid)]["dir"], self.p.site_path(sid))
        self.assertFalse(os.path.exists(C.APP_LOGS + "/" + str(sid)))
        self.assertEqual(len(log_lines()), lines)
        self.assertEqual(self.api.adopt({"site_id": str(sid)}), {"status": False, "msg": "That app is already managed."})

    def test_dedicated_site_user(self):
        self.p.isolate(self.sid, ISO)
        os.chown(self.path + "/storage", 0, 0)
        checkout(self.path, "release/2.x")
        git(self.path, "remote", "add", "origin", "git@example.com:you/shop.git")
        r = self.adopt()
        self.assertEqual(r["data"]["notes"][-1], "storage/ and bootstrap/cache/ made writable for " + ISO)
        self.assertEqual(os.stat(self.path + "/storage").st_uid, ISO_UID)
        self.assertEqual(os.stat(C.APP_LOGS + "/" + str(self.sid)).st_uid, ISO_UID)
        self.assertEqual(self.apps()[str(self.sid)]["git"]["repo"], "git@example.com:you/shop.git")
        self.assertEqual(self.apps()[str(self.sid)]["git"]["branch"], "release/2.x")

    def test_remotes_and_branches_of_checkouts(self):
        marker = ROOT + "/ran-%d" % self.sid
        cases = [
            # (the origin's address or None for none, the branch, what the record keeps)
            (None, "main", ("", "main")),
            ("https://user:token@example.com/you/app.git", "main",
             ("https://user:token@example.com/you/app.git", "main")),
            ("ssh://git@example.com:22/you/app.git", "feature/x", ("ssh://git@example.com:22/you/app.git", "feature/x")),
            ("--upload-pack=touch " + marker, "main", ("", "main")),
            ("ext::sh -c touch% " + marker, "main", ("", "main")),
            ("ssh://-oProxyCommand=touch%20" + marker + "/x.git", "main", ("", "main")),
            ("git@-oProxyCommand=x:y.git", "main", ("", "main")),
        ]
        for i, (remote, branch, want) in enumerate(cases):
            with self.subTest(remote=remote):
                name = "git%d-%d.test" % (self.sid, i)
                sid = self.p.add_site(name)
                d = self.p.laravel_app(self.p.site_path(sid))
                checkout(d, branch)
                if remote is not None:
                    git(d, "config", "remote.origin.url", remote)
                r = self.api.adopt({"site_id": str(sid)})
                self.assertTrue(r["status"], r)
                g = self.apps()[str(sid)]["git"]
                self.assertEqual((g["repo"], g["branch"]), want)
                self.assertNotIn("token", json.dumps(r))
        self.assertFalse(os.path.exists(marker))

    def test_planted_branch_is_not_kept(self):
        git(self.path, "init", "-q", "-b", "main")
        git(self.path, "commit", "-q", "--allow-empty", "-m", "x")
        head = git(self.path, "rev-parse", "HEAD")
        testlib.write(self.path + "/.git/refs/heads/--upload-pack=x", head + "\n")
        testlib.write(self.path + "/.git/HEAD", "ref: refs/heads/--upload-pack=x\n")
        self.assertTrue(self.adopt()["status"])
        self.assertEqual(self.apps()[str(self.sid)]["git"]["branch"], "main")

    def test_two_adopts_at_once_make_one_record(self):
        code = ("import sys, json\nimport qm_api\n"
                "print(json.dumps(qm_api.Api().adopt({'site_id': sys.argv[1]})))\n")
        # Both get past their reads while the state lock is held here, then queue for it.
        procs = []

        def hold(st):
            procs.extend(testlib.popen(code, s) for s in (str(self.sid), "0" + str(self.sid)))
            time.sleep(1.5)
        C.update_state(hold)
        replies = testlib.json_lines(procs)
        self.assertEqual(sorted(r["status"] for r in replies), [False, True])
        self.assertIn({"status": False, "msg": "That app is already managed."}, replies)
        self.assertEqual([k for k, a in self.apps().items() if a.get("dir") == self.path], [str(self.sid)])
        self.assertEqual(len(self.p.calls("panelSite.SetSiteRunPath")), 1)


class EntryScript(nginx.PanelCase):
    """Both actions through the installed entry script, as the panel calls them."""

    CODE = (
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import public\n"
        "import quillmoor_main\n"
        "plugin = quillmoor_main.quillmoor_main()\n"
        "for call in json.loads(sys.argv[2]):\n"
        "    get = public.dict_obj()\n"
        "    for k, v in call[1].items():\n"
        "        setattr(get, k, v)\n"
        "    print(json.dumps(getattr(plugin, call[0])(get)))\n"
    )

    @classmethod
    def setUpClass(cls):
        super(EntryScript, cls).setUpClass()
        cls.plugin = testlib.install_plugin()

    def calls(self, *calls):
        env = dict(os.environ, PYTHONPATH=self.p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", self.CODE, self.plugin, json.dumps(calls)], cwd=self.p.panel,
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return [json.loads(line) for line in out.stdout.splitlines()]

    def test_adopt_and_create(self):
        sid = self.p.add_site("entry-adopt.test")
        self.p.laravel_app(self.p.site_path(sid))
        r = self.calls(["adopt", {"site_id": str(sid)}], ["adopt", {"site_id": str(sid)}],
                       ["create_app", {"domain": "Entry-New.test", "php": "83", "source": "empty"}],
                       ["create_app", {"domain": "entry-new.test", "php": "83", "source": "empty"}])
        self.assertEqual(r[0]["msg"], "Laravel app added: web root /public, rewrite rule, "
                                      "storage/ and bootstrap/cache/ made writable for www")
        self.assertEqual(r[1], {"status": False, "msg": "That app is already managed."})
        self.assertEqual(r[2]["msg"], "Website created. Setting up the app...")
        self.assertEqual(r[3], {"status": False, "msg": "A website called entry-new.test already exists in aaPanel. "
                                                        "Use \"Add existing site\" for it."})
        new = r[2]["data"]["site_id"]
        self.assertEqual(C.load_state()["apps"][str(new)]["status"], "creating")
        deadline = time.time() + 60
        while J.get(r[2]["data"]["job"])["status"] in ("queued", "running") and time.time() < deadline:
            time.sleep(0.2)
        job = J.get(r[2]["data"]["job"])
        self.assertEqual((job["status"], job["title"]), ("done", "Prepare empty app folder"), J.log_text(job["id"]))


if __name__ == "__main__":
    unittest.main()
