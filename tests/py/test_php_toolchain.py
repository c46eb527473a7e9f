"""Toolchain probes: the tool copy of Composer (plausibility, version through
the newest PHP's wrapper), the Composer download from a local HTTPS server
with a certificate made by openssl here, Node.js versions and git on PATH."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import json
import os
import subprocess
import tempfile
import unittest

import composer_site
import php as php_fixture

import qm_common as C

ROOT = testlib.ROOT
PHAR_SIZE = 500001

# A stand-in Composer archive: PHP code that prints what the test asks for and
# records how it was run, padded past the plausibility size.
FAKE_PHAR = """<?php
file_put_contents(__DIR__ . '/seen.json', json_encode(['cwd' => getcwd(), 'env' => getenv(), 'argv' => $argv]));
echo @file_get_contents(__DIR__ . '/answer.txt');
exit((int)@file_get_contents(__DIR__ . '/code.txt'));
"""


def write_phar(size=PHAR_SIZE, head=FAKE_PHAR):
    body = head + "/*" + "x" * (size - len(head) - 4) + "*/"
    assert len(body) == size
    os.makedirs(C.BIN, exist_ok=True)
    testlib.write(C.COMPOSER_PHAR, body)
    return body


def answer(text, code=0):
    testlib.write(C.BIN + "/answer.txt", text)
    testlib.write(C.BIN + "/code.txt", str(code))


class ComposerProbe(unittest.TestCase):
    def setUp(self):
        for p in (C.COMPOSER_PHAR, C.BIN + "/seen.json"):
            if os.path.exists(p):
                os.unlink(p)

    def test_plausible_archive(self):
        self.assertFalse(C.composer_ok())                       # missing
        write_phar(500000)
        self.assertFalse(C.composer_ok())                       # exactly 500000 is too small
        write_phar(PHAR_SIZE)
        self.assertTrue(C.composer_ok())
        write_phar(PHAR_SIZE, "<?= 1; /*" + " " * 60 + "*/ /* php */")
        self.assertFalse(C.composer_ok())                       # "php" only after byte 64

    def test_version_table(self):
        php_fixture.link_php(ROOT, "74")
        php_fixture.link_php(ROOT, "83")
        write_phar()
        for text, code, want in (("Composer version 2.7.1 2024-02-09 15:26:28\n", 0, "2.7.1"),
                                 ("Composer 2.8.4\n", 0, "2.8.4"),
                                 ("Composer version 2.8\n", 0, ""),
                                 ("PHP Warning: x\nComposer version 2.6.6 2023-12-08\n", 1, "2.6.6")):
            answer(text, code)
            self.assertEqual(C.composer_version(), want, text)
        seen = json.loads(testlib.read(C.BIN + "/seen.json"))
        # the newest PHP's wrapper, in a neutral folder, with three variables only
        self.assertEqual(seen["cwd"], C.BIN)
        seen["env"].pop("PWD", None)   # the wrapper's sh sets it
        self.assertEqual(seen["env"], {"HOME": "/root", "COMPOSER_ALLOW_SUPERUSER": "1", "PATH": "/usr/bin:/bin"})
        # no plugin or script of a composer.json anywhere runs as root
        self.assertEqual(seen["argv"][1:], ["--version", "--no-ansi", "--no-plugins", "--no-scripts"])
        self.assertTrue(os.path.exists(C.wrapper_dir("83") + "/composer"))

    def test_nothing_runs_without_php_or_archive(self):
        out = testlib.python(
            "import os, qm_common as C\n"
            "os.makedirs(C.BIN)\n"
            "open(C.COMPOSER_PHAR, 'w').write(%r + 'x' * %d)\n"
            "print(repr(C.composer_version()), os.path.exists(C.BIN + '/seen.json'))\n" % (FAKE_PHAR, PHAR_SIZE),
            env={"QUILLMOOR_ROOT": tempfile.mkdtemp(dir=ROOT)}).stdout
        self.assertEqual(out.strip(), "'' False")
        self.assertEqual(C.composer_version(), "")               # archive missing


class Download(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = composer_site.start(ROOT)
        cls.cert = cls.site.cert
        os.environ.update(cls.site.env)

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()
        for k in ("QM_COMPOSER_SITE", "QM_COMPOSER_CA"):
            os.environ.pop(k, None)

    def serve(self, archive, checksum, redirect=False):
        self.site.routes.clear()
        path = "/download/latest-stable/composer.phar"
        if redirect:
            self.site.routes[path] = (302, b"", {"Location": "/download/2.8.4/composer.phar"})
            path = "/download/2.8.4/composer.phar"
        self.site.routes[path] = (200, archive, {})
        self.site.routes["/download/latest-stable/composer.phar.sha256"] = (200, checksum, {})

    def old_copy(self):
        os.makedirs(C.BIN, exist_ok=True)
        testlib.write(C.COMPOSER_PHAR, "old copy")
        os.utime(C.COMPOSER_PHAR, (1000000000, 1000000000))
        return os.stat(C.COMPOSER_PHAR)

    def assert_untouched(self, before):
        st = os.stat(C.COMPOSER_PHAR)
        self.assertEqual((st.st_ino, st.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(testlib.read(C.COMPOSER_PHAR), "old copy")
        self.assertFalse(os.path.exists(C.COMPOSER_PHAR + ".tmp"))

    def test_installs_a_matching_archive(self):
        body = os.urandom(4096) + b"<?php"
        digest = hashlib.sha256(body).hexdigest().upper().encode()
        self.serve(body, b"  " + digest + b"  composer.phar\n", redirect=True)
        self.old_copy()
        self.assertIsNone(C.install_composer())
        self.assertEqual(testlib.read(C.COMPOSER_PHAR, binary=True), body)
        st = os.stat(C.COMPOSER_PHAR)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o755, 0))
        self.assertFalse(os.path.exists(C.COMPOSER_PHAR + ".tmp"))
        self.assertEqual(os.stat(C.WORK).st_mode & 0o777, 0o700)   # ensure_dirs ran

    def test_refusals_leave_the_old_copy(self):
        body = b"archive"
        good = hashlib.sha256(body).hexdigest().encode()
        mismatch = "The Composer download did not match its checksum. Try again later."
        for checksum, text in ((hashlib.sha256(b"other").hexdigest().encode(), mismatch),
                               (b"", mismatch), (b" \n", mismatch)):
            self.serve(body, checksum)
            before = self.old_copy()
            with self.assertRaises(RuntimeError) as cm:
                C.install_composer()
            self.assertEqual(str(cm.exception), text)
            self.assert_untouched(before)
        self.serve(body, good)
        del self.site.routes["/download/latest-stable/composer.phar"]
        before = self.old_copy()
        with self.assertRaises(RuntimeError) as cm:
            C.install_composer()
        self.assertEqual(str(cm.exception), "HTTP Error 404: Not Found")
        self.assert_untouched(before)

    def test_certificate_is_verified(self):
        body = b"archive"
        self.serve(body, hashlib.sha256(body).hexdigest().encode())
        before = self.old_copy()
        os.environ["QM_COMPOSER_CA"] = "/etc/ssl/certs/ca-certificates.crt"
        try:
            with self.assertRaises(RuntimeError) as cm:
                C.install_composer()
        finally:
            os.environ["QM_COMPOSER_CA"] = self.cert
        self.assertIn("certificate", str(cm.exception))
        self.assert_untouched(before)


class Node(unittest.TestCase):
    def node(self, path, script):
        return testlib.write(testlib.rooted(path), "#!/bin/sh\necho %s >> %s\n%s\n" % (
            path, testlib.rooted("/node.calls"), script), 0o755)

    def calls(self):
        p = testlib.rooted("/node.calls")
        try:
            return testlib.read(p).split()
        finally:
            if os.path.exists(p):
                os.unlink(p)

    def test_candidates_in_order(self):
        self.assertEqual(C.node_version(), "")
        self.node("/www/server/nodejs/v20.11.0/bin/node", "echo v20.11.0")
        self.node("/www/server/nodejs/v9.11.2/bin/node", "echo ' v9.11.2 '")
        self.assertEqual(C.node_version(), "v9.11.2")          # character order, not version order
        self.assertEqual(self.calls(), ["/www/server/nodejs/v9.11.2/bin/node"])
        self.node("/usr/local/bin/node", "echo v18.19.0; exit 1")
        self.assertEqual(C.node_version(), "v9.11.2")          # a failing candidate is passed over
        self.assertEqual(self.calls(), ["/usr/local/bin/node", "/www/server/nodejs/v9.11.2/bin/node"])
        self.node("/usr/bin/node", "exit 0")
        self.assertEqual(C.node_version(), "")                 # exit 0 with nothing printed ends the search
        self.assertEqual(self.calls(), ["/usr/bin/node"])
        os.unlink(testlib.rooted("/usr/bin/node"))
        self.node("/usr/local/bin/node", "echo v18.19.0")
        self.assertEqual(C.node_version(), "v18.19.0")


class Git(unittest.TestCase):
    def test_found_on_the_callers_path(self):
        saved = os.environ["PATH"]
        d = tempfile.mkdtemp(dir=ROOT)
        try:
            self.assertTrue(C.git_ok())
            os.environ["PATH"] = d
            self.assertFalse(C.git_ok())
            testlib.write(d + "/git", "#!/bin/sh\n", 0o644)     # not executable
            self.assertFalse(C.git_ok())
            os.chmod(d + "/git", 0o755)
            self.assertTrue(C.git_ok())
        finally:
            os.environ["PATH"] = saved


if __name__ == "__main__":
    unittest.main()
