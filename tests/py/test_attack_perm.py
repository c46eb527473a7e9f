"""fix_permissions under a hostile tenant: `current`, `storage` or
`bootstrap` pointed at another tenant's website, or swapped for such a link
in a loop while root walks, must hand nothing of the other website over."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import unittest

import accounts
import tenant

import qm_apps as A

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
_n = [0]


def folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, *owner)
    return path


def owned(path, owner, text="x"):
    testlib.write(path, text, 0o600)
    os.chown(path, *owner)
    return path


class Tenants(unittest.TestCase):

    def setUp(self):
        _n[0] += 1
        self.victim = folder(ROOT + "/www/wwwroot/v%d-%d" % (os.getpid(), _n[0]), ISO)
        for d in ("storage", "storage/logs", "bootstrap", "bootstrap/cache"):
            folder(self.victim + "/" + d, ISO)
        self.theirs = [owned(self.victim + "/storage/logs/laravel.log", ISO),
                       owned(self.victim + "/bootstrap/cache/config.php", ISO)]
        self.evil = folder(ROOT + "/www/wwwroot/e%d-%d" % (os.getpid(), _n[0]), WWW)

    def assert_victim_untouched(self):
        for p in self.theirs + [self.victim + "/storage", self.victim + "/storage/logs",
                                self.victim + "/bootstrap/cache"]:
            st = os.lstat(p)
            self.assertEqual((st.st_uid, st.st_gid), ISO, p)
        for p in self.theirs:
            self.assertEqual(os.lstat(p).st_mode & 0o777, 0o600, p)

    def test_current_pointed_at_the_other_website(self):
        tenant.as_user("www", os.symlink, self.victim, self.evil + "/current")
        A.fix_permissions(self.evil + "/current", "www")
        self.assert_victim_untouched()

    def test_trees_pointed_at_the_other_website(self):
        app = folder(self.evil + "/app", WWW)
        folder(app + "/bootstrap", WWW)
        tenant.as_user("www", os.symlink, self.victim + "/storage", app + "/storage")
        tenant.as_user("www", os.symlink, self.victim + "/bootstrap/cache", app + "/bootstrap/cache")
        self.assertEqual(A.fix_permissions(app, "www"), 0)
        self.assert_victim_untouched()

    def test_storage_swapped_in_a_loop(self):
        app = folder(self.evil + "/app", WWW)
        folder(app + "/storage/framework", WWW)
        own = owned(app + "/storage/framework/root-made", (0, 0))   # as if root ran artisan
        tenant.as_user("www", os.symlink, self.victim + "/storage", app + "/storage.alt")
        with tenant.Swapper("www", app + "/storage", app + "/storage.alt"):
            for _ in range(200):
                A.fix_permissions(app, "www")
        self.assert_victim_untouched()
        A.fix_permissions(app, "www")
        self.assertEqual(os.lstat(own).st_uid, WWW[0])

    def test_app_folder_swapped_in_a_loop(self):
        app = folder(self.evil + "/app", WWW)
        folder(app + "/storage", WWW)
        tenant.as_user("www", os.symlink, self.victim, self.evil + "/app.alt")
        with tenant.Swapper("www", app, self.evil + "/app.alt"):
            for _ in range(200):
                A.fix_permissions(app, "www")
        self.assert_victim_untouched()


if __name__ == "__main__":
    unittest.main()
