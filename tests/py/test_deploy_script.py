"""The deploy script runner and the migration preview, called as the panel's
job code calls them, against the real site users, /bin/sh and the PHP
stand-in's answer to `artisan migrate --pretend`; MariaDB on a socket inside
the test root for the snapshot cases."""
import testlib  # noqa: F401  (first: sets the test root)

import glob
import os
import time
import unittest

import accounts
import artisan_app
import mariadb
import panel

import qm_common as C
import qm_deploy as D
import qm_jobs as J

ROOT = testlib.ROOT
JOB = {"id": "20250101-120000-0000cc"}
ISO = accounts.ISOLATED
PREVIEW = "\n$ php artisan migrate --pretend --force   (preview, nothing is changed)\n"
PASSWORD = 'pre-Pw"\\x'
ENV = "APP_NAME=Shop\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=%s\nDB_USERNAME=shop\n"


def log():
    return testlib.read(J._lpath(JOB["id"]), True).decode("utf-8", "replace")


def setUpModule():
    global APP, ISO_APP
    APP = artisan_app.make("script.test")
    ISO_APP = artisan_app.make("iso-script.test", user=ISO)
    C.ensure_wrappers("83")


class Script(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        testlib.write(J._lpath(JOB["id"]), b"")

    def run_script(self, script, genv=None, app=None):
        app = app or APP
        return J._run_script(JOB, app.user, app.dir, "83", script, genv or {})

    def test_lines_in_order_as_written(self):
        self.run_script("echo one\r\n\r\n   # a comment\r\n\t echo two  \t\r\n")
        self.assertEqual(log(), "\n$ echo one\none\n\n$ echo two\ntwo\n")
        testlib.write(J._lpath(JOB["id"]), b"")
        self.run_script("echo three # and a remark")
        self.assertEqual(log(), "\n$ echo three # and a remark\nthree\n")

    def test_shells_do_not_share_state(self):
        self.run_script("cd public && pwd\npwd\nX=1; echo x$X\necho y$X")
        self.assertEqual(log(), "\n$ cd public && pwd\n%s/public\n\n$ pwd\n%s\n\n$ X=1; echo x$X\nx1\n\n"
                                "$ echo y$X\ny\n" % (APP.dir, APP.dir))

    def test_block_lines_are_not_joined(self):
        with self.assertRaises(J.JobError) as cm:
            self.run_script("if true; then\necho in\nfi")
        self.assertEqual(str(cm.exception), '"if true; then" ended with exit code 2. See the log above.')

    def test_first_failing_line_stops(self):
        marker = APP.dir + "/third.txt"
        with self.assertRaises(J.JobError) as cm:
            self.run_script("echo first\nsh -c 'exit 1' && echo no\ntouch %s" % marker)
        self.assertEqual(str(cm.exception), "\"sh -c 'exit 1' && echo no\" ended with exit code 1. See the log above.")
        self.assertFalse(os.path.exists(marker))
        self.assertTrue(log().endswith("\n$ sh -c 'exit 1' && echo no\n"), log())

    def test_nothing_to_run(self):
        for script in (None, "", "\n\n", "# one\n   # two\n\t#three", "\r\n"):
            self.run_script(script)
            self.assertEqual(log(), "")

    def test_site_user_environment_and_extra(self):
        self.run_script("id -un; umask; echo $FOO:$GIT_TERMINAL_PROMPT; echo $HOME", {"FOO": "bar", "GIT_TERMINAL_PROMPT": "0"})
        self.assertEqual(log().split("\n")[2:6], ["www", "0022", "bar:0", C.user_home("www")])
        testlib.write(J._lpath(JOB["id"]), b"")
        self.run_script("id -un; umask", app=ISO_APP)
        self.assertEqual(log().split("\n")[2:4], [ISO, "0027"])

    def test_credentials_in_a_line_are_masked_in_the_log(self):
        with self.assertRaises(J.JobError) as cm:
            self.run_script("git ls-remote https://tok3n@git.qm.test/none.git >/dev/null 2>&1; exit 3")
        self.assertNotIn("tok3n", log())
        self.assertNotIn("tok3n", str(cm.exception))
        self.assertIn("https://***@git.qm.test/none.git", str(cm.exception))

    def test_timed_out_line_ends_its_group(self):
        marker = ROOT + "/late-%d" % os.getpid()
        os.environ["QM_SCRIPT_TIMEOUT"] = "1"
        try:
            t0 = time.time()
            with self.assertRaises(RuntimeError) as cm:
                self.run_script("(sleep 3; touch %s) & (trap '' TERM; sleep 30; touch %s)\necho after" % (marker, marker))
        finally:
            del os.environ["QM_SCRIPT_TIMEOUT"]
        self.assertNotIsInstance(cm.exception, J.JobError)
        self.assertEqual(str(cm.exception), "Stopped after 0 minutes.")
        self.assertLess(time.time() - t0, 15)
        time.sleep(3.5)
        self.assertFalse(os.path.exists(marker))
        self.assertNotIn("after", log().split("\n", 2)[2])

    def test_flooding_line_streams_to_the_log(self):
        self.run_script("yes qmflood | head -c 5000000")
        self.assertGreaterEqual(os.path.getsize(J._lpath(JOB["id"])), 5000000)


class Preview(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        testlib.write(J._lpath(JOB["id"]), b"")
        self.pretend = APP.dir + "/storage/pretend.txt"
        for f in (self.pretend, self.pretend + ".err"):
            if os.path.exists(f):
                os.unlink(f)
        testlib.write(APP.dir + "/.env", "APP_NAME=x\nDB_CONNECTION=sqlite\n")

    def answer(self, code, out, err=None):
        testlib.write(self.pretend, "%d\n%s" % (code, out))
        if err is not None:
            testlib.write(self.pretend + ".err", err)

    def pre(self, script="php artisan migrate --force", a=None, app=None):
        app = app or APP
        return J._pre_migrate(JOB, a or {}, C.aa_site(app.sid), app.dir, app.user, "83", script)

    def test_no_migration_in_the_script(self):
        for script in (None, "", "php artisan optimize", "php artisan migrat"):
            self.assertIsNone(self.pre(script))
        self.assertEqual(log(), "")

    def test_preview_text(self):
        self.answer(0, "\x1b[32mWould run:\x1b[0m create_users\n\x1b[?25l\x1b[1;2mx\x1b[K\x1b]odd\n", "  warn \x1b[31mE\x1b[m  \n")
        self.assertIsNone(self.pre())   # pending, but the app has no local MySQL database
        self.assertEqual(log(), PREVIEW + "Would run: create_users\nx\x1b]odd\n  warn E\n")

    def test_nothing_pending(self):
        for code, out, text in [(0, "\x1b[32mNothing to migrate.\x1b[0m\n", "Nothing to migrate."),
                                (0, "", "(no output)"), (0, " \n\t", "(no output)"),
                                (0, "\u3000\u00a0\x1b[0m \u2028\x85", "(no output)")]:
            testlib.write(J._lpath(JOB["id"]), b"")
            self.answer(code, out)
            self.assertIsNone(self.pre())
            self.assertEqual(log(), PREVIEW + text + "\n")

    def test_unicode_blanks_at_the_ends(self):
        self.answer(0, "\u2003\x1b[1m\u00e9 Would run\u3000x\u00a0\n", "\u3000")
        self.pre()
        self.assertEqual(log(), PREVIEW + "\u00e9 Would run\u3000x\n")

    def test_failed_preview(self):
        self.answer(1, "boom\n")
        self.assertIsNone(self.pre(a={"deploy": {"snapshot": False}}))
        self.assertEqual(log(), PREVIEW + "boom\nThe preview failed; taking a snapshot to be safe.\n")

    def test_long_output_keeps_its_end(self):
        body = "Nothing to migrate.\n" + "\u00e9\x1b[1m" * 30000 + "END"
        self.answer(0, body)
        self.assertIsNone(self.pre())
        kept = log()[len(PREVIEW):-1]
        self.assertEqual(len(kept), 20000)
        self.assertEqual(kept, ("\u00e9" * 30000 + "END")[-20000:])

    def test_ansi_strip_matches_the_pattern(self):
        import re
        ansi = re.compile(J.ANSI.pattern)
        for text in ["\x1b[", "\x1b[1", "\x1b[1;", "\x1b\x1b[1m", "a\x1b[?1;2;3hb", "\x1b[12;34;56HH", "\x1b[\x1b[mx",
                     "\x1b[9\u00e9", "\x1bm", "\x1b[;?;A\x1b[", "plain"]:
            self.answer(0, "Nothing to migrate. " + text + " end")
            testlib.write(J._lpath(JOB["id"]), b"")
            self.pre()
            want = ansi.sub("", "Nothing to migrate. " + text + " end").strip()
            self.assertEqual(log(), PREVIEW + want + "\n", repr(text))


class PreviewSnapshots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not mariadb.available():
            raise unittest.SkipTest("MariaDB is not installed")
        cls.p = panel.Panel()
        cls.p.add_db(APP.sid, "pre_shop", "shop")
        cls.p.add_db(APP.sid, "no_such_db", "shop")   # listed, but never made
        cls.db = mariadb.started(cls.p.db_path, PASSWORD,
                                 "CREATE DATABASE pre_shop; CREATE TABLE pre_shop.t (id INT); INSERT INTO pre_shop.t VALUES (1);")

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()

    def setUp(self):
        C.ensure_dirs()
        self.db.link_tools()
        testlib.write(J._lpath(JOB["id"]), b"")
        testlib.write(APP.dir + "/.env", ENV % "pre_shop")
        for f in glob.glob(D.snap_dir(APP.sid) + "/*"):
            os.unlink(f)
        self.pretend = APP.dir + "/storage/pretend.txt"
        for f in (self.pretend, self.pretend + ".err"):
            if os.path.exists(f):
                os.unlink(f)

    def pre(self, a=None):
        return J._pre_migrate(JOB, a or {}, C.aa_site(APP.sid), APP.dir, "www", "83", "php artisan migrate --force")

    def test_pending_takes_a_snapshot(self):
        testlib.write(self.pretend, "0\nWould run: create_orders\n")
        for a in ({}, {"deploy": {}}, {"deploy": {"snapshot": True}}):
            sid = self.pre(a)
            self.assertRegex(sid, r"^\d{8}-\d{6}-pre_shop$")
            self.assertTrue(os.path.exists(D.snap_dir(APP.sid) + "/" + sid + ".sql.gz"))
            self.assertRegex(log(), r"\nDatabase snapshot: %s \([0-9.]+ [KMB]+\)\n$" % sid)
            time.sleep(1.05)   # one snapshot id a second

    def test_failed_preview_takes_one_to_be_safe(self):
        testlib.write(self.pretend, "1\nSQLSTATE[HY000]\n")
        self.assertRegex(self.pre(), r"^\d{8}-\d{6}-pre_shop$")
        self.assertIn("The preview failed; taking a snapshot to be safe.\nDatabase snapshot: ", log())

    def test_no_snapshot(self):
        cases = [({"deploy": {"snapshot": False}}, "0\nWould run: x\n", ENV % "pre_shop"),
                 ({"deploy": {"snapshot": None}}, "0\nWould run: x\n", ENV % "pre_shop"),
                 ({}, "0\nNothing to migrate.\n", ENV % "pre_shop"),
                 ({}, "0\nWould run: x\n", (ENV % "pre_shop").replace("127.0.0.1", "db.example.com"))]
        for a, answer, env in cases:
            testlib.write(self.pretend, answer)
            testlib.write(APP.dir + "/.env", env)
            self.assertIsNone(self.pre(a))
        self.assertEqual(os.listdir(D.snap_dir(APP.sid)), [])

    def test_failing_snapshot_stops_the_deploy(self):
        testlib.write(self.pretend, "0\nWould run: x\n")
        testlib.write(APP.dir + "/.env", ENV % "no_such_db")
        with self.assertRaises(J.JobError) as cm:
            self.pre()
        self.assertTrue(str(cm.exception).startswith("Database snapshot before migrations failed: mysqldump failed: "),
                        str(cm.exception))

    def test_a_database_not_listed_for_the_website_stops_the_deploy(self):
        # not read as root: the migrations wait until the admin lists it
        testlib.write(self.pretend, "0\nWould run: x\n")
        testlib.write(APP.dir + "/.env", ENV % "mysql_admin")
        with self.assertRaises(J.JobError) as cm:
            self.pre()
        self.assertEqual(str(cm.exception), "Database snapshot before migrations failed: Database 'mysql_admin' is not "
                                            "listed for this website in aaPanel; add it to the website in aaPanel first.")
        self.assertEqual(os.listdir(D.snap_dir(APP.sid)), [])


if __name__ == "__main__":
    unittest.main()
