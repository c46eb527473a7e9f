"""The staging jobs run as root over folders that site users write. Real site
users plant what they can before a job runs: production's `current` or
`.env` leading into another website, a FIFO or a huge file as production's
`.env`, the staging copy's `public` leading into another website, a `.env`
naming a database that the panel lists for no website (the administrator's
own, one a deleted website left behind). The job reads and writes nothing
of the other website or database and never blocks. The tree copy hands no
other tenant's file to the staging user however its names are raced, keeps
a sparse file's holes, and copies a deep tree whole within bounded
descriptors and memory, or fails."""
import testlib  # noqa: F401  (first: sets the test root)

import errno
import json
import os
import resource
import shutil
import subprocess
import sys
import time
import unittest

import accounts
import meanwhile
import panel
import tenant
import test_staging_jobs as base

import qm_common as C
import qm_jobs as J

WWW = accounts.WWW
WWW_UID, WWW_GID = accounts.ids(WWW)
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
VICTIM_ENV = ("APP_NAME=Victim\nAPP_KEY=base64:victimkey\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\n"
              "DB_DATABASE=%s\nDB_USERNAME=victim_u\nDB_PASSWORD=victim-secret\n")


def setUpModule():
    base.setUpModule()


def give(path, uid=WWW_UID, gid=WWW_GID):
    """The tree under path to the site user, as the panel leaves a website."""
    for d, dirs, files in os.walk(path):
        for n in [d] + [os.path.join(d, f) for f in dirs + files]:
            os.lchown(n, uid, gid)


def every_text(top):
    out = []
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            if not os.path.islink(p) and os.path.isfile(p):
                out.append(testlib.read(p, True))
    return b"".join(out)


class StagingAttacks(base.Base):

    def victim(self):
        """Another website with an app, a release folder and a database of its own."""
        name = "victim%d.test" % self.n
        self.victim_sid = self.p.add_site(name)
        self.vbase = self.p.site_path(self.victim_sid)
        self.victim_db = "victim_%d" % self.n
        self.db.sql("CREATE DATABASE %s; CREATE TABLE %s.t (v TEXT); INSERT INTO %s.t VALUES ('victim row')"
                    % (self.victim_db, self.victim_db, self.victim_db))
        self.p.add_db(self.victim_sid, self.victim_db, "victim_u")
        for d in (self.vbase, self.vbase + "/releases/1"):
            testlib.write(d + "/.env", VICTIM_ENV % self.victim_db, 0o600)
            testlib.write(d + "/victim-code.php", "<?php // victim only\n")
            testlib.write(d + "/public/index.php", "<?php echo 'victim';\n")
        os.symlink("../storage/app/public", self.vbase + "/public/storage")
        self.victim_before = sorted(base.listing(self.vbase))

    def assert_victim_untouched(self):
        self.assertEqual(sorted(base.listing(self.vbase)), self.victim_before)
        self.assertEqual(testlib.read(self.vbase + "/public/index.php"), "<?php echo 'victim';\n")
        self.assertEqual(self.db.sql("SELECT v FROM %s.t" % self.victim_db), "victim row\n")
        self.assertEqual(os.lstat(self.vbase + "/.env").st_uid, 0)

    def assert_nothing_of_the_victim(self):
        copied = every_text(self.d)
        for secret in (b"victim-secret", b"victim only", b"victimkey"):
            self.assertNotIn(secret, copied)
        self.assertNotIn("victim-secret", self.log)

    def test_current_leading_into_another_website(self):
        self.victim()
        self.production(releases=True)
        give(self.base)
        tenant.as_user(WWW, os.unlink, self.base + "/current")
        tenant.as_user(WWW, os.symlink, self.vbase + "/releases/1", self.base + "/current")
        self.staging()
        job = self.create()
        self.assertEqual(job["status"], "failed", self.log)
        self.assertIn("points outside", job["error"])
        self.assertNotIn("Copying", self.log)
        self.assert_nothing_of_the_victim()
        self.assertEqual(self.db.sql("SHOW TABLES", self.stg_db), "")
        self.assert_victim_untouched()

    def test_env_leading_into_another_website(self):
        self.victim()
        self.production()
        give(self.base)
        tenant.as_user(WWW, os.unlink, self.src + "/.env")
        tenant.as_user(WWW, os.symlink, self.vbase + "/.env", self.src + "/.env")
        self.staging()
        job = self.create()
        self.assertEqual(job["status"], "done", self.log)
        # production's settings are unreadable, so they count as none: no
        # database to copy, and the copy's .env holds only what staging sets
        self.assertIn("Production does not use MySQL on this server: the staging database stays empty.\n", self.log)
        self.assertNotIn("Database %s copied" % self.victim_db, self.log)
        self.assertEqual(self.db.sql("SHOW TABLES", self.stg_db), "")
        self.assert_nothing_of_the_victim()
        self.assertFalse(os.path.islink(self.d + "/.env"))
        self.assert_victim_untouched()

    def test_fifo_or_huge_env_never_holds_the_job(self):
        for kind in ("fifo", "huge"):
            with self.subTest(kind=kind):
                if kind == "huge":
                    self.setUp()
                self.production()
                give(self.base)
                env = self.src + "/.env"
                tenant.as_user(WWW, os.unlink, env)
                if kind == "fifo":
                    tenant.as_user(WWW, os.mkfifo, env)
                else:
                    def huge(p):
                        with open(p, "wb") as f:
                            f.write(b"DB_CONNECTION=mysql\nDB_DATABASE=" + b"x" * (8 << 20) + b"\n")
                    tenant.as_user(WWW, huge, env)
                self.staging()
                t0 = time.time()
                job = self.create()
                self.assertEqual(job["status"], "done", self.log)
                self.assertLess(time.time() - t0, 60)
                self.assertIn("the staging database stays empty", self.log)
                self.assertNotIn("xxxxxxxx", testlib.read(self.d + "/.env"))

    def unlisted(self, kind):
        """A database listed for no website: the administrator's own, or one
        a deleted website left behind. Its name."""
        name = "%s_%d" % (kind, self.n)
        self.db.sql("CREATE DATABASE %s; CREATE TABLE %s.t (v TEXT); INSERT INTO %s.t VALUES ('kept row')"
                    % (name, name, name))
        if kind == "left":
            gone = self.p.add_site("gone%d.test" % self.n)
            self.p.add_db(gone, name, "gone_u")
            self.p.delete_site(gone)
        return name

    def unlisted_msg(self, name):
        return "Database '%s' is not listed for this website in aaPanel; add it to the website in aaPanel first." % name

    def test_production_env_naming_a_database_of_no_website(self):
        for kind in ("admin", "left"):
            with self.subTest(kind=kind):
                if kind == "left":
                    self.setUp()
                name = self.unlisted(kind)
                self.production(env=VICTIM_ENV % name)
                give(self.base)
                self.staging()
                job = self.create()
                self.assertEqual(job["status"], "done", self.log)
                self.assertIn(self.unlisted_msg(name) + " The staging database stays empty.\n", self.log)
                self.assertEqual(self.db.sql("SHOW TABLES", self.stg_db), "")
                self.assertEqual(self.db.sql("SELECT v FROM %s.t" % name), "kept row\n")

    def test_refresh_never_overwrites_a_database_of_no_website(self):
        self.production()
        self.staging()
        self.assertEqual(self.create()["status"], "done", self.log)
        give(self.d)
        stg_env = testlib.read(self.d + "/.env")
        for kind, side in (("admin", "staging"), ("left", "production")):
            with self.subTest(kind=kind, side=side):
                name = self.unlisted(kind)
                if side == "staging":
                    # the tenant points its staging copy at the database
                    tenant.as_user(WWW, testlib.write, self.d + "/.env",
                                   stg_env.replace("DB_DATABASE=" + self.stg_db, "DB_DATABASE=" + name))
                else:
                    testlib.write(self.src + "/.env", base.PROD_ENV % name)
                self.db.sql("INSERT INTO %s.posts VALUES (3, 'Fresh')" % self.prod_db)
                job = self.refresh(db=True, code=False, files=False)
                self.assertEqual((job["status"], job["error"]), ("failed", self.unlisted_msg(name)), self.log)
                self.assertEqual(self.db.sql("SELECT v FROM %s.t" % name), "kept row\n")
                self.assertEqual(self.db.sql("SHOW TABLES FROM %s" % name), "t\n")
                self.assertNotIn("copied", self.log)
                self.db.sql("DELETE FROM %s.posts WHERE id = 3" % self.prod_db)
                testlib.write(self.src + "/.env", base.PROD_ENV % self.prod_db)
                tenant.as_user(WWW, testlib.write, self.d + "/.env", stg_env)

    def test_staging_public_leading_into_another_website(self):
        self.victim()
        self.production()
        self.staging()
        self.assertEqual(self.create()["status"], "done", self.log)
        give(self.d)
        tenant.as_user(WWW, shutil.rmtree, self.d + "/public")
        tenant.as_user(WWW, os.symlink, self.vbase + "/public", self.d + "/public")
        testlib.write(self.src + "/public/index.php", "<?php echo 'v2';\n")
        job = self.refresh(db=False, code=True)
        self.assertEqual(job["status"], "failed", self.log)
        self.assertIn("points outside", job["error"])
        self.assert_victim_untouched()
        self.assertTrue(os.path.islink(self.vbase + "/public/storage"))

    def test_a_deep_upload_tree_under_the_usual_descriptor_limit(self):
        self.production()
        make_chain(self.src + "/storage/app", 2000, lambda i: "d%d" % i)
        subprocess.run(["chown", "-R", "%s:%s" % (WWW, WWW), self.base], check=True)
        self.staging(user=ISO)
        self.job("staging_create", {"prod": str(self.prod_sid), "php": "83", "db": self.dbp, "auth": None})

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        p = subprocess.run([C.PY, C.PLUGIN + "/job.py", self.jid], cwd=C.PANEL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=300, preexec_fn=limit)
        self.assertEqual(p.returncode, 0, p.stderr)
        job = self.finish()
        self.assertEqual(job["status"], "done", self.log)
        self.assertEqual(kinds(self.d + "/storage/app", "-name", "d*"), ({"d": 2000}, 2000))
        self.assertEqual(kinds(self.d + "/storage/app", "-name", "bottom"), ({"f": 1}, 2001))


def make_chain(top, depth, name, each=None):
    """depth folders, each inside the last, made by descriptors (the paths
    grow past PATH_MAX); each(dir_fd, level) adds entries at every level."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(depth):
            if each:
                each(fd, i)
            n = name(i)
            os.mkdir(n, dir_fd=fd)
            nfd = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        with open(os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
            f.write("the end\n")
    finally:
        os.close(fd)


def kinds(top, *find_args):
    """What find sees below top: {'d': folders, 'f': files, 'l': links}, the deepest level."""
    out = subprocess.run(["find", top, "-mindepth", "1"] + list(find_args) + ["-printf", "%y %d\n"],
                         stdout=subprocess.PIPE, universal_newlines=True, check=True, timeout=120).stdout.split()
    count = {}
    for k in out[0::2]:
        count[k] = count.get(k, 0) + 1
    return count, max([int(x) for x in out[1::2]] or [0])


def copy_in_child(src, dst, user, files=1024):
    """_copy_tree in a fresh interpreter limited to `files` descriptors:
    (error text or None, the child's peak resident memory in KiB from /proc)."""
    code = ("import json, resource, sys\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (%d, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            "import qm_jobs as J\n"
            "err = None\n"
            "try:\n"
            "    J._copy_tree(%r, %r, %r)\n"
            "except Exception as e:\n"
            "    err = '%%s: %%s' %% (type(e).__name__, e)\n"
            "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0].split()[1]\n"
            "print(json.dumps([err and err[:2000], int(hwm)]))\n" % (files, src, dst, user))
    p = testlib.python(code, timeout=300)
    return json.loads(p.stdout)


def segments(path):
    """The data spans of a file (SEEK_DATA / SEEK_HOLE) and their bytes."""
    out = []
    fd = os.open(path, os.O_RDONLY)
    try:
        size, pos = os.fstat(fd).st_size, 0
        while pos < size:
            try:
                data = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    break
                raise
            hole = os.lseek(fd, data, os.SEEK_HOLE)
            out.append((data, hole, os.pread(fd, min(hole - data, 1 << 20), data)))
            pos = hole
    finally:
        os.close(fd)
    return out


class TreeCopyAttacks(unittest.TestCase):
    """_copy_tree from a www tenant's production into the staging website of
    the dedicated user, who writes the copy while root makes it."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.prod = cls.p.site_path(cls.p.add_site("prod-tree-attack.test"))
        cls.stg = cls.p.site_path(cls.p.add_site("stg-tree-attack.test"))
        cls.other = cls.p.site_path(cls.p.add_site("other-tenant.test"))

    def setUp(self):
        for d in (self.prod, self.stg, self.other):
            subprocess.run(["rm", "-rf", d], check=True)
            os.makedirs(d)
        os.chown(self.prod, WWW_UID, WWW_GID)
        os.chown(self.stg, ISO_UID, ISO_UID)
        os.chown(self.other, WWW_UID, WWW_GID)

    def tearDown(self):
        for d in (self.prod, self.stg, self.other):
            subprocess.run(["rm", "-rf", d], check=True)

    def test_a_hard_link_renamed_over_a_copied_link_is_never_handed_over(self):
        # another tenant's file the attacker may link to (readable and writable to all)
        victim = self.other + "/cache.bin"
        tenant.as_user(WWW, testlib.write, victim, "other tenant's\n", 0o666)
        names = ["l%03d" % i for i in range(300)]
        os.makedirs(self.prod + "/links")
        for n in names:
            os.symlink("../target/" + n, self.prod + "/links/" + n)
        give(self.prod)
        links = self.stg + "/links"

        copies, replaced = 0, 0
        # a process of the staging user renames hard links to the file over the copied links, without end
        with tenant.RenameLoop(ISO, victim, links, names):
            deadline = time.time() + 4
            while time.time() < deadline:
                try:
                    J._copy_tree(self.prod, self.stg, ISO)
                except (RuntimeError, OSError) as e:   # the copy may stop where a name was raced
                    self.assertTrue("was replaced while it was copied" in str(e) or
                                    isinstance(e, FileExistsError), e)
                    replaced += 1
                copies += 1
        st = os.stat(victim)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (WWW_UID, WWW_GID, 0o666),
                         "%d copies, %d met a replaced link" % (copies, replaced))
        # the attack did land: names of the copy are the other tenant's file
        landed = [n for n in names if os.path.samestat(os.lstat(links + "/" + n), st)]
        self.assertTrue(landed)
        self.assertGreater(copies, 3)

    def test_a_folder_renamed_over_a_copied_folder_stays_as_it_is(self):
        # right after root makes the copy's folder, another tenant's folder
        # takes its name: it is neither handed over nor written into
        theirs = self.other + "/kept"
        os.makedirs(theirs)
        testlib.write(theirs + "/own.txt", "the other tenant's\n")
        give(self.other)
        os.makedirs(self.prod + "/sub/deeper")
        testlib.write(self.prod + "/sub/copied.txt", "copied\n")
        give(self.prod)
        code = ("import json, qm_jobs as J\n"
                "try:\n"
                "    J._copy_tree(%r, %r, %r)\n"
                "    print(json.dumps(None))\n"
                "except Exception as e:\n"
                "    print(json.dumps(str(e)))\n" % (self.prod, self.stg, ISO))
        err = json.loads(testlib.python(code, env=meanwhile.env((), [(self.stg + "/sub", theirs)])).stdout)
        self.assertEqual(err, "`%s/sub` was replaced while it was copied" % self.stg)
        st = os.lstat(self.stg + "/sub")
        self.assertEqual((st.st_uid, st.st_gid), (WWW_UID, WWW_GID))
        self.assertEqual(os.listdir(self.stg + "/sub"), ["own.txt"])
        self.assertEqual(os.lstat(self.stg + "/sub/own.txt").st_uid, WWW_UID)

    def test_a_sparse_file_takes_no_more_disk_in_staging(self):
        big = self.prod + "/storage/app/disk.img"
        tail = self.prod + "/storage/app/tail.img"

        def plant():
            os.makedirs(self.prod + "/storage/app")
            with open(big, "wb") as f:                # data, a hole, data, a hole to the end
                f.write(b"head" * 1024)
                f.seek(2 << 30)
                f.write(b"middle")
                f.truncate(4 << 30)
            with open(tail, "wb") as f:               # a hole, then data at the very end
                f.seek((1 << 30) - 3)
                f.write(b"end")
        tenant.as_user(WWW, plant)
        t0 = time.time()
        J._copy_tree(self.prod, self.stg, ISO)
        self.assertLess(time.time() - t0, 60)
        for rel in ("storage/app/disk.img", "storage/app/tail.img"):
            s, d = os.stat(self.prod + "/" + rel), os.stat(self.stg + "/" + rel)
            self.assertEqual(d.st_size, s.st_size, rel)
            self.assertLessEqual(d.st_blocks, s.st_blocks, rel)
            self.assertEqual(segments(self.stg + "/" + rel), segments(self.prod + "/" + rel), rel)
            self.assertEqual((d.st_uid, d.st_gid), (ISO_UID, WWW_GID))

    def test_a_deep_tree_is_copied_whole_in_bounded_descriptors_and_memory(self):
        # 2,000 folders of long names, each also holding a file and a small
        # folder, so the walk comes back up through folders it let go of
        def each(fd, i):
            with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
                f.write("level %d\n" % i)
            os.mkdir("s", dir_fd=fd)
            os.symlink("../f", "s/up", dir_fd=fd)
        os.makedirs(self.prod + "/deep")
        make_chain(self.prod + "/deep", 2000, lambda i: "%04d" % i + "n" * 196, each)
        subprocess.run(["chown", "-R", "%s:%s" % (WWW, WWW), self.prod], check=True)
        want = kinds(self.prod + "/deep")
        self.assertEqual(want, ({"d": 4000, "f": 2001, "l": 2000}, 2001))
        err, peak_kib = copy_in_child(self.prod, self.stg, ISO, files=1024)
        self.assertIsNone(err)
        self.assertEqual(kinds(self.stg + "/deep"), want)
        self.assertEqual(kinds(self.stg + "/deep", "!", "-user", ISO), ({}, 0))   # every entry handed over
        self.assertLess(peak_kib, 256 * 1024)

    def test_running_out_of_descriptors_fails_the_copy(self):
        os.makedirs(self.prod + "/deep")
        make_chain(self.prod + "/deep", 300, lambda i: "d%d" % i)
        err, _ = copy_in_child(self.prod, self.stg, ISO, files=40)
        self.assertIsNotNone(err)
        self.assertIn("Too many open files", err)

if __name__ == "__main__":
    unittest.main()
