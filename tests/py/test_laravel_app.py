"""The real Laravel app of tests/fixtures/laravel-app, run by the system as
the shared web user and as a dedicated user, through the PHP wrappers."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import unittest

import accounts
import laravel
import php as php_fixture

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


if __name__ == "__main__":
    unittest.main()
