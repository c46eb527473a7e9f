"""The suites' own writes stay inside the test root: testlib.write replaces a
link instead of writing through it, and the stand-ins for the system's
programs (PHP, Composer, the MySQL tools, the panel's interpreter) are
files of the root, not links out of it."""
import os
import subprocess
import sys
import unittest

import testlib
from testlib import ROOT

import qm_common as C


class Writes(unittest.TestCase):

    def setUp(self):
        self.d = testlib.write(ROOT + "/writes/outside/keep.txt", "kept\n")
        self.outside = os.path.dirname(self.d)

    def test_a_link_is_replaced_not_followed(self):
        for kind in ("symbolic", "hard"):
            with self.subTest(kind=kind):
                link = ROOT + "/writes/" + kind
                if os.path.lexists(link):
                    os.unlink(link)
                (os.symlink if kind == "symbolic" else os.link)(self.d, link)
                testlib.write(link, b"new", 0o755)
                self.assertFalse(os.path.islink(link))
                self.assertEqual(testlib.read(link, binary=True), b"new")
                self.assertEqual(testlib.read(self.d), "kept\n")
                self.assertEqual(os.stat(self.d).st_nlink, 1)

    def test_a_plain_file_is_written_in_place(self):
        path = testlib.write(ROOT + "/writes/plain.txt", "one")
        ino = os.stat(path).st_ino
        testlib.write(path, "two")
        self.assertEqual((os.stat(path).st_ino, testlib.read(path)), (ino, "two"))


class StandIns(unittest.TestCase):

    def assert_inside(self, path):
        self.assertFalse(os.path.islink(path), path)
        self.assertTrue(os.path.realpath(path).startswith(ROOT + "/"), path)

    def test_php_and_composer(self):
        import php as php_fixture
        php = php_fixture.link_php(ROOT, "81")
        phar = php_fixture.link_composer(ROOT + "/writes/composer.phar")
        for p in (php, phar):
            self.assert_inside(p)
        out = subprocess.run([php, "-r", "echo PHP_BINARY;"], stdout=subprocess.PIPE, universal_newlines=True,
                             timeout=60).stdout
        self.assertTrue(os.path.realpath(out).startswith("/usr/"), out)
        v = subprocess.run([php, phar, "--version", "--no-ansi"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           universal_newlines=True, timeout=120, env=dict(os.environ, COMPOSER_ALLOW_SUPERUSER="1"))
        self.assertTrue(v.stdout.startswith("Composer version"), v.stdout)
        before = os.path.getsize(os.path.realpath(php_fixture.PHP_CLI))
        testlib.write(php, "")
        self.assertEqual(os.path.getsize(os.path.realpath(php_fixture.PHP_CLI)), before)

    def test_mysql_tools_and_the_panels_interpreter(self):
        import mariadb
        db = mariadb.MariaDB()
        db.link_tools()
        for name in ("mysqldump", "mysql"):
            self.assert_inside(db.tools + "/" + name)
        self.assertIn(b"Ver", subprocess.run([db.tools + "/mysql", "--version"], stdout=subprocess.PIPE,
                                             timeout=60).stdout)
        testlib.install_plugin()
        self.assert_inside(C.PY)
        out = subprocess.run([C.PY, "-c", "import sys; print(sys.version_info[:2])"], stdout=subprocess.PIPE,
                             universal_newlines=True, timeout=60).stdout
        self.assertEqual(out.strip(), str(sys.version_info[:2]))


if __name__ == "__main__":
    unittest.main()
