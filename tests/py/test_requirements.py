"""PHP requirement probes against Debian's PHP CLI linked into the test root,
php.ini readings, and the extension installer script byte for byte and as
bash runs it against a stand-in of the panel's install_soft.sh."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import subprocess
import tempfile
import unittest

import php as php_fixture

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
php_fixture.link_php(ROOT, "83")


class Constants(unittest.TestCase):
    def test_values(self):
        self.assertEqual(A.LARAVEL_EXTS, ["bcmath", "ctype", "curl", "fileinfo", "mbstring", "openssl",
                                          "pdo_mysql", "tokenizer", "xml"])
        self.assertEqual(A.CORE, {"core", "date", "filter", "hash", "json", "pcre", "random", "reflection",
                                  "spl", "standard", "libxml", "zlib", "session"})
        self.assertEqual(list(A.AAPANEL_EXT.items()), [
            ("fileinfo", "fileinfo"), ("opcache", "opcache"), ("exif", "exif"), ("imagick", "imagemagick"),
            ("redis", "redis"), ("igbinary", "igbinary"), ("memcached", "memcached"), ("apcu", "apcu"),
            ("intl", "intl"), ("swoole", "swoole"), ("zstd", "zstd"), ("mongodb", "mongodb")])

    def test_min_php_and_the_two_tests_from_python(self):
        self.assertEqual([A._min_php(c) for c in (None, "", "^7.3 || ^8.0", "<8.0 >=7.4")], ["", "", "73", "74"])
        self.assertEqual(A._missing_exts({"curl", "intl"}, set()), {"curl", "intl"})
        self.assertEqual(A._missing_exts(["curl", "intl"], {"curl"}), {"intl"})
        self.assertTrue(A._checks_ok([{"ok": True}, {"ok": False, "optional": True}]))
        self.assertFalse(A._checks_ok([{"ok": False, "optional": False}]))


class Modules(unittest.TestCase):
    def test_real_php(self):
        mods = A.php_modules("83")
        self.assertIsInstance(mods, set)
        # Debian's CLI lists Zend OPcache under both headings; names come in lower case
        self.assertIn("opcache", mods)
        self.assertTrue({"core", "reflection", "spl", "ctype"} <= mods)
        self.assertFalse([m for m in mods if m.startswith("[") or m != m.lower() or "zend" in m or not m])

    def test_listing_parsed_by_line(self):
        php_fixture.link_php(ROOT, "81", testlib.write(
            os.path.join(tempfile.mkdtemp(dir=ROOT), "php"),
            "#!/bin/sh\nprintf '[PHP Modules]\\n  Core \\nPDO\\n\\nZend OPcache\\n\\n[Zend Modules]\\n"
            "Zend OPcache\\nXdebug\\n'\necho warn >&2\nexit 1\n", 0o755))
        self.assertEqual(A.php_modules("81"), {"core", "pdo", "opcache", "xdebug"})

    def test_nothing_to_run(self):
        calls = testlib.rooted("/php.calls")
        os.makedirs(C.PHP_BASE + "/usr/bin", exist_ok=True)
        testlib.write(C.PHP_BASE + "/usr/bin/php", "#!/bin/sh\ntouch %s\n" % calls, 0o755)
        for tag in ("72", "00", "", None, "../php/usr", "8.3"):
            self.assertEqual(A.php_modules(tag), set(), tag)
        self.assertFalse(os.path.exists(calls))


class DisabledFunctions(unittest.TestCase):
    def test_table(self):
        cases = [
            ("disable_functions = passthru, exec ,system,\n", ["passthru", "exec", "system"]),
            ("[PHP]\n;disable_functions = exec\n  disable_functions=system\n", ["system"]),
            ('disable_functions = "exec,system" ; no comment here\n', ['"exec', 'system" ; no comment here']),
            ("disable_functions=exec,exec\r\nx=1\r\n", ["exec", "exec"]),
            ("disable_functions =\nexec,system\n", []),        # an empty setting stays empty
            ("disable_functions = \t\n\nshell_exec\n", []),
            ("disable_functions = , ,\n", []),
            ("disable_functions\n= exec\n", []),
            ("memory_limit = 128M\n", []),
            ("disable_functions = exec\ndisable_functions = system\n", ["exec"]),
            (b"disable_functions = exec\n\xff\n", []),          # not text
            ("", []),
        ]
        for text, want in cases:
            php_fixture.write_ini(ROOT, "82", text if isinstance(text, str) else "")
            if isinstance(text, bytes):
                testlib.write(C.PHP_BASE + "/82/etc/php.ini", text)
            self.assertEqual(A.disabled_functions("82"), want, text)

    def test_missing_or_unreadable(self):
        self.assertEqual(A.disabled_functions("79"), [])
        os.makedirs(C.PHP_BASE + "/78/etc/php.ini", exist_ok=True)   # a folder
        self.assertEqual(A.disabled_functions("78"), [])
        php_fixture.write_ini(ROOT, "x/../82", "disable_functions = exec\n")
        self.assertEqual(A.disabled_functions("x/../82"), [])


SCRIPT_82 = """#!/bin/bash
cd %(panel)s/install || exit 1
[ -x %(root)s/etc/init.d/php-fpm-82 ] && %(root)s/etc/init.d/php-fpm-82 reload >/dev/null 2>&1; true
"""

SCRIPT_83 = """#!/bin/bash
cd %(panel)s/install || exit 1
echo "Installing PHP extension imagick for PHP 8.3 (this can take a few minutes) ..."
bash install_soft.sh 1 install imagemagick 83 >> /job/dir/7.log.out 2>&1
if %(php)s/83/bin/php -m 2>/dev/null | grep -qiE "^(zend )?imagick$"; then echo "OK   imagick installed"; \
else echo "FAIL imagick did not install (details: /job/dir/7.log.out)"; fi
echo "Installing PHP extension redis for PHP 8.3 (this can take a few minutes) ..."
bash install_soft.sh 1 install redis 83 >> /job/dir/7.log.out 2>&1
if %(php)s/83/bin/php -m 2>/dev/null | grep -qiE "^(zend )?redis$"; then echo "OK   redis installed"; \
else echo "FAIL redis did not install (details: /job/dir/7.log.out)"; fi
[ -x %(root)s/etc/init.d/php-fpm-83 ] && %(root)s/etc/init.d/php-fpm-83 reload >/dev/null 2>&1; true
"""


class InstallerScript(unittest.TestCase):
    def paths(self):
        return {"panel": C.PANEL, "root": ROOT, "php": C.PHP_BASE}

    def test_byte_for_byte(self):
        self.assertEqual(A.ext_install_script("82", [], "/job/dir/7.log"), SCRIPT_82 % self.paths())
        self.assertEqual(A.ext_install_script("83", ["imagick", "redis"], "/job/dir/7.log"), SCRIPT_83 % self.paths())
        self.assertEqual(len(A.ext_install_script("83", ["redis", "redis"], "/j.log").splitlines()), 9)

    def test_refusals(self):
        for tag in ("8", "8.3", "83\n", "\u0668\u0663", "83; reboot"):
            with self.assertRaises(RuntimeError) as cm:
                A.ext_install_script(tag, ["redis"], "/j.log")
            self.assertEqual(type(cm.exception).__name__, "JobError")
        with self.assertRaises(KeyError):
            A.ext_install_script("83", ["redis", "curl"], "/j.log")

    def run_script(self, exts, logf):
        path = logf + ".sh"
        testlib.write(path, A.ext_install_script("83", exts, logf))
        return subprocess.run(["bash", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)

    def test_run_by_bash(self):
        record = php_fixture.install_soft(ROOT)
        fpm_calls = testlib.rooted("/fpm.calls")
        if os.path.exists(fpm_calls):
            os.unlink(fpm_calls)
        testlib.write(testlib.rooted("/etc/init.d/php-fpm-83"), "#!/bin/sh\necho \"$@\" >> %s\n" % fpm_calls, 0o755)
        jobs = tempfile.mkdtemp(dir=ROOT, prefix="job dir ")    # a blank in the path, quoted in the script
        logf = jobs + "/j1.log"
        p = self.run_script(["fileinfo", "swoole", "opcache"], logf)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.splitlines(), [
            "Installing PHP extension fileinfo for PHP 8.3 (this can take a few minutes) ...",
            "OK   fileinfo installed",
            "Installing PHP extension swoole for PHP 8.3 (this can take a few minutes) ...",
            "FAIL swoole did not install (details: %s.out)" % logf,
            "Installing PHP extension opcache for PHP 8.3 (this can take a few minutes) ...",
            "OK   opcache installed"])
        install = C.PANEL + "/install"
        self.assertEqual(testlib.read(record).splitlines(), [
            install + " 1 install fileinfo 83", install + " 1 install swoole 83", install + " 1 install opcache 83"])
        self.assertEqual(testlib.read(logf + ".out").splitlines(), [
            "installing fileinfo for PHP 83", "installing swoole for PHP 83", "installing opcache for PHP 83"])
        self.assertEqual(testlib.read(fpm_calls), "reload\n")

    def test_exit_status_is_zero_whatever_the_installer_does(self):
        php_fixture.install_soft(ROOT)
        os.environ["QM_INSTALL_EXIT"] = "3"
        try:
            p = self.run_script(["swoole"], tempfile.mkdtemp(dir=ROOT) + "/j.log")
        finally:
            del os.environ["QM_INSTALL_EXIT"]
        self.assertEqual(p.returncode, 0)
        self.assertIn("FAIL swoole", p.stdout)

    def test_missing_installer_folder_stops_first(self):
        out = testlib.python(
            "import qm_apps as A, subprocess, sys\n"
            "p = subprocess.run(['bash', '-c', A.ext_install_script('83', ['redis'], '/nonexistent/j.log')],"
            " stdout=subprocess.PIPE, universal_newlines=True)\n"
            "print(p.returncode, repr(p.stdout))\n",
            env={"QUILLMOOR_ROOT": tempfile.mkdtemp(dir=ROOT)}).stdout
        self.assertEqual(out.strip(), "1 ''")


if __name__ == "__main__":
    unittest.main()
