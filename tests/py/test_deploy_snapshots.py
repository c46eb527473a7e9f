import testlib

import glob
import gzip
import hashlib
import os
import signal
import subprocess
import sys
import time
import unittest

import mariadb
import panel
import qm_common as C
import qm_deploy as D

PASSWORD = 'qm-Pw"\\z7 %%x'   # a quote and a backslash, as the option file must carry them
DONE = b"-- Dump completed on 2025-01-01 10:00:00\n"   # the dump tool's last line
ENV = "APP_NAME=Shop\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_PORT=3306\nDB_DATABASE=%s\nDB_USERNAME=shop\n"


def start_server(panel_db, sql):
    """The suite's MariaDB with the panel's password and sql run; stopped again when sql fails."""
    return mariadb.started(panel_db, PASSWORD, sql)


def stand_in(path, body):
    return testlib.write(path, "#!/bin/sh\n" + body, 0o755)


class AppDb(unittest.TestCase):
    """Which database of an app the system may dump as the database root."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("appdb.test")
        cls.other = cls.p.add_site("otherdb.test")
        cls.p.add_db(cls.sid, "store", "store")
        cls.p.add_db(cls.other, "theirs", "theirs")
        cls.d = cls.p.site_path(cls.sid) + "/current"
        os.makedirs(cls.p.site_path(cls.sid) + "/releases/1")
        os.symlink("releases/1", cls.d)

    def env(self, text):
        testlib.write(self.d + "/.env", text)

    def test_variants(self):
        cases = [
            (ENV % "store", "store"),
            ("DB_CONNECTION=MySQL\nDB_DATABASE=store\n", "store"),                 # no DB_HOST: local
            ("DB_CONNECTION=mariadb\nDB_HOST=\nDB_DATABASE=\"store\"\n", "store"),
            ("DB_CONNECTION=mysql\nDB_HOST=localhost\nDB_DATABASE=store # main\n", "store"),
            ("DB_CONNECTION=mysql\nDB_HOST=::1\nDB_DATABASE=store\n", "store"),
            ("DB_CONNECTION=mysql\nDB_HOST=::1\nDB_DATABASE=unlisted_db\n", None),     # not this website's
            ("DB_CONNECTION=mysql\nDB_DATABASE=STORE\n", None),                       # names are exact
            ("DB_CONNECTION=mysql\nDB_HOST=LOCALHOST\nDB_DATABASE=store\n", None),
            ("DB_CONNECTION=mysql\nDB_HOST=db.internal\nDB_DATABASE=store\n", None),
            ("DB_CONNECTION=pgsql\nDB_DATABASE=store\n", None),
            ("DB_CONNECTION=sqlite\n", None),
            ("DB_DATABASE=store\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=\"my store\"\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=a/b\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=-x\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=theirs\n", None),                 # another website's
            ("DB_CONNECTION=mysql\nDB_DATABASE=mysql\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=INFORMATION_SCHEMA\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=performance_schema\n", None),
            ("DB_CONNECTION=mysql\nDB_DATABASE=sys\n", None),
        ]
        for text, want in cases:
            self.env(text)
            self.assertEqual(D.app_db(self.d), want, text)

    def test_no_env(self):
        self.assertIsNone(D.app_db(testlib.ROOT + "/nowhere"))
        self.assertIsNone(D.app_db(self.p.site_path(self.other)))
        self.assertIsNone(D.app_db(None))

    def test_two_websites_of_one_folder(self):
        # the panel holds the folder twice: a database listed for either is the folder's
        # ids of their own, far from the ones the other suites here count on
        first = self.p.add_site("twice.test", site_id=9101)
        d = self.p.site_path(first)
        second = self.p.add_site("twice.test", path=d, site_id=9102)
        self.p.add_db(second, "twice_db", "twice")
        testlib.write(d + "/.env", "DB_CONNECTION=mysql\nDB_DATABASE=twice_db\n")
        self.assertEqual(D.app_db(d), "twice_db")
        # one inside it, deeper, is not that folder's website
        inner = self.p.add_site("inner.test", path=d + "/inner", site_id=9103)
        testlib.write(d + "/inner/.env", "DB_CONNECTION=mysql\nDB_DATABASE=twice_db\n")
        self.assertIsNone(D.app_db(d + "/inner"))
        self.p.add_db(inner, "inner_db", "inner")
        testlib.write(d + "/inner/.env", "DB_CONNECTION=mysql\nDB_DATABASE=inner_db\n")
        self.assertEqual(D.app_db(d + "/inner"), "inner_db")

    def test_folder_outside_every_website(self):
        d = testlib.ROOT + "/loose-app"
        testlib.write(d + "/.env", "DB_CONNECTION=mysql\nDB_DATABASE=store\n")
        self.assertIsNone(D.app_db(d))                 # listed for a website, not this folder's
        testlib.write(d + "/.env", "DB_CONNECTION=mysql\nDB_DATABASE=free\n")
        self.assertIsNone(D.app_db(d))                 # listed for no website at all


class Store(unittest.TestCase):

    def test_folder_and_listing(self):
        d = D.snap_dir(7)
        self.assertEqual(d, D.SNAPS + "/7")
        self.assertEqual(D.snap_dir("7"), d)
        self.assertEqual(os.stat(d).st_mode & 0o777, 0o700)
        self.assertEqual(D.snapshots(7), [])
        for name in ("20250314-093005-shop.sql.gz", "20250101-080000-shop.sql.gz", "20250314-093005-shop.sql.gz.tmp",
                     "manual.sql.gz", "20250315-000000-my.app-db.sql.gz", "notes.txt"):
            testlib.write(os.path.join(d, name), b"x" * len(name))
        os.utime(os.path.join(d, "20250101-080000-shop.sql.gz"), (1700000000.9, 1700000000.9))
        got = D.snapshots("7")
        self.assertEqual([(e["id"], e["db"]) for e in got],
                         [("manual", ""), ("20250315-000000-my.app-db", "my.app-db"),
                          ("20250314-093005-shop", "shop"), ("20250101-080000-shop", "shop")])
        self.assertEqual(list(got[3]), ["id", "at", "db", "size"])
        self.assertEqual(got[3]["at"], 1700000000)
        self.assertEqual(got[3]["size"], len("20250101-080000-shop.sql.gz"))

    def test_bad_site_ids(self):
        for bad in ("../1", "1/2", "", " 7", "7\n", "1.5", None, 1.5, True):
            with self.assertRaises(ValueError, msg=repr(bad)):
                D.snap_dir(bad)
        self.assertFalse(os.path.exists(D.SNAPS + "/.."+"/1"))


class OptionFile(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        C.ensure_dirs()

    def set_password(self, pw):
        self.p.sql("INSERT OR REPLACE INTO config (id, mysql_root) VALUES (1, ?)", (pw,))

    def test_escaping_mode_and_lines(self):
        for pw, written in [('a"b', 'a\\"b'), ("a\\b", "a\\\\b"), ('a\\"b', 'a\\\\\\"b'), ("", "")]:
            self.set_password(pw)
            path = D._mysql_cnf()
            try:
                self.assertEqual(path, "%s/.my-%d.cnf" % (C.WORK, os.getpid()))
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
                self.assertEqual(testlib.read(path), '[client]\nuser=root\npassword="%s"\nsocket=%s\n'
                                 % (written, testlib.rooted("/tmp/mysql.sock")))
            finally:
                os.unlink(path)

    def test_refusals_leave_no_file(self):
        self.set_password("two\nlines")
        with self.assertRaises(RuntimeError):
            D._mysql_cnf()
        self.p.sql("DELETE FROM config")
        with self.assertRaises(RuntimeError):
            D._mysql_cnf()
        self.assertEqual(glob.glob(C.WORK + "/.my-*.cnf"), [])

    def test_stale_files_removed(self):
        child = subprocess.Popen(["true"])
        child.wait()
        dead = "%s/.my-%d.cnf" % (C.WORK, child.pid)
        alive = "%s/.my-%d.cnf" % (C.WORK, os.getppid())
        for f in (dead, alive):
            testlib.write(f, "x", 0o600)
        self.set_password("pw")
        os.unlink(D._mysql_cnf())
        self.assertFalse(os.path.exists(dead))
        self.assertTrue(os.path.exists(alive))
        os.unlink(alive)


class Snapshots(unittest.TestCase):
    """Against Debian's MariaDB, started on a socket inside the test root."""

    @classmethod
    def setUpClass(cls):
        if not mariadb.available():
            raise unittest.SkipTest("MariaDB is not installed")
        C.ensure_dirs()
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("snap.test")
        cls.p.add_db(cls.sid, "shop", "shop")
        cls.p.add_db(cls.sid, "nosuchdb", "shop")     # listed, but never made
        cls.d = cls.p.site_path(cls.sid)
        testlib.write(cls.d + "/.env", ENV % "shop")
        # a table of about 50 MB
        cls.db = start_server(cls.p.db_path,
                              "CREATE DATABASE shop; CREATE TABLE shop.t (id INT PRIMARY KEY AUTO_INCREMENT, v TEXT) "
                              "ENGINE=InnoDB;"
                              "SET SESSION max_recursive_iterations=100000;"
                              "INSERT INTO shop.t (v) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s "
                              "WHERE n < 50000) SELECT CONCAT(n, ':', REPEAT(MD5(n), 31)) FROM s;"
                              # the administrator's own, and one a deleted website left behind
                              "CREATE DATABASE admin_db; CREATE TABLE admin_db.t (v TEXT);"
                              "INSERT INTO admin_db.t VALUES ('admin row');"
                              "CREATE DATABASE left_db; CREATE TABLE left_db.t (v TEXT);"
                              "INSERT INTO left_db.t VALUES ('left row');")
        gone = cls.p.add_site("gone-snap.test")
        cls.p.add_db(gone, "left_db", "left")
        cls.p.delete_site(gone)

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()

    def setUp(self):
        self.lines = []
        self.db.link_tools()
        for f in glob.glob(D.snap_dir(self.sid) + "/*"):
            os.unlink(f)

    def holds_rows_to(self, snap, last):
        """Whether snapshot snap holds the rows of shop.t up to id last and none after."""
        data = gzip.decompress(testlib.read(D.snap_dir(self.sid) + "/" + snap + ".sql.gz", binary=True))
        return b"(%d,'%d:" % (last, last) in data and b"(%d," % (last + 1) not in data

    def refusing_copy(self, sid, name):
        """Writes snapshot name: sid's dump with a statement the server refuses
        after it dropped table t. The pruned sid is put back at clean-up."""
        whole = testlib.read(D.snap_dir(self.sid) + "/" + sid + ".sql.gz", binary=True)

        def as_found():
            self.db.link_tools()
            testlib.write(D.snap_dir(self.sid) + "/" + sid + ".sql.gz", whole, 0o600)
            D.restore_snapshot(self.sid, self.d, sid, lambda m: None)
        self.addCleanup(as_found)
        dump = gzip.decompress(whole)
        cut = dump.index(b"CREATE TABLE `t`")
        testlib.write(D.snap_dir(self.sid) + "/" + name + ".sql.gz",
                      gzip.compress(dump[:cut] + b"INSERT INTO no_such_table VALUES (1);\n" + dump[cut:]), 0o600)

    def held_file(self):
        return testlib.read(D.snap_dir(self.sid) + "/before-restore.id").split("\n")[0]

    def checksum(self):
        return self.db.sql("CHECKSUM TABLE shop.t").split()[-1]

    def leftovers(self):
        return glob.glob(C.WORK + "/.my-*.cnf") + glob.glob(D.snap_dir(self.sid) + "/*.tmp")

    def watch_secrets(self):
        """Scans every process's command line and environment for the password."""
        return mariadb.watch_secret(PASSWORD.encode())

    def test_round_trip(self):
        before = self.checksum()
        seen, done = self.watch_secrets()
        try:
            sid = D.snapshot(self.sid, self.d, self.lines.append)
            path = D.snap_dir(self.sid) + "/" + sid + ".sql.gz"
            size = os.path.getsize(path)
            self.db.sql("UPDATE shop.t SET v='changed' WHERE id <= 1000; DELETE FROM shop.t WHERE id > 40000;"
                        "CREATE TABLE shop.extra (x INT)")
            self.assertNotEqual(self.checksum(), before)
            changed = self.checksum()
            lines = []
            safety = D.restore_snapshot(self.sid, self.d, sid, lines.append)
        finally:
            done()
        self.assertEqual(seen, [])
        self.assertEqual(self.checksum(), before)
        self.assertRegex(sid, r"^\d{8}-\d{6}-shop$")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.path.getsize(path), size)        # the safety snapshot took a name of its own
        self.assertNotEqual(safety, sid)
        self.assertEqual(self.lines, ["Database snapshot: %s (%s)" % (sid, C.human(size))])
        with gzip.open(path) as f:
            head = f.read(4096)
        self.assertIn(b"CREATE TABLE `t`", gzip.open(path).read())
        self.assertNotIn(b"CREATE DATABASE", head)
        self.assertEqual(lines[0], "Saving the current database first ...")
        self.assertRegex(lines[1], r"^Database snapshot: \d{8}-\d{6}-shop \(")
        self.assertEqual(lines[2], "Database shop restored from %s (the state before the restore is snapshot %s)."
                         % (sid, safety))
        self.assertIn(safety, [e["id"] for e in D.snapshots(self.sid)])
        self.assertEqual(self.leftovers(), [])
        # the safety snapshot holds what the restore replaced
        D.restore_snapshot(self.sid, self.d, safety, lambda m: None)
        self.assertEqual(self.checksum(), changed)
        self.db.sql("DROP TABLE IF EXISTS shop.extra")

    def test_pruning_to_five(self):
        d = D.snap_dir(self.sid)
        olds = ["2020010%d-000000-shop.sql.gz" % i for i in range(1, 5)] + ["20200105-000000-oldname.sql.gz"]
        for n in olds:
            testlib.write(d + "/" + n, gzip.compress(b"SELECT 1;\n"))
        testlib.write(d + "/20190101-000000-shop.sql.gz.tmp", b"partial of a killed job")
        sid = D.snapshot(self.sid, self.d)
        names = sorted(os.listdir(d))
        self.assertEqual(names, sorted(olds[1:] + [sid + ".sql.gz"]))     # no writer holds the part
        self.assertEqual(self.lines, [])

    def test_failed_dump_leaves_nothing(self):
        testlib.write(self.d + "/.env", ENV % "nosuchdb")
        try:
            with self.assertRaises(RuntimeError) as cm:
                D.snapshot(self.sid, self.d, self.lines.append)
        finally:
            testlib.write(self.d + "/.env", ENV % "shop")
        msg = str(cm.exception)
        self.assertTrue(msg.startswith("mysqldump failed: "), msg)
        self.assertIn("nosuchdb", msg)
        self.assertEqual(os.listdir(D.snap_dir(self.sid)), [])
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.lines, [])

    def test_databases_not_listed_for_the_website_are_refused(self):
        ours = D.snapshot(self.sid, self.d)
        for name in ("admin_db", "left_db"):
            testlib.write(self.d + "/.env", ENV % name)
            msg = ("Database '%s' is not listed for this website in aaPanel; add it to the website in aaPanel "
                   "first." % name)
            try:
                before = sorted(os.listdir(D.snap_dir(self.sid)))
                with self.assertRaises(ValueError) as cm:
                    D.snapshot(self.sid, self.d, self.lines.append)
                self.assertEqual(str(cm.exception), msg)
                self.assertEqual(sorted(os.listdir(D.snap_dir(self.sid))), before)
                # a snapshot of the app's own database is not loaded into it either
                os.link(D.snap_dir(self.sid) + "/%s.sql.gz" % ours,
                        D.snap_dir(self.sid) + "/%s.sql.gz" % (ours[:16] + name))
                with self.assertRaises(ValueError) as cm:
                    D.restore_snapshot(self.sid, self.d, ours[:16] + name, self.lines.append)
                self.assertEqual(str(cm.exception), msg)
            finally:
                testlib.write(self.d + "/.env", ENV % "shop")
            self.assertEqual(self.db.sql("SELECT v FROM %s.t" % name), name.split("_")[0] + " row\n")
            self.assertEqual(self.db.sql("SHOW TABLES FROM %s" % name), "t\n")
        self.assertEqual(self.lines, [])
        self.assertEqual(self.leftovers(), [])

    def test_stand_in_dump_tool(self):
        tools = testlib.ROOT + "/stand-ins"
        # much on both streams at once: neither pipe may stall the other
        noisy = stand_in(tools + "/noisy-dump",
                         "yes 'warning: something noisy on stderr' | head -c 3000000 >&2 &\n"
                         "yes 'INSERT INTO t VALUES (1);' | head -c 3000000\nwait\n")
        self.db.link_tools(dump=noisy)
        sid = D.snapshot(self.sid, self.d)
        with gzip.open(D.snap_dir(self.sid) + "/" + sid + ".sql.gz") as f:
            data = f.read()
        self.assertEqual(len(data), 3000000)
        self.assertTrue(data.startswith(b"INSERT INTO t VALUES (1);\n"))

        long_err = stand_in(tools + "/failing-dump",
                            "head -c 100000 /dev/zero | tr '\\0' 'y'\n"
                            "printf 'E%.0s' $(seq 1 600) >&2\nprintf 'END\\n\\n' >&2\nexit 2\n")
        self.db.link_tools(dump=long_err)
        with self.assertRaises(RuntimeError) as cm:
            D.snapshot(self.sid, self.d)
        msg = str(cm.exception)
        self.assertEqual(msg, "mysqldump failed: " + "E" * 397 + "END")
        self.assertEqual(os.listdir(D.snap_dir(self.sid)), [sid + ".sql.gz"])
        self.assertEqual(self.leftovers(), [])

        self.db.link_tools(dump=None)                           # no dump tool: no snapshot
        self.assertIsNone(D.snapshot(self.sid, self.d, self.lines.append))
        testlib.write(self.d + "/.env", "DB_CONNECTION=sqlite\n")
        try:
            self.assertIsNone(D.snapshot(self.sid, self.d, self.lines.append))
        finally:
            testlib.write(self.d + "/.env", ENV % "shop")
        self.assertEqual(self.lines, [])
        self.assertEqual(self.leftovers(), [])

    def test_restore_refusals(self):
        sid = D.snapshot(self.sid, self.d)
        for bad in ("", None, "2025/01-000000-shop", "20250101-000000-my shop", "-000000-shop",
                    "20250101-000000-shop\n", "20250101-000000-"):
            with self.assertRaises(ValueError) as cm:
                D.restore_snapshot(self.sid, self.d, bad, self.lines.append)
            self.assertEqual(str(cm.exception), "bad snapshot", bad)
        for other in ("20250101-000000-old-shop", "20250101-000000-hop", "20250101-000000-shopx"):
            with self.assertRaises(ValueError) as cm:
                D.restore_snapshot(self.sid, self.d, other, self.lines.append)
            self.assertEqual(str(cm.exception), "This snapshot is of another database than the one the app uses now.")
        with self.assertRaises(ValueError) as cm:
            D.restore_snapshot(self.sid, self.d, "20000101-000000-shop", self.lines.append)
        self.assertEqual(str(cm.exception), "Snapshot not found.")
        testlib.write(self.d + "/.env", "DB_CONNECTION=sqlite\n")
        try:
            with self.assertRaises(ValueError):
                D.restore_snapshot(self.sid, self.d, sid, self.lines.append)
        finally:
            testlib.write(self.d + "/.env", ENV % "shop")
        self.assertEqual(self.lines, [])

    def test_client_stops_reading(self):
        sid = D.snapshot(self.sid, self.d)                        # about 50 MB of SQL
        record = testlib.ROOT + "/client.args"
        client = stand_in(testlib.ROOT + "/stand-ins/early-client",
                          'printf "%%s\\n" "$@" > %s\nhead -c 1000 > /dev/null\n'
                          'echo "ERROR 1064 (42000) at line 12: You have an error in your SQL syntax" >&2\nexit 1\n'
                          % record)
        self.db.link_tools(client=client)
        before = self.checksum()
        with self.assertRaises(RuntimeError) as cm:
            D.restore_snapshot(self.sid, self.d, sid, self.lines.append)
        safety = self.lines[1].split()[2]
        self.assertEqual(str(cm.exception),
                         "Restore failed: ERROR 1064 (42000) at line 12: You have an error in your SQL syntax; the "
                         "database may be partly restored, and snapshot %s holds its state before the restore." % safety)
        self.assertIn(safety, [e["id"] for e in D.snapshots(self.sid)])
        args = testlib.read(record).splitlines()
        self.assertEqual(len(args), 4)      # the program path is $0
        self.assertTrue(args[0].startswith("--defaults-extra-file=" + C.WORK + "/.my-"))
        self.assertEqual(args[1:], ["--binary-mode", "--default-character-set=utf8mb4", "shop"])
        self.assertNotIn(PASSWORD, "".join(args))
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.checksum(), before)

    def test_chosen_snapshot_survives_pruning(self):
        sid = D.snapshot(self.sid, self.d)
        d = D.snap_dir(self.sid)
        oldest = "20000101-000000-shop"
        os.rename(d + "/" + sid + ".sql.gz", d + "/" + oldest + ".sql.gz")
        for i in range(4):
            testlib.write(d + "/2001010%d-000000-shop.sql.gz" % i, gzip.compress(b"SELECT 1;\n"))
        before = self.checksum()
        self.db.sql("DELETE FROM shop.t WHERE id > 100")
        D.restore_snapshot(self.sid, self.d, oldest, self.lines.append)
        self.assertEqual(self.checksum(), before)
        self.assertTrue(os.path.exists(d + "/" + oldest + ".sql.gz"))    # the next-oldest made room
        self.assertFalse(os.path.exists(d + "/20010100-000000-shop.sql.gz"))
        self.assertEqual(len(os.listdir(d)), 5)

    def test_restore_without_dump_tool(self):
        sid = D.snapshot(self.sid, self.d)
        self.db.link_tools(dump=None)
        self.assertIsNone(D.restore_snapshot(self.sid, self.d, sid, self.lines.append))
        self.assertEqual(self.lines, ["Saving the current database first ...",
                                      "Database shop restored from %s (the state before the restore is snapshot none)."
                                      % sid])

    def test_client_commands_in_the_dump_do_not_run(self):
        # a dump holds what the site user stored; the client runs none of it as its own command
        marker = testlib.ROOT + "/escaped-by-restore"
        name = "20000102-000000-shop"
        older = mariadb.older_client(testlib.ROOT + "/stand-ins/older-client")
        for client, head in ((mariadb.CLIENT, b""), (older, mariadb.SANDBOX_LINE)):
            self.db.link_tools(client=client)
            testlib.write(D.snap_dir(self.sid) + "/" + name + ".sql.gz",
                          gzip.compress(head + b"SELECT 1;\n\\! touch " + marker.encode() + b"\nsystem touch " +
                                        marker.encode() + b"\n" + DONE), 0o600)
            before = self.checksum()
            with self.assertRaises(RuntimeError):
                D.restore_snapshot(self.sid, self.d, name, self.lines.append)
            self.assertFalse(os.path.lexists(marker))
            self.assertEqual(self.checksum(), before)
            self.assertEqual(self.leftovers(), [])

    def test_a_client_older_than_the_sandbox_line_loads(self):
        sid = D.snapshot(self.sid, self.d)
        with gzip.open(D.snap_dir(self.sid) + "/" + sid + ".sql.gz") as f:
            self.assertEqual(f.readline(), mariadb.SANDBOX_LINE)     # what such a client stops at
        before = self.checksum()
        self.db.sql("DELETE FROM shop.t WHERE id > 100")
        self.db.link_tools(dump=None, client=mariadb.older_client(testlib.ROOT + "/stand-ins/older-client"))
        D.restore_snapshot(self.sid, self.d, sid, self.lines.append)
        self.assertEqual(self.checksum(), before)
        self.assertEqual(self.leftovers(), [])

    def test_only_a_first_sandbox_line_is_dropped(self):
        record = testlib.ROOT + "/client.stdin"
        self.db.link_tools(dump=None, client=stand_in(testlib.ROOT + "/stand-ins/recording-client",
                                                      "cat > %s\n" % record))
        line, first = mariadb.SANDBOX_LINE, mariadb.SANDBOX_LINE_FIRST
        rest = b"SELECT 1;\n" + line + DONE
        cases = [
            (line + rest, rest),
            (first + rest, rest),
            (first[:-2] + b"\n" + rest, rest),                  # no blank before the line feed
            (first[:-1] + b" \t  \n" + rest, rest),
            (line[:-1] + b"x\n" + rest, None),                  # anything else is kept as it is
            (b"SELECT 1;\n" + line + DONE, None),
            (line + DONE, DONE),
            (line[:-1] + b" " * 100 + b"\n" + rest, None),      # longer than any such line
            (b"-- " + b"x" * 3000000 + b"\n" + rest, None),
            (DONE, None),
            # no closing line: refused before any client runs
            (line[:-1], "refused"),
            (b"", "refused"),
        ]
        name = "20000103-000000-shop"
        for data, want in cases:
            with self.subTest(data=data[:60]):
                if os.path.exists(record):
                    os.unlink(record)
                # the first bytes come out of the gzip stream a few at a time
                packed = b"".join(gzip.compress(data[i:min(i + 7, 100)]) for i in range(0, min(len(data), 100), 7))
                testlib.write(D.snap_dir(self.sid) + "/" + name + ".sql.gz", packed + gzip.compress(data[100:]), 0o600)
                if want == "refused":
                    with self.assertRaises(ValueError):
                        D.restore_snapshot(self.sid, self.d, name, self.lines.append)
                    self.assertFalse(os.path.exists(record))
                    continue
                D.restore_snapshot(self.sid, self.d, name, self.lines.append)
                self.assertEqual(testlib.read(record, binary=True), data if want is None else want)

    def tables(self):
        """Every table of the app's database with its checksum."""
        return [(t, self.db.sql("CHECKSUM TABLE shop.`%s`" % t).split()[-1])
                for t in self.db.sql("SHOW TABLES FROM shop").split()]

    def refused(self, name, why=None):
        """Restores snapshot name, which must be refused before anything is
        loaded: every table as it was, no safety snapshot, no log line."""
        before, listed = self.tables(), D.snapshots(self.sid)
        with self.assertRaises(ValueError) as cm:
            D.restore_snapshot(self.sid, self.d, name, self.lines.append)
        msg = str(cm.exception)
        self.assertTrue(msg.startswith("Snapshot %s is damaged or incomplete (" % name), msg)
        self.assertTrue(msg.endswith("); nothing was restored."), msg)
        if why:
            self.assertIn(why, msg)
        self.assertEqual(self.tables(), before)
        self.assertEqual(D.snapshots(self.sid), listed)
        self.assertEqual(self.lines, [])
        self.assertEqual(self.leftovers(), [])

    def test_damaged_snapshots_load_nothing(self):
        # a table dumped before the large one: a half-loaded dump would have replaced it already
        self.db.sql("CREATE TABLE shop.a (x INT); INSERT INTO shop.a VALUES (1), (2), (3)")
        self.addCleanup(self.db.sql, "DROP TABLE IF EXISTS shop.a")
        sid = D.snapshot(self.sid, self.d)
        whole = self.tables()
        path = D.snap_dir(self.sid) + "/" + sid + ".sql.gz"
        data = testlib.read(path, binary=True)
        dump = gzip.decompress(data)
        self.assertTrue(dump.endswith(b"\n") and dump.rsplit(b"\n", 2)[1].startswith(b"-- Dump completed on "))
        # what the restore would replace differs from the snapshot in every table
        self.db.sql("DELETE FROM shop.a WHERE x = 1; DELETE FROM shop.t WHERE id > 45000")
        mid = len(data) // 2
        body = dump[:dump.rindex(b"-- Dump completed")]
        cases = [
            ("cut in half", data[:mid], "ended before the end-of-stream marker"),
            ("a byte flipped", data[:mid] + bytes([data[mid] ^ 0xFF]) + data[mid + 1:], "while decompressing data"),
            ("a wrong check", data[:-8] + bytes([data[-8] ^ 1]) + data[-7:], "incorrect data check"),
            ("a wrong length", data[:-1] + bytes([data[-1] ^ 1]), "incorrect length check"),
            ("no closing line", gzip.compress(body), '"-- Dump completed" is missing'),
            ("the closing line cut", gzip.compress(dump[:-1]), '"-- Dump completed" is missing'),
            ("more after the closing line", gzip.compress(dump + b"DROP TABLE a;\n"), '"-- Dump completed" is missing'),
            ("another member after it", data + gzip.compress(b"DROP TABLE a;\n"), '"-- Dump completed" is missing'),
            ("bytes after the stream", data + b"\0" * 16, "while decompressing data"),
            ("an empty stream", gzip.compress(b""), '"-- Dump completed" is missing'),
            ("an empty file", b"", "it is empty"),
            ("not gzip", dump, "while decompressing data"),
        ]
        name = sid[:9] + "000001-shop"          # sorts before sid: never pruned here
        for what, content, why in cases:
            with self.subTest(what):
                testlib.write(D.snap_dir(self.sid) + "/" + name + ".sql.gz", content, 0o600)
                self.refused(name, why)
        # the same dump whole, in two gzip members, restores as ever
        testlib.write(D.snap_dir(self.sid) + "/" + name + ".sql.gz",
                      gzip.compress(dump[:len(dump) // 3]) + gzip.compress(dump[len(dump) // 3:]), 0o600)
        changed = self.tables()
        safety = D.restore_snapshot(self.sid, self.d, name, self.lines.append)
        self.assertNotEqual(self.tables(), changed)
        self.assertEqual(self.lines[-1], "Database shop restored from %s (the state before the restore is snapshot %s)."
                         % (name, safety))
        self.assertEqual(self.tables(), whole)

    def test_a_snapshot_changed_while_the_safety_snapshot_is_taken(self):
        # the snapshot changes between the check and the load, while the
        # safety snapshot runs: a name replaced does not reach the load (the
        # file checked is), a file written or grown is refused
        sid = D.snapshot(self.sid, self.d)
        taken = self.tables()
        d = D.snap_dir(self.sid)
        path = d + "/" + sid + ".sql.gz"
        whole = testlib.read(path, binary=True)
        bad = gzip.compress(b"DROP TABLE t;\n" + DONE)
        testlib.write(testlib.ROOT + "/bad.sql.gz", bad)
        tools = testlib.ROOT + "/stand-ins"
        cases = [
            ("replaced by name", "cp %s/bad.sql.gz %s.new && mv %s.new %s" % (testlib.ROOT, path, path, path), None),
            ("grown", "cat %s/bad.sql.gz >> %s" % (testlib.ROOT, path), "it changed after it was checked"),
            ("written over", "cat %s/bad.sql.gz | dd of=%s conv=notrunc status=none" % (testlib.ROOT, path),
             "it changed after it was checked"),
        ]
        for what, change, why in cases:
            with self.subTest(what):
                testlib.write(path, whole, 0o600)
                self.db.sql("DELETE FROM shop.t WHERE id > 49000")
                self.db.link_tools(dump=stand_in(tools + "/changing-dump", "%s\nexec %s \"$@\"\n"
                                                 % (change, mariadb.DUMP)))
                before = self.tables()
                del self.lines[:]
                if why is None:
                    D.restore_snapshot(self.sid, self.d, sid, self.lines.append)
                    self.assertEqual(self.tables(), taken)
                    continue
                with self.assertRaises(ValueError) as cm:
                    D.restore_snapshot(self.sid, self.d, sid, self.lines.append)
                self.assertEqual(str(cm.exception),
                                 "Snapshot %s is damaged or incomplete (%s); nothing was restored." % (sid, why))
                self.assertEqual(self.tables(), before)
                self.assertEqual(self.leftovers(), [])
        self.db.link_tools()
        testlib.write(path, whole, 0o600)
        D.restore_snapshot(self.sid, self.d, sid, lambda m: None)
        self.assertEqual(self.tables(), taken)

    def test_a_load_the_server_refuses_part_way(self):
        self.db.sql("CREATE TABLE shop.a (x INT); INSERT INTO shop.a VALUES (1), (2), (3)")
        self.addCleanup(self.db.sql, "DROP TABLE IF EXISTS shop.a")
        sid = D.snapshot(self.sid, self.d)

        def as_found():   # the database as the other tests know it
            self.db.link_tools()
            D.restore_snapshot(self.sid, self.d, sid, lambda m: None)
        self.addCleanup(as_found)
        dump = gzip.decompress(testlib.read(D.snap_dir(self.sid) + "/" + sid + ".sql.gz", binary=True))
        cut = dump.index(b"CREATE TABLE `t`")
        name = sid[:9] + "000002-shop"
        # whole as a file, but the server refuses a statement after table a
        testlib.write(D.snap_dir(self.sid) + "/" + name + ".sql.gz",
                      gzip.compress(dump[:cut] + b"INSERT INTO no_such_table VALUES (1);\n" + dump[cut:]), 0o600)
        self.db.sql("DELETE FROM shop.a WHERE x = 1; DELETE FROM shop.t WHERE id > 45000")
        before = self.tables()
        with self.assertRaises(RuntimeError) as cm:
            D.restore_snapshot(self.sid, self.d, name, self.lines.append)
        safety = self.lines[1].split()[2]
        msg = str(cm.exception)
        self.assertTrue(msg.startswith("Restore failed: "), msg)
        self.assertIn("ERROR 1146 (42S02) at line ", msg)
        self.assertTrue(msg.endswith("; the database may be partly restored, and snapshot %s holds its state "
                                     "before the restore." % safety), msg)
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM shop.a"), "3\n")     # loaded before the refusal
        D.restore_snapshot(self.sid, self.d, safety, lambda m: None)
        self.assertEqual(self.tables(), before)
        # without a dump tool there is no earlier state to name
        self.db.link_tools(dump=None)
        with self.assertRaises(RuntimeError) as cm:
            D.restore_snapshot(self.sid, self.d, name, self.lines.append)
        self.assertTrue(str(cm.exception).endswith("; the database may be partly restored, and no snapshot of its "
                                                   "state before the restore was taken."), str(cm.exception))
        self.assertEqual(self.leftovers(), [])

    def test_a_run_of_failed_restores_keeps_the_state_before_the_first(self):
        # each try snapshots the damaged database again and prunes to five: the
        # state from before the first try stays in one until a restore succeeds
        sid = D.snapshot(self.sid, self.d)
        name = sid[:9] + "000003-shop"
        self.refusing_copy(sid, name)
        self.db.sql("DELETE FROM shop.t WHERE id > 45000")
        before = self.checksum()
        first = None
        for i in range(7):
            if i:
                time.sleep(1)
            lines = []
            with self.assertRaises(RuntimeError) as cm:
                D.restore_snapshot(self.sid, self.d, name, lines.append)
            safety = lines[1].split()[2]
            first = first or safety
            tail = ("snapshot %s holds its state before the restore." % first if i == 0 else
                    "snapshot %s holds its state before the first failed restore; snapshot %s its state before "
                    "this one." % (first, safety))
            self.assertTrue(str(cm.exception).endswith("; the database may be partly restored, and " + tail),
                            str(cm.exception))
            self.assertNotIn("t\n", self.db.sql("SHOW TABLES FROM shop"))      # dropped, never made again
            ids = [e["id"] for e in D.snapshots(self.sid)]
            self.assertIn(first, ids, i)
            self.assertTrue(self.holds_rows_to(first, 45000), i)
            self.assertLessEqual(len(ids), 5)
        # a restore that succeeds ends the run: pruning spares it no longer
        D.restore_snapshot(self.sid, self.d, first, self.lines.append)
        self.assertEqual(self.checksum(), before)
        ids = [e["id"] for e in D.snapshots(self.sid)]
        for _ in range(6):      # until five newer ones stand
            if sum(x > first for x in ids) >= 5:
                break
            time.sleep(1)
            D.snapshot(self.sid, self.d)
            ids = [e["id"] for e in D.snapshots(self.sid)]
        self.assertEqual(len(ids), 5)
        self.assertNotIn(first, ids)

    def test_snapshots_named_later_than_the_clock(self):
        # a clock stepped back (a zone set westward, the repeated hour): five
        # snapshots sort before each new one, which its own prune spares
        sid = D.snapshot(self.sid, self.d)
        later = ["2099010%d-000000-shop" % i for i in range(1, 6)]
        for n in later[:4]:
            testlib.write(D.snap_dir(self.sid) + "/" + n + ".sql.gz", gzip.compress(b"SELECT 1;\n" + DONE), 0o600)
        self.refusing_copy(sid, later[4])
        self.db.sql("DELETE FROM shop.t WHERE id > 44000")
        last = int(self.db.sql("SELECT MAX(id) FROM shop.t"))
        before = self.checksum()
        first = None
        for i in range(2):
            time.sleep(i)
            lines = []
            with self.assertRaises(RuntimeError) as cm:
                D.restore_snapshot(self.sid, self.d, later[4], lines.append)
            safety = lines[1].split()[2]
            first = first or safety
            path = D.snap_dir(self.sid) + "/" + safety + ".sql.gz"
            self.assertTrue(os.path.isfile(path), i)
            self.assertEqual(lines[1], "Database snapshot: %s (%s)" % (safety, C.human(os.path.getsize(path))))
            self.assertIn("and snapshot %s holds its state before the " % first, str(cm.exception))
            self.assertEqual(self.held_file(), first)
            self.assertTrue(self.holds_rows_to(first, last), (i, last))
            self.assertLessEqual(len(D.snapshots(self.sid)), 5)
        D.restore_snapshot(self.sid, self.d, first, lambda m: None)
        self.assertEqual(self.checksum(), before)

    def test_a_clock_that_ran_ahead_replaces_no_snapshot(self):
        # snapshots named while the clock ran a few seconds ahead: the next
        # ones, once it was set back, take names of their own
        d = D.snap_dir(self.sid)
        t = time.time()
        planted = {}
        for i in range(3):
            n = time.strftime("%Y%m%d-%H%M%S", time.localtime(t + i)) + "-shop"
            planted[n] = gzip.compress(b"-- taken ahead %d\n" % i + DONE)
            testlib.write(d + "/" + n + ".sql.gz", planted[n], 0o600)
        sid = D.snapshot(self.sid, self.d, self.lines.append)
        self.assertNotIn(sid, planted)
        for n, data in planted.items():
            self.assertEqual(testlib.read(d + "/" + n + ".sql.gz", binary=True), data, n)
        self.assertIn(b"CREATE TABLE `t`", gzip.decompress(testlib.read(d + "/" + sid + ".sql.gz", binary=True)))
        self.assertEqual(self.lines, ["Database snapshot: %s (%s)" % (sid, C.human(os.path.getsize(d + "/" + sid + ".sql.gz")))])

    def test_parts_of_dumps_that_lost_their_writer(self):
        tools = testlib.ROOT + "/stand-ins"
        d = D.snap_dir(self.sid)
        # 3 MB of SQL-like text, then a stall the writer is killed in
        self.db.link_tools(dump=stand_in(tools + "/stalling-dump",
                                         "yes 'INSERT INTO t VALUES (1);' | head -c 3000000\nexec sleep 120\n"))
        killed = subprocess.Popen([sys.executable, "-c", "import sys, qm_deploy as D\n"
                                   "D.snapshot(int(sys.argv[1]), sys.argv[2])", str(self.sid), self.d],
                                  start_new_session=True)
        self.addCleanup(lambda: (killed.poll() is None and os.killpg(killed.pid, signal.SIGKILL), killed.wait()))
        testlib.wait_for(lambda: any(os.path.getsize(p) > 0 for p in glob.glob(d + "/*.sql.gz.tmp")), timeout=60)
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait()
        parts = glob.glob(d + "/*.sql.gz.tmp")
        self.assertEqual(len(parts), 1)
        # a part whose writer still runs stays
        live = d + "/20200101-000000-shop.sql.gz.tmp"
        writer = testlib.popen("import fcntl, os, sys, time\n"
                               "f = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)\n"
                               "fcntl.flock(f, fcntl.LOCK_EX)\nprint('writing', flush=True)\ntime.sleep(120)\n", live)
        self.addCleanup(lambda: (writer.kill(), writer.communicate()))
        self.assertEqual(writer.stdout.readline().strip(), "writing")
        self.db.link_tools()
        time.sleep(1)       # a name of its own beside the killed one
        sid = D.snapshot(self.sid, self.d)
        self.assertEqual(sorted(os.listdir(d)), sorted([sid + ".sql.gz", os.path.basename(live)]))
        writer.kill()
        writer.communicate()
        D.snapshot(self.sid, self.d)
        self.assertEqual(glob.glob(d + "/*.tmp"), [])

    def test_a_held_snapshot_deleted_by_the_administrator(self):
        # the next failed restore holds its own safety snapshot instead
        sid = D.snapshot(self.sid, self.d)

        def as_found():
            self.db.link_tools()
            D.restore_snapshot(self.sid, self.d, sid, lambda m: None)
        self.addCleanup(as_found)
        client = stand_in(testlib.ROOT + "/stand-ins/refusing-client", "cat > /dev/null\necho 'ERROR 1 (HY000): no' >&2\nexit 1\n")
        self.db.link_tools(client=client)
        safeties = []
        for i in range(2):
            time.sleep(i)
            lines = []
            with self.assertRaises(RuntimeError) as cm:
                D.restore_snapshot(self.sid, self.d, sid, lines.append)
            safeties.append(lines[1].split()[2])
            self.assertTrue(str(cm.exception).endswith("snapshot %s holds its state before the restore." % safeties[-1]),
                            str(cm.exception))
            os.unlink(D.snap_dir(self.sid) + "/" + safeties[-1] + ".sql.gz")

    def test_holds_stored_by_an_earlier_version(self):
        # an id alone is a restore's hold; an id and its kind, that kind's
        client = stand_in(testlib.ROOT + "/stand-ins/refusing-client", "cat > /dev/null\necho 'ERROR 1 (HY000): no' >&2\nexit 1\n")
        for stored, kind in [("%s\n", "restore"), ("%s", "restore"), ("%s\nrestore\n", "restore"),
                             ("%s\ndeploy\n", "deploy"), ("%s\nrefresh\n", "refresh")]:
            with self.subTest(stored):
                self.setUp()
                self.db.link_tools()
                held = D.snapshot(self.sid, self.d)
                testlib.write(D.snap_dir(self.sid) + "/before-restore.id", stored % held, 0o600)
                # a restore that loads nothing leaves the holds as they were
                self.db.link_tools(client=None)
                with self.assertRaises(OSError):
                    D.restore_snapshot(self.sid, self.d, held, lambda m: None)
                self.assertEqual(testlib.read(D.snap_dir(self.sid) + "/before-restore.id"), stored % held)
                self.db.link_tools(client=client)
                tails = []
                for _ in range(2):
                    lines = []
                    with self.assertRaises(RuntimeError) as cm:
                        D.restore_snapshot(self.sid, self.d, held, lines.append)
                    tails.append((str(cm.exception).split("partly restored, and ")[1], lines[1].split()[2]))
                (said, first), (said_again, second) = tails
                self.assertEqual(said, "snapshot %s holds its state before the first failed %s; snapshot %s its state "
                                 "before this one." % (held, kind, first))
                if kind == "restore":
                    self.assertEqual(said_again, "snapshot %s holds its state before the first failed restore; "
                                     "snapshot %s its state before this one." % (held, second))
                else:   # the first failed restore holds its own
                    self.assertEqual(said_again, "snapshot %s holds its state before the first failed restore, "
                                     "snapshot %s its state before the first failed %s; snapshot %s its state before "
                                     "this one." % (first, held, kind, second))
                self.db.link_tools()
                D.restore_snapshot(self.sid, self.d, held, lambda m: None)
                self.assertFalse(os.path.exists(D.snap_dir(self.sid) + "/before-restore.id"))

    def test_snapshot_that_is_no_file(self):
        whole = D.snapshot(self.sid, self.d)
        name = "20000104-000000-shop"
        where = D.snap_dir(self.sid) + "/" + name + ".sql.gz"
        for what, make in [("a FIFO", lambda: os.mkfifo(where, 0o600)),    # opened without waiting for a writer
                           ("a link to a whole one", lambda: os.symlink(whole + ".sql.gz", where)),
                           ("a folder", lambda: os.mkdir(where))]:
            with self.subTest(what):
                make()
                try:
                    self.refused(name, "not a regular file")
                finally:
                    (os.rmdir if what == "a folder" else os.unlink)(where)


class Jobs(unittest.TestCase):
    """The snapshot and restore_db jobs through the runner, as job.py runs them."""

    JID = "20250101-120000-5a9b0c"

    @classmethod
    def setUpClass(cls):
        if not mariadb.available():
            raise unittest.SkipTest("MariaDB is not installed")
        import artisan_app
        testlib.install_plugin()
        cls.app = artisan_app.make("jobsnap.test")
        cls.p = panel.Panel()
        cls.p.add_db(cls.app.sid, "jobdb", "jobdb")
        testlib.write(cls.app.dir + "/.env", ENV % "jobdb")
        cls.db = start_server(cls.p.db_path, "CREATE DATABASE IF NOT EXISTS jobdb; "
                              "CREATE TABLE jobdb.t (id INT PRIMARY KEY, v TEXT);"
                              "INSERT INTO jobdb.t VALUES (1, 'one'), (2, 'two');")

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()

    def run_job(self, kind, params):
        import qm_jobs as J
        for ext in (".json", ".log"):
            if os.path.exists(C.JOBS + "/" + self.JID + ext):
                os.unlink(C.JOBS + "/" + self.JID + ext)
        J._save({"id": self.JID, "type": kind, "site_id": str(self.app.sid), "params": params, "title": kind,
                 "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        p = subprocess.run([C.PY, C.PLUGIN + "/job.py", self.JID], cwd=C.PANEL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return J.get(self.JID), testlib.read(J._lpath(self.JID))

    def rows(self):
        return self.db.sql("SELECT id, v FROM jobdb.t ORDER BY id")

    def test_snapshot_then_restore(self):
        rec, log = self.run_job("snapshot", {})
        self.assertEqual(rec["status"], "done", log)
        self.assertEqual(list(rec["result"]), ["snapshot"])
        sid = rec["result"]["snapshot"]
        self.assertTrue(os.path.isfile(D.snap_dir(self.app.sid) + "/" + sid + ".sql.gz"))
        self.assertRegex(log, r"^Database snapshot: %s \(.*\)\n\nDone.\n$" % sid)
        self.db.sql("DELETE FROM jobdb.t WHERE id = 2")
        time.sleep(1.1)
        rec, log = self.run_job("restore_db", {"snapshot": sid})
        self.assertEqual(rec["status"], "done", log)
        before = rec["result"]["before"]
        self.assertEqual(list(rec["result"]), ["before"])
        self.assertIn(before, [e["id"] for e in D.snapshots(self.app.sid)])
        self.assertEqual(self.rows(), "1\tone\n2\ttwo\n")
        self.assertTrue(log.startswith("Saving the current database first ...\n"), log)

    def test_refused_restores(self):
        before = self.rows()
        empty = "20250101-000000-jobdb"
        testlib.write(D.snap_dir(self.app.sid) + "/" + empty + ".sql.gz", b"", 0o600)
        self.addCleanup(os.unlink, D.snap_dir(self.app.sid) + "/" + empty + ".sql.gz")
        for params, error in [({"snapshot": "../x"}, "bad snapshot"),
                              ({"snapshot": empty},
                               "Snapshot %s is damaged or incomplete (it is empty); nothing was restored." % empty),
                              ({"snapshot": "20250101-000000-shop"},
                               "This snapshot is of another database than the one the app uses now."),
                              ({}, "'snapshot'")]:
            rec, log = self.run_job("restore_db", params)
            self.assertEqual((rec["status"], rec["error"]), ("failed", error), log)
            self.assertTrue(log.startswith("\nFAILED: %s\n" % error), log)
        self.assertEqual(self.rows(), before)

    def test_snapshot_without_database(self):
        testlib.write(self.app.dir + "/.env", "DB_CONNECTION=sqlite\n")
        try:
            rec, log = self.run_job("snapshot", {})
        finally:
            testlib.write(self.app.dir + "/.env", ENV % "jobdb")
        msg = "The app does not use a local MySQL database (DB_CONNECTION=mysql on this server)."
        self.assertEqual((rec["status"], rec["error"]), ("failed", msg))
        self.assertEqual(log, "\nFAILED: %s\n" % msg)

    def test_snapshot_of_a_database_not_listed_for_the_website(self):
        testlib.write(self.app.dir + "/.env", ENV % "mysql_admin")
        try:
            rec, log = self.run_job("snapshot", {})
        finally:
            testlib.write(self.app.dir + "/.env", ENV % "jobdb")
        msg = "Database 'mysql_admin' is not listed for this website in aaPanel; add it to the website in aaPanel first."
        self.assertEqual((rec["status"], rec["error"]), ("failed", msg))
        self.assertEqual(log, "\nFAILED: %s\n" % msg)


if __name__ == "__main__":
    unittest.main()
