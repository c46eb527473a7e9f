"""The requirements report: what an app folder asks for (platform check,
composer.json, .env) against what a PHP version loads and the tools the
server has. A PHP stand-in answers -m and Composer's --version from files the
test writes; Debian's PHP CLI stands in for a real version once."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import php as php_fixture

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
BASE9 = ["bcmath", "ctype", "curl", "fileinfo", "mbstring", "openssl", "pdo_mysql", "tokenizer", "xml"]
CALLS = ROOT + "/php.calls"
MODS = ROOT + "/php.mods"

# Answers -m with the module list in MODS and Composer's --version; records every run.
STAND_IN = """#!/bin/sh
echo "$0 $*" >> %(calls)s
case " $* " in
  *" -m "*) /bin/cat %(mods)s; exit 0 ;;
  *" --version "*) echo "Composer version 2.7.1 2024-02-09 15:26:28"; exit 0 ;;
esac
exit 1
""" % {"calls": CALLS, "mods": MODS}
FAKE_PHAR = "<?php // stand-in archive\n" + "/*" + "x" * 500000 + "*/"

NODE_NOTE = "Only needed if your deploy script runs npm. Install it from the aaPanel App Store (Node.js version manager)."


def stand_in(tag):
    path = testlib.write(ROOT + "/stand-ins/php" + tag, STAND_IN, 0o755)
    link = C.PHP_BASE + "/" + tag + "/bin/php"
    if os.path.lexists(link):
        os.unlink(link)
    os.makedirs(os.path.dirname(link), exist_ok=True)
    os.symlink(path, link)


def modules(names):
    testlib.write(MODS, "[PHP Modules]\nCore\n" + "".join(n + "\n" for n in names) + "\n[Zend Modules]\n")


def check(report, cid):
    found = [c for c in report["checks"] if c["id"] == cid]
    return found[0] if found else None


stand_in("83")
testlib.write(C.COMPOSER_PHAR, FAKE_PHAR)


class Report(unittest.TestCase):
    def setUp(self):
        modules(BASE9)
        self.d = tempfile.mkdtemp(dir=ROOT)
        for p in (CALLS, C.PHP_BASE + "/83/etc/php.ini"):
            if os.path.exists(p):
                os.unlink(p)
        shutil.rmtree(testlib.rooted("/www/server/redis"), ignore_errors=True)
        shutil.rmtree(testlib.rooted("/usr"), ignore_errors=True)
        if not os.path.exists(C.COMPOSER_PHAR):
            testlib.write(C.COMPOSER_PHAR, FAKE_PHAR)

    def put(self, rel, text):
        return testlib.write(os.path.join(self.d, rel), text)

    def test_empty_folder_byte_for_byte(self):
        git = "installed" if shutil.which("git") else "not installed"
        for tag in ("00", "", None):
            want = (
                '{"checks": [{"id": "php", "label": "PHP version", "ok": false, "value": "none", "note": ""}, '
                '{"id": "exts", "label": "PHP extensions", "ok": false, "value": "%(all)s", "missing": [%(list)s], '
                '"installable": ["fileinfo"], "note": "Missing: %(all)s"}, '
                '{"id": "composer", "label": "Composer", "ok": true, "value": "2.7.1", "note": ""}, '
                '{"id": "git", "label": "Git", "ok": %(git_ok)s, "value": "%(git)s", "optional": true}, '
                '{"id": "node", "label": "Node.js (Vite builds)", "ok": false, "value": "not installed", '
                '"optional": true, "note": "%(node)s"}, '
                '{"id": "disabled", "label": "Disabled PHP functions", "ok": true, "optional": true, '
                '"value": "none", "note": ""}], "why": [], "php_min": "", "ok": false}'
            ) % {"all": ", ".join(BASE9), "list": ", ".join('"%s"' % n for n in BASE9),
                 "git_ok": "true" if git == "installed" else "false", "git": git, "node": NODE_NOTE}
            self.assertEqual(json.dumps(A.requirements("", tag)), want, tag)
            self.assertEqual(json.dumps(A.requirements(d=None, php=tag)), want, tag)

    def test_empty_folder_on_a_full_php(self):
        testlib.write(testlib.rooted("/usr/bin/node"), "#!/bin/sh\necho v20.11.1\n", 0o755)
        r = A.requirements("", "83")
        self.assertEqual(check(r, "php"), {"id": "php", "label": "PHP version", "ok": True, "value": "8.3", "note": ""})
        self.assertEqual(check(r, "exts"), {"id": "exts", "label": "PHP extensions", "ok": True,
                                            "value": "all present", "missing": [], "installable": [], "note": ""})
        self.assertEqual(check(r, "node"), {"id": "node", "label": "Node.js (Vite builds)", "ok": True,
                                            "value": "v20.11.1", "optional": True, "note": ""})
        self.assertIsNone(check(r, "redis"))
        self.assertEqual((r["why"], r["php_min"], r["ok"]), ([], "", True))
        self.assertEqual(list(r), ["checks", "why", "php_min", "ok"])
        self.assertEqual([c["id"] for c in r["checks"]], ["php", "exts", "composer", "git", "node", "disabled"])

    def test_no_composer(self):
        os.unlink(C.COMPOSER_PHAR)
        r = A.requirements("", "83")
        self.assertEqual(check(r, "composer"), {
            "id": "composer", "label": "Composer", "ok": False, "value": "not installed",
            "note": "Click Install Composer (downloads the official composer.phar)"})
        self.assertFalse(r["ok"])

    def test_tags_that_are_no_php_run_nothing(self):
        for tag in ("8.3", "083", "8", "x3", "\u0663\u0663", "83 "):
            stand_in(tag)
        for tag in ("8.3", "083", "8", "x3", "\u0663\u0663", "83 ", "00", ""):
            if os.path.exists(CALLS):
                os.unlink(CALLS)
            r = A.requirements("", tag)
            self.assertEqual(check(r, "php")["value"], "none", tag)
            self.assertEqual(check(r, "exts")["missing"], BASE9, tag)
            runs = testlib.read(CALLS).splitlines() if os.path.exists(CALLS) else []
            self.assertEqual([x for x in runs if " -m" in x], [], tag)          # no module probe
            self.assertEqual([x for x in runs if "/83/bin/php" not in x], [], tag)  # only Composer's newest PHP

    def test_minimum_version_sources(self):
        pc = "vendor/composer/platform_check.php"
        cases = [
            # platform check, composer.json require, tag -> php_min, why, php ok
            ("if (!(PHP_VERSION_ID >= 80200)) { $issues[] = 'x'; }", {"php": "^8.3"}, "83",
             "82", ["Composer packages need PHP 8.2 or newer"], True),
            (None, {"php": "^8.1|^8.2"}, "83", "81", ["composer.json requires PHP ^8.1|^8.2"], True),
            (None, {"php": "8.*"}, "83", "", [], True),
            ("PHP_VERSION_ID>=80400", {}, "83", "84", ["Composer packages need PHP 8.4 or newer"], False),
            ("PHP_VERSION_ID >= 7030", {"php": ">=7.4"}, "74", "74", ["composer.json requires PHP >=7.4"], True),
                        # compared as text, so "83" passes "101" (PHP 10.1)
            ("PHP_VERSION_ID >= 100100", None, "83", "101", ["Composer packages need PHP 10.1 or newer"], True),
            (None, {"php": 8}, "83", "", [], True),                    # not text: the step ends
            (b"\xff PHP_VERSION_ID >= 80200", {"php": "^8.1"}, "83", "81",
             ["composer.json requires PHP ^8.1"], True),                # platform check is no text
        ]
        for platform, require, tag, php_min, why, ok in cases:
            shutil.rmtree(self.d)
            os.makedirs(self.d)
            if platform is not None:
                testlib.write(os.path.join(self.d, pc), platform)
            if require is not None:
                self.put("composer.json", json.dumps({"require": require}))
            if tag != "83":
                stand_in(tag)
            r = A.requirements(self.d, tag)
            self.assertEqual((r["php_min"], r["why"]), (php_min, why), platform)
            self.assertEqual(check(r, "php")["ok"], ok, platform)
            want_note = "Needs %s.%s or newer" % (php_min[0], php_min[1:]) if php_min else ""
            self.assertEqual(check(r, "php")["note"], want_note)

    def test_extensions_asked_for(self):
        self.put("vendor/composer/platform_check.php",
                 "<?php\nif (!extension_loaded( 'Sodium' )) {}\nif (!extension_loaded('json')) {}\n"
                 "extension_loaded(\"gd\")\n")
        self.put("composer.json", json.dumps({"require": {"php": "^8.2", "ext-json": "*", "ext-Intl": "*",
                                                          "EXT-GMP": "*", "laravel/horizon": "^5.0"}}))
        modules(BASE9 + ["intl"])
        r = A.requirements(self.d, "83")
        self.assertEqual(check(r, "exts")["missing"], ["gmp", "pcntl", "sodium"])
        self.assertEqual(check(r, "exts")["installable"], [])
        self.assertEqual(check(r, "exts")["value"], "gmp, pcntl, sodium")
        self.assertEqual(r["why"], ["composer.json requires PHP ^8.2", "Laravel Horizon needs pcntl"])
        modules(["ctype"])
        r = A.requirements(self.d, "83")
        self.assertEqual(check(r, "exts")["installable"], ["fileinfo", "intl"])

    def test_broken_files_never_fail(self):
        for name, text in [("composer.json", "{not json"), ("composer.json", "[1, 2]"),
                           ("composer.json", '{"require": [1]}'), ("composer.json", '{"require": null}'),
                           ("composer.json", b"\xff{}")]:
            self.put(name, text)
            r = A.requirements(self.d, "83")
            self.assertEqual((r["php_min"], r["why"], r["ok"]), ("", [], True), text)
        os.unlink(os.path.join(self.d, "composer.json"))
        os.mkfifo(os.path.join(self.d, "composer.json"))      # read without blocking: counts as missing
        self.assertTrue(A.requirements(self.d, "83")["ok"])

    def test_redis_rules(self):
        testlib.write(testlib.rooted("/www/server/redis/src/redis-server"), "", 0o755)
        cases = [
            ('CACHE_STORE="redis"\nREDIS_CLIENT=predis\n', True, False),
            ('CACHE_STORE="redis"\n', True, True),
            ("QUEUE_CONNECTION=redis-cluster\n", True, True),
            ("session_driver = 'REDIS'\nREDIS_CLIENT=PrEdis\n", True, False),
            ("QUEUE_CONNECTION=redis_cluster\n", False, False),
            ("# CACHE_DRIVER=redis\n", False, False),
            ("CACHE_DRIVER=file\nREDIS_HOST=redis\n", False, False),
        ]
        for env, uses, needs_ext in cases:
            self.put(".env", env)
            modules(BASE9)
            r = A.requirements(self.d, "83")
            self.assertEqual(check(r, "redis") is not None, uses, env)
            self.assertEqual("redis" in check(r, "exts")["missing"], needs_ext, env)
            self.assertEqual(r["why"], [".env uses Redis"] if uses else [], env)
            if uses:
                self.assertEqual(check(r, "redis"), {"id": "redis", "label": "Redis server", "ok": True,
                                                     "value": "installed", "note": ""})
        self.assertEqual([c["id"] for c in A.requirements(self.d, "83")["checks"]],
                         ["php", "exts", "composer", "git", "node", "disabled"])

    def test_redis_server_detection(self):
        self.put(".env", "CACHE_STORE=redis\nREDIS_CLIENT=predis\n")
        bindir = tempfile.mkdtemp(dir=ROOT)
        path = os.environ["PATH"]
        try:
            r = A.requirements(self.d, "83")
            self.assertEqual(check(r, "redis"), {"id": "redis", "label": "Redis server", "ok": False,
                                                 "value": "not installed",
                                                 "note": "Install Redis from the aaPanel App Store"})
            self.assertFalse(r["ok"])                              # a missing server alone fails the report
            for place in ("/www/server/redis/src/redis-server", "/www/server/redis/bin/redis-server"):
                testlib.write(testlib.rooted(place), "")
                self.assertTrue(check(A.requirements(self.d, "83"), "redis")["ok"], place)
                shutil.rmtree(testlib.rooted("/www/server/redis"))
            testlib.write(bindir + "/redis-server", "#!/bin/sh\n", 0o755)
            os.environ["PATH"] = bindir + os.pathsep + path
            self.assertTrue(check(A.requirements(self.d, "83"), "redis")["ok"])
        finally:
            os.environ["PATH"] = path

    def test_sqlite_connection(self):
        for value, needs in [("sqlite", True), ('"sqlite"', True), ("SQLite", False), ("mysql", False)]:
            self.put(".env", "DB_CONNECTION=%s\n" % value)
            self.assertEqual("pdo_sqlite" in check(A.requirements(self.d, "83"), "exts")["missing"], needs, value)

    def test_disabled_functions(self):
        ini = C.PHP_BASE + "/83/etc/php.ini"
        cases = [
            ("disable_functions = exec,shell_exec,system,passthru,popen,proc_open,pcntl_fork,putenv,dl\n",
             "9 disabled by aaPanel",
             "Lifted for Artisan, Composer, workers and the scheduler (exec, shell_exec, system, passthru, popen, "
             "proc_open, ...). The website itself keeps aaPanel's list."),
            ("disable_functions = dl, symlink , show_source, PCNTL_exec, pcntl_signal\n", "5 disabled by aaPanel",
             "Lifted for Artisan, Composer, workers and the scheduler (symlink, pcntl_signal). "
             "The website itself keeps aaPanel's list."),
            ("disable_functions = dl,show_source\n", "2 disabled by aaPanel", ""),
            ("disable_functions =\n", "none", ""),
        ]
        for text, value, note in cases:
            testlib.write(ini, text)
            c = check(A.requirements("", "83"), "disabled")
            self.assertEqual(c, {"id": "disabled", "label": "Disabled PHP functions", "ok": True, "optional": True,
                                 "value": value, "note": note}, text)

    def test_git_and_node_never_decide(self):
        path = os.environ["PATH"]
        empty = tempfile.mkdtemp(dir=ROOT)
        try:
            os.environ["PATH"] = empty
            r = A.requirements("", "83")
        finally:
            os.environ["PATH"] = path
        self.assertEqual(check(r, "git"), {"id": "git", "label": "Git", "ok": False, "value": "not installed",
                                           "optional": True})
        self.assertFalse(check(r, "node")["ok"])
        self.assertTrue(r["ok"])

    def test_probe_that_cannot_start_raises(self):
        testlib.write(testlib.rooted("/usr/bin/node"), "not a program\n", 0o755)
        with self.assertRaises(OSError):
            A.requirements("", "83")


class RealPhp(unittest.TestCase):
    """Debian's PHP CLI as the panel's PHP 8.2: its own module list decides."""

    def test_missing_is_what_the_cli_lacks(self):
        php_fixture.link_php(ROOT, "82")
        out = subprocess.run(["/usr/bin/php", "-m"], stdout=subprocess.PIPE, universal_newlines=True).stdout
        have = {line.strip().lower() for line in out.splitlines()}
        d = tempfile.mkdtemp(dir=ROOT)
        testlib.write(d + "/composer.json", json.dumps({"require": {"php": "^8.1", "ext-ctype": "*"}}))
        r = A.requirements(d, "82")
        self.assertEqual(check(r, "exts")["missing"], sorted(set(BASE9) - have))
        self.assertEqual(check(r, "php"), {"id": "php", "label": "PHP version", "ok": True, "value": "8.2",
                                           "note": "Needs 8.1 or newer"})
        shutil.rmtree(C.PHP_BASE + "/82")


if __name__ == "__main__":
    unittest.main()
