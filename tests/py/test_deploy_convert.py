"""An app moved from its website folder into the releases layout and back by
qm_deploy.convert and unconvert, on real site users' folders with a real git
checkout: the layout, owners and modes as lstat sees them, the refusals that
come before anything moves, and the shared .env and storage never lost."""
import testlib

import json
import os
import re
import resource
import stat
import subprocess
import sys
import unittest

import accounts
import meanwhile
import panel
import tenant
import unconvert_cases as cases
import qm_common as C
import qm_deploy as D

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
OWNER = {"www": WWW, accounts.ISOLATED: ISO}


def unflag(path):
    subprocess.run(["chattr", "-R", "-i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def immutable(path):
    out = subprocess.run(["lsattr", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True).stdout
    return "i" in out.split(" ")[0] if out else False


def tree(path):
    """Every entry below path: relative name -> link text, file content or "<dir>"."""
    out = {}
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, path)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "<dir>"
            elif stat.S_ISREG(os.lstat(p).st_mode):
                out[rel] = testlib.read(p, True).decode("utf-8", "replace")
            else:
                out[rel] = "<special>"
    return out


def identity(path):
    st = os.lstat(path)
    return st.st_dev, st.st_ino, st.st_nlink, st.st_uid, stat.S_IMODE(st.st_mode)


_CHILD = """
import json, sys
import qm_deploy as D
site, call = json.loads(sys.argv[1]), sys.argv[2]
try:
    if call == "convert":
        D.convert(site, {"dir": site["path"]}, "www", "83", None)
    else:
        D.unconvert(site, {}, "www", None)
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def in_child(call, site, created):
    """D.convert or D.unconvert in a fresh interpreter in which each path of
    created appears right before the first rename onto it: None, or the
    exception's class name and text."""
    return json.loads(testlib.python(_CHILD, json.dumps(site), call, env=meanwhile.env(created)).stdout)


def with_descriptors(n, call):
    """call() in a forked child that can open n descriptors more: None, or
    its exception's class name and text."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            spare = []
            try:
                while True:
                    spare.append(os.open("/dev/null", os.O_RDONLY))
            except OSError:
                pass
            for fd in spare[len(spare) - n:] if n else ():
                os.close(fd)
            try:
                call()
                out = None
            except Exception as e:
                out = [type(e).__name__, str(e)]
            os.write(w, json.dumps(out).encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    return json.loads(data.decode())


def holds(base):
    return [n for n in os.listdir(base) if n.startswith(".qm-old-")]


def chown_tree(path, ids):
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            os.lchown(os.path.join(d, n), *ids)
    os.chown(path, *ids)


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    _n = 0

    def app(self, user="www", env=True, storage=True, path=None):
        """A website whose folder (path, when given) is a git checkout of a
        small Laravel app, owned by user; the panel's .user.ini beside it."""
        Base._n += 1
        sid = self.p.add_site("conv%d-%d.test" % (os.getpid(), Base._n), path=path)
        site = C.aa_site(sid)
        base = site["path"]
        self.p.laravel_app(base)
        testlib.write(base + "/public/index.php", "<?php echo 'app';")
        testlib.write(base + "/.gitignore", "/vendor\n")
        if env:
            testlib.write(base + "/.env", "APP_KEY=base64:abc\nDB_PASSWORD=secret\n")
        if storage:
            testlib.write(base + "/storage/logs/laravel.log", "old log\n")
            testlib.write(base + "/storage/app/public/avatar.png", "png")
        else:
            subprocess.run(["rm", "-rf", base + "/storage"], check=True)
        env_git = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                       GIT_COMMITTER_EMAIL="t@t")
        for cmd in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "first"]):
            subprocess.run(["git", "-C", base] + cmd, check=True, env=env_git, stdout=subprocess.DEVNULL)
        testlib.write(base + "/.user.ini", "open_basedir=%s/:/tmp/\n" % base)
        chown_tree(base, OWNER[user])
        os.chown(base + "/.user.ini", 0, 0)
        self.addCleanup(unflag, base)
        return site, base

    def convert(self, site, user="www", d=None):
        lines = []
        name = D.convert(site, {"dir": d or site["path"]}, user, "83", lines.append)
        return name, lines


class Convert(Base):

    def test_layout_after_conversion(self):
        for user in ("www", accounts.ISOLATED):
            site, base = self.app(user)
            os.makedirs(base + "/.qm-repo.git/objects")
            before = sorted(n for n in os.listdir(base) if n not in (".user.ini", ".qm-repo.git", ".env", "storage"))
            name, lines = self.convert(site, user, d=base + "/")
            self.assertTrue(D.REL_RE.match(name))
            rel = base + "/releases/" + name
            self.assertEqual(lines, ["Moved %d items into releases/%s; .env and storage/ now in shared/."
                                     % (len(before), name)])
            self.assertEqual(sorted(os.listdir(base)), [".qm-repo.git", ".user.ini", "current", "releases", "shared"])
            self.assertEqual(os.readlink(base + "/current"), "releases/" + name)
            self.assertEqual(sorted(os.listdir(rel)), sorted(before + [".env", "storage"]))
            self.assertTrue(os.path.isdir(rel + "/.git"))
            self.assertEqual(os.readlink(rel + "/.env"), "../../shared/.env")
            self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
            self.assertEqual(os.readlink(rel + "/public/storage"), "../storage/app/public")
            self.assertEqual(testlib.read(base + "/shared/.env"), "APP_KEY=base64:abc\nDB_PASSWORD=secret\n")
            self.assertEqual(testlib.read(base + "/current/storage/logs/laravel.log"), "old log\n")
            self.assertTrue(os.path.isdir(base + "/shared/storage/framework/sessions"))
            ini = os.lstat(rel + "/public/.user.ini")
            self.assertEqual((ini.st_uid, stat.S_IMODE(ini.st_mode)), (0, 0o644))
            self.assertEqual(testlib.read(rel + "/public/.user.ini"), "open_basedir=%s/:/tmp/\n" % base)
            # the checkout moved whole: git reads it in the release
            out = subprocess.run(["git", "-c", "safe.directory=*", "-C", rel, "log", "-1", "--format=%s"],
                                 stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
            self.assertEqual(out, "first\n")
            mode = 0o750 if user == "www" else 0o710
            ids = tuple(C.user_ids(user))       # the user with the group www
            for p, want in ((base + "/releases", mode), (base + "/shared", mode), (rel, None),
                            (base + "/current", None), (rel + "/.env", None), (rel + "/storage", None)):
                st = os.lstat(p)
                self.assertEqual((st.st_uid, st.st_gid), ids, p)
                if want is not None:
                    self.assertEqual(stat.S_IMODE(st.st_mode), want, p)
            # moved entries keep their own owner
            self.assertEqual(os.lstat(base + "/shared/.env").st_uid, ids[0])
            self.assertEqual(os.lstat(base + "/.user.ini").st_uid, 0)

    def test_refused_before_anything_moves(self):
        outside = ROOT + "/elsewhere-%d" % os.getpid()
        os.makedirs(outside, exist_ok=True)

        def dangling_current(b):
            os.symlink("releases/20240101-000000", b + "/current")

        def releases_folder(b):
            os.makedirs(b + "/releases")

        def shared_link(b):
            os.symlink(outside, b + "/shared")

        def shared_file(b):
            testlib.write(b + "/shared", "x")

        def releases_dangling(b):
            os.symlink(outside + "/none", b + "/releases")

        def env_folder(b):
            os.unlink(b + "/.env")
            os.makedirs(b + "/.env/x")

        def storage_fifo(b):
            subprocess.run(["rm", "-rf", b + "/storage"], check=True)
            os.mkfifo(b + "/storage")

        def shared_storage_full(b):
            testlib.write(b + "/shared/storage/logs/other.log", "other app's log\n")

        def shared_env_folder(b):
            os.makedirs(b + "/shared/.env")

        converted = "%s already has releases/ or current: this app looks converted already."
        unreal = "%s/%s is not a real folder (a link or a file); nothing was moved."
        cases = [
            (None, "sub", "Zero-downtime deploys need the app in the website folder itself (%s)."),
            (dangling_current, None, converted),
            (releases_folder, None, converted),
            (shared_link, None, unreal % ("%s", "shared")),
            (shared_file, None, unreal % ("%s", "shared")),
            (releases_dangling, None, unreal % ("%s", "releases")),
            (env_folder, None, "%s/.env is a folder; nothing was moved."),
            (storage_fifo, None, "%s/storage is neither a folder nor a link; nothing was moved."),
            (shared_storage_full, None, "%s/shared/storage already holds files, in the way of the app's storage; "
                                        "nothing was moved."),
            (shared_env_folder, None, "%s/shared/.env is a folder, in the way of the app's .env; nothing was moved."),
        ]
        for prepare, sub, text in cases:
            site, base = self.app()
            if prepare:
                prepare(base)
            before = tree(base)
            with self.assertRaises(ValueError) as cm:
                self.convert(site, d=base + "/" + sub if sub else None)
            self.assertEqual(str(cm.exception), text % base)
            self.assertEqual(tree(base), before, text)
        self.assertEqual(os.listdir(outside), [])
        site, base = self.app()
        before = tree(base)
        with self.assertRaises(KeyError):
            self.convert(site, user="no-such-user-here")
        self.assertEqual(tree(base), before)

    def test_existing_shared_is_reused(self):
        site, base = self.app()
        testlib.write(base + "/shared/.env", "OLD=1\n")
        os.makedirs(base + "/shared/storage")        # empty: the app's storage takes its place
        testlib.write(base + "/shared/notes.txt", "kept\n")
        os.chown(base + "/shared", 0, 0)
        os.chmod(base + "/shared", 0o755)
        name, _ = self.convert(site)
        self.assertEqual(testlib.read(base + "/shared/.env"), "APP_KEY=base64:abc\nDB_PASSWORD=secret\n")
        self.assertEqual(testlib.read(base + "/shared/notes.txt"), "kept\n")
        self.assertEqual(testlib.read(base + "/shared/storage/logs/laravel.log"), "old log\n")
        st = os.lstat(base + "/shared")
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), WWW + (0o750,))
        self.assertEqual(sorted(os.listdir(base + "/shared")), [".env", "notes.txt", "storage"])   # nothing aside

    def test_no_env_and_a_storage_link(self):
        site, base = self.app(env=False, storage=False)
        keep = ROOT + "/storage-elsewhere-%d" % os.getpid()
        testlib.write(keep + "/logs/x.log", "elsewhere\n")
        os.symlink(keep, base + "/storage")
        count = len([n for n in os.listdir(base) if n != ".user.ini"])
        name, lines = self.convert(site)
        self.assertEqual(lines, ["Moved %d items into releases/%s; .env and storage/ now in shared/." % (count, name)])
        rel = base + "/releases/" + name
        self.assertEqual(os.readlink(rel + "/.env"), "../../shared/.env")
        self.assertFalse(os.path.exists(rel + "/.env"))                 # dangles until a shared .env exists
        self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
        self.assertTrue(os.path.isdir(base + "/shared/storage/logs"))
        self.assertEqual(tree(keep), {"logs": "<dir>", "logs/x.log": "elsewhere\n"})

    def test_a_move_that_fails_is_taken_back(self):
        # also over an existing shared/.env, which the app's .env had replaced by then
        for older in (None, "APP_KEY=base64:older\n"):
            with self.subTest(shared_env=older):
                site, base = self.app()
                if older:
                    testlib.write(base + "/shared/.env", older)
                testlib.write(base + "/zz-pinned.txt", "pinned\n")
                subprocess.run(["chattr", "+i", base + "/zz-pinned.txt"], check=True)
                before = tree(base)
                with self.assertRaises(OSError):
                    self.convert(site)
                self.assertEqual(tree(base), before)
                self.assertFalse(os.path.lexists(base + "/releases"))
                self.assertEqual(os.path.lexists(base + "/shared"), bool(older))
                subprocess.run(["chattr", "-i", base + "/zz-pinned.txt"], check=True)
                name, _ = self.convert(site)                           # nothing stands in the way now
                self.assertEqual(testlib.read(base + "/current/zz-pinned.txt"), "pinned\n")
                self.assertEqual(testlib.read(base + "/shared/.env"), "APP_KEY=base64:abc\nDB_PASSWORD=secret\n")
                self.assertEqual(sorted(os.listdir(base + "/shared")), [".env", "storage"])   # nothing aside

    def test_out_of_descriptors_anywhere_takes_everything_back(self):
        # Each try may open one descriptor more, until the move goes through:
        # wherever it runs out, nothing of it is left.
        site, base = self.app()
        testlib.write(base + "/shared/.env", "APP_KEY=base64:older\n")   # replaced by the app's .env
        bare_site, bare = self.app()                                     # shared/ made by the move
        for site, base in ((site, base), (bare_site, bare)):
            before = tree(base)
            owners = {k: os.lstat(base + "/" + k)[4:6] for k in before}
            failed = []
            for n in range(200):
                failure = with_descriptors(n, lambda: D.convert(site, {"dir": site["path"]}, "www", "83", None))
                if failure is None:
                    break
                with self.subTest(base=base, failure=failure):
                    self.assertEqual(tree(base), before)
                    self.assertEqual({k: os.lstat(base + "/" + k)[4:6] for k in before}, owners)
                    for made in ("current", "releases") + (("shared",) if base == bare else ()):
                        self.assertFalse(os.path.lexists(base + "/" + made), made)
                failed.append(failure[1])
            self.assertIsNone(failure)
            self.assertTrue(os.path.islink(base + "/current"))
            self.assertGreater(len(failed), 3)

    def test_the_open_of_each_folder_made_failing_takes_it_back(self):
        # the folder is made, then opening it fails: it goes with the rest
        # (below shared/storage: a parent of the skeleton, and a skeleton
        # folder whose hand-over fails)
        for made in ("releases", "releases/*", "shared", "shared/storage/framework/cache",
                     "shared/storage/framework/sessions"):
            with self.subTest(made=made):
                site, base = self.app()
                before = tree(base)
                failure = json.loads(testlib.python(_CHILD, json.dumps(site), "convert",
                                                    env=meanwhile.env((), emfile=[base + "/" + made])).stdout)
                self.assertEqual(failure[0], "OSError")
                self.assertTrue(failure[1].startswith("[Errno 24] Too many open files: '%s/%s" % (base, made[:8])),
                                failure)
                self.assertEqual(tree(base), before)
                for n in ("current", "releases", "shared"):
                    self.assertFalse(os.path.lexists(base + "/" + n), n)
                self.convert(site)                                     # a second try converts
                self.assertTrue(os.path.isfile(base + "/current/artisan"))

    def test_a_failure_after_the_moves_takes_everything_back(self):
        elsewhere = ROOT + "/storage-kept-%d" % os.getpid()
        os.makedirs(elsewhere, exist_ok=True)

        def ini_folder_and_storage_link(base):
            subprocess.run(["rm", "-rf", base + "/storage"], check=True)
            os.symlink(elsewhere, base + "/storage")
            os.lchown(base + "/storage", *WWW)
            os.makedirs(base + "/public/.user.ini/x")         # no .user.ini can be placed
            return OSError

        def sessions_a_file(base):
            testlib.write(base + "/storage/framework/sessions", "not a folder\n")   # no skeleton below it
            return OSError

        def shared_kept(base):
            testlib.write(base + "/shared/notes.txt", "kept\n")
            os.chown(base + "/shared", 0, 0)
            os.chmod(base + "/shared", 0o755)
            return sessions_a_file(base)

        for prepare in (ini_folder_and_storage_link, sessions_a_file, shared_kept):
            with self.subTest(prepare=prepare.__name__):
                site, base = self.app()
                error = prepare(base)
                before = tree(base)
                owners = {k: os.lstat(base + "/" + k)[4:6] for k in before}
                with self.assertRaises(error):
                    self.convert(site)
                after = tree(base)
                for k in [k for k in after if k.startswith("storage/") and k not in before]:
                    self.assertEqual(after.pop(k), "<dir>", k)        # the skeleton made below storage, empty
                self.assertEqual(after, before)
                self.assertEqual({k: os.lstat(base + "/" + k)[4:6] for k in before}, owners)
                for n in ("current", "releases") + (() if prepare is shared_kept else ("shared",)):
                    self.assertFalse(os.path.lexists(base + "/" + n), n)
                if prepare is shared_kept:
                    st = os.lstat(base + "/shared")
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o755))

    def test_the_apps_own_user_ini_comes_back(self):
        # The switch fails (a folder appears at current meanwhile), after the
        # layout's copy took the place of whatever the app had there.
        elsewhere = ROOT + "/ini-links-%d" % os.getpid()
        os.makedirs(elsewhere, exist_ok=True)

        def hard_linked(ini):
            testlib.write(ini, "memory_limit=256M\n")
            os.link(ini, elsewhere + "/%d.ini" % Base._n)
            os.chown(ini, *WWW)

        def over_a_mib(ini):
            testlib.write(ini, "; " + "x" * (1 << 20) + "\nmemory_limit=1G\n")
            os.chown(ini, *WWW)

        def a_link(ini):
            os.symlink("../.user.ini", ini)
            os.lchown(ini, *WWW)

        def roots_flagged(ini):
            testlib.write(ini, "open_basedir=/elsewhere/:/tmp/\n")
            os.chown(ini, 0, 0)
            subprocess.run(["chattr", "+i", ini], check=True)

        for prepare in (hard_linked, over_a_mib, a_link, roots_flagged):
            with self.subTest(prepare=prepare.__name__):
                site, base = self.app()
                ini = base + "/public/.user.ini"
                prepare(ini)
                before, was, flagged = tree(base), identity(ini), immutable(ini)
                self.assertEqual(in_child("convert", site, [base + "/current/"]),
                                 ["IsADirectoryError", "[Errno 21] Is a directory: '%s/current.qm-new' -> '%s/current'"
                                  % (base, base)])
                after = tree(base)
                self.assertEqual(after.pop("current"), "<dir>")            # what appeared meanwhile
                for k in [k for k in after if k.startswith("storage/") and k not in before]:
                    self.assertEqual(after.pop(k), "<dir>", k)            # the skeleton made below storage, empty
                self.assertEqual(after, before)
                self.assertEqual(identity(ini), was)                       # the very entry
                self.assertEqual(immutable(ini), flagged)
                for n in ("releases", "shared"):
                    self.assertFalse(os.path.lexists(base + "/" + n), n)
                os.rmdir(base + "/current")
                name, _ = self.convert(site)                               # a second try goes through
                rel = base + "/releases/" + name
                self.assertEqual(os.lstat(rel + "/public/.user.ini").st_uid, 0)
                self.assertEqual([n for n in os.listdir(rel) if n.startswith(".qm-")], [])
                if prepare is hard_linked:
                    self.assertEqual(testlib.read(elsewhere + "/%d.ini" % Base._n), "memory_limit=256M\n")


def linked(base):
    """The release's storage link stands: the move is all but done."""
    return any(os.path.islink(os.path.join(base, "releases", r, "storage"))
               for r in (os.listdir(base + "/releases") if os.path.isdir(base + "/releases") else ()))


class AppWritesMeanwhile(Base):
    """The app keeps serving while it moves: a request writing a log line
    makes storage/logs again in the website folder wherever it has gone."""

    def move(self, site, base, renames=0, pause=0.003):
        argv = [sys.executable, "-c", _CHILD, json.dumps(site), "convert"]
        if renames:
            argv = tenant.slowed_renames(argv, renames)
        with tenant.StorageWriter("www", base, pause, stop=linked) as w:
            out = subprocess.run(argv, stdout=subprocess.PIPE, universal_newlines=True, timeout=600, check=True)
        self.assertIsNone(json.loads(out.stdout))
        return w

    def assert_all_kept(self, base, w):
        """Every file written is in shared/storage with its owner, mode and
        content; only the one in flight as the move ended may wait in the
        website folder's storage (the convert job gathers that one)."""
        logs = base + "/shared/storage/logs"
        late = [n for n in w.written if not os.path.lexists(logs + "/" + n)]
        self.assertLessEqual(len(late), 1, "%d of %d files written are not in shared/storage: %s"
                             % (len(late), len(w.written), late[:20]))
        if late:
            self.assertEqual(late, w.written[-1:])
            logs_late = base + "/storage/logs"
        for n in w.written:
            p = (logs_late if n in late else logs) + "/" + n
            st = os.lstat(p)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (WWW[0], tenant.StorageWriter.MODE), p)
            self.assertEqual(testlib.read(p, binary=True), tenant.StorageWriter.content(n), p)
        self.assertEqual(testlib.read(logs + "/laravel.log"), "old log\n")
        for r in os.listdir(base + "/releases"):
            self.assertEqual(os.readlink(base + "/releases/%s/storage" % r), "../../shared/storage")

    def test_renames_slowed(self):
        site, base = self.app()
        w = self.move(site, base, renames=len(os.listdir(base)) + 3)
        self.assertGreater(w.remade, 0)          # the folder was made again meanwhile
        self.assertGreater(len(w.written), 50)
        self.assert_all_kept(base, w)

    def test_unslowed_many_times(self):
        for i in range(12):
            with self.subTest(i):
                site, base = self.app()
                self.assert_all_kept(base, self.move(site, base, pause=0))


def root_folders(base):
    """Every folder of root's at or below base (links not followed)."""
    out = []
    for d, dirs, files in os.walk(base):
        out += [p for p in [d] + [os.path.join(d, n) for n in dirs]
                if not os.path.islink(p) and os.lstat(p).st_uid == 0]
    return sorted(set(out))


class OutOfRoom(Base):
    """A move that runs out of inodes, blocks or descriptors, wherever that
    happens: it leaves no folder of root's in the app (every folder it made
    goes again, the storage skeleton's too), its error says what ran out, and
    a later try goes through."""

    def small_fs(self):
        """The mount point of a small file system of this test's own: ext4 on
        a loop device, or tmpfs where none can be had."""
        Base._n += 1
        mnt = ROOT + "/small-%d-%d" % (os.getpid(), Base._n)
        img = mnt + ".img"
        os.makedirs(mnt)
        with open(img, "wb") as f:
            f.truncate(16 << 20)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "1024", "-N", "2048", "-m", "0",
                               "-O", "^has_journal", img], **quiet).returncode == 0
        if not (made and subprocess.run(["mount", "-o", "loop", img, mnt], **quiet).returncode == 0):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,nr_inodes=2048", "qm-small", mnt], check=True)
        self.addCleanup(os.unlink, img)
        self.addCleanup(os.rmdir, mnt)
        self.addCleanup(subprocess.run, ["umount", mnt], check=True)
        os.chmod(mnt, 0o755)
        os.makedirs(mnt + "/fill")
        return mnt

    @staticmethod
    def leave(mnt, what, room):
        """Fills the file system at mnt, then frees room of what it then
        lacks: inodes (empty files) or blocks (1 KiB of one big file)."""
        fill = mnt + "/fill"
        subprocess.run(["find", fill, "-mindepth", "1", "-delete"], check=True)
        if what == "inodes":
            n = 0
            try:
                while True:
                    os.close(os.open("%s/%d" % (fill, n), os.O_CREAT | os.O_WRONLY, 0o600))
                    n += 1
            except OSError:
                pass
            for i in range(max(n - room, 0), n):
                os.unlink("%s/%d" % (fill, i))
            return
        fd = os.open(fill + "/blocks", os.O_CREAT | os.O_WRONLY, 0o600)
        try:
            for chunk in (1 << 20, 1 << 12, 1 << 10):
                try:
                    while True:
                        os.write(fd, b"x" * chunk)
                except OSError:
                    pass
            os.fsync(fd)
            os.ftruncate(fd, max(os.fstat(fd).st_size - room * 1024, 0))
            os.fsync(fd)
        finally:
            os.close(fd)

    def bare_app(self, path=None):
        """An app whose storage lacks most of the skeleton the layout makes
        (no app/, no framework/cache/...), as a long-lived app may."""
        site, base = self.app(path=path)
        subprocess.run(["rm", "-rf", base + "/storage/app"], check=True)
        return site, base

    def test_no_folder_of_roots_after_a_move_out_of_room(self):
        def on_small_fs(what):
            mnt = self.small_fs()
            site, base = self.bare_app(mnt + "/app")

            def attempt(room):
                self.leave(mnt, what, room)
                try:
                    D.convert(site, {"dir": base}, "www", "83", None)
                    return None
                except Exception as e:
                    return [type(e).__name__, str(e)]
                finally:
                    subprocess.run(["find", mnt + "/fill", "-mindepth", "1", "-delete"], check=True)
            return site, base, attempt, "No space left on device"

        def descriptors(what):
            site, base = self.bare_app()
            return site, base, (lambda n: with_descriptors(
                n, lambda: D.convert(site, {"dir": site["path"]}, "www", "83", None))), "Too many open files"

        for what, setup in (("inodes", on_small_fs), ("blocks", on_small_fs), ("descriptors", descriptors)):
            with self.subTest(what=what):
                site, base, attempt, because = setup(what)
                before = tree(base)
                self.assertEqual(root_folders(base), [])
                failed = []
                for room in range(300):
                    failure = attempt(room)
                    if failure is None:
                        break
                    failed.append(failure)
                    with self.subTest(what=what, failure=failure):
                        self.assertIn(because, failure[1])
                        self.assertNotIn("kept being replaced", failure[1])
                        self.assertEqual(root_folders(base), [])
                        self.assertEqual(tree(base), before)           # the skeleton made went again too
                        for made in ("current", "releases", "shared"):
                            self.assertFalse(os.path.lexists(base + "/" + made), made)
                self.assertIsNone(failure, failed[-1:])               # a later try converts
                self.assertGreater(len(failed), 3)
                for sk in ("app/public", "framework/cache/data", "framework/sessions", "framework/views", "logs"):
                    st = os.lstat(base + "/shared/storage/" + sk)
                    self.assertEqual((st.st_uid, st.st_gid), WWW, sk)


class Unconvert(Base):

    def converted(self, user="www"):
        site, base = self.app(user)
        os.makedirs(base + "/.qm-repo.git/objects")
        self.original = tree(base)
        name, _ = self.convert(site, user)
        return site, base, name

    def unconvert(self, site, user="www"):
        lines = []
        self.assertIsNone(D.unconvert(site, {"dir": site["path"] + "/current"}, user, lines.append))
        return lines

    def test_back_to_one_folder(self):
        site, base, name = self.converted()
        os.makedirs(base + "/releases/20200101-000000/public")           # an older release
        testlib.write(base + "/releases/notes.txt", "x")
        testlib.write(base + "/shared/storage/logs/new.log", "written while in releases\n")
        self.assertTrue(immutable(base + "/releases/%s/public/.user.ini" % name))
        lines = self.unconvert(site)
        self.assertEqual(lines, ["Back to one app folder: " + base])
        now = tree(base)
        self.assertEqual(now.pop("storage/logs/new.log"), "written while in releases\n")
        ini = now.pop("public/.user.ini")
        self.assertEqual(ini, "open_basedir=%s/:/tmp/\n" % base)
        self.assertFalse(immutable(base + "/public/.user.ini"))
        for k in [k for k in now if k.startswith("storage/") and now[k] == "<dir>" and k not in self.original]:
            now.pop(k)                                                  # the skeleton the release added
        now.pop("public/storage")                                       # the link the release added
        expect = {k: v for k, v in self.original.items() if not k.startswith(".qm-repo.git")}
        self.assertEqual(now, expect)
        for n in ("current", "releases", "shared", ".qm-repo.git"):
            self.assertFalse(os.path.lexists(base + "/" + n), n)
        self.assertEqual([n for n in os.listdir(base) if n.startswith(".qm-old-")], [])

    def test_no_current_release(self):
        site, base = self.app()
        before = tree(base)
        with self.assertRaises(ValueError) as cm:
            self.unconvert(site)
        self.assertEqual(str(cm.exception), "No current release.")
        self.assertEqual(tree(base), before)

    def test_shared_data_never_lost(self):
        def stray_env(base, rel):
            testlib.write(base + "/.env", "STRAY=1\n")

        def stray_storage(base, rel):
            testlib.write(base + "/storage/stray.txt", "stray\n")

        def real_env(base, rel):
            os.unlink(rel + "/.env")
            testlib.write(rel + "/.env", "RELEASE=1\n")

        def real_storage(base, rel):
            os.unlink(rel + "/storage")
            testlib.write(rel + "/storage/own.txt", "own\n")

        shared_env = "APP_KEY=base64:abc\nDB_PASSWORD=secret\n"
        cases = [(stray_env, ".env", ".env", "STRAY=1\n"),
                 (stray_storage, "storage", "storage/stray.txt", "stray\n"),
                 (real_env, ".env", ".env", "RELEASE=1\n"),
                 (real_storage, "storage", "storage/own.txt", "own\n")]
        for prepare, n, live, text in cases:
            site, base, name = self.converted()
            prepare(base, base + "/releases/" + name)
            lines = self.unconvert(site)
            self.assertEqual(testlib.read(base + "/" + live), text, n)
            holds = [h for h in os.listdir(base) if h.startswith(".qm-old-")]
            self.assertEqual(len(holds), 1, n)
            kept = base + "/" + holds[0] + "/shared/" + n
            self.assertEqual(lines[:2], ["Back to one app folder: " + base,
                                         "Kept shared/%s as %s: the app folder has its own %s." % (n, kept, n)])
            if n == ".env":
                self.assertEqual(testlib.read(kept), shared_env)
            else:
                self.assertEqual(testlib.read(kept + "/logs/laravel.log"), "old log\n")
            self.assertEqual(os.lstat(base + "/" + holds[0]).st_uid, WWW[0])
            self.assertFalse(os.path.lexists(base + "/shared"))

    def test_entries_in_the_way_are_kept(self):
        site, base, name = self.converted()
        testlib.write(base + "/artisan", "put here by hand\n")
        lines = self.unconvert(site)
        holds = [h for h in os.listdir(base) if h.startswith(".qm-old-")]
        self.assertEqual(testlib.read(base + "/" + holds[0] + "/artisan"), "put here by hand\n")
        self.assertEqual(lines, ["Back to one app folder: " + base,
                                 "Entries the app folder had in the release's way are kept in %s/%s."
                                 % (base, holds[0])])
        self.assertEqual(testlib.read(base + "/artisan"), self.original["artisan"])

    def test_release_holding_a_layout_name(self):
        for n in ("shared", "releases", "current", ".qm-repo.git"):
            site, base, name = self.converted()
            os.makedirs(base + "/releases/%s/%s" % (name, n))
            before = tree(base)
            with self.assertRaises(ValueError) as cm:
                self.unconvert(site)
            self.assertEqual(str(cm.exception), "The release %s holds %s at its top level, a name of the releases "
                                                "layout; nothing was moved." % (name, n))
            self.assertEqual(tree(base), before)

    def test_a_missing_release_changes_nothing(self):
        site, base = self.app()
        os.makedirs(base + "/releases")
        os.symlink("releases/20240101-000000", base + "/current")
        before = tree(base)
        with self.assertRaises(FileNotFoundError):
            self.unconvert(site)
        self.assertEqual(tree(base), before)

    def test_a_failed_move_takes_everything_back(self):
        # Each case: what stands in the way, the names that appear meanwhile,
        # and the error, given the website folder, the release and the
        # holding folder's pattern.
        def pinned_in_the_release(base, rel):
            testlib.write(rel + "/zz-pinned", "pinned\n")
            subprocess.run(["chattr", "+i", rel + "/zz-pinned"], check=True)
            return [], ("Could not move {r}/zz-pinned into {b}: [Errno 1] Operation not permitted: "
                        "'{r}/zz-pinned' -> '{b}/zz-pinned'. Everything was put back: the app stays in {r}.")

        def storage_made_meanwhile(base, rel):
            return [base + "/storage/"], ("Could not move {b}/shared/storage into {b}: [Errno 17] File exists: "
                                          "'{b}/shared/storage' -> '{b}/storage'. Everything was put back: "
                                          "the app stays in {r}.")

        for prepare in (cases.pinned_in_the_way, pinned_in_the_release, cases.created_meanwhile,
                        storage_made_meanwhile):
            with self.subTest(prepare=prepare.__name__):
                site, base, name = self.converted()
                rel = base + "/releases/" + name
                ini = rel + "/public/.user.ini"
                created, text = prepare(base, rel)
                before, was = tree(base), identity(ini)
                owners = {k: os.lstat(base + "/" + k)[4:6] for k in before}
                if created:
                    failure = in_child("unconvert", site, created)
                else:
                    with self.assertRaises(ValueError) as cm:
                        self.unconvert(site)
                    failure = ["ValueError", str(cm.exception)]
                self.assertEqual(failure[0], "ValueError")
                self.assertRegex(failure[1], cases.error_pattern(text, base, rel))
                after = tree(base)
                for p in created:
                    rest = os.path.relpath(p.rstrip("/"), base)
                    self.assertEqual(after.pop(rest), "<dir>" if p.endswith("/") else "", rest)
                self.assertEqual(after, before)
                self.assertEqual({k: os.lstat(base + "/" + k)[4:6] for k in before}, owners)
                self.assertEqual(os.readlink(base + "/current"), "releases/" + name)
                self.assertEqual(os.readlink(rel + "/.env"), "../../shared/.env")
                self.assertEqual(identity(ini), was)
                self.assertTrue(immutable(ini))                            # flagged again
                self.assertEqual(holds(base), [])
                # once the obstacle is gone, a second run goes through
                unflag(base)
                for p in created:
                    subprocess.run(["rm", "-rf", p], check=True)
                if prepare is cases.pinned_in_the_way:
                    os.unlink(base + "/artisan")
                self.unconvert(site)
                self.assertEqual(testlib.read(base + "/.env"), "APP_KEY=base64:abc\nDB_PASSWORD=secret\n")
                self.assertFalse(os.path.lexists(base + "/current"))

    def test_an_undo_that_fails_says_where_each_part_is(self):
        # storage cannot come back from shared/ (a folder appeared meanwhile),
        # and the .env moved just before cannot go back (a file appeared there)
        site, base, name = self.converted()
        rel = base + "/releases/" + name
        before = tree(rel)
        failure = in_child("unconvert", site, [base + "/storage/", base + "/shared/.env"])
        self.assertEqual(failure, [
            "ValueError",
            "Could not move {b}/shared/storage into {b}: [Errno 17] File exists: '{b}/shared/storage' -> "
            "'{b}/storage'. Putting it back failed too ([Errno 17] File exists: '{b}/.env' -> '{b}/shared/.env'); "
            "still out of place: {b}/.env (from {b}/shared/.env); everything else is back where it was, "
            "the app in {r}."
            .format(b=base, r=rel)])
        self.assertEqual(testlib.read(base + "/.env"), "APP_KEY=base64:abc\nDB_PASSWORD=secret\n")
        self.assertEqual(tree(rel), before)
        self.assertEqual(os.readlink(base + "/current"), "releases/" + name)
        self.assertEqual(holds(base), [])

if __name__ == "__main__":
    unittest.main()
