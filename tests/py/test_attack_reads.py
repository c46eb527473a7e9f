"""Root reading files a site user controls: a FIFO must not block the panel,
a link must not lead out of the user's folder (to root's files or another
tenant's), a swapped folder must not lead a walk elsewhere, and a huge sparse
file must not fill root's memory."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import subprocess
import sys
import time
import unittest

import accounts
import tenant

import qm_apps as A
import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
SHADOW = testlib.write(ROOT + "/etc/shadow", "root:$6$SECRET:1700000000:0:99999:7:::\n", 0o600)


def folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, *owner)
    return path


def prompt(code, timeout=15):
    """code run in a fresh interpreter; its stdout. A call that blocks fails the test."""
    try:
        p = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), timeout=timeout,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    except subprocess.TimeoutExpired:
        raise AssertionError("blocked: " + code)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return p.stdout.strip()


_n = [0]


def site(owner=WWW):
    _n[0] += 1
    return folder(ROOT + "/www/wwwroot/s%d-%d" % (os.getpid(), _n[0]), owner)


class Tail(unittest.TestCase):

    def test_a_log_linked_to_roots_file_shows_nothing(self):
        d = site()
        tenant.as_user("www", os.symlink, SHADOW, d + "/laravel.log")
        self.assertEqual(C.tail(d + "/laravel.log", 10), [])

    def test_a_log_linked_to_another_tenants_log_shows_nothing(self):
        other = site(ISO)
        testlib.write(other + "/laravel.log", "other tenant's line\n")
        d = site()
        tenant.as_user("www", os.symlink, other + "/laravel.log", d + "/laravel.log")
        self.assertEqual(C.tail(d + "/laravel.log", 10), [])

    def test_a_fifo_in_place_of_a_log_does_not_block(self):
        d = site()
        tenant.as_user("www", os.mkfifo, d + "/worker.log")
        self.assertEqual(prompt("import qm_common as C; print(C.tail(%r, 5))" % (d + "/worker.log")), "[]")

    def test_the_users_own_log_and_roots_logs_still_read(self):
        d = site()
        tenant.as_user("www", testlib.write, d + "/a.log", "one\ntwo\nthree\n")
        tenant.as_user("www", os.symlink, "a.log", d + "/b.log")   # a link inside the folder is fine
        self.assertEqual(C.tail(d + "/b.log", 2), ["two", "three"])
        own = testlib.write(ROOT + "/var/log/qm.log", "x\ny\n")
        os.symlink(own, ROOT + "/var/log/qm-link.log")
        self.assertEqual(C.tail(ROOT + "/var/log/qm-link.log", 5), ["x", "y"])


class SchedulerStamp(unittest.TestCase):

    def stamp_dir(self, sid):
        A.ensure_log_dir(sid, "www")
        return P.log_dir(sid)

    def test_a_fifo_stamp_does_not_block(self):
        ld = self.stamp_dir(7001)
        tenant.as_user("www", os.mkfifo, ld + "/schedule.last")
        out = prompt("import qm_procs as P; s = P.scheduler_status(7001, True); print(s['last'], s['status'])")
        self.assertEqual(out, "0 waiting")

    def test_a_stamp_linked_to_roots_file_reads_as_none(self):
        ld = self.stamp_dir(7002)
        secret = testlib.write(ROOT + "/root-number", "%d\n" % int(time.time()), 0o600)
        tenant.as_user("www", os.symlink, secret, ld + "/schedule.last")
        self.assertEqual(P.scheduler_status(7002, True)["last"], 0)

    def test_the_users_stamp_reads(self):
        ld = self.stamp_dir(7003)
        now = int(time.time())
        tenant.as_user("www", testlib.write, ld + "/schedule.last", "%d\n" % now)
        st = P.scheduler_status(7003, True)
        self.assertEqual((st["last"], st["status"]), (now, "ok"))


class LaravelVersion(unittest.TestCase):

    APP_PHP = "vendor/laravel/framework/src/Illuminate/Foundation/Application.php"

    def app(self):
        d = site()
        tenant.as_user("www", os.makedirs, d + "/" + os.path.dirname(self.APP_PHP))
        return d

    def test_a_fifo_in_place_of_the_framework_does_not_block(self):
        d = self.app()
        tenant.as_user("www", os.mkfifo, d + "/" + self.APP_PHP)
        self.assertEqual(prompt("import qm_apps as A; print(repr(A.laravel_version(%r)))" % d), "''")

    def test_a_fifo_in_place_of_composer_json_does_not_block(self):
        d = self.app()
        tenant.as_user("www", os.mkfifo, d + "/composer.json")
        self.assertEqual(prompt("import qm_apps as A; print(repr(A.laravel_version(%r)))" % d), "''")

    def test_composer_json_of_another_tenant_is_not_read(self):
        other = site(ISO)
        testlib.write(other + "/composer.json", json.dumps({"require": {"laravel/framework": "^8.0"}}))
        d = self.app()
        tenant.as_user("www", os.symlink, other + "/composer.json", d + "/composer.json")
        self.assertEqual(A.laravel_version(d), "")

    def test_a_link_to_a_fifo_elsewhere_is_not_opened(self):
        fifo = ROOT + "/root-fifo-%d" % os.getpid()
        os.mkfifo(fifo)
        d = self.app()
        tenant.as_user("www", os.symlink, fifo, d + "/" + self.APP_PHP)
        self.assertEqual(prompt("import qm_apps as A; print(repr(A.laravel_version(%r)))" % d), "''")

    def test_the_apps_own_files_still_tell_the_version(self):
        d = self.app()
        tenant.as_user("www", testlib.write, d + "/composer.json",
                       json.dumps({"require": {"laravel/framework": "^11.0"}}))
        self.assertEqual(A.laravel_version(d), "requires ^11.0")
        tenant.as_user("www", testlib.write, d + "/" + self.APP_PHP, "<?php\n    const VERSION = '11.9.2';\n")
        self.assertEqual(A.laravel_version(d), "11.9.2")


class DirSize(unittest.TestCase):

    def test_a_folder_swapped_for_a_link_is_not_measured(self):
        secret = ROOT + "/big-secret"
        os.makedirs(secret, mode=0o700, exist_ok=True)
        with open(secret + "/huge", "wb") as f:
            f.truncate(1 << 40)   # a terabyte, sparse
        d = site()
        tenant.as_user("www", os.mkdir, d + "/sub")
        tenant.as_user("www", os.symlink, secret, d + "/sub.alt")
        tenant.as_user("www", testlib.write, d + "/f", "x" * 10)
        seen = set()
        with tenant.Swapper("www", d + "/sub", d + "/sub.alt"):
            deadline = time.time() + 1.5
            while time.time() < deadline:
                seen.add(C.dir_size(d))
        self.assertTrue(all(s < 1 << 40 for s in seen), sorted(seen))
        self.assertEqual(C.dir_size(d), 10)   # a link to a folder counts nothing


class HugeFiles(unittest.TestCase):

    def test_a_sparse_terabyte_env_costs_root_no_memory(self):
        d = site()

        def plant():
            with open(d + "/.env", "wb") as f:
                f.truncate(1 << 40)
        tenant.as_user("www", plant)
        # capped, so that a weak build fails the test instead of the machine
        out = prompt("import resource\n"
                     "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
                     "import qm_apps as A\n"
                     "v = A.read_env(%r)\n"
                     "print(v is None, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)" % d,
                     timeout=60)
        none, peak_mb = out.split()
        self.assertEqual(none, "True")
        self.assertLess(int(peak_mb), 512)


class HugeExample(unittest.TestCase):
    """A .env.example that a dedicated site user made huge (sparse), or keeps
    growing and shrinking while root reads it: "Create from .env.example"
    refuses it before reading, and never makes a .env of it."""
    TOO_BIG = {"status": False, "msg": "The .env.example file is larger than 1 MiB; no .env was created."}
    CALL = "API.Api().env_from_example({'site_id': %r})"

    def setUp(self):
        import artisan_app
        _n[0] += 1
        self.app = artisan_app.make("huge-example%d-%d.test" % (os.getpid(), _n[0]), user=accounts.ISOLATED)
        self.example, self.env = self.app.dir + "/.env.example", self.app.dir + "/.env"

    def test_a_sparse_2_gib_example_is_refused_before_it_is_read(self):
        def plant(p):
            with open(p, "wb") as f:
                f.write(b"APP_NAME=Huge\n")
                f.truncate(2 << 30)
        tenant.as_user(accounts.ISOLATED, plant, self.example)
        t0 = time.time()
        reply, grew = testlib.peak_growth("import qm_api as API", self.CALL % str(self.app.sid))
        self.assertLess(time.time() - t0, 30)
        self.assertEqual(reply, self.TOO_BIG)
        self.assertLess(grew, 64, "MiB more resident")
        self.assertFalse(os.path.lexists(self.env))

    def test_an_example_grown_and_shrunk_while_read(self):
        tenant.as_user(accounts.ISOLATED, testlib.write, self.example, "APP_NAME=Small\n")

        def flip(n, fd=[]):
            if not fd:
                fd.append(os.open(self.example, os.O_WRONLY))
            os.ftruncate(fd[0], (2 << 30) if n % 2 else 15)

        seen = set()
        with tenant.Racer(accounts.ISOLATED, flip):
            for _ in range(10):
                reply, grew = testlib.peak_growth("import qm_api as API", self.CALL % str(self.app.sid))
                self.assertLess(grew, 64, "MiB more resident")
                seen.add(reply["msg"])
                if reply["status"]:
                    # whatever was made holds at most what the bound lets through
                    self.assertLessEqual(os.path.getsize(self.env), (1 << 20) + 1)
                    os.unlink(self.env)
                else:
                    self.assertEqual(reply, self.TOO_BIG)
                    self.assertFalse(os.path.lexists(self.env))
        self.assertLessEqual(seen, {self.TOO_BIG["msg"],
                                    ".env created from .env.example. Set APP_KEY with Generate key."})


if __name__ == "__main__":
    unittest.main()
