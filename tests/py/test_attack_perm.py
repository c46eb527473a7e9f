"""fix_permissions under a hostile tenant: `current`, `storage` or
`bootstrap` pointed at another tenant's website, or swapped for such a link
in a loop while root walks, must hand nothing of the other website over,
nor open a dedicated site's files to the group www."""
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


    def test_deep_folder_swapped_in_a_loop_in_a_large_tree(self):
        # Large enough that several threads walk it while the tenant swaps.
        app = folder(self.evil + "/app", WWW)
        data = folder(app + "/storage/framework/cache/data", WWW)
        for a in range(30):
            d = folder("%s/%02d" % (data, a), WWW)
            for i in range(200):
                owned("%s/%d" % (d, i), WWW)
        folder(data + "/07/sub", WWW)
        tenant.as_user("www", os.symlink, self.victim + "/storage", data + "/07/sub.alt")
        with tenant.Swapper("www", data + "/07/sub", data + "/07/sub.alt"):
            for _ in range(30):
                A.fix_permissions(app, "www")
        self.assert_victim_untouched()


class HardLinks(Tenants):
    """A tenant's hard link to another tenant's file inside its own tree (the
    file is open to others, so the kernel lets the tenant link it): root
    changes neither its owner nor its mode."""

    def setUp(self):
        Tenants.setUp(self)
        self.open_file = owned(self.victim + "/storage/logs/open.log", ISO)
        os.chmod(self.open_file, 0o666)

    def assert_open_file_untouched(self):
        st = os.lstat(self.open_file)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), ISO + (0o666,))

    def test_fix_permissions_leaves_a_linked_file(self):
        app = folder(self.evil + "/app", WWW)
        for d in ("storage", "storage/logs", "bootstrap", "bootstrap/cache"):
            folder(app + "/" + d, WWW)
        mine = owned(app + "/storage/logs/mine.log", (0, 0))
        tenant.as_user("www", os.link, self.open_file, app + "/storage/logs/laravel.log")
        tenant.as_user("www", os.link, self.open_file, app + "/bootstrap/cache/config.php")
        self.assertEqual(A.fix_permissions(app, "www"), 1)      # only the tenant's own file
        self.assert_open_file_untouched()
        self.assert_victim_untouched()
        st = os.lstat(mine)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (WWW[0], 0o664))

    def test_log_folder_leaves_a_linked_file(self):
        sid = 7100 + _n[0]
        ld = A.ensure_log_dir(sid, "www")
        tenant.as_user("www", os.link, self.open_file, ld + "/worker-1.log")
        own = owned(ld + "/schedule.log", (0, 0))
        A.ensure_log_dir(sid, "www")
        self.assert_open_file_untouched()
        self.assertEqual(os.lstat(own).st_uid, WWW[0])


class DedicatedModes(unittest.TestCase):
    """A dedicated site's files are never opened to the group www that every
    other www site's PHP runs in: fix_permissions only takes bits away."""

    def test_private_files_stay_private_to_the_group(self):
        _n[0] += 1
        app = folder(ROOT + "/www/wwwroot/d%d-%d" % (os.getpid(), _n[0]), ISO)

        def plant(app):
            os.umask(0o027)   # folders the group may search
            for d in ("storage/framework/sessions", "storage/logs", "bootstrap/cache"):
                os.makedirs(app + "/" + d)
            for f, mode in (("storage/framework/sessions/sess1", 0o600), ("storage/logs/laravel.log", 0o666),
                            ("bootstrap/cache/packages.php", 0o600)):
                with open(app + "/" + f, "w") as fh:
                    fh.write("secret session\n")
                os.chmod(app + "/" + f, mode)
        tenant.as_user(accounts.ISOLATED, plant, app)
        # root-made entries (an Artisan command run as root) go to the user as well
        root_made = owned(app + "/storage/framework/sessions/sess2", (0, 0))
        A.fix_permissions(app, accounts.ISOLATED)
        sess = app + "/storage/framework/sessions/sess1"
        self.assertEqual(os.lstat(sess).st_mode & 0o777, 0o600)
        self.assertEqual(os.lstat(root_made).st_mode & 0o777, 0o600)
        self.assertEqual(os.lstat(root_made).st_uid, ISO[0])
        self.assertEqual(os.lstat(app + "/storage/logs/laravel.log").st_mode & 0o777, 0o640)
        self.assertEqual(os.lstat(app + "/storage").st_mode & 0o777, 0o750)
        self.assertEqual(os.lstat(app + "/storage").st_gid, WWW[1])
        # what www (another site's PHP) can do with them now
        for p in (sess, root_made):
            with self.assertRaises(PermissionError):
                tenant.as_user("www", testlib.read, p)
        with self.assertRaises(PermissionError):
            tenant.as_user("www", testlib.write, app + "/storage/logs/laravel.log", "forged\n")
        # the user itself still reads and writes everything
        for p in (sess, root_made, app + "/storage/logs/laravel.log"):
            tenant.as_user(accounts.ISOLATED, testlib.read, p)
        tenant.as_user(accounts.ISOLATED, testlib.write, app + "/storage/framework/sessions/sess3", "new\n")


class SharedStorage(Tenants):
    """The releases layout's storage link: shared/storage itself goes to the
    site user, and swapping it for a link to another website in a loop hands
    nothing of that website over."""

    def release(self):
        base = self.evil
        rel = folder(base + "/releases/1", WWW)
        folder(base + "/releases", WWW)
        folder(base + "/shared", WWW)
        os.makedirs(base + "/shared/storage/logs")   # made by root
        tenant.as_user("www", os.symlink, "../../shared/storage", rel + "/storage")
        tenant.as_user("www", os.symlink, "releases/1", base + "/current")
        return base

    def test_the_shared_storage_folder_is_the_users(self):
        base = self.release()
        self.assertEqual(A.fix_permissions(base + "/current", "www"), 2)   # storage itself and logs
        st = os.lstat(base + "/shared/storage")
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), WWW + (0o775,))

    def test_shared_storage_swapped_in_a_loop(self):
        base = self.release()
        tenant.as_user("www", os.symlink, self.victim + "/storage", base + "/shared/storage.alt")
        with tenant.Swapper("www", base + "/shared/storage", base + "/shared/storage.alt"):
            for _ in range(200):
                A.fix_permissions(base + "/current", "www")
        self.assert_victim_untouched()
        A.fix_permissions(base + "/current", "www")
        self.assertEqual(os.lstat(base + "/shared/storage").st_uid, WWW[0])


if __name__ == "__main__":
    unittest.main()
