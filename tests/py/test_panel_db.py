import testlib

import os
import sqlite3
import threading
import unittest

import panel
import qm_common as C

SITE_KEYS = ["id", "name", "path", "status", "type", "ps"]


class Sites(unittest.TestCase):
    """SiteInfo as every other module sees a panel website."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def setUp(self):
        self.p.sql("DELETE FROM sites")
        self.p.sql("DELETE FROM domain")
        self.p.sql("DELETE FROM databases")

    def test_normalisation(self):
        rows = [
            # id, name, path, status, project_type, ps -> path, type, ps
            (1, "a.test", "/www/wwwroot/a///", "1", None, None, "/www/wwwroot/a", "PHP", ""),
            (2, "b.test", "/", "0", "", "", "", "PHP", ""),
            (3, "c.test", None, "0", "Node", "my note", "", "Node", "my note"),
            (4, "d.test", "/www/wwwroot/d", "1", "php", None, "/www/wwwroot/d", "php", ""),
        ]
        for r in rows:
            self.p.sql("INSERT INTO sites (id, name, path, status, project_type, ps) VALUES (?,?,?,?,?,?)", r[:6])
        sites = C.aa_sites()
        self.assertEqual([list(s) for s in sites], [SITE_KEYS] * 4)
        for s, r in zip(sites, rows):
            self.assertEqual(s, {"id": r[0], "name": r[1], "path": r[6], "status": r[3], "type": r[7], "ps": r[8]})

    def test_sorted_by_name_and_lookup(self):
        for sid, name in ((5, "zz.test"), (12, "aa.test"), (7, "mm.test")):
            self.p.add_site(name, site_id=sid, vhost=False)
        self.assertEqual([s["name"] for s in C.aa_sites()], ["aa.test", "mm.test", "zz.test"])
        self.assertEqual(C.aa_site(12)["name"], "aa.test")
        self.assertEqual(C.aa_site("12"), C.aa_site(12))
        self.assertEqual(C.aa_site(" 12 "), C.aa_site(12))
        self.assertIsNone(C.aa_site(99))
        with self.assertRaises(ValueError) as cm:
            C.aa_site("abc")
        self.assertEqual(str(cm.exception), "invalid literal for int() with base 10: 'abc'")
        self.p.delete_site(12)
        self.assertIsNone(C.aa_site(12))

    def test_empty_panel_converts_nothing(self):
        self.assertEqual(C.aa_sites(), [])
        self.assertIsNone(C.aa_site("not a number"))
        self.assertIsNone(C.aa_site(None))

    def test_domains_and_databases(self):
        sid = self.p.add_site("shop.test", domains=["shop.test", "www.shop.test", "alt.test"], vhost=False)
        other = self.p.add_site("other.test", domains=[], vhost=False)
        self.p.add_db(sid, "shop", "shop_user")
        self.p.add_db(sid, "shop_logs", "logs_user")
        self.assertEqual(C.site_domains(sid), ["shop.test", "www.shop.test", "alt.test"])
        self.assertEqual(C.site_domains(str(sid)), C.site_domains(sid))
        self.assertEqual(C.site_domains(other), [])
        self.assertEqual(C.site_dbs(sid), [{"name": "shop", "username": "shop_user"},
                                           {"name": "shop_logs", "username": "logs_user"}])
        self.assertEqual(C.site_dbs(other), [])
        for fn in (C.site_domains, C.site_dbs):
            with self.assertRaises(ValueError):
                fn("../1")


class Rows(unittest.TestCase):
    """_db_rows, the one query runner."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.p.sql("CREATE TABLE IF NOT EXISTS t (i INTEGER, r REAL, s TEXT, n TEXT, b BLOB)")
        cls.p.sql("DELETE FROM t")
        cls.p.sql("INSERT INTO t VALUES (?,?,?,?,?)", (7, 1.5, "héllo", None, b"a'\x00\xff"))

    def test_values_as_sqlite_types_them(self):
        self.assertEqual(C._db_rows("SELECT s, i, r, n, b FROM t"),
                         [{"s": "héllo", "i": 7, "r": 1.5, "n": None, "b": "b\"a'\\x00\\xff\""}])
        rows = C._db_rows("SELECT i + ? AS x, ? AS y FROM t WHERE s = ?", (1, None, "héllo"))
        self.assertEqual(rows, [{"x": 8, "y": None}])
        self.assertEqual(list(rows[0]), ["x", "y"])
        self.assertEqual(C._db_rows("SELECT i FROM t WHERE i = ?", [8]), [])

    def test_failures_carry_sqlites_text(self):
        cases = [
            ("SELECT nope FROM t", (), "no such column: nope"),
            ("SELECT * FROM missing", (), "no such table: missing"),
            ("SELECT i FROM t WHERE i = ?", (), "Incorrect number of bindings supplied. The current statement "
                                                "uses 1, and there are 0 supplied."),
            ("SELECT ?", ([1],), "Error binding parameter 1: type 'list' is not supported"),
            ("DELETE FROM t", (), "attempt to write a readonly database"),
            ("SELECT 1; DELETE FROM t", (), "You can only execute one statement at a time."),
        ]
        for sql, args, text in cases:
            with self.assertRaises(RuntimeError) as cm:
                C._db_rows(sql, args)
            self.assertEqual(str(cm.exception), text, sql)
        self.assertEqual(len(C._db_rows("SELECT * FROM t")), 1)

    def test_replaced_database_is_read_anew(self):
        self.assertEqual(C._db_rows("SELECT i FROM t"), [{"i": 7}])
        tmp = self.p.db_path + ".restore"
        con = sqlite3.connect(tmp)
        con.executescript("CREATE TABLE t (i INTEGER); INSERT INTO t VALUES (42);")
        con.close()
        saved = self.p.db_path + ".saved"
        os.link(self.p.db_path, saved)
        try:
            os.rename(tmp, self.p.db_path)
            self.assertEqual(C._db_rows("SELECT i FROM t"), [{"i": 42}])
        finally:
            os.rename(saved, self.p.db_path)
        self.assertEqual(C._db_rows("SELECT i FROM t"), [{"i": 7}])

    def test_waits_for_a_panel_writer(self):
        # The writer takes the lock, adds a row, holds it briefly, commits.
        child = testlib.popen(
            "import sqlite3, sys, time\n"
            "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "con.execute('BEGIN EXCLUSIVE'); con.execute('INSERT INTO t (i) VALUES (99)')\n"
            "print('locked', flush=True); time.sleep(0.5); con.execute('COMMIT')\n", self.p.db_path)
        try:
            self.assertEqual(child.stdout.readline().strip(), "locked")
            self.assertIn({"i": 99}, C._db_rows("SELECT i FROM t"))
        finally:
            child.communicate()
            self.p.sql("DELETE FROM t WHERE i = 99")

    def test_threads(self):
        out, errors = [], []

        def worker():
            try:
                for _ in range(50):
                    out.append(C._db_rows("SELECT i FROM t")[0]["i"])
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(out, [7] * 200)

    def test_forked_child_opens_its_own(self):
        # In a process of its own: a fork while another thread is inside
        # SQLite (even closing its connection at exit) can leave the child stuck.
        r = testlib.python(
            "import os, qm_common as C\n"
            "before = C._db_rows('SELECT i FROM t')\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    os._exit(0 if C._db_rows('SELECT i FROM t') == before else 1)\n"
            "print(os.waitpid(pid, 0)[1], C._db_rows('SELECT i FROM t') == before)\n", timeout=60)
        self.assertEqual(r.stdout.strip(), "0 True")

class MissingDatabase(unittest.TestCase):
    def test_missing_database_fails_and_is_never_made(self):
        root = testlib.ROOT + "/nodb"
        db = root + "/www/server/panel/data/default.db"
        os.makedirs(os.path.dirname(db))
        r = testlib.python(
            "import qm_common as C\n"
            "try:\n    C.site_domains('x')\nexcept ValueError as e:\n    print('ValueError', e)\n"
            "for call in (lambda: C._db_rows('SELECT 1 AS one'), C.aa_sites, lambda: C.aa_site(1),\n"
            "             lambda: C.site_domains(1), lambda: C.site_dbs(1)):\n"
            "    try:\n        print(call())\n    except RuntimeError as e:\n        print('RuntimeError', e)\n",
            env={"QUILLMOOR_ROOT": root})
        self.assertEqual(r.stdout.splitlines(), [
            "ValueError invalid literal for int() with base 10: 'x'",   # checked before opening
        ] + ["RuntimeError unable to open database file"] * 5)
        self.assertEqual(os.listdir(os.path.dirname(db)), [])


if __name__ == "__main__":
    unittest.main()
