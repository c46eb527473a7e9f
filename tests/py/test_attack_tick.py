"""Log cutting under a hostile tenant: the upkeep runs as root over a log
folder the site user owns. Links, hard links and FIFOs planted there, and a
log swapped for a link or a FIFO in a loop while passes run, must never
truncate a file outside that folder nor hang the pass, and a log its user
grows without end while it is cut costs root no more than the tail kept.
What the tenant puts in the folder (tens of thousands of oversized logs,
hundreds of thousands of names it keeps listing) never makes the pass long,
and the logs the budget of a pass leaves are cut in later ones."""
import testlib  # noqa: F401  (first: sets the test root)

import ctypes
import os
import stat
import time
import unittest

import accounts
import panel
import tenant

import qm_common as C
import qm_procs as P
import qm_tick as K

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
C.ensure_dirs()
MB = 1024 * 1024
MARK = b"[log cut by Quillmoor: older lines removed]\n"


def big(path, owner=(0, 0), size=6 * MB):
    """A log of size bytes (sparse) ending in two whole lines."""
    with open(path, "wb") as f:
        f.truncate(size - 6)
        f.seek(size - 6)
        f.write(b"\nlast\n")
    os.chown(path, *owner)
    return path


def refill(*names):
    """Makes the tenant's own log among names big again, never through a link."""
    for name in names:
        try:
            fd = os.open(name, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
                continue   # the victim's second name, or a FIFO
            os.ftruncate(fd, 0)
            os.pwrite(fd, b"\nlast\n", 6 * MB - 6)
        finally:
            os.close(fd)


def run_pass():
    """Seconds of one pass, run in a child so that a pass that blocked would
    fail by its time limit (the child's start is not counted)."""
    r = testlib.python("import time, qm_tick\nt0 = time.monotonic()\nqm_tick._run()\n"
                       "print(time.monotonic() - t0)", timeout=120)
    return float(r.stdout)


def holes(path, owner, size=6 * MB):
    """A log of size bytes that are all holes (no disk cost): cut, it holds
    the marker alone."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    try:
        os.ftruncate(fd, size)
        os.fchown(fd, *owner)
    finally:
        os.close(fd)
    return path


_libc = ctypes.CDLL(None, use_errno=True)
_SYS_GETDENTS64 = 217   # x86_64
_LISTING = []


def whole_listing(folder):
    """Seconds of one listing of the whole folder with getdents64 into a
    64 MiB buffer, as the tenant's listings are made."""
    if not _LISTING:
        _LISTING.append(ctypes.create_string_buffer(64 << 20))
    buf = _LISTING[0]
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        t0 = time.monotonic()
        while _libc.syscall(ctypes.c_long(_SYS_GETDENTS64), ctypes.c_int(fd), buf, ctypes.c_size_t(len(buf))) > 0:
            pass
        return time.monotonic() - t0
    finally:
        os.close(fd)


def app_record(sid, d, workers=0):
    return {"site_id": int(sid), "dir": d, "scheduler": {"enabled": False}, "monitor": {"enabled": False},
            "workers": {str(i): {"name": "w%d" % i, "enabled": True, "processes": 1} for i in range(1, workers + 1)},
            "php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}


class Tenant(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def setUp(self):
        Tenant._n += 1
        name = "evil%d.test" % Tenant._n
        self.sid = str(self.p.add_site(name))
        rec = app_record(self.sid, self.p.site_path(int(self.sid)))
        C.write_json(C.STATE_FILE, {"apps": {self.sid: rec}, "settings": {"log_max_mb": 1}})
        self.ld = P.log_dir(self.sid)
        os.makedirs(self.ld, exist_ok=True)
        os.chown(self.ld, *WWW)
        os.chmod(self.ld, 0o750)
        # root's files outside the folder, each above the limit
        self.victims = [big(ROOT + "/victim-%d-%d" % (Tenant._n, i)) for i in range(3)]
        self.sizes = [os.path.getsize(v) for v in self.victims]

    def assert_victims_whole(self):
        for v, size in zip(self.victims, self.sizes):
            self.assertEqual(os.path.getsize(v), size, v)
            with open(v, "rb") as f:
                self.assertNotEqual(f.read(len(MARK)), MARK, v)

    def test_planted_entries(self):
        tenant.as_user("www", os.symlink, self.victims[0], self.ld + "/worker-1.log")
        tenant.as_user("www", os.mkfifo, self.ld + "/worker-2.log")
        tenant.as_user("www", os.mkdir, self.ld + "/worker-3.log")
        # a second name of a file elsewhere (as if planted while hard links were unprotected)
        os.link(self.victims[1], self.ld + "/schedule.log")
        # a folder link: followed by nobody
        tenant.as_user("www", os.symlink, ROOT, self.ld + "/up.log")
        own = big(self.ld + "/worker-4.log", WWW)
        run_pass()
        self.assert_victims_whole()
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.ld + "/worker-2.log").st_mode))
        self.assertEqual(testlib.read(own, binary=True), MARK + b"last\n")
        self.assertEqual(os.stat(own).st_uid, WWW[0])

    def test_log_swapped_for_a_link_in_a_loop(self):
        log = big(self.ld + "/worker-1.log", WWW)
        tenant.as_user("www", os.symlink, self.victims[0], self.ld + "/decoy")
        with tenant.Swapper("www", log, self.ld + "/decoy"):
            for _ in range(15):
                refill(log, self.ld + "/decoy")
                run_pass()
        self.assert_victims_whole()

    def test_log_swapped_for_a_hard_link_or_fifo_in_a_loop(self):
        log = big(self.ld + "/worker-1.log", WWW)
        os.link(self.victims[2], self.ld + "/second")
        tenant.as_user("www", os.mkfifo, self.ld + "/pipe")
        with tenant.Swapper("www", log, self.ld + "/second"):
            with tenant.Swapper("www", self.ld + "/second", self.ld + "/pipe"):
                for _ in range(15):
                    refill(log, self.ld + "/second", self.ld + "/pipe")
                    run_pass()
        self.assert_victims_whole()

    def test_log_folder_replaced_by_a_link(self):
        # root's logs folder holds the link (the user cannot put it there);
        # the pass still cuts nothing through it
        os.rmdir(self.ld)
        elsewhere = ROOT + "/elsewhere-%d" % Tenant._n
        os.makedirs(elsewhere)
        inside = big(elsewhere + "/worker-1.log")
        os.symlink(elsewhere, self.ld)
        run_pass()
        self.assertEqual(os.path.getsize(inside), 6 * MB)


class Budget(unittest.TestCase):
    """A tenant's log folder full of sparse oversized logs: each pass cuts
    the app's own logs and a few of the rest, on from where the last one
    stopped, so the pass stays short, the apps after it get their turn and
    no log is left for good."""
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def apps(self, *workers):
        """One app per count of workers, each with a log folder of www's;
        their log folders."""
        apps, folders = {}, []
        for n in workers:
            Budget._n += 1
            sid = str(self.p.add_site("many%d.test" % Budget._n))
            apps[sid] = app_record(sid, self.p.site_path(int(sid)), n)
            ld = P.log_dir(sid)
            os.makedirs(ld)
            os.chown(ld, *WWW)
            folders.append(ld)
        C.write_json(C.STATE_FILE, {"apps": apps, "settings": {"log_max_mb": 1}})
        return folders

    @staticmethod
    def cut(ld, names):
        return set(n for n in names if os.path.getsize(ld + "/" + n) == len(MARK))

    def test_tens_of_thousands_of_oversized_logs(self):
        ld, other = self.apps(2, 1)
        own = [big(ld + "/" + n, WWW) for n in ("worker-1.log", "worker-2.log", "schedule.log")]
        rest = ["junk-%05d.log" % i for i in range(20000)]
        for n in rest:
            holes(ld + "/" + n, WWW)
        theirs = big(other + "/worker-1.log", WWW)
        took = run_pass()
        self.assertLess(took, 10, "seconds for the first pass")
        for f in own + [theirs]:
            self.assertEqual(testlib.read(f, binary=True), MARK + b"last\n", f)
        first = self.cut(ld, rest)
        self.assertTrue(0 < len(first) < 100, len(first))
        for f in own:
            big(f, WWW)
        took = run_pass()
        self.assertLess(took, 10, "seconds for the second pass")
        for f in own:
            self.assertEqual(testlib.read(f, binary=True), MARK + b"last\n", f)
        self.assertGreater(self.cut(ld, rest) - first, set())
        # where the pass stopped is root's own record
        st = os.stat(C.WORK + "/log_cut.json")
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))

    def test_a_damaged_record_of_where_the_pass_stopped(self):
        # root's own record, but whatever it holds (the folder's end, as a
        # pass that stopped on its last name leaves it, a place no listing
        # gave, one of another folder, no number at all) the pass still cuts
        # the app's own logs and goes on through the rest
        ld, = self.apps(1)
        rest = ["r%02d.log" % i for i in range(40)]
        st = os.stat(ld)
        here = "%d:%d" % (st.st_dev, st.st_ino)
        sid = os.path.basename(ld)
        marks = [{"dir": here, "at": at} for at in (2 ** 63 - 1, -5, 2 ** 64 - 1, 12345, 1.5, "x", None)]
        marks += [{"dir": "1:2", "at": 99}, {"dir": here}, "x", [here, 1]]
        for mark in marks:
            with self.subTest(mark=mark):
                for n in rest + ["worker-1.log"]:
                    holes(ld + "/" + n, WWW)
                C.write_json(C.WORK + "/log_cut.json", {sid: mark})
                run_pass()
                self.assertEqual(os.path.getsize(ld + "/worker-1.log"), len(MARK))
                self.assertTrue(self.cut(ld, rest))

    def test_logs_left_by_the_budget_are_cut_later(self):
        # the tenant makes every log cut so far oversized again after each
        # pass: those listed first must not take every pass's budget
        ld, = self.apps(0)
        rest = ["r%02d.log" % i for i in range(40)]
        for n in rest:
            holes(ld + "/" + n, WWW)
        seen = set()
        for _ in range(6):
            run_pass()
            now = self.cut(ld, rest)
            self.assertTrue(now, "a pass cut none")
            seen |= now
            for n in now:
                holes(ld + "/" + n, WWW)
        self.assertEqual(seen, set(rest))

    def test_a_tenant_listing_its_crowded_log_folder(self):
        # every rename in the folder waits for the tenant's listings to let
        # go of its lock; root's cut of the tenant's own logs needs none
        ld, = self.apps(64)
        for i in range(300000):
            os.close(os.open("%s/n%06d" % (ld, i), os.O_WRONLY | os.O_CREAT, 0o644))
        own = [big(ld + "/worker-%d.log" % i, WWW) for i in range(1, 65)] + [big(ld + "/schedule.log", WWW)]
        with tenant.Lister("www", ld, 4):
            time.sleep(0.5)   # the listings under way
            took = run_pass()
        self.assertLess(took, 3, "seconds for the pass")
        for f in own:
            self.assertEqual(testlib.read(f, binary=True), MARK + b"last\n", f)

    def test_a_tenant_listing_and_changing_its_crowded_log_folder(self):
        # A dedicated site's user keeps a change of its folder queued behind
        # its listings (hard links and renames), so each look of root's that
        # takes the folder's lock, even shared, waits for a whole listing.
        # Its names are long (fewer per listing call of root's), and its
        # worker logs are a www site's files it moved in (its commands carry
        # the group www, and fix_permissions leaves those 0664): the pin of
        # such a log watches the folder. The pass waits for a few listings,
        # not for one per call or per log.
        Budget._n += 1
        sid = str(self.p.add_site("crowd%d.test" % Budget._n))
        self.p.isolate(int(sid), accounts.ISOLATED)
        rec = app_record(sid, self.p.site_path(int(sid)), 16)
        rec["user_seen"] = accounts.ISOLATED
        C.write_json(C.STATE_FILE, {"apps": {sid: rec}, "settings": {"log_max_mb": 1}})
        ld = P.log_dir(sid)
        os.makedirs(ld)
        os.chown(ld, ISO[0], WWW[1])
        os.chmod(ld, 0o750)
        for i in range(150000):
            os.close(os.open("%s/n%06d%s" % (ld, i, "x" * 240), os.O_WRONLY | os.O_CREAT, 0o644))
        storage = ROOT + "/www-storage-%d" % Budget._n
        os.makedirs(storage)
        os.chown(storage, *WWW)
        os.chmod(storage, 0o775)

        def move_in(src, dst):
            os.rename(src, dst)
            fd = os.open(dst, os.O_WRONLY | os.O_NOFOLLOW)
            try:
                os.pwrite(fd, b"\nlast\n", 6 * MB - 6)
            finally:
                os.close(fd)

        moved = []
        for i in range(1, 17):
            src = storage + "/cache-%d" % i
            open(src, "wb").close()
            os.chown(src, *WWW)
            os.chmod(src, 0o664)
            moved.append(ld + "/worker-%d.log" % i)
            tenant.as_user(accounts.ISOLATED, move_in, src, moved[-1], group=WWW[1])
        self.assertEqual(os.stat(moved[0]).st_uid, WWW[0])
        own = big(ld + "/schedule.log", ISO)
        rest = ["junk-%02d.log" % i for i in range(20)]
        for n in rest:
            holes(ld + "/" + n, ISO)
        spin = ld + "/spin"
        open(spin, "w").close()
        os.chown(spin, *ISO)
        cut = []
        with tenant.Lister(accounts.ISOLATED, ld, 4):
            with tenant.RenameLoop(accounts.ISOLATED, spin, ld, ["spun"]):
                time.sleep(0.5)   # both under way
                # what root's listing of the whole folder takes meanwhile: one
                # of the tenant's listings, and the wait for the lock with it
                wait = sorted(whole_listing(ld) for _ in range(3))[1]
                for _ in range(2):
                    took = run_pass()
                    self.assertLess(took, 1 + 6 * wait, "seconds for the pass, %.3f for one listing" % wait)
                    cut.append(sum(os.path.getsize(f) == len(MARK) + 5 for f in moved))
        self.assertEqual(testlib.read(own, binary=True), MARK + b"last\n")
        self.assertTrue(0 < cut[0] < cut[1], cut)   # the moved-in logs in turn
        self.assertTrue(self.cut(ld, rest))


class HardLinkToggle(unittest.TestCase):
    """The tenant keeps worker-1.log toggling between a hard link of another
    site's oversized open log and nothing (or a big log of its own): what
    root looked at by name and what it opened differ for a moment, and the
    link is gone by the time root reads the count on its descriptor. Root
    never cuts the other site's log, and still cuts the tenant's own."""

    def test_a_name_toggled_to_another_sites_log(self):
        ld = ROOT + "/toggle-%d" % os.getpid()
        os.makedirs(ld)
        os.chown(ld, *WWW)
        other = ROOT + "/other-site-%d" % os.getpid()
        os.makedirs(other)
        os.chown(other, *ISO)
        victim = big(other + "/laravel.log", ISO)
        os.chmod(victim, 0o666)
        own = ld + "/worker-2.log"
        for own_size in (None, 6 * MB):
            with tenant.LinkToggle("www", victim, ld, "worker-1.log", own_size):
                end, n = time.time() + 5, 0
                while time.time() < end:
                    K._cut(ld + "/worker-1.log", MB)
                    n += 1
                    if os.path.getsize(victim) != 6 * MB:
                        break
                big(own, WWW)
                K._cut(own, MB)
            with open(victim, "rb") as f:
                self.assertNotEqual(f.read(len(MARK)), MARK, "cut after %d calls" % n)
            self.assertEqual(os.path.getsize(victim), 6 * MB, "cut after %d calls" % n)
            self.assertEqual(testlib.read(own, binary=True), MARK + b"last\n")


class Growing(unittest.TestCase):
    """A dedicated site user that grows its worker log without end (one
    ftruncate after another) while root cuts it: root reads a window of the
    size it found, never the moving end."""

    def test_a_log_grown_while_it_is_cut_costs_root_little(self):
        ld = ROOT + "/grow-%d" % os.getpid()
        os.makedirs(ld)
        os.chown(ld, *ISO)
        log = big(ld + "/worker-1.log", ISO)

        def grow(n, fd=[]):
            if not fd:
                fd.append(os.open(log, os.O_WRONLY | os.O_NOFOLLOW))
            # 64 MiB more each time, up to 8 TiB, then from the start again
            os.ftruncate(fd[0], (6 * MB) + (n % (1 << 17)) * 64 * MB)

        with open(C.LOG_FILE, "ab"):
            pass
        logged = os.path.getsize(C.LOG_FILE)
        with tenant.Racer(accounts.ISOLATED, grow):
            time.sleep(0.3)   # well under way
            for _ in range(3):
                _, grew = testlib.peak_growth("import qm_tick", "qm_tick._cut(%r, %d)" % (log, MB))
                self.assertLess(grew, 64, "MiB more resident while cutting")
        with open(log, "rb") as f:
            head = f.read(len(MARK))
        with open(C.LOG_FILE, "rb") as f:
            f.seek(logged)
            errors = [line for line in f.read().splitlines() if b"log not cut" in line]
        # cut, or left alone with the reason in the action log
        self.assertTrue(head == MARK or errors, (head, errors))
        self.assertEqual(os.stat(log).st_uid, ISO[0])


class Sparse(unittest.TestCase):
    """A log its user made of holes, with a line start near its end: the tail
    root keeps stays holes, so the cut costs the disk no more than the file
    did (root's own writes pass any quota the user has)."""

    def test_a_tail_of_holes_stays_holes(self):
        ld = ROOT + "/sparse-%d" % os.getpid()
        os.makedirs(ld)
        os.chown(ld, *ISO)
        log = ld + "/worker-1.log"
        keep, size = 5 * MB, 64 * MB

        def plant():
            with open(log, "wb") as f:
                f.truncate(size)
                f.seek(size - keep + 10)
                f.write(b"x\n")
                f.seek(size - 6)
                f.write(b"\nlast\n")

        tenant.as_user(accounts.ISOLATED, plant)
        before = os.stat(log).st_blocks
        testlib.python("import qm_tick; qm_tick._cut(%r, %d)" % (log, MB), timeout=60)
        with open(log, "rb") as f:
            data = f.read()
        self.assertEqual(data, MARK + b"\0" * (keep - 12 - 6) + b"\nlast\n")
        self.assertLessEqual(os.stat(log).st_blocks, before + 16, "512-byte blocks after the cut")
        self.assertEqual(os.stat(log).st_uid, ISO[0])


if __name__ == "__main__":
    unittest.main()
