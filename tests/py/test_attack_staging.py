"""The staging jobs run as root over folders that site users write. Real site
users plant what they can before a job runs: production's `current` or
`.env` leading into another website, a FIFO or a huge file as production's
`.env`, the staging copy's `public` leading into another website. The job
reads and writes nothing of the other website and never blocks."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import time

import accounts
import tenant
import test_staging_jobs as base

import qm_common as C

WWW = accounts.WWW
WWW_UID, WWW_GID = accounts.ids(WWW)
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


if __name__ == "__main__":
    import unittest
    unittest.main()
