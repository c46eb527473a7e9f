"""The staging database copy against Debian's MariaDB on a socket inside
the test root: a round trip of a 50 MB database with routines, triggers and
binary columns, each tool's failure and whose text is shown, stand-ins for
the Debian dump tool's broken-pipe report, nothing left behind, and the root
password never on a command line or in an environment."""
import testlib  # noqa: F401  (first: sets the test root)

import glob
import os
import subprocess
import time
import unittest

import mariadb
import panel

import qm_common as C
import qm_jobs as J

PASSWORD = 'st-Pw"\\q9 %%y'
FILL = ("CREATE DATABASE prod; CREATE DATABASE stg;"
        "CREATE TABLE prod.t (id INT PRIMARY KEY AUTO_INCREMENT, v TEXT, b VARBINARY(16)) ENGINE=InnoDB;"
        "CREATE TABLE prod.log (id INT PRIMARY KEY AUTO_INCREMENT, t_id INT) ENGINE=InnoDB;"
        "USE prod; CREATE TRIGGER t_ins AFTER INSERT ON t FOR EACH ROW INSERT INTO log (t_id) VALUES (NEW.id);"
        "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;"
        "SET SESSION max_recursive_iterations=100000;"
        "INSERT INTO prod.t (v, b) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 50000) "
        "SELECT CONCAT(n, ':\u00e9:', REPEAT(MD5(n), 31)), UNHEX(MD5(n)) FROM s;")


# the dump tool's first line, and its first releases' form, as printf writes them
SANDBOX = "/*M!999999\\\\- enable the sandbox mode */ \\n"
SANDBOX_FIRST = "/*!999999\\\\- enable the sandbox mode */ \\n"


def stand_in(path, body):
    return testlib.write(path, "#!/bin/sh\n" + body, 0o755)


class CopyDb(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not mariadb.available():
            raise unittest.SkipTest("MariaDB is not installed")
        C.ensure_dirs()
        cls.p = panel.Panel()
        cls.db = mariadb.MariaDB(password=PASSWORD)
        cls.db.start(panel_db=cls.p.db_path)
        try:
            cls.db.sql(FILL)
        except Exception:
            cls.db.stop()
            raise
        cls.bin = testlib.ROOT + "/standins"
        os.makedirs(cls.bin, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()

    def setUp(self):
        self.lines = []
        self.db.link_tools()

    def tearDown(self):
        self.assertEqual(glob.glob(C.WORK + "/.my-*.cnf"), [])   # nothing left behind, whatever happened

    def sums(self, db):
        return [self.db.sql("CHECKSUM TABLE %s.%s" % (db, t)).split()[-1] for t in ("t", "log")]

    def fails(self, src, dst):
        with self.assertRaises(J.JobError) as cm:
            J._copy_db(src, dst, self.lines.append)
        self.assertEqual(self.lines, [])
        return str(cm.exception)

    def test_round_trip(self):
        seen, done = mariadb.watch_secret(PASSWORD.encode())
        try:
            J._copy_db("prod", "stg", self.lines.append)
        finally:
            done()
        self.assertEqual(seen, [])
        self.assertEqual(self.lines, ["Database prod copied into stg."])
        self.assertEqual(self.sums("stg"), self.sums("prod"))
        self.assertEqual(self.db.sql("SELECT stg.twice(21)").strip(), "42")
        self.db.sql("INSERT INTO stg.t (v) VALUES ('new')")
        self.assertEqual(self.db.sql("SELECT COUNT(*) FROM stg.log").strip(), "50001")   # the trigger came along
        self.db.sql("DROP DATABASE stg; CREATE DATABASE stg")

    def test_missing_target_shows_the_load_error(self):
        msg = self.fails("prod", "nope_db")
        self.assertTrue(msg.startswith("Database copy failed: "), msg)
        self.assertIn("Unknown database 'nope_db'", msg)
        self.assertNotIn("errno 32", msg)

    def test_missing_source_shows_the_dump_error(self):
        self.assertIn("nosuch_db", self.fails("nosuch_db", "stg"))
        self.assertIn("nosuch_db", self.fails("nosuch_db", "nope_db"))   # both failed: the dump's text

    def test_dump_ended_by_the_broken_pipe(self):
        # killed by SIGPIPE, or (as Debian's tool does) an exit reporting errno 32
        dumps = [
            "exec yes\n",
            "exec python3 -c 'import sys\ntry:\n while True: sys.stdout.buffer.write(b\"x\" * 65536)\n"
            "except BrokenPipeError:\n sys.stderr.write(\"mysqldump: Got errno 32 on write\\n\"); sys.exit(2)'\n",
        ]
        load = stand_in(self.bin + "/load", "head -c 10 >/dev/null; echo 'ERROR 1064 (42000): load says no' >&2; exit 1\n")
        for body in dumps:
            self.db.link_tools(dump=stand_in(self.bin + "/dump", body), client=load)
            t0 = time.time()
            self.assertEqual(self.fails("prod", "stg"), "Database copy failed: ERROR 1064 (42000): load says no")
            # an endless dump that the pipe did not end would run for ever; the
            # bound is a hang's, not a speed (a loaded machine spawns slowly)
            self.assertLess(time.time() - t0, 60)

    def test_arguments_and_long_error(self):
        args = self.bin + "/args"
        dump = stand_in(self.bin + "/dump", 'printf "%%s\\n" "$@" > %s.dump\nhead -c 1000 /dev/zero | tr "\\0" e >&2\n'
                                            'printf "%%400s" tail | tr " " t >&2\nexit 3\n' % args)
        load = stand_in(self.bin + "/load", 'printf "%%s\\n" "$@" > %s.load\ncat >/dev/null\n' % args)
        self.db.link_tools(dump=dump, client=load)
        self.assertEqual(self.fails("prod", "stg"), "Database copy failed: " + "t" * 396 + "tail")
        dump_args = testlib.read(args + ".dump").splitlines()
        load_args = testlib.read(args + ".load").splitlines()
        self.assertRegex(dump_args[0], r"^--defaults-extra-file=.*/\.my-\d+\.cnf$")
        self.assertEqual(dump_args[1:], ["--single-transaction", "--quick", "--routines", "--triggers",
                                         "--hex-blob", "--default-character-set=utf8mb4", "prod"])
        self.assertEqual(load_args, [dump_args[0], "--binary-mode", "--default-character-set=utf8mb4", "stg"])

    def test_client_commands_in_the_dump_do_not_run(self):
        # what the site user stored can reach the stream; the client runs none of it as its own command
        marker = self.bin + "/escaped"
        older = mariadb.older_client(self.bin + "/older-client")
        for client, head in ((mariadb.CLIENT, ""), (older, SANDBOX)):
            dump = stand_in(self.bin + "/dump", "printf '%sCREATE TABLE esc (x INT);\\n\\\\! touch %s\\n"
                            "system touch %s\\n'\n" % (head, marker, marker))
            self.db.link_tools(dump=dump, client=client)
            with self.assertRaises(J.JobError):
                J._copy_db("prod", "stg", self.lines.append)
            self.assertFalse(os.path.lexists(marker))
            self.db.sql("DROP DATABASE stg; CREATE DATABASE stg")

    def test_a_client_older_than_the_sandbox_line_loads(self):
        self.db.link_tools(client=mariadb.older_client(self.bin + "/older-client"))
        J._copy_db("prod", "stg", self.lines.append)
        self.assertEqual(self.lines, ["Database prod copied into stg."])
        self.assertEqual(self.sums("stg"), self.sums("prod"))
        self.db.sql("DROP DATABASE stg; CREATE DATABASE stg")

    def test_only_a_first_sandbox_line_is_dropped(self):
        # the dump's first bytes come in parts, as a slow dump writes them
        record = self.bin + "/load.stdin"
        rest = "printf 'SELECT 1;\\n%s'" % SANDBOX
        cases = [   # the dump, and what reaches the client when it is not all of it
            ("printf '%s'; sleep 0.3; printf '%s'; %s" % (SANDBOX[:9], SANDBOX[9:], rest), rest),
            ("printf '%s'; sleep 0.3; printf ' \\t \\n'; %s" % (SANDBOX_FIRST[:-3], rest), rest),
            ("printf '%s'; sleep 0.3; printf 'x\\n'; %s" % (SANDBOX[:-2], rest), None),
            ("printf '%s'" % SANDBOX[:-2], None),
            ("head -c 3000000 /dev/zero | tr '\\0' x; printf '\\n'; %s" % rest, None),
            (rest, None),
            ("true", None),
        ]
        for dump, loaded in cases:
            with self.subTest(dump=dump[:70]):
                self.db.link_tools(dump=stand_in(self.bin + "/dump", dump + "\n"),
                                   client=stand_in(self.bin + "/load", "cat > %s\n" % record))
                J._copy_db("prod", "stg", self.lines.append)
                want = subprocess.run(["sh", "-c", loaded or dump], stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(testlib.read(record, binary=True), want)

    def test_warnings_of_a_good_copy_are_not_shown(self):
        dump = stand_in(self.bin + "/dump", "echo 'Warning: using a password' >&2\necho 'SELECT 1;'\n")
        self.db.link_tools(dump=dump)
        J._copy_db("prod", "stg", self.lines.append)
        self.assertEqual(self.lines, ["Database prod copied into stg."])

    def test_missing_tool(self):
        for kw in ({"client": None}, {"dump": None}):
            self.db.link_tools(**kw)
            t0 = time.time()
            with self.assertRaises(FileNotFoundError):
                J._copy_db("prod", "stg", self.lines.append)
            self.assertLess(time.time() - t0, 10)
            self.db.link_tools()

    def test_option_like_names_are_refused(self):
        for src, dst in (("-e", "stg"), ("prod", "--execute=DROP DATABASE prod")):
            with self.assertRaises(J.JobError):
                J._copy_db(src, dst, self.lines.append)
        self.assertEqual(self.db.sql("SHOW DATABASES LIKE 'prod'").strip(), "prod")


if __name__ == "__main__":
    unittest.main()
