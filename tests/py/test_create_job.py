"""The create job, run by the installed job.py: a stand-in panel website
becomes a managed app from an empty folder, a fresh project (a composer.phar
made here whose create-project copies a small Laravel-like project) or a
local bare git repository, with the real nginx behind the web-root step and
the www user running every command. Links planted in the places the job
writes as root leave everything outside the website untouched."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import stat
import subprocess
import time
import unittest

import accounts
import create_app
import nginx
import panel
import php as php_fixture
import state_faults

import qm_apps as A
import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"
TEMPLATE = ROOT + "/template"

def runner(jid, env=None):
    p = subprocess.run([C.PY, C.PLUGIN + "/job.py", jid], cwd=C.PANEL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=300,
                       env=dict(os.environ, **(env or {})))
    return p.returncode, p.stderr


def setUpModule():
    accounts.open_to_users(ROOT)
    testlib.install_plugin()
    php_fixture.link_php(ROOT, "83")
    create_app.project(TEMPLATE)
    for dirpath, dirnames, filenames in os.walk(ROOT + "/template"):
        os.chmod(dirpath, 0o755)


class Create(nginx.PanelCase):
    _n = 0

    def setUp(self):
        Create._n += 1
        self.name = "new%d.test" % Create._n
        self.sid = self.p.add_site(self.name)
        self.d = self.p.site_path(self.sid)
        for n in ("index.html", "404.html", "502.html"):
            testlib.write(self.d + "/" + n, "panel starter\n")
        testlib.write(self.d + "/.user.ini", "open_basedir=/x\n")
        testlib.write(self.d + "/keep.txt", "mine\n")
        os.chmod(self.d, 0o755)
        self.site = C.aa_site(self.sid)
        self.new_jid()
        self.outside = ROOT + "/outside-%d" % self.sid
        os.makedirs(self.outside)
        testlib.write(self.outside + "/secret", "ROOT ONLY\n", 0o600)
        if not os.path.exists(C.COMPOSER_PHAR):
            create_app.write_composer(C.COMPOSER_PHAR, TEMPLATE)
        self.p.clear_calls()

    _j = 0

    def new_jid(self):
        Create._j += 1
        self.jid = time.strftime("%Y%m%d-%H%M%S-") + "%06x" % Create._j

    def add_record(self, repo="", branch="main"):
        def add(st):
            rec = A.new_record(self.site, self.d, "create")
            rec["status"] = "creating"
            rec["git"]["repo"], rec["git"]["branch"] = repo, branch
            st["apps"][str(self.sid)] = rec
        C.update_state(add)

    def run_job(self, env=None, **params):
        params.setdefault("php", "83")
        params.setdefault("db", None)
        params.setdefault("app_name", "")
        C.ensure_dirs()
        self.new_jid()
        J._save({"id": self.jid, "type": "create", "site_id": str(self.sid), "params": params, "title": "Create",
                 "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        code, err = runner(self.jid, env)
        self.assertEqual(code, 0, err)
        self.log = testlib.read(J._lpath(self.jid))
        return J.get(self.jid)

    def record(self):
        return C.load_state()["apps"].get(str(self.sid))

    def env(self):
        return testlib.read(self.d + "/.env")

    def assert_outside_untouched(self):
        self.assertEqual(os.listdir(self.outside), ["secret"])
        self.assertEqual(testlib.read(self.outside + "/secret"), "ROOT ONLY\n")
        st = os.stat(self.outside + "/secret")
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        self.assertEqual(os.stat(self.outside).st_uid, 0)

    def test_empty_source(self):
        self.add_record()
        os.makedirs(self.d + "/.qm_new/half")
        os.unlink(C.COMPOSER_PHAR)
        job = self.run_job(source="empty")
        self.assertEqual((job["status"], job["result"]), ("done", {"dir": self.d}), job)
        self.assertEqual(sorted(os.listdir(self.d)), [".user.ini", "keep.txt"])
        self.assertEqual(os.stat(self.d).st_uid, WWW_UID)
        self.assertIn("Empty app folder ready. Upload your Laravel app (with its artisan file) into %s, then open "
                      "the app in Quillmoor.\n" % self.d, self.log)
        self.assertFalse(os.path.exists(C.COMPOSER_PHAR))           # never downloaded for an empty folder
        self.assertEqual(self.record()["status"], "creating")
        self.assertEqual(self.p.calls(), [])

    def test_fresh_project(self):
        self.add_record()
        os.makedirs(self.d + "/vendor/old")                          # replaced by the project's own
        job = self.run_job(source="fresh", version="12", app_name="My Shop",
                           db={"name": "shop", "user": "shop_u", "password": "p@ss w0rd"})
        self.assertEqual(job["status"], "done", self.log)
        self.assertEqual(job["result"], {"dir": self.d, "url": "http://" + self.name})
        self.assertIn("\n$ composer create-project laravel/laravel:12 %s/.qm_new --prefer-dist --no-interaction "
                      "--no-ansi\n" % self.d, self.log)
        self.assertIn("\nMoving the app into %s ...\n" % self.d, self.log)
        self.assertIn("\n.env written (APP_URL=http://%s, APP_ENV=production, MySQL database shop)\n" % self.name,
                      self.log)
        self.assertNotIn("p@ss w0rd", self.log)
        self.assertTrue(self.log.endswith("Done: web root /public, rewrite rule\n\nDone.\n"), self.log)
        self.assertEqual(self.env(), "APP_NAME=\"My Shop\"\nAPP_ENV=production\nAPP_KEY=base64:made-by-artisan\n"
                                     "APP_DEBUG=false\nDB_CONNECTION=mysql\nAPP_URL=http://%s\nDB_HOST=127.0.0.1\n"
                                     "DB_PORT=3306\nDB_DATABASE=shop\nDB_USERNAME=shop_u\n"
                                     "DB_PASSWORD=\"p@ss w0rd\"\n" % self.name)
        st = os.stat(self.d + "/.env")
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (WWW_UID, WWW_GID, 0o640))
        self.assertEqual(testlib.read(self.d + "/artisan.calls"),
                         "key:generate --force --no-interaction\nstorage:link --no-interaction\n"
                         "migrate --force --no-interaction\n")
        self.assertTrue(os.path.islink(self.d + "/public/storage"))
        self.assertFalse(os.path.exists(self.d + "/database/database.sqlite"))   # MySQL given: no SQLite file
        self.assertFalse(os.path.exists(self.d + "/.qm_new"))
        self.assertFalse(os.path.exists(self.d + "/vendor/old"))
        self.assertEqual(sorted(n for n in os.listdir(self.d) if n in ("keep.txt", ".user.ini", "index.html")),
                         [".user.ini", "keep.txt"])
        rec = self.record()
        self.assertEqual((rec["status"], rec["runpath_before"], rec["rewrite_before"]), ("ready", "/", ""))
        self.assertEqual(testlib.read(self.p.rewrite_path(self.name)), LARAVEL_RULE)
        self.assertEqual(C.site_root(self.name, ""), self.d + "/public")
        self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), [{"id": str(self.sid), "runPath": "/public"}])

    def test_a_record_that_cannot_be_saved_puts_the_website_back(self):
        def prepare():
            self.setUp()       # a fresh website for each fault
            self.add_record()
            return self.name
        state_faults.check_put_back(self, self.p, prepare,
                                    lambda env: self.run_job(env, source="fresh")["error"], self.record)

    def test_fresh_without_version_domain_or_database(self):
        sid = self.p.add_site("nodomain%d.test" % self.sid, domains=[])
        self.sid, self.d, self.name = sid, self.p.site_path(sid), "nodomain%d.test" % self.sid
        self.site = C.aa_site(sid)
        self.add_record()
        job = self.run_job(source="fresh", version="")
        self.assertEqual(job["status"], "done", self.log)
        self.assertEqual(job["result"], {"dir": self.d, "url": "http://" + self.name})
        self.assertIn("\n$ composer create-project laravel/laravel %s/.qm_new " % self.d, self.log)
        self.assertIn("\n.env written (APP_URL=http://%s, APP_ENV=production)\n" % self.name, self.log)
        self.assertEqual(self.env(), "APP_NAME=Laravel\nAPP_ENV=production\nAPP_KEY=base64:made-by-artisan\n"
                                     "APP_DEBUG=false\nDB_CONNECTION=sqlite\nAPP_URL=http://%s\n" % self.name)
        self.assertEqual(os.stat(self.d + "/database/database.sqlite").st_size, 0)
        self.assertIn("migrate --force --no-interaction\n", testlib.read(self.d + "/artisan.calls"))

    def test_git_source(self):
        work = create_app.project(ROOT + "/work-%d" % self.sid)
        url = create_app.bare_repo(ROOT, "app%d" % self.sid, work, WWW_UID, WWW_GID)
        self.add_record(url)
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "done", self.log)
        self.assertIn("\n$ git clone --branch main %s %s/.qm_new\n" % (url, self.d), self.log)
        self.assertIn("\n$ composer install --no-dev --prefer-dist --optimize-autoloader --no-interaction "
                      "--no-ansi\n", self.log)
        self.assertTrue(os.path.isdir(self.d + "/.git"))
        self.assertEqual(testlib.read(self.d + "/vendor/autoload.php"), "<?php // installed\n")
        # .env from .env.example with the job's keys; SQLite: an empty database file for the site user
        self.assertEqual(self.env(), "APP_NAME=Laravel\nAPP_ENV=production\nAPP_KEY=base64:made-by-artisan\n"
                                     "APP_DEBUG=false\nDB_CONNECTION=sqlite\nAPP_URL=http://%s\n" % self.name)
        db = os.stat(self.d + "/database/database.sqlite")
        self.assertEqual((db.st_size, db.st_uid, db.st_gid), (0, WWW_UID, WWW_GID))
        self.assertIn("migrate --force --no-interaction\n", testlib.read(self.d + "/artisan.calls"))
        self.assertEqual(self.record()["status"], "ready")
        # Again on the same folder, already pointing at public with the rule in place.
        shutil.rmtree(self.d + "/.git")
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "done", self.log)
        self.assertTrue(self.log.endswith("Done: already set\n\nDone.\n"), self.log)

    def test_repository_without_artisan_or_composer(self):
        work = create_app.project(ROOT + "/work-%d" % self.sid, artisan=False, composer=False)
        url = create_app.bare_repo(ROOT, "plain%d" % self.sid, work, WWW_UID, WWW_GID)
        self.add_record(url)
        job = self.run_job(source="git", repo=url, branch="")
        self.assertEqual((job["status"], job["error"]),
                         ("failed", "No artisan file in the app. Is this a Laravel repository?"))
        self.assertNotIn("composer install", self.log)
        self.assertTrue(os.path.isfile(self.d + "/public/index.php"))       # the clone was moved in
        self.assertFalse(os.path.exists(self.d + "/.qm_new"))
        self.assertEqual(self.record()["status"], "creating")

    def test_linked_composer_json_is_installed(self):
        work = create_app.project(ROOT + "/work-%d" % self.sid, composer=False)
        testlib.write(work + "/composer.base.json", '{"require": {"php": "^8.1"}}')
        os.symlink("composer.base.json", work + "/composer.json")         # a link to a file counts
        url = create_app.bare_repo(ROOT, "linkedjson%d" % self.sid, work, WWW_UID, WWW_GID)
        self.add_record(url)
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "done", self.log)
        self.assertIn("\n$ composer install --no-dev ", self.log)
        self.assertEqual(testlib.read(self.d + "/vendor/autoload.php"), "<?php // installed\n")

    def test_password_in_the_address_is_masked(self):
        url = "https://deploy:s3cr3t-token@127.0.0.1:9/nowhere.git"
        self.add_record(url)
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "failed")
        self.assertIn("$ git clone --branch main https://***@127.0.0.1:9/nowhere.git ", self.log)
        self.assertNotIn("s3cr3t-token", self.log)
        self.assertNotIn("s3cr3t-token", job["error"])
        self.assertEqual(job["error"], "\"git clone --branch\" ended with exit code 128. See the log above.")

    def test_line_breaks_and_bad_branch_refused(self):
        self.add_record()
        for params, error in [
            ({"source": "fresh", "app_name": "Shop\nAPP_DEBUG=true"},
             "The app name must be one line of text (no line breaks or NUL characters)."),
            ({"source": "fresh", "db": {"name": "shop", "user": "u", "password": "x\rDB_HOST=evil"}},
             "The database password must be one line of text (no line breaks or NUL characters)."),
            ({"source": "fresh", "db": {"name": "shop\x00", "user": "u", "password": ""}},
             "The database name must be one line of text (no line breaks or NUL characters)."),
        ]:
            job = self.run_job(**params)
            self.assertEqual((job["status"], job["error"]), ("failed", error), params)
            self.assertNotIn("\n$ ", self.log)
        self.assertTrue(os.path.exists(self.d + "/index.html"))             # refused before anything
        self.assertNotEqual(os.stat(self.d).st_uid, WWW_UID)
        job = self.run_job(source="git", repo="file:///x", branch="--upload-pack=x")
        self.assertEqual((job["status"], job["error"]), ("failed", "That branch name is not valid."))
        self.assertNotIn("\n$ ", self.log)
        self.assertFalse(os.path.exists(self.d + "/.env"))

    def test_planted_links_lead_nowhere(self):
        work = create_app.project(ROOT + "/work-%d" % self.sid, env_example=None)
        os.symlink(self.outside + "/secret", work + "/.env.example")        # read without following
        url = create_app.bare_repo(ROOT, "links%d" % self.sid, work, WWW_UID, WWW_GID)
        self.add_record(url)
        os.symlink(self.outside, self.d + "/.qm_new")                      # left by "an earlier attempt"
        os.symlink(self.outside, self.d + "/storage")                      # replaced as a link
        os.symlink(self.outside + "/secret", self.d + "/index.php")        # a starter file name, linked
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "done", self.log)
        self.assertNotIn("ROOT ONLY", self.env())
        self.assertTrue(os.path.isdir(self.d + "/storage") and not os.path.islink(self.d + "/storage"))
        self.assertFalse(os.path.lexists(self.d + "/index.php"))
        self.assert_outside_untouched()

    def test_env_linked_to_a_root_file(self):
        work = create_app.project(ROOT + "/work-%d" % self.sid)
        os.symlink(self.outside + "/secret", work + "/.env")               # exists, so no example is used
        url = create_app.bare_repo(ROOT, "envlink%d" % self.sid, work, WWW_UID, WWW_GID)
        self.add_record(url)
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "done", self.log)
        self.assertFalse(os.path.islink(self.d + "/.env"))
        self.assertNotIn("ROOT ONLY", self.env())
        self.assertTrue(self.env().startswith("\nAPP_URL=http://%s\n" % self.name), self.env())
        self.assert_outside_untouched()

    def test_dangling_links_are_replaced_or_left(self):
        work = create_app.project(ROOT + "/work-%d" % self.sid, env_example="DB_CONNECTION=sqlite\n")
        os.symlink(self.outside + "/new.env", work + "/.env")
        os.symlink(self.outside + "/made.sqlite", work + "/database/database.sqlite")
        url = create_app.bare_repo(ROOT, "dangling%d" % self.sid, work, WWW_UID, WWW_GID)
        self.add_record(url)
        job = self.run_job(source="git", repo=url, branch="main")
        self.assertEqual(job["status"], "done", self.log)
        self.assertFalse(os.path.islink(self.d + "/.env"))
        self.assertTrue(self.env().startswith("DB_CONNECTION=sqlite\nAPP_URL="), self.env())
        self.assertTrue(os.path.islink(self.d + "/database/database.sqlite"))   # not written through
        self.assertIn("migrate --force --no-interaction\n", testlib.read(self.d + "/artisan.calls"))
        self.assert_outside_untouched()


if __name__ == "__main__":
    unittest.main()
