"""The staging create and refresh jobs, run by the installed job.py against
the stand-in panel, the real nginx (password protection, web root), MariaDB
on a socket (production and staging databases), the PHP CLI running each
app's artisan as the real site user, and the stand-in systemctl for worker
restarts. Production comes in place or in the releases layout; links that
lead out of either website stop the copy."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import stat
import subprocess
import threading
import time
import unittest

import accounts
import laravel
import mariadb
import nginx
import php as php_fixture
import state_faults
import systemd

import qm_apps as A
import qm_common as C
import qm_deploy as D
import qm_jobs as J
import qm_staging as S

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
RELEASE = "20250101-000000"

# The apps' artisan: records its calls beside itself; optimize:clear fails
# while optimize.fail exists and waits for optimize.go while optimize.wait
# does (at most as long as a job run may take: the test always writes it).
ARTISAN = r"""#!/usr/bin/env php
<?php
$cmd = $argv[1] ?? '';
file_put_contents(__DIR__ . '/artisan.calls', implode(' ', array_slice($argv, 1)) . "\n", FILE_APPEND);
if ($cmd === 'optimize:clear') {
    if (file_exists(__DIR__ . '/optimize.fail')) { echo "cannot clear\n"; exit(3); }
    for ($i = 0; $i < 1200 && file_exists(__DIR__ . '/optimize.wait') && !file_exists(__DIR__ . '/optimize.go'); $i++)
        usleep(100000);
    echo "Caches cleared.\n";
} elseif ($cmd === 'storage:link') {
    symlink(__DIR__ . '/storage/app/public', __DIR__ . '/public/storage');
    echo "The [public/storage] link has been connected to [storage/app/public].\n";
}
"""

PROD_ENV = ("APP_NAME=Shop\nAPP_ENV=production\nAPP_KEY=base64:prodkey\nAPP_URL=https://shop.example\n"
            "MAIL_MAILER=smtp\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=%s\nDB_USERNAME=prod_u\n"
            "DB_PASSWORD=prodpw\n")


def runner(jid, env=None):
    p = subprocess.run([C.PY, C.PLUGIN + "/job.py", jid], cwd=C.PANEL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=120,
                       env=dict(os.environ, **(env or {})))
    return p.returncode, p.stderr


def setUpModule():
    accounts.open_to_users(ROOT)
    testlib.install_plugin()
    php_fixture.link_php(ROOT, "83")


def app_files(d, storage=True):
    """A small app in d: code, public (with a relative public/storage link
    and a .user.ini), and storage with logs, caches and uploads."""
    testlib.write(d + "/artisan", ARTISAN, 0o755)
    testlib.write(d + "/composer.json", '{"name": "shop/app"}\n')
    testlib.write(d + "/vendor/autoload.php", "<?php // vendor\n")
    testlib.write(d + "/app/Models/User.php", "<?php // user\n")
    testlib.write(d + "/public/index.php", "<?php echo 'v1';\n")
    testlib.write(d + "/public/.user.ini", "open_basedir=/prod\n")
    testlib.write(d + "/.user.ini", "open_basedir=/prod\n")
    os.symlink("../storage/app/public", d + "/public/storage")
    if storage:
        storage_files(d + "/storage")


def storage_files(s):
    testlib.write(s + "/app/public/photo.jpg", "JPEG")
    testlib.write(s + "/app/private.txt", "upload\n")
    testlib.write(s + "/logs/.gitignore", "*\n")
    testlib.write(s + "/logs/laravel.log", "prod log\n")
    testlib.write(s + "/framework/cache/data/ab/cd", "cached\n")
    testlib.write(s + "/framework/sessions/sess1", "session\n")
    testlib.write(s + "/framework/views/v.php", "view\n")


def listing(base):
    out = set()
    for d, dirs, files in os.walk(base):
        for n in dirs + files:
            out.add(os.path.relpath(os.path.join(d, n), base))
    return out


class Base(nginx.PanelCase):
    """The servers, the two apps and the job runs that the suites share."""
    _n = 0

    @classmethod
    def setUpClass(cls):
        if not mariadb.available():
            raise unittest.SkipTest("MariaDB is not installed")
        super(Base, cls).setUpClass()
        cls.db = mariadb.MariaDB()
        try:
            cls.db.start(panel_db=cls.p.db_path)
        except Exception:
            cls.ngx.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()
        super(Base, cls).tearDownClass()

    def setUp(self):
        Base._n += 1
        self.n = Base._n
        self.outside = ROOT + "/outside-%d" % self.n
        testlib.write(self.outside + "/secret", "ROOT ONLY\n", 0o600)
        systemd.reset()

    # --- the two apps -----------------------------------------------------
    def production(self, releases=False, env=None, workers=None):
        """A managed production app; sets self.prod_sid, self.base and self.src (its code folder)."""
        name = "prod%d.test" % self.n
        self.prod_sid = self.p.add_site(name)
        self.base = self.p.site_path(self.prod_sid)
        self.prod_db = "prod_%d" % self.n
        env = PROD_ENV % self.prod_db if env is None else env
        if releases:
            self.src = self.base + "/releases/" + RELEASE
            app_files(self.src, storage=False)
            storage_files(self.base + "/shared/storage")
            testlib.write(self.base + "/shared/.env", env)
            os.symlink("../../shared/.env", self.src + "/.env")
            os.symlink("../../shared/storage", self.src + "/storage")
            os.symlink("releases/" + RELEASE, self.base + "/current")
            os.makedirs(self.base + "/.qm-repo.git/objects")
            d = self.base + "/current"
        else:
            self.src = self.base
            app_files(self.src)
            testlib.write(self.src + "/.env", env)
            d = self.base
        self.db.sql("CREATE DATABASE %s; CREATE TABLE %s.posts (id INT PRIMARY KEY, title TEXT);"
                    "INSERT INTO %s.posts VALUES (1, 'Hello'), (2, 'World');"
                    % (self.prod_db, self.prod_db, self.prod_db))
        self.p.add_db(self.prod_sid, self.prod_db, "prod_u")
        site = C.aa_site(self.prod_sid)

        def add(st):
            rec = A.new_record(site, d, "adopt")
            st["apps"][str(self.prod_sid)] = rec
        C.update_state(add)

    def staging(self, user="www", db=True, domain=True, workers=None):
        """The staging website as the panel action leaves it: starter pages,
        a record "creating", its own database when db. Sets self.sid, self.d, self.name."""
        self.name = "stg%d.test" % self.n
        self.sid = self.p.add_site(self.name, domains=None if domain else [])
        self.d = self.p.site_path(self.sid)
        for n in ("index.html", "404.html", "502.html", "index.php"):
            testlib.write(self.d + "/" + n, "panel starter\n")
        if user != "www":
            self.p.isolate(self.sid, user)
        self.stg_db = "stg_%d" % self.n
        self.dbp = {}
        if db:
            self.db.sql("CREATE DATABASE %s" % self.stg_db)
            self.p.add_db(self.sid, self.stg_db, "stg_u")
            self.dbp = {"name": self.stg_db, "user": "stg_u", "password": 'p w$#"x'}
        site = C.aa_site(self.sid)

        def add(st):
            rec = A.new_record(site, self.d, "staging")
            rec["status"], rec["staging_of"] = "creating", self.prod_sid
            if workers is not None:
                rec["workers"] = workers
            st["apps"][str(self.sid)] = rec
        C.update_state(add)
        self.site = C.aa_site(self.sid)

    # --- running ----------------------------------------------------------
    _j = 0

    def job(self, kind, params):
        Base._j += 1
        self.jid = time.strftime("%Y%m%d-%H%M%S-") + "%06x" % Base._j
        C.ensure_dirs()
        J._save({"id": self.jid, "type": kind, "site_id": str(self.sid), "params": params, "title": kind,
                 "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        return self.jid

    def finish(self):
        self.log = testlib.read(J._lpath(self.jid))
        return J.get(self.jid)

    def run_job(self, kind, params, env=None):
        self.job(kind, params)
        code, err = runner(self.jid, env)
        self.assertEqual(code, 0, err)
        return self.finish()

    def create(self, auth=None, php="83", env=None, **kw):
        params = {"prod": str(self.prod_sid), "php": php, "db": self.dbp, "auth": auth}
        params.update(kw)
        return self.run_job("staging_create", params, env)

    def refresh(self, **params):
        return self.run_job("staging_refresh", params)

    def record(self):
        return C.load_state()["apps"].get(str(self.sid))

    def rows(self, db):
        return self.db.sql("SELECT id, title FROM %s.posts ORDER BY id" % db)

    def owner_mode(self, path):
        st = os.lstat(path)
        return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)

    def status_from_elsewhere(self, path, want):
        """The status of a request that does not come from 127.0.0.1, once it is want
        or 10 seconds have passed (a reload replaces nginx's workers gradually)."""
        deadline, got = time.time() + 10, None
        while time.time() < deadline and got != want:
            got = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                  "--interface", "127.0.0.2", "-H", "Host: " + self.name,
                                  "http://%s:%d%s" % (self.ngx.host, self.ngx.port, path)],
                                 stdout=subprocess.PIPE, universal_newlines=True, timeout=10).stdout
        return got

    def assert_outside_untouched(self):
        self.assertEqual(os.listdir(self.outside), ["secret"])
        self.assertEqual(self.owner_mode(self.outside + "/secret"), (0, 0, 0o600))


class StagingJobs(Base):

    # --- create -----------------------------------------------------------
    def test_create_in_place_with_database_and_password(self):
        self.production()
        self.staging()
        job = self.create(auth={"user": "admin", "password": "s3cret-pass"})
        self.assertEqual((job["status"], job["error"]), ("done", ""), self.log)
        url = "http://" + self.name
        self.assertEqual(job["result"], {"url": url})
        self.assertEqual(self.log,
                         "Copying %s -> %s ...\n" % (os.path.realpath(self.base), self.d)
                         + "Files copied (logs and caches left out).\n"
                         "Database %s copied into %s.\n" % (self.prod_db, self.stg_db)
                         + ".env: APP_ENV=staging, APP_URL=%s, MAIL_MAILER=log, own database %s\n" % (url, self.stg_db)
                         + "\n$ php artisan optimize:clear --no-interaction\nCaches cleared.\n"
                         "\n$ php artisan storage:link --no-interaction\n"
                         "The [public/storage] link has been connected to [storage/app/public].\n"
                         "Password protection on (user admin). This server itself can still reach the site "
                         "(health checks, uptime).\n"
                         "Staging copy ready: %s\n\nDone.\n" % url)
        # the staging .env: production's, rewritten, own database; 0640 for www
        self.assertEqual(testlib.read(self.d + "/.env"),
                         "APP_NAME=Shop\nAPP_ENV=staging\nAPP_KEY=base64:prodkey\nAPP_URL=%s\nMAIL_MAILER=log\n"
                         "DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=%s\nDB_USERNAME=stg_u\n"
                         'DB_PASSWORD="p w$#\\"x"\nSESSION_DOMAIN=null\n' % (url, self.stg_db))
        self.assertEqual(self.owner_mode(self.d + "/.env"), (WWW_UID, WWW_GID, 0o640))
        self.assertEqual([n for n in os.listdir(self.d) if n.startswith(".env")], [".env"])
        # files: starter pages gone, logs and caches left out, no .user.ini, owned by the site user
        got = listing(self.d)
        for rel in ("index.html", "404.html", "502.html", "index.php", ".user.ini", "public/.user.ini",
                    "storage/logs/laravel.log", "storage/framework/sessions/sess1", "storage/framework/views/v.php"):
            self.assertNotIn(rel, got)
        for rel in ("artisan", "vendor/autoload.php", "app/Models/User.php", "storage/logs/.gitignore",
                    "storage/framework/cache/data/ab/cd", "storage/app/private.txt", "storage/app/public/photo.jpg"):
            self.assertIn(rel, got)
            self.assertEqual(os.lstat(self.d + "/" + rel).st_uid, WWW_UID, rel)
        self.assertEqual(os.readlink(self.d + "/public/storage"), self.d + "/storage/app/public")
        self.assertEqual(testlib.read(self.d + "/artisan.calls"),
                         "optimize:clear --no-interaction\nstorage:link --no-interaction\n")
        self.assertEqual(self.owner_mode(self.d + "/storage/app")[2], 0o775)          # permissions repaired
        self.assertEqual(self.rows(self.stg_db), self.rows(self.prod_db))
        # record, web root, password, and no password kept in the job record
        rec = self.record()
        self.assertEqual((rec["status"], rec["runpath_before"]), ("ready", "/"))
        self.assertEqual(C.site_root(self.name, ""), self.d + "/public")
        self.assertEqual((S.auth_on(self.site), S.auth_user(self.site)), (True, "admin"))
        self.assertEqual(job["params"]["auth"], {"user": "admin", "password": ""})
        self.assertEqual(job["params"]["db"], {"name": self.stg_db, "user": "stg_u", "password": ""})
        self.assertTrue(os.path.isfile(self.base + "/.env"))                             # production as it was
        self.assertTrue(os.path.islink(self.base + "/public/storage"))

    def test_create_from_releases_for_an_isolated_user(self):
        self.production(releases=True)
        self.staging(user=ISO, db=False, domain=False)
        job = self.create()
        self.assertEqual(job["status"], "done", self.log)
        url = "http://" + self.name                                                 # no domain: the name
        self.assertEqual(job["result"], {"url": url})
        self.assertIn("Copying %s/releases/%s -> %s ...\n" % (os.path.realpath(self.base), RELEASE, self.d), self.log)
        self.assertIn("Files copied (logs and caches left out).\n.env: APP_ENV=staging, APP_URL=%s, "
                      "MAIL_MAILER=log\n\n$ php artisan optimize:clear" % url, self.log)
        self.assertNotIn("Password protection", self.log)
        got = listing(self.d)
        for rel in ("releases", "shared", "current", ".qm-repo.git", "storage/logs/laravel.log",
                    "storage/framework/sessions/sess1"):
            self.assertNotIn(rel, got)
        # the shared storage arrives as a real folder; the shared .env never arrives as itself
        self.assertFalse(os.path.islink(self.d + "/storage"))
        self.assertEqual(testlib.read(self.d + "/storage/app/private.txt"), "upload\n")
        self.assertEqual(sorted(os.listdir(self.d + "/storage/logs")), [".gitignore"])
        self.assertFalse(os.path.islink(self.d + "/.env"))
        env = testlib.read(self.d + "/.env")
        self.assertIn("DB_DATABASE=%s\nDB_USERNAME=prod_u\nDB_PASSWORD=prodpw\n" % self.prod_db, env)
        self.assertEqual(self.owner_mode(self.d + "/.env"), (ISO_UID, WWW_GID, 0o600))
        self.assertEqual(os.lstat(self.d + "/artisan").st_uid, ISO_UID)
        self.assertEqual(testlib.read(self.base + "/shared/.env"), PROD_ENV % self.prod_db)
        self.assertFalse(S.auth_on(self.site))
        self.assertEqual(self.record()["status"], "ready")

    def test_a_record_that_cannot_be_saved_puts_the_website_back(self):
        def prepare():
            self.setUp()       # fresh websites for each fault
            self.production()
            self.staging()
            return self.name
        state_faults.check_put_back(self, self.p, prepare, lambda env: self.create(env=env)["error"], self.record)

    def test_create_with_a_database_but_production_without_mysql(self):
        self.production(env="APP_NAME=Shop\nDB_CONNECTION=sqlite\n")
        self.staging()
        job = self.create()
        self.assertEqual(job["status"], "done", self.log)
        self.assertIn("Files copied (logs and caches left out).\n"
                      "Production does not use MySQL on this server: the staging database stays empty.\n"
                      ".env: APP_ENV=staging, APP_URL=http://%s, MAIL_MAILER=log, own database %s\n"
                      % (self.name, self.stg_db), self.log)
        self.assertIn("DB_DATABASE=%s\n" % self.stg_db, testlib.read(self.d + "/.env"))

    def test_refused_password_fails_before_any_copy(self):
        self.production()
        self.staging()
        job = self.create(auth={"user": "no such user!", "password": "s3cret-pass"})
        self.assertEqual((job["status"], job["error"]),
                         ("failed", "User name: letters, digits, . _ - (up to 32)."))
        self.assertNotIn("Copying", self.log)
        self.assertEqual(sorted(os.listdir(self.d)), ["404.html", "502.html", "index.html", "index.php"])
        self.assertEqual(self.record()["status"], "creating")
        self.assertEqual(self.db.sql("SHOW TABLES", self.stg_db), "")

    def test_password_is_on_when_the_copy_stops(self):
        self.production()
        os.mkfifo(self.src + "/app/pipe")                                       # the copy stops there
        self.staging()
        job = self.create(auth={"user": "admin", "password": "s3cret-pass"})
        self.assertEqual(job["status"], "failed", self.log)
        self.assertIn("Copying ", self.log)
        self.assertTrue(S.auth_on(self.site))
        self.assertEqual(C.site_root(self.name, ""), self.d)                     # still the whole folder...
        self.assertEqual(self.status_from_elsewhere("/artisan", "401"), "401")          # ...behind the password
        self.assertEqual(self.record()["status"], "creating")

    def test_failing_cache_command_leaves_the_record_creating(self):
        self.production()
        testlib.write(self.src + "/optimize.fail", "")
        self.staging()
        job = self.create()
        self.assertEqual((job["status"], job["error"]),
                         ("failed", '"php artisan optimize:clear" ended with exit code 3. See the log above.'))
        self.assertIn("\n$ php artisan optimize:clear --no-interaction\ncannot clear\n\nFAILED: ", self.log)
        self.assertNotIn("Traceback", self.log)
        self.assertEqual(self.record()["status"], "creating")
        self.assertEqual(C.site_root(self.name, ""), self.d)
        self.assertTrue(os.path.isfile(self.d + "/.env"))
        self.assertFalse(os.path.lexists(self.d + "/public/storage"))
        self.assertEqual(self.rows(self.stg_db), self.rows(self.prod_db))

    def test_create_refusals(self):
        self.production()
        self.staging()
        for params, error in [
            ({"prod": "99999"}, "That app is not managed by Quillmoor."),
            ({"php": "56"}, "PHP 56 is not installed in aaPanel."),
            ({"db": {"name": "no_such_db", "user": "u", "password": "x"}}, "Database copy failed: "),
        ]:
            job = self.create(**params)
            self.assertEqual(job["status"], "failed", params)
            self.assertTrue(job["error"].startswith(error), (params, job["error"]))
            self.assertEqual(job["params"]["db"].get("password", ""), "")
            self.assertEqual(self.record()["status"], "creating")

    def test_storage_link_out_of_the_production_website_stops_the_copy(self):
        self.production(releases=True)
        shutil.rmtree(self.base + "/shared/storage")
        os.symlink(self.outside, self.base + "/shared/storage")
        self.staging()
        job = self.create()
        self.assertEqual(job["status"], "failed", self.log)
        self.assertIn("points outside", job["error"])
        self.assertNotIn("ROOT ONLY", "".join(testlib.read(os.path.join(dp, f)) for dp, _, fs in os.walk(self.d)
                                             for f in fs if not os.path.islink(os.path.join(dp, f))))
        self.assertFalse(os.path.exists(self.d + "/storage/secret"))
        self.assert_outside_untouched()

    def test_passwords_leave_the_record_once_read(self):
        self.production()
        testlib.write(self.src + "/optimize.wait", "")
        self.staging()
        self.job("staging_create", {"prod": str(self.prod_sid), "php": "83", "db": self.dbp,
                                    "auth": {"user": "admin", "password": "s3cret-pass"}})
        result = {}
        t = threading.Thread(target=lambda: result.update(rc=runner(self.jid)))
        t.start()
        try:
            testlib.wait_for(lambda: os.path.exists(J._lpath(self.jid)) and "$ php artisan optimize:clear"
                             in testlib.read(J._lpath(self.jid)), 100)
            rec = J.get(self.jid)
            self.assertEqual(rec["status"], "running")
            self.assertEqual((rec["params"]["db"]["password"], rec["params"]["auth"]["password"]), ("", ""))
            self.assertEqual(rec["params"]["db"]["name"], self.stg_db)
            self.assertIn('DB_PASSWORD="p w$#\\"x"\n', testlib.read(self.d + "/.env"))
        finally:
            testlib.write(self.d + "/optimize.go", "")
            t.join(130)
        self.assertEqual(result["rc"][0], 0)
        self.assertEqual(self.finish()["status"], "done", self.log)

    # --- refresh ----------------------------------------------------------
    def made(self, releases=False, **kw):
        """A staging copy made by the create job."""
        self.production(releases=releases)
        self.staging(**kw)
        job = self.create()
        self.assertEqual(job["status"], "done", self.log)
        os.unlink(self.d + "/artisan.calls")
        self.env0 = testlib.read(self.d + "/.env", True)
        self.env_st0 = self.owner_mode(self.d + "/.env")

    def assert_env_kept(self):
        self.assertEqual(testlib.read(self.d + "/.env", True), self.env0)
        self.assertEqual(self.owner_mode(self.d + "/.env"), self.env_st0)

    def calls(self):
        return testlib.read(self.d + "/artisan.calls")

    def test_full_refresh_from_releases(self):
        self.made(releases=True, workers={"1": {"enabled": True, "name": "queue"}})
        unit = "quillmoor-%d-w1@1.service" % self.sid
        systemd.set_unit(unit, ActiveState="active")
        # production moves on
        testlib.write(self.src + "/app/New.php", "<?php // new\n")
        testlib.write(self.src + "/public/index.php", "<?php echo 'v2';\n")
        testlib.write(self.base + "/shared/storage/app/new-upload.txt", "new\n")
        testlib.write(self.base + "/shared/.env", PROD_ENV % self.prod_db + "APP_DEBUG=true\n")
        self.db.sql("INSERT INTO %s.posts VALUES (3, 'Fresh')" % self.prod_db)
        # the staging copy changed too
        self.db.sql("INSERT INTO %s.posts VALUES (9, 'Staging only')" % self.stg_db)
        testlib.write(self.d + "/staging-only.txt", "mine\n")
        os.unlink(self.d + "/public/storage")
        os.symlink(self.outside, self.d + "/public/storage")
        systemd.clear_calls()
        job = self.refresh(db=True, code=True, files=True)
        self.assertEqual((job["status"], job["result"]), ("done", {"ok": True}), self.log)
        snaps = D.snapshots(self.sid)
        self.assertEqual(len(snaps), 1)
        self.assertTrue(self.log.startswith(
            "Staging before the refresh: Database snapshot: %s (" % snaps[0]["id"]), self.log)
        self.assertIn(")\nDatabase %s copied into %s.\n\n$ php artisan storage:link --no-interaction\n" % (
            self.prod_db, self.stg_db), self.log)
        self.assertIn("\nCode copied from production.\nstorage/app copied from production.\n\n"
                      "$ php artisan optimize:clear --no-interaction\nCaches cleared.\n\nDone.\n", self.log)
        self.assertEqual(self.rows(self.stg_db), self.rows(self.prod_db))
        self.assertEqual(testlib.read(self.d + "/app/New.php"), "<?php // new\n")
        self.assertEqual(testlib.read(self.d + "/public/index.php"), "<?php echo 'v2';\n")
        self.assertEqual(testlib.read(self.d + "/storage/app/new-upload.txt"), "new\n")
        self.assertEqual(testlib.read(self.d + "/staging-only.txt"), "mine\n")
        self.assertEqual(os.readlink(self.d + "/public/storage"), self.d + "/storage/app/public")
        for rel in ("releases", "shared", "current", ".qm-repo.git", "public/.user.ini", ".user.ini"):
            self.assertFalse(os.path.lexists(self.d + "/" + rel), rel)
        self.assert_env_kept()
        self.assertEqual(self.calls(), "storage:link --no-interaction\noptimize:clear --no-interaction\n")
        self.assertIn(["restart", unit], systemd.calls())
        self.assert_outside_untouched()

    def test_refresh_parts_chosen(self):
        self.made()
        testlib.write(self.src + "/app/New.php", "<?php // new\n")
        testlib.write(self.src + "/storage/app/new-upload.txt", "new\n")
        for params, calls, copied_db in [
            ({}, "optimize:clear --no-interaction\n", True),                    # the database by default
            ({"db": False, "code": False, "files": False}, "optimize:clear --no-interaction\n", False),
            ({"db": False, "files": True}, "optimize:clear --no-interaction\n", False),
        ]:
            self.db.sql("DELETE FROM %s.posts" % self.stg_db)
            job = self.refresh(**params)
            self.assertEqual(job["status"], "done", (params, self.log))
            self.assertEqual(self.calls(), calls, params)
            os.unlink(self.d + "/artisan.calls")
            self.assertEqual(bool(self.rows(self.stg_db)), copied_db, params)
            self.assertEqual("Staging before the refresh: " in self.log, copied_db, params)
            self.assertFalse(os.path.exists(self.d + "/app/New.php"), params)
            self.assertEqual(os.path.exists(self.d + "/storage/app/new-upload.txt"), params.get("files", False))
            self.assert_env_kept()
        self.assertEqual(systemd.calls(), [])                                   # no workers: nothing restarted

    def test_a_refresh_hold_ends_with_a_refresh_unless_another_kind_failed(self):
        refusing = testlib.write(ROOT + "/stand-ins/refusing-client",
                                 "#!/bin/sh\ncat > /dev/null\necho 'ERROR 1 (HY000): no' >&2\nexit 1\n", 0o755)
        self.addCleanup(self.db.link_tools)

        def deploy(script, status):
            def change(st):
                st["apps"][str(self.sid)].setdefault("git", {})["script"] = script
            C.update_state(change)
            job = self.run_job("deploy", {"pull": False})
            self.assertEqual(job["status"], status, self.log)

        def deploy_succeeds():
            deploy("echo code only", "done")

        def deploy_fails():
            deploy("echo code only\nexit 1", "failed")

        def restore_fails():
            self.db.link_tools(client=refusing)
            with self.assertRaises(RuntimeError):
                D.restore_snapshot(self.sid, self.d, first, lambda m: None)
            self.db.link_tools()
        # (what runs between the failed refresh and the one that succeeds, whether the hold then ends)
        for between, ends in [(deploy_succeeds, True), (deploy_fails, False), (restore_fails, False)]:
            with self.subTest(between.__name__):
                self.setUp()
                self.made()
                testlib.write(self.d + "/optimize.fail", "")
                job = self.refresh()
                self.assertEqual(job["status"], "failed", self.log)
                first = self.log.split("Database snapshot: ")[1].split()[0]
                held = D.snap_dir(self.sid) + "/before-restore.id"
                self.assertEqual(testlib.read(held).split()[:2], [first, "refresh"])
                between()
                os.unlink(self.d + "/optimize.fail")
                job = self.refresh()
                self.assertEqual(job["status"], "done", self.log)
                self.assertEqual(os.path.exists(held) and first in testlib.read(held).split(), not ends)

    def test_refresh_refusals(self):
        self.made()
        before = self.rows(self.stg_db)
        # the staging folder is a git checkout: the database part is done by then, the code is not touched
        os.makedirs(self.d + "/.git")
        testlib.write(self.src + "/app/New.php", "<?php // new\n")
        self.db.sql("INSERT INTO %s.posts VALUES (3, 'Fresh')" % self.prod_db)
        job = self.refresh(db=True, code=True)
        self.assertEqual((job["status"], job["error"]), (
            "failed", "The staging app is a git checkout: deploy its branch instead of copying the code."))
        self.assertIn("Database %s copied into %s.\n" % (self.prod_db, self.stg_db), self.log)
        self.assertEqual(len(D.snapshots(self.sid)), 1)
        self.assertFalse(os.path.exists(self.d + "/app/New.php"))
        os.rmdir(self.d + "/.git")
        env = testlib.read(self.d + "/.env")
        for stg_env, prod_env, error in [
            (env, "DB_CONNECTION=sqlite\n", "Both apps must use a MySQL database on this server to copy the data."),
            (env.replace("DB_DATABASE=" + self.stg_db, "DB_DATABASE=" + self.prod_db), None,
             "Staging and production use the same database; refusing to copy it onto itself."),
        ]:
            testlib.write(self.d + "/.env", stg_env)
            testlib.write(self.src + "/.env", prod_env or PROD_ENV % self.prod_db)
            self.db.sql("DELETE FROM %s.posts WHERE id = 3" % self.stg_db)
            job = self.refresh(db=True, code=True)
            self.assertEqual((job["status"], job["error"]), ("failed", error))
            self.assertNotIn("Staging before the refresh", self.log)
            self.assertEqual(self.rows(self.stg_db), before)
            self.assertFalse(os.path.exists(self.d + "/app/New.php"))
        testlib.write(self.src + "/.env", PROD_ENV % self.prod_db)

        def drop(st):
            del st["apps"][str(self.sid)]["staging_of"]
        C.update_state(drop)
        job = self.refresh()
        self.assertEqual((job["status"], job["error"]), ("failed", "'staging_of'"))

    def test_refresh_into_a_storage_link_out_of_the_staging_website(self):
        self.made()
        shutil.rmtree(self.d + "/storage/app")
        os.symlink(self.outside, self.d + "/storage/app")                       # planted by the site user
        job = self.refresh(db=False, files=True)
        self.assertEqual(job["status"], "failed", self.log)
        self.assertIn("points outside", job["error"])
        self.assert_outside_untouched()


@unittest.skipUnless(laravel.available(), "Debian's packaged Laravel framework is not installed")
class RealLaravel(Base):
    """One staging copy of the real Laravel app on MySQL, made and refreshed:
    the copy's own artisan reads the staging .env and reaches the staging
    database with the staging account."""

    STG_PW = 'stg pw$#"x\\y'

    def artisan(self, *args):
        code, out, err = laravel.artisan(self.d, accounts.WWW, *args)
        self.assertEqual(code, 0, out + err)
        return json.loads(out)

    def notes(self, db):
        return self.db.sql("SELECT body FROM %s.notes ORDER BY id" % db).splitlines()

    def test_create_and_refresh(self):
        sock = self.db.sock
        self.db.sql("CREATE DATABASE shop_prod; CREATE DATABASE shop_stg;"
                    "CREATE USER 'shop_u'@'localhost' IDENTIFIED BY 'prod-pw';"
                    "GRANT ALL ON shop_prod.* TO 'shop_u'@'localhost';"
                    "CREATE USER 'stg_u'@'localhost' IDENTIFIED BY '%s';"
                    "GRANT ALL ON shop_stg.* TO 'stg_u'@'localhost';"
                    % self.STG_PW.replace("\\", "\\\\").replace("'", "\\'"))
        self.prod_sid, self.base = laravel.add_site(self.p, "shop-prod.test", migrate=True, env={
            "DB_CONNECTION": "mysql", "DB_HOST": "localhost", "DB_SOCKET": sock, "DB_DATABASE": "shop_prod",
            "DB_USERNAME": "shop_u", "DB_PASSWORD": "prod-pw"})
        os.symlink(self.base + "/storage/app/public", self.base + "/public/storage")
        testlib.write(self.base + "/storage/app/public/logo.png", "PNG")
        self.db.sql("INSERT INTO shop_prod.notes (body) VALUES ('first')")
        self.p.add_db(self.prod_sid, "shop_prod", "shop_u")
        site = C.aa_site(self.prod_sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(self.prod_sid), A.new_record(site, self.base, "adopt")))

        self.name = "shop-stg.test"
        self.sid = self.p.add_site(self.name)
        self.d = self.p.site_path(self.sid)
        testlib.write(self.d + "/index.html", "panel starter\n")
        self.p.add_db(self.sid, "shop_stg", "stg_u")
        site = C.aa_site(self.sid)

        def add(st):
            rec = A.new_record(site, self.d, "staging")
            rec["status"], rec["staging_of"] = "creating", self.prod_sid
            st["apps"][str(self.sid)] = rec
        C.update_state(add)
        self.site = C.aa_site(self.sid)
        self.dbp = {"name": "shop_stg", "user": "stg_u", "password": self.STG_PW}
        job = self.create(auth={"user": "qa", "password": "letmein-please"})
        self.assertEqual(job["status"], "done", self.log)
        self.assertIn("The [%s/public/storage] link has been connected to [%s/storage/app/public]."
                      % (self.d, self.d), self.log)
        self.assertIn("Application cache cleared!", self.log)
        self.assertEqual(self.artisan("app:config", "app.env"), "staging")
        self.assertEqual(self.artisan("app:config", "app.url"), "http://shop-stg.test")
        self.assertEqual(self.artisan("app:config", "database.connections.mysql.password"), self.STG_PW)
        self.assertEqual(self.artisan("app:config", "database.connections.mysql.username"), "stg_u")
        code, out, err = laravel.artisan(self.d, accounts.WWW, "migrate:status")
        self.assertIn("| Yes  | 2021_01_01_000000_create_notes_table", out, err)
        self.assertEqual(self.notes("shop_stg"), ["first"])
        self.assertEqual(testlib.read(self.d + "/public/storage/logo.png"), "PNG")
        self.assertEqual(self.status_from_elsewhere("/", "401"), "401")
        self.assertEqual(C.site_root(self.name, ""), self.d + "/public")

        env0 = testlib.read(self.d + "/.env", True)
        self.db.sql("INSERT INTO shop_prod.notes (body) VALUES ('second')")
        testlib.write(self.base + "/routes/extra.php", "<?php // new route file\n")
        testlib.write(self.base + "/storage/app/public/banner.png", "PNG2")
        job = self.refresh(db=True, code=True, files=True)
        self.assertEqual(job["status"], "done", self.log)
        self.assertIn("Staging before the refresh: Database snapshot: ", self.log)
        self.assertEqual(self.notes("shop_stg"), ["first", "second"])
        self.assertEqual(testlib.read(self.d + "/routes/extra.php"), "<?php // new route file\n")
        self.assertEqual(testlib.read(self.d + "/public/storage/banner.png"), "PNG2")
        self.assertEqual(testlib.read(self.d + "/.env", True), env0)
        self.assertEqual(self.artisan("app:config", "app.env"), "staging")


if __name__ == "__main__":
    unittest.main()
