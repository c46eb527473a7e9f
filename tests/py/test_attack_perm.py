"""fix_permissions under a hostile tenant: `current`, `storage` or
`bootstrap` pointed at another tenant's website, or swapped for such a link
in a loop while root walks, must hand nothing of the other website over,
nor open a dedicated site's files to the group www."""
import testlib  # noqa: F401  (first: sets the test root)

import contextlib
import os
import resource
import socket
import stat
import subprocess
import threading
import time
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


def large(data, owner, folders=30, files=200):
    """folders x files entries below data: enough that helper threads walk it."""
    for a in range(folders):
        d = folder("%s/%02d" % (data, a), WWW)
        for i in range(files):
            owned("%s/%d" % (d, i), owner)
    return data


def to_root(top):
    """The files below top root's again (the folders stay the tenant's)."""
    for dp, dn, fn in os.walk(top):
        for n in fn:
            os.chown(dp + "/" + n, 0, 0, follow_symlinks=False)


def wrong_owners(top):
    """What fix_permissions should count in the tree at top, walked here alone."""
    st = os.lstat(top)
    n = int((st.st_uid, st.st_gid) != WWW)
    for dp, dn, fn in os.walk(top):
        for name in dn + fn:
            st = os.lstat(dp + "/" + name)
            if not (stat.S_ISLNK(st.st_mode) or (not stat.S_ISDIR(st.st_mode) and st.st_nlink > 1)):
                n += (st.st_uid, st.st_gid) != WWW
    return n


def looks(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o777


def plant_nodes(test, d):
    """A character and a block device node, as a root-run tar would leave
    them, and a FIFO in d."""
    try:
        os.mknod(d + "/null", stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(d + "/disk", stat.S_IFBLK, os.makedev(7, 0))
    except PermissionError:
        test.skipTest("no device nodes here")
    os.chmod(d + "/null", 0o666)
    os.chmod(d + "/disk", 0o600)
    os.mkfifo(d + "/fifo", 0o600)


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


class LargeTrees(unittest.TestCase):
    """Trees large enough that helper threads share the walk with the caller."""

    setUp = Tenants.setUp
    assert_victim_untouched = Tenants.assert_victim_untouched

    def app(self):
        app = folder(self.evil + "/app", WWW)
        for d in ("storage", "storage/framework", "storage/framework/cache"):
            folder(app + "/" + d, WWW)
        return app, large(folder(app + "/storage/framework/cache/data", WWW), (0, 0))

    def test_the_count_is_exact_and_every_entry_fixed(self):
        app, data = self.app()
        for a in range(0, 30, 4):
            for i in range(0, 200, 3):
                os.chown("%s/%02d/%d" % (data, a, i), *(ISO if i % 2 else (WWW[0], 0)))
            os.chmod("%s/%02d" % (data, a), 0)        # the tenant's own, unreadable to itself
        os.mkfifo(data + "/01/fifo")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(ROOT + "/sock%d" % _n[0])           # a socket's path is short; the entry moves in after
        os.rename(ROOT + "/sock%d" % _n[0], data + "/02/sock")
        want = wrong_owners(app + "/storage")
        self.assertGreater(want, 6000)
        self.assertEqual(A.fix_permissions(app, "www"), want)
        self.assertEqual(wrong_owners(app + "/storage"), 0)
        for dp, dn, fn in os.walk(app + "/storage"):
            for name in dn + fn:
                st = os.lstat(dp + "/" + name)
                self.assertEqual(st.st_mode & 0o777, 0o775 if stat.S_ISDIR(st.st_mode) else 0o664, dp + "/" + name)
        self.assertEqual(A.fix_permissions(app, "www"), 0)

    def test_folders_swapped_at_several_depths(self):
        app, data = self.app()
        swapped = [app + "/storage/framework", data, data + "/05", data + "/17"]
        for p in swapped:
            tenant.as_user("www", os.symlink, self.victim + "/storage", p + ".alt")
        for _ in range(6):
            to_root(app + "/storage")   # root's again, so each walk changes entries while the tenant swaps
            with contextlib.ExitStack() as racing:
                for p in swapped:
                    racing.enter_context(tenant.Swapper("www", p, p + ".alt"))
                for _ in range(3):
                    A.fix_permissions(app, "www")
        self.assert_victim_untouched()

    def test_folders_removed_and_made_again_while_walked(self):
        app, data = self.app()

        def step(n):
            d = "%s/%02d" % (data, n // 2 % 30)
            if n % 2:
                os.mkdir(d)
                for i in range(50):
                    testlib.write("%s/%d" % (d, i), "x")
            else:
                for name in os.listdir(d):
                    os.unlink(d + "/" + name)
                os.rmdir(d)
        before = testlib.open_fds()
        with tenant.Racer("www", step):
            for _ in range(20):
                A.fix_permissions(app, "www")
        self.assertEqual(testlib.open_fds(), before)

    def test_no_descriptor_reaches_a_child_started_meanwhile(self):
        app, data = self.app()
        done, seen = threading.Event(), []

        def spawn():
            while not done.is_set():
                ls = subprocess.run(["ls", "-l", "/proc/self/fd"], close_fds=False, stdout=subprocess.PIPE,
                                    universal_newlines=True)
                seen.extend(line for line in ls.stdout.splitlines() if ROOT in line)
        th = threading.Thread(target=spawn)
        th.start()
        try:
            for _ in range(8):
                to_root(data)
                A.fix_permissions(app, "www")
        finally:
            done.set()
            th.join()
        self.assertEqual(seen, [])

    def test_thousands_of_levels_with_few_descriptors(self):
        # One folder and one root-made file a level, under a descriptor limit
        # far below the depth: the walk holds no descriptor per level.
        app = folder(self.evil + "/app", WWW)
        s = folder(app + "/storage", WWW)
        self.addCleanup(subprocess.run, ["rm", "-rf", s])   # too deep for shutil.rmtree
        levels = 5000
        fd = os.open(s, os.O_RDONLY | os.O_DIRECTORY)
        for i in range(levels):
            os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
            os.mkdir("d%d" % i, dir_fd=fd)
            sub = os.open("d%d" % i, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
        os.close(fd)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        before = testlib.open_fds()
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            self.assertEqual(A.fix_permissions(app, "www"), 2 * levels)
            self.assertEqual(testlib.open_fds(), before)
            testlib.read(self.theirs[0])      # the process opens files as before
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_device_nodes_are_not_handed_over(self):
        app = folder(self.evil + "/app", WWW)
        s = folder(app + "/storage", (0, 0))
        plant_nodes(self, s)
        A.fix_permissions(app, "www")
        for name, want in (("null", (0, 0, 0o666)), ("disk", (0, 0, 0o600)), ("fifo", WWW + (0o664,))):
            self.assertEqual(looks(s + "/" + name), want, name)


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


def race_until(call, changed, seconds=5.0):
    """call() again and again until changed() holds or the time is up: the
    calls made and whether it changed."""
    end = time.time() + seconds
    n = 0
    while time.time() < end:
        call()
        n += 1
        if changed():
            return n, True
    return n, False


class NameRaces(Tenants):
    """The tenant keeps a name toggling between a hard link of another site's
    open file and nothing (or its own file): root's look at the name and the
    entry it opens are another file for a moment, and the link is gone by the
    time root reads the link count on what it opened. Root changes nothing of
    that file, and still hands over what it made itself."""

    def setUp(self):
        Tenants.setUp(self)
        self.iso_open = owned(self.victim + "/storage/logs/open.log", ISO)    # a dedicated site's
        self.www_open = owned(folder(self.evil + "/logs", WWW) + "/open.log", WWW)   # a www site's
        for f in (self.iso_open, self.www_open):
            os.chmod(f, 0o666)

    def race(self, call, victim):
        was = looks(victim)
        calls, hit = race_until(call, lambda: looks(victim) != was)
        self.assertFalse(hit, "%s became %r after %d calls" % (victim, looks(victim), calls))

    def test_log_folder_entry(self):
        sid = 7300 + _n[0]
        ld = A.ensure_log_dir(sid, "www")
        root_made = owned(ld + "/schedule.log", (0, 0))

        def call():
            os.chown(root_made, 0, 0)     # made by root again before each call
            A.ensure_log_dir(sid, "www")
        for own in (None, 0):
            with tenant.LinkToggle("www", self.iso_open, ld, "worker-1.log", own):
                self.race(call, self.iso_open)
            self.assertEqual(looks(root_made)[:2], WWW)

    def test_fix_permissions_entry(self):
        app = folder(ROOT + "/www/wwwroot/i%d-%d" % (os.getpid(), _n[0]), ISO)
        folder(app + "/storage", ISO)
        logs = folder(app + "/storage/logs", ISO)
        root_made = owned(logs + "/root.log", (0, 0))

        def call():
            os.chown(root_made, 0, 0)
            A.fix_permissions(app, accounts.ISOLATED)
        for own in (0, None):
            with tenant.LinkToggle(accounts.ISOLATED, self.www_open, logs, "laravel.log", own):
                self.race(call, self.www_open)
            self.assertEqual(looks(root_made), (ISO[0], WWW[1], 0o600))

    def test_log_folder_leaves_device_nodes(self):
        sid = 7400 + _n[0]
        ld = A.ensure_log_dir(sid, "www")
        plant_nodes(self, ld)
        A.ensure_log_dir(sid, "www")
        for name, want in (("null", (0, 0, 0o666)), ("disk", (0, 0, 0o600)), ("fifo", WWW + (0o600,))):
            self.assertEqual(looks(ld + "/" + name), want, name)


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
