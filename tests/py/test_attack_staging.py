"""The staging jobs run as root over folders that site users write. Real site
users plant what they can before a job runs: production's `current` or
`.env` leading into another website, a FIFO or a huge file as production's
`.env`, the staging copy's `public` leading into another website, a `.env`
naming a database that the panel lists for no website (the administrator's
own, one a deleted website left behind). The job reads and writes nothing
of the other website or database and never blocks."""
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


if __name__ == "__main__":
    import unittest
    unittest.main()
