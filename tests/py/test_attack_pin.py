"""Root changes entries by name in folders a site user writes, and keeps an
entry only while the very entry opened never left its name. The tenant
attacks that check: the hard link of another site's open file that root
opened is moved to a folder beside its own and removed there, while the
folders are removed or trade names (so that their paths read alike); and
entries below paths longer than PATH_MAX, or with names ending in the
kernel's marker of a removed entry. Root must never cut, hand over or open
up the other site's file."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import time
import unittest

import accounts
import tenant

import qm_apps as A
import qm_tick as K

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
MB = 1024 * 1024
_n = [0]


def folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, *owner)
    return path


def big(path, owner, size=6 * MB):
    """A log of size bytes (sparse) ending in a whole line, open to all."""
    with open(path, "wb") as f:
        f.truncate(size - 6)
        f.seek(size - 6)
        f.write(b"\nlast\n")
    os.chown(path, *owner)
    os.chmod(path, 0o666)
    return path


def looks(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, st.st_mode & 0o7777, st.st_size, st.st_mtime_ns


def head(path):
    with open(path, "rb") as f:
        return f.read(64)


class TwinFolder(tenant.RenameLoop):
    """While active, tests/fixtures/twin_folder.c races root as the user:
    `name` in `folder` toggles between a hard link of `path` and nothing, and
    a link root opened is moved into a folder beside `folder` and removed
    there; with mode "remove" that folder is "<folder> (deleted)" and
    `folder` is removed, with "swap" it is "<folder>.new" and trades names
    with `folder` in a loop meanwhile."""

    def __init__(self, user, path, folder, name, mode):
        tenant.RenameLoop.__init__(self, user, path, folder, [name, mode])

    @staticmethod
    def program():
        return tenant.compiled("twin_folder")


class Racing(unittest.TestCase):

    def setUp(self):
        _n[0] += 1
        self.base = folder(ROOT + "/pin-%d-%d" % (os.getpid(), _n[0]), (0, 0))
        os.chmod(self.base, 0o755)

    def race(self, call, victim, seconds):
        """call() again and again for seconds, or until the victim changed
        (looked at by its status: opening it would tell the tenant)."""
        was, text = looks(victim), head(victim)
        end, n = time.time() + seconds, 0
        while time.time() < end:
            call()
            n += 1
            if looks(victim) != was:
                break
        self.assertEqual(looks(victim), was, "changed after %d calls" % n)
        self.assertEqual(head(victim), text)

    def cut_raced(self, racer, mode, seconds):
        """The tenant's worker-1.log cut again and again while racer(mode)
        toggles a hard link of another site's oversized log in."""
        victim = big(folder(self.base + "/other-" + mode, ISO) + "/laravel.log", ISO)
        logs = folder(folder(self.base + "/site-" + mode, WWW) + "/logs", WWW)
        with racer("www", victim, logs, "worker-1.log", mode):
            self.race(lambda: K._cut(logs + "/worker-1.log", MB), victim, seconds)

    def fix_raced(self, racer, mode, files, seconds):
        """fix_permissions of a dedicated site's app with `files` more
        entries (over 4096: helper threads pin at once, each with its own
        watch) while racer(mode) toggles a www site's open file into its logs."""
        victim = big(folder(self.base + "/other-%s-%d" % (mode, files), WWW) + "/open.log", WWW, 4096)
        app = folder(self.base + "/app-%s-%d" % (mode, files), ISO)
        logs = folder(folder(app + "/storage", ISO) + "/logs", ISO)
        for i in range(files):
            d = folder("%s/storage/%02d" % (app, i // 200), ISO)
            open("%s/%d" % (d, i), "w").close()
        before = testlib.open_fds()
        with racer(accounts.ISOLATED, victim, logs, "laravel.log", mode):
            self.race(lambda: A.fix_permissions(app, accounts.ISOLATED), victim, seconds)
        self.assertEqual(testlib.open_fds(), before)


MODES = ("swap", "remove")


class MovedBesideItsFolder(Racing):
    """The link root opened leaves its folder for one beside it and is
    removed there, while the kernel's path of what root opened reads as its
    folder's path plus the name: the folder was removed and the other one
    named as the kernel names a removed folder, or the two folders trade
    names between root's reads of the two paths."""

    def test_log_cut(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                self.cut_raced(TwinFolder, mode, 3)

    def test_fix_permissions(self):
        # the small tree is walked alone, the large one by helper threads too;
        # root's open of an entry here sends no event to time the move by
        for mode, files in (("remove", 0), ("swap", 30 * 200)):
            with self.subTest(mode=mode, files=files):
                self.fix_raced(TwinFolder, mode, files, 1.5)


class UnnamedEntries(Racing):
    """Entries below a path longer than PATH_MAX, or with a name ending as
    the kernel's marker of a removed entry: the other site's file toggled in
    there is left alone, and what root made there is still handed over."""

    def deep(self, top, owner):
        """A folder below top whose path is longer than PATH_MAX; its path."""
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        path = top
        try:
            for i in range(20):
                name = ("%02d" % i) * 120
                os.mkdir(name, 0o755, dir_fd=fd)
                os.chown(name, *owner, dir_fd=fd, follow_symlinks=False)
                nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd, path = nfd, path + "/" + name
        finally:
            os.close(fd)
        self.assertGreater(len(path), 4096)
        return path

    def test_fix_permissions(self):
        other = folder(self.base + "/other", WWW)
        victim = big(other + "/open.log", WWW, 4096)
        app = folder(self.base + "/app", ISO)
        storage = folder(app + "/storage", ISO)
        deep = self.deep(storage, ISO)
        plain = folder(storage + "/logs", ISO)

        def place(path, suffix):
            """Two files root made in the folder at path (reached by descriptors)."""
            fd = os.open(storage, os.O_RDONLY | os.O_DIRECTORY)
            try:
                for part in path[len(storage) + 1:].split("/"):
                    nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                    os.close(fd)
                    fd = nfd
                made = []
                for name, mode in (("private.log" + suffix, 0o600), ("open.log" + suffix, 0o666)):
                    f = os.open(name, os.O_WRONLY | os.O_CREAT, mode, dir_fd=fd)
                    os.fchmod(f, mode)
                    made.append(f)
                return fd, made
            except BaseException:
                os.close(fd)
                raise

        def toggle(where, name):
            there = {}

            def step(n):
                if not there:   # the folder is reached by descriptors, then worked in
                    fd = os.open(storage, os.O_RDONLY | os.O_DIRECTORY)
                    for part in where[len(storage) + 1:].split("/"):
                        nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                        os.close(fd)
                        fd = nfd
                    there["fd"] = fd
                try:
                    os.link(victim, name, dst_dir_fd=there["fd"])
                finally:
                    os.unlink(name, dir_fd=there["fd"])
            return tenant.Racer(accounts.ISOLATED, step)

        for where, suffix in ((deep, ""), (plain, " (deleted)")):
            with self.subTest(deep=where is deep, suffix=suffix):
                fd, made = place(where, suffix)
                try:
                    with toggle(where, "laravel.log" + suffix):
                        self.race(lambda: A.fix_permissions(app, accounts.ISOLATED), victim, 1)
                    # root's own files there, private or open to all, are handed over
                    for f, mode in zip(made, (0o600, 0o640)):
                        st = os.fstat(f)
                        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (ISO[0], WWW[1], mode))
                finally:
                    for f in made:
                        os.close(f)
                    os.close(fd)

    def test_log_cut_of_a_name_ending_as_removed(self):
        other = folder(self.base + "/other", ISO)
        victim = big(other + "/laravel.log", ISO)
        logs = folder(self.base + "/logs", WWW)
        name = "worker-1.log (deleted)"
        with tenant.LinkToggle("www", victim, logs, name):
            self.race(lambda: K._cut(logs + "/" + name, MB), victim, 1)
        # the tenant's own oversized log of that name, writable by it alone, is cut
        for left in (name, ".toggle-link"):   # the toggle may have left a link of the victim
            if os.path.lexists(logs + "/" + left):
                os.unlink(logs + "/" + left)
        own = big(logs + "/" + name, WWW)
        os.chmod(own, 0o644)
        K._cut(own, MB)
        self.assertLess(os.path.getsize(own), MB)


class OwnEntries(Racing):
    """The user's own file, which root changes without watching its folder,
    and a hard link of another site's open file take turns at one name:
    what root looked at by name is the user's, what it opens may be the
    other's. Root leaves the other site's file alone."""

    def test_fix_permissions_and_log_folder(self):
        victim = big(folder(self.base + "/other", WWW) + "/open.log", WWW, 4096)
        app = folder(self.base + "/app", ISO)
        logs = folder(folder(app + "/storage", ISO) + "/logs", ISO)
        sid = 7950 + _n[0]
        ld = A.ensure_log_dir(sid, accounts.ISOLATED)
        cases = (("fix_permissions", logs, lambda: A.fix_permissions(app, accounts.ISOLATED)),
                 ("ensure_log_dir", ld, lambda: A.ensure_log_dir(sid, accounts.ISOLATED)))
        for what, where, call in cases:
            with self.subTest(what):
                with tenant.LinkToggle(accounts.ISOLATED, victim, where, "laravel.log", own_size=0):
                    self.race(call, victim, 1.5)


class Escape(tenant.RenameLoop):
    """While active, tests/fixtures/pin_escape.c races root as the user:
    `name` in `folder` toggles between a hard link of `path` and nothing
    while, by mode, the folder's queue of events is flooded ("flood"), the
    link is swapped in from a folder beside it and out again ("exchange"),
    or the folder trades names with a twin holding the link too
    ("dirswap")."""

    def __init__(self, user, path, folder, name, mode):
        tenant.RenameLoop.__init__(self, user, path, folder, [name, mode])

    @staticmethod
    def program():
        return tenant.compiled("pin_escape")


class LeftUnseen(Racing):
    """The link root opened leaves the watched folder other than by a
    removal there, or among more events than the watch holds: root leaves
    the other site's file alone."""

    def test_log_cut(self):
        for mode in ("flood", "exchange", "dirswap"):
            with self.subTest(mode=mode):
                self.cut_raced(Escape, mode, 1.5)

    def test_fix_permissions(self):
        for mode in ("flood", "dirswap"):
            with self.subTest(mode=mode):
                self.fix_raced(Escape, mode, 5000, 2)

    def test_log_folder(self):
        # the folder's own parent is root's: only the flood is open to the user
        other = folder(self.base + "/other", ISO)
        victim = big(other + "/laravel.log", ISO, 4096)
        sid = 7900 + _n[0]
        ld = A.ensure_log_dir(sid, "www")
        with Escape("www", victim, ld, "worker-1.log", "flood"):
            self.race(lambda: A.ensure_log_dir(sid, "www"), victim, 1)

    def test_watched_folder_removed_between_calls(self):
        # the pool keeps watching the tenant's folder after a call; the user
        # removes it, and the next calls elsewhere still pin and check
        other = folder(self.base + "/other", WWW)
        victim = big(other + "/open.log", WWW, 4096)
        app = folder(self.base + "/app", ISO)
        gone = folder(folder(app + "/storage", ISO) + "/gone", ISO)
        open(gone + "/a.log", "w").close()
        before = testlib.open_fds()
        A.fix_permissions(app, accounts.ISOLATED)
        tenant.as_user(accounts.ISOLATED, lambda: (os.unlink(gone + "/a.log"), os.rmdir(gone)))
        logs = folder(app + "/storage/logs", ISO)
        own = logs + "/own.log"
        open(own, "w").close()
        with tenant.LinkToggle(accounts.ISOLATED, victim, logs, "laravel.log"):
            self.race(lambda: A.fix_permissions(app, accounts.ISOLATED), victim, 1)
        self.assertEqual(os.lstat(own).st_uid, ISO[0])
        self.assertEqual(testlib.open_fds(), before)


if __name__ == "__main__":
    unittest.main()
