"""The real Laravel app of tests/fixtures/laravel-app, run by the system as
the shared web user and as a dedicated user, through the PHP wrappers."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import stat
import unittest

import accounts
import laravel
import php as php_fixture

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
USERS = (accounts.WWW, ISO)


def setUpModule():
    accounts.ensure()
    php_fixture.link_php(ROOT, "83")


def app_dir(user):
    return ROOT + "/www/wwwroot/app-" + user


class Boots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for user in USERS:
            laravel.install(app_dir(user), user=user)

    def test_artisan_version_as_each_user(self):
        for user in USERS:
            with self.subTest(user=user):
                code, out, err = C.run_as(user, ["php", "artisan", "--version"], app_dir(user), "83")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.strip(), "Laravel Framework " + laravel.version())

    def test_key_made_by_key_generate(self):
        for user in USERS:
            with self.subTest(user=user):
                env = testlib.read(app_dir(user) + "/.env")
                self.assertRegex(env, r"(?m)^APP_KEY=base64:[A-Za-z0-9+/]{43}=$")
                uid, gid = laravel.owner(user)
                st = os.stat(app_dir(user) + "/.env")
                self.assertEqual((st.st_uid, st.st_gid), (uid, gid))
        self.assertNotEqual(testlib.read(app_dir(USERS[0]) + "/.env"), testlib.read(app_dir(USERS[1]) + "/.env"))



def artisan(user, d, *args):
    """`php artisan` through the system's run_as; (code, out, err)."""
    return C.run_as(user, ["php", "artisan"] + list(args), d, "83")


def owner_mode(p):
    st = os.lstat(p)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


class RunAs(unittest.TestCase):
    """The app's own commands as each site user: its writes land as that user."""

    @classmethod
    def setUpClass(cls):
        for user in USERS:
            laravel.install(app_dir(user) + "-run", user=user)

    def test_migrate_queue_and_cache_as_each_user(self):
        for user, fmode in ((accounts.WWW, 0o644), (ISO, 0o640)):
            d = app_dir(user) + "-run"
            uid, gid = laravel.owner(user)
            with self.subTest(user=user):
                for args in (["migrate", "--force"], ["app:dispatch", "ran-as", user],
                             ["queue:work", "--once", "--stop-when-empty"], ["config:cache"]):
                    code, out, err = artisan(user, d, *args)
                    self.assertEqual(code, 0, (args, out, err))
                self.assertEqual(testlib.read(d + "/storage/app/ran-as"), user + "\n")
                # the user's umask: group www may read a dedicated user's files, others may not
                for p in (d + "/storage/app/ran-as", d + "/bootstrap/cache/config.php"):
                    self.assertEqual(owner_mode(p), (uid, gid, fmode), p)
                code, out, err = artisan(user, d, "queue:failed")
                self.assertIn("No failed jobs", out)

    def test_artisan_failure_gives_its_code_and_message(self):
        code, out, err = artisan(ISO, app_dir(ISO) + "-run", "no:such-command")
        self.assertEqual(code, 1)
        self.assertIn('Command "no:such-command" is not defined.', out + err)


class Inspection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = laravel.install(app_dir("inspect"), user=accounts.WWW)

    def test_laravel_version_reads_the_framework(self):
        self.assertTrue(os.path.islink(self.d + "/vendor/laravel/framework/src"))
        v = A.laravel_version(self.d)
        self.assertEqual(v, laravel.version())
        self.assertRegex(v, r"^8\.83\.\d+$")
        # the running framework agrees
        code, out, _ = artisan(accounts.WWW, self.d, "--version")
        self.assertEqual(out.strip(), "Laravel Framework " + v)
        self.assertFalse(A.is_down(self.d))


class Permissions(unittest.TestCase):
    """Root ran the app's commands: fix_permissions hands the files back."""

    def test_after_root_ran_artisan(self):
        for user, dmode, fmode in ((accounts.WWW, 0o775, 0o664), (ISO, 0o750, 0o640)):
            with self.subTest(user=user):
                d = laravel.install(app_dir(user) + "-perm", user=user)
                uid, gid = laravel.owner(user)
                log = d + "/storage/logs/laravel.log"
                for args in (["app:log", "as root"], ["config:cache"], ["view:cache"]):
                    laravel.artisan(d, "root", *args, check=True)
                self.assertEqual(owner_mode(log)[:2], (0, 0))
                code, out, err = artisan(user, d, "app:log", "as the user")
                # the framework says so (wrapped to the console's width) but still exits with 0
                self.assertIn("couldnotbeopenedinappendmode:Failedtoopenstream:Permissiondenied",
                              "".join((out + err).split()))
                self.assertNotIn("as the user", testlib.read(log))

                roots = [os.path.join(t, n) for base in ("storage", "bootstrap/cache")
                         for t, ds, fs in os.walk(d + "/" + base) for n in ds + fs
                         if os.lstat(os.path.join(t, n)).st_uid == 0]
                self.assertEqual(A.fix_permissions(d, user), len(roots))
                self.assertEqual(owner_mode(log), (uid, gid, fmode))
                self.assertEqual(owner_mode(d + "/storage/framework/views"), (uid, gid, dmode))
                cached = d + "/bootstrap/cache/config.php"
                self.assertEqual(owner_mode(cached), (uid, gid, 0o644))   # .php files keep their mode
                self.assertEqual(artisan(user, d, "app:log", "as the user")[0], 0)
                self.assertIn("as the user", testlib.read(log))
                self.assertEqual(artisan(user, d, "optimize:clear")[0], 0)
                self.assertFalse(os.path.exists(cached))
                self.assertEqual(A.fix_permissions(d, user), 0)


class EnvRoundTrip(unittest.TestCase):
    """What env_set writes is what the app's own .env parser reads, and
    config:cache picks up the new value."""

    VALUES = ["plain", "Two words", 'say "hi"', "back\\slash", "a\\nb", "it's", "p#ss", "50$ off", "${APP_ENV}",
              "a=b", "", "  padded  ", "tab\there", "\u00fcn\u00efc\u00f6de", "true", "null"]

    @classmethod
    def setUpClass(cls):
        cls.d = laravel.install(app_dir("env"), user=ISO)

    def cached(self, key):
        code, out, err = artisan(ISO, self.d, "app:config", key)
        self.assertEqual(code, 0, err)
        return json.loads(out)

    def test_values_read_back_by_the_app(self):
        env = self.d + "/.env"
        self.assertEqual(artisan(ISO, self.d, "config:cache")[0], 0)
        before = self.cached("app.name")
        for value in self.VALUES:
            with self.subTest(value=value):
                text = A.env_set(A.read_env(self.d), "APP_NOTE", value)
                with open(env, "w") as f:
                    f.write(text)
                if '"' not in value and "\\" not in value:
                    # env_get takes the quotes off but leaves the escapes in
                    self.assertEqual(A.env_get(A.read_env(self.d), "APP_NOTE"), value)
                self.assertEqual(artisan(ISO, self.d, "config:cache")[0], 0)
                got = self.cached("app.note")
                # the framework reads "true" and "null" as their kinds
                want = {"true": True, "null": None}.get(value, value)
                self.assertEqual(got, want)
        self.assertEqual(self.cached("app.name"), before)
        self.assertEqual(testlib.read(env).count("APP_NOTE="), 1)

    def test_cached_config_holds_until_cached_again(self):
        env = self.d + "/.env"
        with open(env, "w") as f:
            f.write(A.env_set(A.read_env(self.d), "APP_NAME", "First Name"))
        self.assertEqual(artisan(ISO, self.d, "config:cache")[0], 0)
        with open(env, "w") as f:
            f.write(A.env_set(A.read_env(self.d), "APP_NAME", "Second Name"))
        self.assertEqual(self.cached("app.name"), "First Name")
        self.assertEqual(artisan(ISO, self.d, "config:cache")[0], 0)
        self.assertEqual(self.cached("app.name"), "Second Name")


if __name__ == "__main__":
    unittest.main()
