"""The create job and the requirements report on the real Laravel app of
tests/fixtures/laravel-app (Debian's packaged framework): cloned from a
local bare repository, its .env written, its own artisan generating the key,
linking storage and migrating the SQLite database the job made, and the
web root set with the real nginx's test and reload."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import subprocess
import time
import unittest

import accounts
import create_app
import laravel
import nginx
import panel
import php as php_fixture

import qm_apps as A
import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()


def real_app_repo(name):
    """The fixture app as a repository holds it (empty runtime folders kept by .gitkeep)."""
    work = ROOT + "/work-" + name
    shutil.copytree(laravel.APP, work, symlinks=True)
    for sub in ("storage/app/public", "storage/framework/cache/data", "storage/framework/sessions",
                "storage/framework/views", "storage/logs", "bootstrap/cache"):
        os.makedirs(work + "/" + sub, exist_ok=True)
        open(work + "/" + sub + "/.gitkeep", "w").close()
    return create_app.bare_repo(ROOT, name, work, WWW_UID, WWW_GID)


@unittest.skipUnless(laravel.available() and nginx.available(), "the packaged framework or nginx is missing")
class RealApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        accounts.open_to_users(ROOT)
        testlib.install_plugin()
        php_fixture.link_php(ROOT, "83")
        create_app.write_composer(C.COMPOSER_PHAR)
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("real.test")
        cls.d = cls.p.site_path(cls.sid)
        testlib.write(cls.d + "/index.html", "panel starter\n")
        cls.ngx = nginx.Nginx()
        cls.ngx.start()

    @classmethod
    def tearDownClass(cls):
        cls.ngx.stop()

    def test_created_from_git_and_served(self):
        url = real_app_repo("real")
        site = C.aa_site(self.sid)

        def add(st):
            rec = A.new_record(site, self.d, "create")
            rec["status"] = "creating"
            st["apps"][str(self.sid)] = rec
        C.update_state(add)
        jid = time.strftime("%Y%m%d-%H%M%S-") + "00c0de"
        C.ensure_dirs()
        J._save({"id": jid, "type": "create", "site_id": str(self.sid), "title": "Create", "status": "queued",
                 "params": {"source": "git", "repo": url, "branch": "main", "php": "83", "db": None,
                            "app_name": "Real Shop"},
                 "created": int(time.time()), "result": None, "error": ""})
        p = subprocess.run([C.PY, C.PLUGIN + "/job.py", jid], cwd=C.PANEL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        job = J.get(jid)
        log = testlib.read(J._lpath(jid))
        self.assertEqual(job["status"], "done", log)
        self.assertEqual(job["result"], {"dir": self.d, "url": "http://real.test"})
        self.assertIn("\n$ php artisan key:generate --force --no-interaction\n", log)
        self.assertIn("\n$ php artisan migrate --force --no-interaction\n", log)
        self.assertTrue(log.endswith("Done: web root /public, rewrite rule\n\nDone.\n"), log)
        env = A.read_env(self.d)
        self.assertRegex(A.env_get(env, "APP_KEY"), r"^base64:[A-Za-z0-9+/=]{40,}$")
        self.assertEqual((A.env_get(env, "APP_NAME"), A.env_get(env, "APP_URL")), ("Real Shop", "http://real.test"))
        self.assertTrue(os.path.islink(self.d + "/public/storage"))
        db = os.stat(self.d + "/database/database.sqlite")
        self.assertEqual((db.st_uid, db.st_gid), (WWW_UID, WWW_GID))
        self.assertGreater(db.st_size, 0)                                   # migrated
        self.assertFalse(os.path.exists(self.d + "/index.html"))
        self.assertEqual(C.load_state()["apps"][str(self.sid)]["status"], "ready")
        self.assertEqual(C.site_root("real.test", ""), self.d + "/public")
        # The app's own artisan answers as the site user, through the wrappers the job used.
        code, out, err = C.run_as("www", ["php", "artisan", "--version"], self.d, "83")
        self.assertEqual(code, 0, err)
        self.assertIn("Laravel Framework " + laravel.version(), out)

    def test_requirements_of_the_real_app(self):
        d = laravel.install(ROOT + "/www/wwwroot/req.test", user="www", env={"QUEUE_CONNECTION": "redis"})
        mods = {line.strip().lower() for line in subprocess.run(
            ["/usr/bin/php", "-m"], stdout=subprocess.PIPE, universal_newlines=True).stdout.splitlines()}
        r = A.requirements(d, "83")
        checks = {c["id"]: c for c in r["checks"]}
        self.assertEqual(r["php_min"], "73")
        self.assertEqual(r["why"], ["Composer packages need PHP 7.3 or newer", ".env uses Redis"])   # its platform check
        self.assertEqual(checks["php"]["value"], "8.3")
        self.assertTrue(checks["php"]["ok"])
        need = set(["bcmath", "ctype", "curl", "fileinfo", "mbstring", "openssl", "pdo_mysql", "tokenizer", "xml",
                    "redis", "pdo_sqlite"])
        self.assertEqual(checks["exts"]["missing"], sorted(need - mods))
        self.assertIn("redis", checks)


if __name__ == "__main__":
    unittest.main()
