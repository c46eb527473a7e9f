"""The system's operations on the real Laravel app: the requirements report
with the real PHP, saving .env then rebuilding the configuration cache, a
queue worker unit's command line working the app's queue, the scheduler's
cron line running the app's schedule, and the health check and PHP-FPM
reload against the real nginx and PHP-FPM.

The health check asks nginx on port 80 (the scheme's own port), so this
suite holds the machine's port-80 lock while its nginx runs."""
import testlib  # noqa: F401  (first: sets the test root)

import fcntl
import json
import os
import pwd
import shutil
import subprocess
import time
import unittest

import accounts
import cron
import laravel
import nginx
import panel
import php as php_fixture
import phpfpm
import unit_exec

import qm_apps as A
import qm_common as C
import qm_deploy as D
import qm_procs as P

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
PORT80_LOCK = "/run/lock/quillmoor-test-port80.lock" if os.path.isdir("/run/lock") else "/tmp/quillmoor-test-port80.lock"
SITES = {}    # user -> (site row, folder)
STACK = {}


def setUpModule():
    accounts.ensure()
    testlib.write(ROOT + "/www/server/panel/data/sandbox.json", json.dumps({"listen": "127.0.0.1:80"}))
    p = panel.Panel()
    php_fixture.link_php(ROOT, "83")
    for user, name in ((accounts.WWW, "shop.test"), (ISO, "iso.test")):
        sid, d = laravel.add_site(p, name, user=user, migrate=True)
        SITES[user] = (C.aa_site(sid), d)

    def adopt(st):
        for site, d in SITES.values():
            st["apps"][str(site["id"])] = A.new_record(site, d, "adopt")
    C.update_state(adopt)


def tearDownModule():
    stop_stack()


def start_stack():
    """nginx on port 80 (under the lock) and the shared web user's PHP-FPM 8.3."""
    if STACK:
        return STACK
    lock = open(PORT80_LOCK, "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    STACK["lock"] = lock
    try:
        STACK["fpm"] = phpfpm.PhpFpm().start(accounts.WWW, ROOT + "/tmp/php-cgi-83.sock", tag="83")
        STACK["nginx"] = nginx.Nginx()
        STACK["nginx"].start()
    except Exception:
        stop_stack()
        raise
    return STACK


def stop_stack():
    if "nginx" in STACK:
        STACK.pop("nginx").stop()
    if "fpm" in STACK:
        STACK.pop("fpm").stop()
    if "lock" in STACK:
        STACK.pop("lock").close()


class Requirements(unittest.TestCase):
    def test_report_of_the_real_app_and_php(self):
        site, d = SITES[accounts.WWW]
        r = A.requirements(d, "83")
        self.assertEqual(list(r), ["checks", "why", "php_min", "ok"])
        # vendor/composer/platform_check.php wins over composer.json's "^7.3|^8.0"
        self.assertEqual(r["php_min"], "73")
        self.assertEqual(r["why"][0], "Composer packages need PHP 7.3 or newer")
        checks = {c["id"]: c for c in r["checks"]}
        self.assertEqual((checks["php"]["ok"], checks["php"]["value"], checks["php"]["note"]),
                         (True, "8.3", "Needs 7.3 or newer"))
        # what the real PHP lacks of the framework's needs; the app's sqlite .env adds pdo_sqlite
        out = subprocess.run([laravel.PHP_CLI, "-m"], stdout=subprocess.PIPE, universal_newlines=True).stdout
        loaded = {l.strip().lower() for l in out.splitlines()} | {"opcache"}
        need = (set(A.LARAVEL_EXTS) | {"pdo_sqlite"}) - set(A.CORE)
        self.assertEqual(checks["exts"]["missing"], sorted(need - loaded))
        self.assertNotIn("pdo_sqlite", checks["exts"]["missing"])
        self.assertNotIn("redis", checks)

    def test_redis_in_the_apps_env(self):
        site, d = SITES[ISO]
        env = d + "/.env"
        before = testlib.read(env)
        try:
            testlib.write(env, A.env_set(before, "QUEUE_CONNECTION", "redis"))
            r = A.requirements(d, "83")
            self.assertIn(".env uses Redis", r["why"])
            checks = {c["id"]: c for c in r["checks"]}
            self.assertIn("redis", checks)
        finally:
            testlib.write(env, before)


class SaveEnv(unittest.TestCase):
    """save_env writes what the app then reads once its configuration cache is rebuilt."""

    def test_saved_value_reaches_the_cached_config(self):
        for user, fmode in ((accounts.WWW, 0o640), (ISO, 0o600)):
            site, d = SITES[user]
            with self.subTest(user=user):
                run = lambda *a: C.run_as(user, ["php", "artisan"] + list(a), d, "83")
                self.assertEqual(run("config:cache")[0], 0)
                cached = json.loads(run("app:config", "app.name")[1])
                text = A.env_set(A.read_env(d), "APP_NAME", "Saved %s shop" % user)
                self.assertTrue(A.save_env(C.load_state(), site["id"], text, user))   # a cache to rebuild
                st = os.stat(d + "/.env")
                self.assertEqual((st.st_uid, st.st_mode & 0o777), (pwd.getpwnam(user).pw_uid, fmode))
                self.assertEqual(json.loads(run("app:config", "app.name")[1]), cached)
                self.assertEqual(run("config:cache")[0], 0)     # the user can still read its 0600 .env
                self.assertEqual(json.loads(run("app:config", "app.name")[1]), "Saved %s shop" % user)
                self.assertEqual(run("config:clear")[0], 0)
                self.assertFalse(A.save_env(C.load_state(), site["id"], text, user))


class Worker(unittest.TestCase):
    """The worker unit's command line, run as systemd runs it, works the real queue."""

    def test_unit_processes_dispatched_jobs(self):
        for user, wid, rec in ((accounts.WWW, "1", {}), (ISO, "2", {"queue": "mail,default", "sleep": 1})):
            site, d = SITES[user]
            with self.subTest(user=user):
                w = P.clean_worker(dict(rec, kind="queue"))
                A.ensure_log_dir(site["id"], user)
                text = P.worker_unit_text(site, d, user, "83", wid, w)
                for name, queue in (("first", "default"), ("second", w["queue"].split(",")[0])):
                    laravel.artisan(d, user, "app:dispatch", name, "by " + user, "--queue=" + queue, check=True)
                proc = unit_exec.start(text, instance="1")
                try:
                    deadline = time.time() + 20
                    marks = [d + "/storage/app/first", d + "/storage/app/second"]
                    while time.time() < deadline and not all(os.path.exists(m) for m in marks):
                        self.assertIsNone(proc.poll(), "the worker ended early")
                        time.sleep(0.1)
                    for m in marks:
                        self.assertEqual(testlib.read(m), "by %s\n" % user)
                        self.assertEqual(os.stat(m).st_uid, pwd.getpwnam(user).pw_uid)
                finally:
                    code = unit_exec.stop(proc)
                # the framework's worker ends cleanly on the unit's KillSignal
                self.assertEqual(code, 0)
                log = testlib.read(P.worker_log(site["id"], wid))
                self.assertEqual(log.count("Processed:  App\\Jobs\\WriteMark"), 2, log)
                self.assertEqual(laravel.artisan(d, user, "queue:failed")[1].strip(), "No failed jobs!")


@unittest.skipUnless(shutil.which("dash"), "dash is not installed")
class Scheduler(unittest.TestCase):
    def test_cron_line_runs_the_apps_schedule(self):
        os.makedirs(P.CRON_DIR, exist_ok=True)   # cron's folder, there on a server
        for user in (accounts.WWW, ISO):
            site, d = SITES[user]
            with self.subTest(user=user):
                P.apply_scheduler(site, d, user, "83", True)
                before = int(time.time())
                entry_user, r = cron.run_entry(P.cron_file(site["id"]), timeout=60)
                self.assertEqual(entry_user, user)
                pw = pwd.getpwnam(user)
                self.assertEqual(r.returncode, 0, r.stderr)
                mark = d + "/storage/app/schedule-mark"
                self.assertEqual(len(testlib.read(mark).splitlines()), 1)
                self.assertEqual(os.stat(mark).st_uid, pw.pw_uid)
                self.assertIn("Running scheduled command: mark", testlib.read(P.schedule_log(site["id"])))
                self.assertLessEqual(before, int(testlib.read(P.schedule_stamp(site["id"]))))
                self.assertEqual(P.scheduler_status(site["id"], True)["status"], "ok")
                P.apply_scheduler(site, d, user, "83", False)


class Served(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_stack()

    @classmethod
    def tearDownClass(cls):
        stop_stack()

    def test_health_check_through_nginx_and_php_fpm(self):
        site, d = SITES[accounts.WWW]
        said = []
        self.assertEqual(D.health_check(site, {"health": {"path": "/health", "status": "200"}}, said.append),
                         (True, "HTTP 200"))
        self.assertEqual(said, ["Health check shop.test/health: HTTP 200 OK"])
        self.assertEqual(D.health_check(site, {}, None), (True, "HTTP 200"))   # "/" by default
        code, out, err = C.run_as(accounts.WWW, ["php", "artisan", "down"], d, "83")
        self.assertEqual(code, 0, out + err)
        try:
            said = []
            self.assertEqual(D.health_check(site, {"health": {"path": "/health", "tries": 1}}, said.append),
                             (False, "HTTP 503"))
            self.assertEqual(said, ["Health check shop.test/health: HTTP 503 (try 1 of 1)"])
        finally:
            C.run_as(accounts.WWW, ["php", "artisan", "up"], d, "83")
        self.assertEqual(D.health_check(site, {"health": {"path": "health"}}, None), (True, "HTTP 200"))

    def test_reload_php_reloads_the_real_master(self):
        site, d = SITES[accounts.WWW]
        fpm = STACK["fpm"]
        master, before = fpm.pid(), fpm.workers()
        D.reload_php(site, "83")
        fpm.reload_wait(before)
        self.assertEqual(fpm.pid(), master)
        self.assertEqual(fpm.calls()[-1], ["reload"])
        self.assertEqual(D.health_check(site, {"health": {"path": "/health"}}, None), (True, "HTTP 200"))


if __name__ == "__main__":
    unittest.main()
