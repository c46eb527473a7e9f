"""Command steps (run as the real site user, output drained into the job log)
and the Artisan, Composer, Composer set-up and PHP extension jobs, each run
through start and the installed runner."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import os
import stat
import subprocess
import time
import unittest

import accounts
import artisan_app
import composer_site
import laravel
import panel

import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
JOB = {"id": "20250101-120000-0000aa"}
PHAR_SIZE = 500001

FAKE_PHAR = """<?php
if (($argv[1] ?? '') === '--version') { echo "Composer version 2.8.4 2024-12-11 11:57:47\\n"; exit(0); }
echo json_encode(array_slice($argv, 1)), "\\n";
$code = (int)@file_get_contents(__DIR__ . '/code.txt');
if ($code === 0 && ($argv[1] ?? '') === 'require') { @mkdir(getcwd() . '/vendor/' . $argv[2], 0775, true); }
exit($code);
"""


def write_phar(head=FAKE_PHAR):
    body = head + "/*" + "x" * (PHAR_SIZE - len(head) - 4) + "*/"
    os.makedirs(C.BIN, exist_ok=True)
    testlib.write(C.COMPOSER_PHAR, body, 0o755)
    return body


def log(jid=JOB["id"]):
    return testlib.read(J._lpath(jid), True)


def run_job(kind, site_id, params, title="T", env=None):
    saved = {}
    for k, v in (env or {}).items():
        saved[k] = os.environ.get(k)
        os.environ[k] = v
    try:
        rec = J.start(kind, site_id, params, title)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    return testlib.wait_job(rec["id"], timeout=60), log(rec["id"]).decode("utf-8", "replace")


def setUpModule():
    testlib.install_plugin()
    global APP
    APP = artisan_app.make("steps.test")
    C.ensure_wrappers("83")


class Step(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        testlib.write(J._lpath(JOB["id"]), b"")

    def step(self, argv, **kw):
        return J.step(JOB, "www", argv, APP.dir, "83", **kw)

    def test_log_after_complete_and_partial_lines(self):
        J.say(JOB["id"], "before")
        self.step(["sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; printf 'no end'"])
        with open(J._lpath(JOB["id"]), "ab") as f:
            f.write(b"partial")
        self.step(["printf", "\\377\\r\\n"])
        self.assertEqual(log(), b"before\n\n$ sh -c 'printf '\"'\"'out\\n'\"'\"'; printf '\"'\"'err\\n'\"'\"' >&2; "
                                b"printf '\"'\"'no end'\"'\"''\nout\nerr\nno end"
                                b"partial\n$ printf '\\377\\r\\n'\n\xff\r\n")

    def test_show(self):
        self.step(["sh", "-c", "true"], show="the shown text")
        self.step(["sh", "-c", "true"], show="")
        self.assertEqual(log(), b"\n$ the shown text\n\n$ sh -c true\n")
        with self.assertRaises(J.JobError) as cm:
            self.step(["sh", "-c", "exit 4", "x"], show="php artisan migrate --force")
        self.assertEqual(str(cm.exception), "\"php artisan migrate --force\" ended with exit code 4. See the log above.")
        with self.assertRaises(J.JobError) as cm:
            self.step(["sh", "-c", "exit 4"], show="")
        self.assertEqual(str(cm.exception), "\"sh -c exit 4\" ended with exit code 4. See the log above.")

    def test_failure_texts(self):
        table = [
            (["sh", "-c", "exit 3", "one", "two"], "\"sh -c exit 3\" ended with exit code 3. See the log above."),
            (["false"], "\"false\" ended with exit code 1. See the log above."),
            (["sh", "-c", "kill -9 $$"], "\"sh -c kill -9 $$\" ended with exit code -9. See the log above."),
            (["sh", "-c", "kill -15 $$"], "\"sh -c kill -15 $$\" ended with exit code -15. See the log above."),
            (["sh", "-c", "exit 1", "https://u:secret@h/r"], "\"sh -c exit 1\" ended with exit code 1. See the log above."),
            (["/bin/false", "https://u:secret@h/r"],
             "\"/bin/false https://***@h/r\" ended with exit code 1. See the log above."),
        ]
        for argv, text in table:
            with self.assertRaises(J.JobError) as cm:
                self.step(argv)
            self.assertEqual(str(cm.exception), text)
        self.assertNotIn(b"secret", log())
        self.assertIn(b"\n$ /bin/false https://***@h/r\n", log())

    def test_lone_token_is_masked(self):
        for argv in (["/bin/false", "https://ghp_T0KEN@h/r.git"], ["/bin/false", "--repo=HTTPS://ghp_T0KEN@h/r"],
                     ["sh", "-c", "exit 1", "x"]):
            with self.assertRaises(J.JobError) as cm:
                self.step(argv, show="git ls-remote https://ghp_T0KEN@h/r.git" if argv[0] == "sh" else None)
            self.assertNotIn("T0KEN", str(cm.exception))
        self.assertNotIn(b"T0KEN", log())
        self.assertIn(b"\n$ /bin/false https://***@h/r.git\n", log())
        self.assertIn(b"\n$ git ls-remote https://***@h/r.git\n", log())

    def test_blank_argument_shown_quoted_passed_whole(self):
        self.step(["sh", "-c", "printf '[%s]' \"$1\"", "sh", "a folder"])
        self.assertEqual(log(), b"\n$ sh -c 'printf '\"'\"'[%s]'\"'\"' \"$1\"' sh 'a folder'\n[a folder]")

    def test_timeout_ends_the_whole_group(self):
        # the command leaves a grandchild that would go on writing to the log
        # (the loop names this root, so a suite running beside this one is not counted)
        argv = ["sh", "-c", "(while true; do echo tick %s >/dev/null; echo tick; sleep 0.05; done) & sleep 30" % ROOT]
        t0 = time.time()
        with self.assertRaises(RuntimeError) as cm:
            self.step(argv, timeout=1)
        self.assertNotIsInstance(cm.exception, J.JobError)
        self.assertEqual(str(cm.exception), "Stopped after 0 minutes.")
        self.assertLess(time.time() - t0, 10)
        size = os.path.getsize(J._lpath(JOB["id"]))
        time.sleep(0.4)
        self.assertEqual(os.path.getsize(J._lpath(JOB["id"])), size)
        self.assertIn(b"tick\n", log())
        # nothing of it left anywhere: no process runs that loop
        out = subprocess.run(["pgrep", "-f", "while true; do echo tick " + ROOT], stdout=subprocess.PIPE)
        self.assertEqual(out.stdout, b"")

    def test_environment(self):
        argv = ["sh", "-c", "echo $HOME:$PATH:$FOO:$(id -un)"]
        self.step(argv)
        self.step(argv, extra_env={})
        self.step(argv, extra_env=None)
        self.step(argv, extra_env={"HOME": "/tmp/h", "FOO": "bar", "PATH": "/usr/bin:/bin"})
        lines = [l for l in log().decode().split("\n") if l and not l.startswith("$ ")]
        home = C.user_home("www")
        plain = "%s:%s:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin::www" % (home, C.wrapper_dir("83"))
        self.assertEqual(lines, [plain, plain, plain, "/tmp/h:/usr/bin:/bin:bar:www"])

    def test_start_failures_pass_unchanged(self):
        with self.assertRaises(FileNotFoundError):
            self.step(["no-such-program-here"])
        self.assertEqual(log(), b"\n$ no-such-program-here\n")
        with self.assertRaises(FileNotFoundError):
            J.step(JOB, "www", ["true"], APP.dir + "/missing", "83")
        with self.assertRaises(KeyError):
            J.step(JOB, "no-such-user-qm", ["true"], APP.dir, "83")

    def test_dedicated_user(self):
        app = artisan_app.make("iso-steps.test", user=accounts.ISOLATED)
        J.step(JOB, accounts.ISOLATED, ["sh", "-c", "id -un; umask"], app.dir, "83")
        self.assertTrue(log().endswith(("\n%s\n0027\n" % accounts.ISOLATED).encode()), log())


class Artisan(unittest.TestCase):
    def test_log_and_result(self):
        rec, text = run_job("artisan", str(APP.sid), {"args": ["say"]})
        self.assertEqual((rec["status"], rec["result"], rec["error"]), ("done", None, ""))
        self.assertEqual(text, "\n$ php artisan say\nhello from artisan\nto stderr\n\nDone.\n")

    def test_arguments(self):
        rec, text = run_job("artisan", str(APP.sid), {"args": ["args", "--opt=a b", "it's"]})
        self.assertEqual(text, "\n$ php artisan args '--opt=a b' 'it'\"'\"'s'\n"
                               "[\"--opt=a b\",\"it's\",\"--no-interaction\"]\n\nDone.\n")
        rec, text = run_job("artisan", str(APP.sid), {"args": []})
        self.assertEqual(text, "\n$ php artisan \nLaravel Framework 8.83.27\n\nDone.\n")

    def test_failure(self):
        rec, text = run_job("artisan", str(APP.sid), {"args": ["fail", "1", "https://u:secret@h/r.git"]})
        err = "\"php artisan fail 1 https://***@h/r.git\" ended with exit code 1. See the log above."
        self.assertEqual((rec["status"], rec["error"]), ("failed", err))
        self.assertEqual(text, "\n$ php artisan fail 1 https://***@h/r.git\nfailing now\n\nFAILED: " + err + "\n")
        rec, text = run_job("artisan", str(APP.sid), {})
        self.assertEqual(rec["error"], "'args'")
        self.assertNotIn("$ ", text)

    def test_own_time_limit(self):
        rec, text = run_job("artisan", str(APP.sid), {"args": ["wait", "30"], "timeout": 1})
        self.assertEqual(rec["error"], "Stopped after 0 minutes.")
        self.assertTrue(text.endswith("\nRuntimeError: Stopped after 0 minutes.\n"), text)

    def test_permission_reset(self):
        target = APP.dir + "/storage/logs/laravel.log"
        for args, reset in [(["config:cache"], True), (["optimize", "--x"], True), (["config:clear"], True),
                            (["optimize:clear"], True), (["cache:clear"], False), (["OPTIMIZE"], False),
                            (["route:cache"], False)]:
            testlib.write(target, "x")
            os.chown(target, 0, 0)
            os.chmod(target, 0o600)
            rec, text = run_job("artisan", str(APP.sid), {"args": args})
            self.assertEqual(rec["status"], "done", text)
            st = os.stat(target)
            self.assertEqual((st.st_uid == accounts.ids("www")[0], stat.S_IMODE(st.st_mode) == 0o664),
                             (reset, reset), args)


@unittest.skipUnless(laravel.available(), "Debian's packaged Laravel framework is not installed")
class RealLaravel(unittest.TestCase):
    """Artisan jobs on a real Laravel 8 app of a dedicated site user."""

    @classmethod
    def setUpClass(cls):
        cls.sid, cls.dir = laravel.add_site(panel.Panel(), "real-laravel.test", user=accounts.ISOLATED)
        site = C.aa_site(cls.sid)

        def add(st):
            import qm_apps as A
            st["apps"][str(cls.sid)] = A.new_record(site, cls.dir, "adopt")
        C.update_state(add)

    def test_migrate(self):
        rec, text = run_job("artisan", str(self.sid), {"args": ["migrate", "--force"]})
        self.assertEqual(rec["status"], "done", text)
        self.assertTrue(text.startswith("\n$ php artisan migrate --force\n"), text)
        self.assertIn("Migrated:", text)
        self.assertNotIn("\x1b", text)
        rec, text = run_job("artisan", str(self.sid), {"args": ["migrate:status"]})
        self.assertIn("| Yes  | 2019_08_19_000000_create_failed_jobs_table", text)

    def test_config_cache_resets_permissions(self):
        target = self.dir + "/storage/logs/laravel.log"
        testlib.write(target, "x")
        os.chown(target, 0, 0)
        os.chmod(target, 0o666)
        rec, text = run_job("artisan", str(self.sid), {"args": ["config:cache"]})
        self.assertEqual(rec["status"], "done", text)
        self.assertIn("Configuration cached successfully!", text)
        st = os.stat(target)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (accounts.ids(accounts.ISOLATED)[0], 0o640))   # dedicated user: closed to others
        rec, text = run_job("artisan", str(self.sid), {"args": ["no:such-command"]})
        self.assertEqual(rec["error"], "\"php artisan no:such-command\" ended with exit code 1. See the log above.")
        self.assertIn("no:such-command", text.split("\n$ ", 1)[1])


class Composer(unittest.TestCase):
    def tearDown(self):
        for p in (C.COMPOSER_PHAR, C.BIN + "/code.txt"):
            if os.path.exists(p):
                os.unlink(p)

    def test_not_installed(self):
        rec, text = run_job("composer", str(APP.sid), {"args": ["install"]})
        self.assertEqual(rec["error"], "Composer is not installed yet. Click Install Composer first.")
        self.assertEqual(text, "\nFAILED: Composer is not installed yet. Click Install Composer first.\n")

    def test_runs_with_added_options(self):
        write_phar()
        target = APP.dir + "/storage/x.txt"
        testlib.write(target, "x", 0o600)
        rec, text = run_job("composer", str(APP.sid), {"args": ["outdated", "--direct"]})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(text, "\n$ composer outdated --direct\n"
                               "[\"outdated\",\"--direct\",\"--no-interaction\",\"--no-ansi\"]\n\nDone.\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o664)
        testlib.write(C.BIN + "/code.txt", "2")
        rec, text = run_job("composer", str(APP.sid), {"args": ["install"]})
        self.assertEqual(rec["error"], "\"composer install\" ended with exit code 2. See the log above.")


class ComposerSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = composer_site.start(ROOT)
        cls.env = cls.site.env

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        if os.path.exists(C.COMPOSER_PHAR):
            os.unlink(C.COMPOSER_PHAR)

    def test_install_and_mismatch(self):
        body = (FAKE_PHAR + "/*" + "x" * PHAR_SIZE + "*/").encode()
        routes = self.site.routes
        routes["/download/latest-stable/composer.phar"] = (200, body, {})
        routes["/download/latest-stable/composer.phar.sha256"] = (
            200, hashlib.sha256(body).hexdigest().encode() + b"  composer.phar\n", {})
        rec, text = run_job("composer_setup", None, {}, env=self.env)
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(text, "Downloading composer.phar from 127.0.0.1 ...\n"
                               "Composer 2.8.4 installed in %s\n\nDone.\n" % C.COMPOSER_PHAR)
        routes["/download/latest-stable/composer.phar.sha256"] = (200, b"00" * 32, {})
        rec, text = run_job("composer_setup", None, {}, env=self.env)
        self.assertEqual(rec["error"], "The Composer download did not match its checksum. Try again later.")
        self.assertTrue(text.startswith("Downloading composer.phar from 127.0.0.1 ...\n\nFAILED: The Composer"), text)
        self.assertIn("Traceback", text)
        self.assertEqual(testlib.read(C.COMPOSER_PHAR, True), body)     # the copy in place is kept


class Octane(unittest.TestCase):
    def setUp(self):
        write_phar()
        self.pkg = APP.dir + "/vendor/laravel/octane"
        if os.path.islink(self.pkg) or os.path.isfile(self.pkg):
            os.unlink(self.pkg)
        elif os.path.isdir(self.pkg):
            os.rmdir(self.pkg)

    def tearDown(self):
        for p in (C.COMPOSER_PHAR, C.BIN + "/code.txt"):
            if os.path.exists(p):
                os.unlink(p)

    def test_require_then_install(self):
        rec, text = run_job("octane_install", str(APP.sid), {"server": "swoole"})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(text, "\n$ composer require laravel/octane --no-interaction --no-ansi\n"
                               "[\"require\",\"laravel\\/octane\",\"--no-interaction\",\"--no-ansi\"]\n"
                               "\n$ php artisan octane:install --server=swoole --no-interaction\n"
                               "Octane installed (--server=swoole)\n\nDone.\n")
        self.assertTrue(os.path.isdir(self.pkg))
        # a second run finds the package and runs the installer only
        rec, text = run_job("octane_install", str(APP.sid), {"server": "frankenphp"})
        self.assertEqual(text.count("$ "), 1, text)
        self.assertIn("$ php artisan octane:install --server=frankenphp --no-interaction\n", text)

    def test_package_present_as_link_or_absent_as_file(self):
        os.makedirs(APP.dir + "/vendor/laravel/octane-real", exist_ok=True)
        os.symlink("octane-real", self.pkg)
        rec, text = run_job("octane_install", str(APP.sid), {"server": "roadrunner"})
        self.assertEqual(text.count("$ "), 1, text)
        os.unlink(self.pkg)
        testlib.write(self.pkg, "not a folder")
        testlib.write(C.BIN + "/code.txt", "1")
        rec, text = run_job("octane_install", str(APP.sid), {"server": "roadrunner"})
        err = "\"composer require laravel/octane\" ended with exit code 1. See the log above."
        self.assertEqual(rec["error"], err)
        self.assertNotIn("octane:install", text)        # a failed require ends the job

    def test_unknown_server(self):
        for server in ["FrankenPHP", "", "nginx", None, ["swoole"]]:
            rec, text = run_job("octane_install", str(APP.sid), {"server": server})
            self.assertEqual((rec["error"], text), ("Unknown server.", "\nFAILED: Unknown server.\n"), server)
        rec, text = run_job("octane_install", str(APP.sid), {})
        self.assertEqual(rec["error"], "'server'")
        self.assertNotIn("$ ", text)


INSTALL_SOFT = """#!/bin/bash
echo "$PWD $*" >> "%(root)s/install_soft.calls"
echo "installer output for $3"
case "$3" in imagemagick) m=imagick ;; opcache) m="Zend OPcache" ;; *) m="$3" ;; esac
if [ -f "%(root)s/install_soft.slow" ]; then
  (while true; do echo tick %(root)s; sleep 0.05; done) &
  sleep 60
fi
grep -qx "$3" "%(root)s/install_soft.refuse" 2>/dev/null && exit 1
echo "$m" >> "%(root)s/php82.mods"
exit 0
"""

STAND_IN_PHP = """#!/bin/sh
[ "$1" = "-m" ] && { echo "[PHP Modules]"; cat "%(root)s/php82.mods" 2>/dev/null; }
exit 0
"""


class Extensions(unittest.TestCase):
    def setUp(self):
        testlib.write(C.PANEL + "/install/install_soft.sh", INSTALL_SOFT % {"root": ROOT})
        testlib.write(C.PHP_BASE + "/82/bin/php", STAND_IN_PHP % {"root": ROOT}, 0o755)
        testlib.write(ROOT + "/php82.mods", "Core\nredis\n")
        for f in ("install_soft.calls", "install_soft.refuse", "install_soft.slow"):
            if os.path.exists(ROOT + "/" + f):
                os.unlink(ROOT + "/" + f)

    def calls(self):
        try:
            return testlib.read(ROOT + "/install_soft.calls").splitlines()
        except OSError:
            return []

    def test_installs_and_checks(self):
        rec, text = run_job("exts", None, {"php": "82", "exts": ["redis", "imagick", "opcache"]})
        self.assertEqual((rec["status"], rec["result"], rec["error"]), ("done", None, ""), text)
        d = C.PANEL + "/install"
        self.assertEqual(self.calls(), [d + " 1 install redis 82", d + " 1 install imagemagick 82",
                                        d + " 1 install opcache 82"])
        self.assertEqual(text, "Installing PHP extension redis for PHP 8.2 (this can take a few minutes) ...\n"
                               "OK   redis installed\n"
                               "Installing PHP extension imagick for PHP 8.2 (this can take a few minutes) ...\n"
                               "OK   imagick installed\n"
                               "Installing PHP extension opcache for PHP 8.2 (this can take a few minutes) ...\n"
                               "OK   opcache installed\n\nDone.\n")
        jobs = os.listdir(C.JOBS)
        self.assertNotIn(rec["id"] + ".sh", jobs)
        self.assertIn("installer output for imagemagick", testlib.read(J._lpath(rec["id"]) + ".out"))

    def test_missing_afterwards(self):
        testlib.write(ROOT + "/install_soft.refuse", "intl\nexif\n")
        rec, text = run_job("exts", None, {"php": "82", "exts": ["intl", "fileinfo", "exif"]})
        self.assertEqual(rec["error"], "Not installed: intl, exif")
        self.assertIn("FAIL intl did not install (details: %s.out)\n" % J._lpath(rec["id"]), text)
        self.assertTrue(text.endswith("\nFAILED: Not installed: intl, exif\n"), text)
        self.assertNotIn("Traceback", text)

    def test_empty_list(self):
        rec, text = run_job("exts", None, {"php": "82", "exts": []})
        self.assertEqual((rec["status"], text), ("done", "\nDone.\n"))
        self.assertEqual(self.calls(), [])

    def test_tag_refused(self):
        for tag, shown in [("8.2", "8.2"), ("8", "8"), ("823", "823"), ("", "?"), (None, "None"), (82, "82"),
                           ("\u0668\u0662", "\u0668\u0662"), ("82\n", "82\n"), ("../82", "../82")]:
            rec, text = run_job("exts", None, {"php": tag, "exts": ["redis"]})
            self.assertEqual(rec["error"], "PHP %s is not installed in aaPanel." % shown, tag)
            self.assertNotIn("Traceback", text)
        self.assertEqual(self.calls(), [])
        self.assertEqual([n for n in os.listdir(C.JOBS) if n.endswith(".sh")], [])

    def test_unknown_name(self):
        rec, text = run_job("exts", None, {"php": "82", "exts": ["redis", "nope"]})
        self.assertEqual(rec["error"], "'nope'")
        self.assertEqual(self.calls(), [])
        self.assertEqual(testlib.read(C.JOBS + "/" + rec["id"] + ".sh"), "")

    def test_time_limit_ends_the_group(self):
        testlib.write(ROOT + "/install_soft.slow", "")
        rec, text = run_job("exts", None, {"php": "82", "exts": ["redis"]}, env={"QM_EXTS_TIMEOUT": "1"})
        script = C.JOBS + "/" + rec["id"] + ".sh"
        self.assertEqual(rec["error"], "Command '['bash', '%s']' timed out after 1 seconds" % script)
        self.assertTrue(text.endswith("\nTimeoutError: " + rec["error"] + "\n"), text)
        self.assertTrue(os.path.exists(script))
        out = J._lpath(rec["id"]) + ".out"
        size = os.path.getsize(out)
        time.sleep(0.3)
        self.assertEqual(os.path.getsize(out), size)
        left = subprocess.run(["pgrep", "-f", "while true; do echo tick " + ROOT], stdout=subprocess.PIPE)
        self.assertEqual(left.stdout, b"")


if __name__ == "__main__":
    unittest.main()
