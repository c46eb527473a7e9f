"""PHP versions of the panel and the php/composer wrapper scripts."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import unittest

import php as php_fixture

import qm_common as C

ROOT = testlib.ROOT
PHP_WRAPPER = '#!/bin/sh\nexec %s/83/bin/php -d disable_functions= -d open_basedir= "$@"\n'
COMPOSER_WRAPPER = '#!/bin/sh\nexec %s/php83/php -d memory_limit=-1 %s "$@"\n'


def fresh_root_python(code):
    """Runs code against an empty root of its own; returns its stdout."""
    other = testlib.write(os.path.join(ROOT, "other-root", ".keep"), "")
    return testlib.python("import qm_common as C\n" + code,
                          env={"QUILLMOOR_ROOT": os.path.dirname(other)}).stdout


class Installed(unittest.TestCase):
    def test_missing_base(self):
        self.assertEqual(fresh_root_python("print(C.installed_php())").strip(), "[]")

    def test_digit_folders_with_a_php(self):
        for name in ("83", "74", "default", "83.bak", "\u0668\u0663", "100"):
            php_fixture.link_php(ROOT, name)
        os.makedirs(C.PHP_BASE + "/80/bin", exist_ok=True)      # no php in it
        os.makedirs(C.PHP_BASE + "/56/bin", exist_ok=True)
        os.symlink("/nonexistent/php", C.PHP_BASE + "/56/bin/php")  # a dangling link is no install
        self.assertEqual(C.installed_php(), ["100", "74", "83"])


class Wrappers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        php_fixture.link_php(ROOT, "83")

    def setUp(self):
        shutil.rmtree(C.wrapper_dir("83"), ignore_errors=True)

    def files(self):
        d = C.wrapper_dir("83")
        return d + "/php", d + "/composer"

    def test_written_byte_for_byte(self):
        d = C.ensure_wrappers("83")
        self.assertEqual(d, C.BIN + "/php83")
        php, composer = self.files()
        self.assertEqual(testlib.read(php), PHP_WRAPPER % C.PHP_BASE)
        self.assertEqual(testlib.read(composer), COMPOSER_WRAPPER % (C.BIN, C.COMPOSER_PHAR))
        for p in (d, php, composer):
            self.assertEqual(os.stat(p).st_mode & 0o7777, 0o755, p)
        self.assertEqual(sorted(os.listdir(d)), ["composer", "php"])
        self.assertEqual(C.php_bin("83"), php)
        # and it runs the panel's PHP with the restrictions lifted
        out = C.run([php, "-r", "echo ini_get('disable_functions'), '|', ini_get('open_basedir');"])[1]
        self.assertEqual(out, "|")

    def test_unchanged_wrappers_are_not_touched(self):
        C.ensure_wrappers("83")
        before = [os.stat(p) for p in self.files()]
        os.chmod(self.files()[0], 0o700)   # a hand-made mode stays while the text matches
        C.ensure_wrappers("83")
        after = [os.stat(p) for p in self.files()]
        self.assertEqual([(s.st_ino, s.st_mtime_ns) for s in before], [(s.st_ino, s.st_mtime_ns) for s in after])
        self.assertEqual(after[0].st_mode & 0o777, 0o700)

    def test_edited_wrapper_is_rewritten_alone(self):
        C.ensure_wrappers("83")
        php, composer = self.files()
        testlib.write(composer, "#!/bin/sh\necho hacked\n", 0o700)
        php_before = os.stat(php)
        C.ensure_wrappers("83")
        self.assertEqual(testlib.read(composer), COMPOSER_WRAPPER % (C.BIN, C.COMPOSER_PHAR))
        self.assertEqual(os.stat(composer).st_mode & 0o777, 0o755)
        self.assertEqual(os.stat(php).st_mtime_ns, php_before.st_mtime_ns)

    def test_leftover_temporary_file(self):
        os.makedirs(C.wrapper_dir("83"))
        testlib.write(self.files()[0] + ".tmp", "partial garbage that is longer than the wrapper itself " * 5)
        C.ensure_wrappers("83")
        self.assertEqual(testlib.read(self.files()[0]), PHP_WRAPPER % C.PHP_BASE)
        self.assertFalse(os.path.exists(self.files()[0] + ".tmp"))

    def test_not_installed(self):
        os.makedirs(C.PHP_BASE + "/00", exist_ok=True)
        os.makedirs(C.BIN, exist_ok=True)
        before = sorted(os.listdir(C.BIN))
        for tag, shown in ((None, "?"), ("", "?"), ("8.3", "8.3"), ("00", "00"), ("72", "72"),
                           ("83\n", "83\n"), ("\u0668\u0663", "\u0668\u0663"), ("/83", "/83")):
            with self.assertRaises(RuntimeError) as cm:
                C.ensure_wrappers(tag)
            self.assertEqual(str(cm.exception), "PHP %s is not installed in aaPanel." % shown)
            with self.assertRaises(RuntimeError):
                C.php_bin(tag)
        self.assertEqual(sorted(os.listdir(C.BIN)), before)

    def test_wrapper_dir_touches_nothing(self):
        self.assertEqual(C.wrapper_dir("71"), C.BIN + "/php71")
        self.assertEqual(C.wrapper_dir(83), C.BIN + "/php83")
        self.assertFalse(os.path.exists(C.BIN + "/php71"))

    def test_writers_at_the_same_moment(self):
        # several processes rewriting the same wrappers never leave a partial text
        code = ("import os, qm_common as C\n"
                "d = C.wrapper_dir('83')\n"
                "for i in range(40):\n"
                "    with open(d + '/composer', 'w') as f: f.write('x')\n"
                "    C.ensure_wrappers('83')\n"
                "    t = open(d + '/php').read()\n"
                "    assert t.startswith('#!/bin/sh\\nexec ') and t.endswith('\"$@\"\\n'), t\n")
        C.ensure_wrappers("83")
        procs = [testlib.popen(code) for _ in range(6)]
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(testlib.read(self.files()[1]), COMPOSER_WRAPPER % (C.BIN, C.COMPOSER_PHAR))
        self.assertEqual(sorted(os.listdir(C.wrapper_dir("83"))), ["composer", "php"])


if __name__ == "__main__":
    unittest.main()
