"""The pieces of a staging copy that work on files: production's source
folder for both layouts, the staging .env, and the tree copy into a staging
website (links kept as links, the storage rule, owners, modes, times,
extended attributes, FIFOs refused, set-user-id dropped, links planted out
of either website refused)."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import stat
import subprocess
import threading
import time
import unittest

import accounts
import meanwhile
import panel

import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
USER = accounts.ISOLATED
UID = accounts.ids(USER)[0]
OLD_NS = 1700000000123456789
SKIP = [".env", "releases", "shared", "current", ".qm-repo.git", "frankenphp"]


def tree(base):
    """Every entry below base: relative path -> (kind, detail)."""
    out = {}
    for d, dirs, files in os.walk(base):
        for n in dirs + files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, base)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir", None)
            else:
                out[rel] = ("file", testlib.read(p, True))
    return out


class Source(unittest.TestCase):
    """Where production's files come from."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("src-layouts.test")
        cls.base = cls.p.site_path(cls.sid)

    def state(self, d):
        return {"apps": {str(self.sid): {"site_id": self.sid, "dir": d}}, "settings": {}}

    def test_in_place(self):
        rec, site, d = J._prod_source(self.state(self.base), self.sid)
        self.assertEqual((rec["dir"], site["id"], d), (self.base, self.sid, os.path.realpath(self.base)))
        self.assertEqual(J._prod_source(self.state(self.base), str(self.sid))[2], d)

    def test_releases(self):
        for name in ("20240101-000000", "20240202-000000"):
            os.makedirs(self.base + "/releases/" + name, exist_ok=True)
        cur = self.base + "/current"
        for target in ("releases/20240101-000000", self.base + "/releases/20240101-000000"):
            if os.path.lexists(cur):
                os.unlink(cur)
            os.symlink(target, cur)
            d = J._prod_source(self.state(cur), self.sid)[2]
            self.assertEqual(d, os.path.realpath(self.base) + "/releases/20240101-000000")
        os.unlink(cur)
        os.symlink("releases/20240202-000000", cur)   # a later switch leaves the given folder as it was
        self.assertEqual(d, os.path.realpath(self.base) + "/releases/20240101-000000")
        self.assertEqual(J._prod_source(self.state(cur), self.sid)[2],
                         os.path.realpath(self.base) + "/releases/20240202-000000")

    def test_missing_folder_still_resolves(self):
        d = self.base + "/gone/away"
        self.assertEqual(J._prod_source(self.state(d), self.sid)[2], os.path.realpath(self.base) + "/gone/away")

    def test_links_out_of_the_website_are_refused(self):
        outside = ROOT + "/elsewhere"
        os.makedirs(outside, exist_ok=True)
        cur = self.base + "/current"
        for target in (outside, "../elsewhere", "releases/../../elsewhere", "no/such/../../../elsewhere"):
            if os.path.lexists(cur):
                os.unlink(cur)
            os.symlink(target, cur)
            with self.assertRaises(ValueError) as cm:
                J._prod_source(self.state(cur), self.sid)
            self.assertIn(cur, str(cm.exception))
        os.unlink(cur)

    def test_refusals(self):
        with self.assertRaises(ValueError) as cm:
            J._prod_source({"apps": {}, "settings": {}}, self.sid)
        self.assertEqual(str(cm.exception), "That app is not managed by Quillmoor.")
        with self.assertRaises(ValueError) as cm:
            J._prod_source({"apps": {"999": {"dir": "/x"}}, "settings": {}}, 999)
        self.assertEqual(str(cm.exception), "The aaPanel website of this app was deleted.")


class StagingEnv(unittest.TestCase):
    URL = "https://stg.example.com"
    DB = {"name": "stg_db", "user": "stg_user", "password": "p w$#\"\\x"}

    def test_table(self):
        base4 = "APP_ENV=staging\nAPP_URL=https://stg.example.com\nMAIL_MAILER=log\nSESSION_DOMAIN=null\n"
        db3 = 'DB_DATABASE=stg_db\nDB_USERNAME=stg_user\nDB_PASSWORD="p w$#\\"\\\\x"\n'
        cases = [
            ("", None, "\n" + base4),
            ("", self.DB, "\n" + base4 + db3),
            ("APP_NAME=Shop\n#MAIL_MAILER=smtp\nAPP_ENV=production\n", None,
             "APP_NAME=Shop\nMAIL_MAILER=log\nAPP_ENV=staging\n"
             "APP_URL=https://stg.example.com\nSESSION_DOMAIN=null\n"),
            # later lines of a replaced key are commented out; other keys and comments stay
            ("MAIL_MAILER=smtp\nAPP_KEY=base64:abc\nMAIL_MAILER=ses\n  MAIL_MAILER = sendmail\n#MAIL_MAILER=x\n"
             "DB_DATABASE=prod\nDB_DATABASE=prod2\n", self.DB,
             "MAIL_MAILER=log\nAPP_KEY=base64:abc\n# MAIL_MAILER=ses\n#   MAIL_MAILER = sendmail\n#MAIL_MAILER=x\n"
             "DB_DATABASE=stg_db\n# DB_DATABASE=prod2\nAPP_ENV=staging\nAPP_URL=https://stg.example.com\n"
             "SESSION_DOMAIN=null\nDB_USERNAME=stg_user\n" + db3.split("\n")[2] + "\n"),
            # without a database of its own, production's DB lines stay exactly
            ("DB_DATABASE=prod\nDB_USERNAME=u\nDB_PASSWORD='x y'\nDB_DATABASE=prod2\n", None,
             "DB_DATABASE=prod\nDB_USERNAME=u\nDB_PASSWORD='x y'\nDB_DATABASE=prod2\n" + base4),
            ("APP_ENV=local", {}, "APP_ENV=staging\nAPP_URL=https://stg.example.com\nMAIL_MAILER=log\n"
                                  "SESSION_DOMAIN=null\n"),
        ]
        for text, db, want in cases:
            self.assertEqual(J._staging_env(text, self.URL, db), want, text)

    def test_value_with_line_break_is_refused(self):
        with self.assertRaises(ValueError):
            J._staging_env("", "https://x\nAPP_DEBUG=true", None)


class TreeCopy(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.prod_sid = cls.p.add_site("prod-copy.test")
        cls.stg_sid = cls.p.add_site("stg-copy.test")
        cls.prod = cls.p.site_path(cls.prod_sid)
        cls.stg = cls.p.site_path(cls.stg_sid)
        cls.outside = ROOT + "/outside"
        os.makedirs(cls.outside, exist_ok=True)
        testlib.write(cls.outside + "/secret", "root only\n", 0o600)

    def setUp(self):
        for d in (self.prod, self.stg):
            subprocess.run(["rm", "-rf", d], check=True)
            os.makedirs(d)

    def put(self, rel, data="x\n", mode=None):
        return testlib.write(self.prod + "/" + rel, data, mode)

    def laravel_tree(self):
        put = self.put
        put("artisan", "#!/usr/bin/env php\n", 0o755)
        put("app/Http/Kernel.php", "<?php // kernel\n", 0o640)
        put(".env", "APP_KEY=prod\n")
        put(".user.ini", "open_basedir=/\n")
        put("public/index.php", "<?php\n")
        put("public/.user.ini", "open_basedir=/\n")
        os.symlink("../storage/app/public", self.prod + "/public/storage")
        os.symlink("nowhere/at/all", self.prod + "/dangling")
        os.symlink("app", self.prod + "/applink")
        os.symlink(self.outside, self.prod + "/app/outlink")   # a link, never followed
        put("vendor/pkg/storage/logs/kept.log", "deep log\n")
        put("storage/logs/laravel.log", "big log\n")
        put("storage/logs/.gitignore", "*\n!.gitignore\n")
        put("storage/framework/cache/.gitignore", "*\n")
        put("storage/framework/cache/data/ab/cd/entry", "cached\n")
        put("storage/framework/sessions/abc123", "session\n")
        put("storage/framework/sessions/sub/x", "x\n")
        put("storage/framework/views/compiled.php", "<?php\n")
        put("storage/app/public/avatar.png", b"\x89PNG\0\1")
        put("releases/1/x", "release\n")
        put("shared/.env", "shared\n")
        put("bin/tool", "#!/bin/sh\n", 0o4755)
        put("bin/group-tool", "#!/bin/sh\n", 0o2750)
        os.setxattr(self.prod + "/app/Http/Kernel.php", "user.note", b"kept")
        os.utime(self.prod + "/app/Http/Kernel.php", ns=(OLD_NS, OLD_NS + 5))

    def test_app_tree(self):
        self.laravel_tree()
        testlib.write(self.stg + "/public/.user.ini", "staging's own\n")
        testlib.write(self.stg + "/storage/logs/old.log", "stays\n")
        testlib.write(self.stg + "/only-here", "stays\n")
        os.makedirs(self.stg + "/artisan/sub")          # a folder where production has a file
        os.symlink("/etc", self.stg + "/dangling")       # a link where production has a link
        J._copy_tree(self.prod, self.stg, USER, SKIP)
        st = os.stat(self.stg + "/app/Http/Kernel.php")
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_atime_ns, st.st_mtime_ns), (0o640, OLD_NS, OLD_NS + 5))
        got = tree(self.stg)
        want = {
            "artisan": ("file", b"#!/usr/bin/env php\n"),
            "app": ("dir", None), "app/Http": ("dir", None),
            "app/Http/Kernel.php": ("file", b"<?php // kernel\n"),
            "app/outlink": ("link", self.outside),
            "public": ("dir", None), "public/index.php": ("file", b"<?php\n"),
            "public/.user.ini": ("file", b"staging's own\n"),
            "public/storage": ("link", "../storage/app/public"),
            "dangling": ("link", "nowhere/at/all"), "applink": ("link", "app"),
            "vendor": ("dir", None), "vendor/pkg": ("dir", None), "vendor/pkg/storage": ("dir", None),
            "vendor/pkg/storage/logs": ("dir", None), "vendor/pkg/storage/logs/kept.log": ("file", b"deep log\n"),
            "storage": ("dir", None), "storage/logs": ("dir", None),
            "storage/logs/.gitignore": ("file", b"*\n!.gitignore\n"), "storage/logs/old.log": ("file", b"stays\n"),
            "storage/framework": ("dir", None), "storage/framework/cache": ("dir", None),
            "storage/framework/cache/.gitignore": ("file", b"*\n"),
            "storage/framework/cache/data": ("dir", None), "storage/framework/cache/data/ab": ("dir", None),
            "storage/framework/cache/data/ab/cd": ("dir", None),
            "storage/framework/cache/data/ab/cd/entry": ("file", b"cached\n"),
            "storage/framework/sessions": ("dir", None), "storage/framework/views": ("dir", None),
            "storage/app": ("dir", None), "storage/app/public": ("dir", None),
            "storage/app/public/avatar.png": ("file", b"\x89PNG\0\1"),
            "bin": ("dir", None), "bin/tool": ("file", b"#!/bin/sh\n"), "bin/group-tool": ("file", b"#!/bin/sh\n"),
            "only-here": ("file", b"stays\n"),
        }
        self.assertEqual(got, want)
        for rel in want:
            if rel in ("only-here", "public/.user.ini", "storage/logs/old.log"):
                continue
            st = os.lstat(self.stg + "/" + rel)
            self.assertEqual((st.st_uid, st.st_gid), (UID, WWW_GID), rel)
        self.assertEqual(os.getxattr(self.stg + "/app/Http/Kernel.php", "user.note"), b"kept")
        self.assertEqual(stat.S_IMODE(os.stat(self.stg + "/artisan").st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(self.stg + "/bin/tool").st_mode), 0o755)        # set-user-id dropped
        self.assertEqual(stat.S_IMODE(os.stat(self.stg + "/bin/group-tool").st_mode), 0o750)  # set-group-id dropped
        self.assertEqual(os.listdir(self.outside), ["secret"])
        self.assertEqual(os.stat(self.outside + "/secret").st_uid, 0)

    def test_default_copies_every_top_entry(self):
        self.put(".env", "APP_KEY=prod\n")
        self.put("releases/1/x")
        J._copy_tree(self.prod, self.stg, USER)
        self.assertEqual(sorted(os.listdir(self.stg)), [".env", "releases"])

    def test_storage_folder_itself(self):
        # releases layout: the storage link of a release leads to shared/storage inside the website
        self.put("shared/storage/logs/laravel.log")
        self.put("shared/storage/logs/.gitignore")
        self.put("shared/storage/framework/views/v.php")
        self.put("shared/storage/framework/sessions/data/s")
        self.put("shared/storage/app/file.txt")
        self.put("shared/storage/app/logs/kept.log")
        os.makedirs(self.prod + "/releases/1")
        os.symlink("../../shared/storage", self.prod + "/releases/1/storage")
        J._copy_tree(self.prod + "/releases/1/storage", self.stg + "/storage", USER, src_in_app="storage")
        self.assertEqual(sorted(tree(self.stg + "/storage")), [
            "app", "app/file.txt", "app/logs", "app/logs/kept.log", "framework", "framework/sessions",
            "framework/sessions/data", "framework/sessions/data/s", "framework/views", "logs", "logs/.gitignore"])

    def test_missing_source_and_parents(self):
        J._copy_tree(self.prod + "/nothing", self.stg + "/made", USER)
        self.assertFalse(os.path.lexists(self.stg + "/made"))
        self.put("a/file")
        J._copy_tree(self.prod + "/a", self.stg + "/new/deeper/still", USER)
        # every folder made on the way is the user's: a job failing after the
        # copy leaves nothing in the website that its user cannot write
        for rel in ("new", "new/deeper", "new/deeper/still", "new/deeper/still/file"):
            st = os.lstat(self.stg + "/" + rel)
            self.assertEqual((st.st_uid, st.st_gid), (UID, WWW_GID), rel)
        self.assertEqual(os.stat(self.stg).st_uid, 0)                      # what was there keeps its owner

    def test_a_folder_renamed_over_a_parent_made_is_left_alone(self):
        self.put("a/file")
        theirs = self.stg + "/theirs"
        os.mkdir(theirs, 0o750)
        os.chown(theirs, 1, 1)
        testlib.python("import sys, qm_jobs as J\nJ._copy_tree(sys.argv[1], sys.argv[2], sys.argv[3])",
                       self.prod + "/a", self.stg + "/new/deeper", USER,
                       env=meanwhile.env((), [(self.stg + "/new", theirs)]))
        st = os.lstat(self.stg + "/new")
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (1, 1, 0o750))
        self.assertEqual(os.lstat(self.stg + "/new/deeper/file").st_uid, UID)

    def test_entry_in_the_way_of_a_folder(self):
        self.put("app/x")
        for kind in ("file", "link"):
            os.makedirs(self.stg, exist_ok=True)
            p = self.stg + "/app"
            if kind == "file":
                testlib.write(p, "in the way\n")
            else:
                os.makedirs(self.stg + "/real")
                os.symlink("real", p)
            with self.assertRaises(FileExistsError) as cm:
                J._copy_tree(self.prod, self.stg, USER)
            self.assertIn(p, str(cm.exception))
            self.assertEqual(os.listdir(self.stg + "/real") if kind == "link" else [], [])
            subprocess.run(["rm", "-rf", self.stg], check=True)

    def test_fifo_is_refused_without_blocking(self):
        self.put("a/before")
        os.mkfifo(self.prod + "/a/pipe")
        t0 = time.time()
        with self.assertRaises(Exception) as cm:
            J._copy_tree(self.prod, self.stg, USER)
        self.assertLess(time.time() - t0, 5)
        self.assertEqual(str(cm.exception), "`%s/a/pipe` is a named pipe" % self.prod)
        self.assertFalse(os.path.lexists(self.stg + "/a/pipe"))

    def test_a_growing_file_is_copied_as_large_as_it_was(self):
        # the owner keeps extending the file (holes: fast) while it is copied
        path = self.put("storage/app/growing.bin", "start\n")
        stop = threading.Event()
        final = 1 << 30

        def grow():
            size = 0
            while size < final and not stop.is_set():
                size += 8 << 20
                os.truncate(path, size)
                time.sleep(0.001)

        t = threading.Thread(target=grow)
        t.start()
        try:
            testlib.wait_for(lambda: os.path.getsize(path) >= 8 << 20, 10)
            J._copy_tree(self.prod + "/storage", self.stg + "/storage", USER, src_in_app="storage")
            copied = os.path.getsize(self.stg + "/storage/app/growing.bin")
        finally:
            stop.set()
            t.join()
        self.assertGreaterEqual(copied, 8 << 20)
        self.assertLess(copied, final)

    def test_planted_links_out_of_either_website(self):
        self.put("storage/app/file")
        os.symlink(self.outside, self.prod + "/public")            # production's public leads out
        with self.assertRaises(ValueError) as cm:
            J._copy_tree(self.prod + "/public", self.stg + "/public", USER)
        self.assertIn(self.prod + "/public", str(cm.exception))
        self.assertFalse(os.path.lexists(self.stg + "/public"))
        os.symlink("../../outside", self.stg + "/storage")          # staging's storage leads out
        with self.assertRaises(ValueError) as cm:
            J._copy_tree(self.prod + "/storage/app", self.stg + "/storage/app", USER)
        self.assertIn(self.stg + "/storage/app", str(cm.exception))
        self.assertEqual(sorted(os.listdir(self.outside)), ["secret"])
        with self.assertRaises(ValueError):                       # not in any website at all
            J._copy_tree(self.outside, self.stg + "/x", USER)
        with self.assertRaises(ValueError):
            J._copy_tree(self.prod + "/storage", self.outside + "/x", USER)
        self.assertFalse(os.path.lexists(self.outside + "/x"))

    def test_unknown_user_writes_nothing(self):
        self.put("a")
        with self.assertRaises(KeyError):
            J._copy_tree(self.prod, self.stg + "/new", "no-such-user-qm")
        self.assertFalse(os.path.lexists(self.stg + "/new"))


if __name__ == "__main__":
    unittest.main()
