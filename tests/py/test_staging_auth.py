"""Staging password protection against the real nginx and openssl: the rule
file and password file byte for byte with their modes and owners, the
include line, refusals that touch nothing, the loopback pass and the
challenge from another address (curl from 127.0.0.2), and the earlier files
put back when the nginx test fails."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import stat
import subprocess
import time
import unittest

import accounts
import nginx
import panel

import qm_common as C
import qm_staging as S

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
EXT = ROOT + "/www/server/panel/vhost/nginx/extension"
HTPASS = ROOT + "/www/server/quillmoor/htpasswd"
RULE = """\
# Quillmoor: staging password (written by the plugin, do not edit)
satisfy any;
allow 127.0.0.1;
allow ::1;
deny all;
auth_basic "Staging";
auth_basic_user_file %s;
"""


class Protection(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not nginx.available():
            raise unittest.SkipTest("nginx is not installed")
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("stg.test")
        testlib.write(cls.p.site_path(cls.sid) + "/index.html", "staging page\n")
        cls.vhost0 = testlib.read(cls.p.vhost_path("stg.test"))
        cls.ngx = nginx.Nginx()
        cls.ngx.start()

    @classmethod
    def tearDownClass(cls):
        cls.ngx.stop()

    def setUp(self):
        self.site = C.aa_site(self.sid)
        self.p.write_vhost("stg.test", self.vhost0)
        for d in (EXT + "/stg.test", HTPASS):
            for f in os.listdir(d) if os.path.isdir(d) else []:
                os.unlink(os.path.join(d, f))
        C.nginx_test_reload()
        self.ngx.clear_calls()
        self.pw_file = HTPASS + "/%d.htpasswd" % self.sid
        self.rule = EXT + "/stg.test/quillmoor-auth.conf"

    def curl(self, source, auth=None):
        cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %header{www-authenticate}", "--max-time", "5",
               "--interface", source, "-H", "Host: stg.test", "http://%s:%d/index.html" % (self.ngx.host, self.ngx.port)]
        if auth:
            cmd[1:1] = ["-u", auth]
        return subprocess.run(cmd, stdout=subprocess.PIPE, universal_newlines=True, timeout=10).stdout.strip()

    def wait_curl(self, source, want, auth=None):
        """Until nginx answers want: a reload replaces workers gradually."""
        deadline = time.time() + 30
        got = None
        while time.time() < deadline:
            got = self.curl(source, auth)
            if got == want:
                self.ngx.settled()
                return
            time.sleep(0.05)
        self.fail("%s got %r, not %r" % (source, got, want))

    def test_on_off_end_to_end(self):
        self.wait_curl("127.0.0.2", "200")
        S.apply_auth(self.site, "tester", "s3cret-pass")
        self.assertEqual(S.conf_path(self.site), self.rule)
        self.assertEqual(testlib.read(self.rule), RULE % self.pw_file)
        self.assertEqual(stat.S_IMODE(os.stat(self.rule).st_mode), 0o644)
        line = testlib.read(self.pw_file)
        user, hashed = line.rstrip("\n").split(":", 1)
        self.assertEqual((user, line.count("\n"), line[-1]), ("tester", 1, "\n"))
        salt = hashed.split("$")[2]
        again = subprocess.run(["openssl", "passwd", "-apr1", "-salt", salt, "s3cret-pass"],
                               stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.strip()
        self.assertEqual(hashed, again)
        st = os.stat(self.pw_file)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, WWW_GID))
        self.assertNotIn("s3cret-pass", line)
        root_line = "    root %s;\n\n" % self.p.site_path(self.sid)
        self.assertEqual(testlib.read(self.p.vhost_path("stg.test")), self.vhost0.replace(
            root_line, root_line + "    include %s/stg.test/*.conf; # Quillmoor\n" % EXT))
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.assertIs(S.auth_on(self.site), True)
        self.assertEqual(S.auth_user(self.site), "tester")

        self.wait_curl("127.0.0.2", '401 Basic realm="Staging"')
        self.assertEqual(self.curl("127.0.0.1"), "200")
        self.assertEqual(self.curl("127.0.0.2", "tester:s3cret-pass"), "200")
        self.assertEqual(self.curl("127.0.0.2", "tester:wrong-pass"), '401 Basic realm="Staging"')

        # a second switch-on: a new user and hash; the rule file is not rewritten, nginx runs both times
        mtime = os.stat(self.rule).st_mtime_ns
        self.ngx.clear_calls()
        S.apply_auth(self.site, "other.user-2", "n3w pass word")
        self.assertTrue(testlib.read(self.pw_file).startswith("other.user-2:$apr1$"))
        self.assertEqual(testlib.read(self.pw_file).count("\n"), 1)
        self.assertEqual(os.stat(self.rule).st_mtime_ns, mtime)
        self.assertEqual(testlib.read(self.p.vhost_path("stg.test")).count("# Quillmoor"), 1)
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.wait_curl("127.0.0.2", "200", "other.user-2:n3w pass word")
        self.assertEqual(os.listdir(HTPASS), ["%d.htpasswd" % self.sid])   # no temporary file left

        # off: both files go, the include line stays, anyone passes again
        self.ngx.clear_calls()
        S.remove_auth(self.site)
        self.assertFalse(os.path.lexists(self.rule))
        self.assertFalse(os.path.lexists(self.pw_file))
        self.assertIn("# Quillmoor\n", testlib.read(self.p.vhost_path("stg.test")))
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.assertIs(S.auth_on(self.site), False)
        self.assertEqual(S.auth_user(self.site), "")
        self.wait_curl("127.0.0.2", "200")

        # off again, with a password file left behind: it goes, nginx is not run
        testlib.write(self.pw_file, "left:behind\n")
        self.ngx.clear_calls()
        S.remove_auth(self.site)
        self.assertFalse(os.path.lexists(self.pw_file))
        self.assertEqual(self.ngx.calls(), [])

    def test_refusals_touch_nothing(self):
        ok_user, ok_pw = "staging", "12345678"
        cases = [
            ("x" * 33, ok_pw, "user"), ("", ok_pw, "user"), (None, ok_pw, "user"), ("a b", ok_pw, "user"),
            ("a:b", ok_pw, "user"), ("staging\n", ok_pw, "user"), ("st\u00e4ging", ok_pw, "user"),
            (ok_user, "1234567", "pw"), (ok_user, "", "pw"), (ok_user, None, "pw"), (ok_user, "1234:5678", "pw"),
            (ok_user, "12345678\n", "pw"), (ok_user, "1234\r5678", "pw"), ("bad user", "short", "user"),
        ]
        msgs = {"user": "User name: letters, digits, . _ - (up to 32).",
                "pw": "Password: at least 8 characters (no colon)."}
        for user, pw, which in cases:
            with self.assertRaises(ValueError) as cm:
                S.apply_auth(self.site, user, pw)
            self.assertEqual(str(cm.exception), msgs[which], (user, pw))
        self.assertFalse(os.path.lexists(self.pw_file))
        self.assertFalse(os.path.lexists(self.rule))
        self.assertEqual(testlib.read(self.p.vhost_path("stg.test")), self.vhost0)
        self.assertEqual(self.ngx.calls(), [])
        # the limits themselves pass
        S.apply_auth(self.site, "A" * 32, "\u00e9" * 8)   # eight characters, sixteen bytes
        self.assertEqual(S.auth_user(self.site), "A" * 32)

    def test_failed_nginx_test_puts_back_the_earlier_files(self):
        S.apply_auth(self.site, "first", "first-pass")
        self.wait_curl("127.0.0.2", '401 Basic realm="Staging"')   # every worker has the rule
        before = {p: (testlib.read(p, True), os.stat(p)) for p in (self.pw_file, self.rule)}
        broken = EXT + "/stg.test/zz-broken.conf"
        testlib.write(broken, "no_such_directive on;\n")
        try:
            with self.assertRaises(RuntimeError) as cm:
                S.apply_auth(self.site, "second", "second-pass")
            self.assertTrue(str(cm.exception).startswith("nginx -t failed: "), str(cm.exception))
            self.assertIn("no_such_directive", str(cm.exception))
            for p, (data, st) in before.items():
                now = os.stat(p)
                self.assertEqual(testlib.read(p, True), data, p)
                self.assertEqual((now.st_mode, now.st_uid, now.st_gid), (st.st_mode, st.st_uid, st.st_gid), p)
            self.assertEqual(S.auth_user(self.site), "first")
            self.assertEqual(self.curl("127.0.0.2", "first:first-pass"), "200")   # nginx kept the earlier setup
            self.assertEqual(self.curl("127.0.0.2", "second:second-pass"), '401 Basic realm="Staging"')
            # switching off with a failing test: the rule file comes back too
            with self.assertRaises(RuntimeError):
                S.remove_auth(self.site)
            self.assertEqual(testlib.read(self.rule, True), before[self.rule][0])
            self.assertTrue(os.path.exists(self.pw_file))
            # a first switch-on that fails leaves neither file
            os.unlink(self.rule)
            os.unlink(self.pw_file)
            with self.assertRaises(RuntimeError):
                S.apply_auth(self.site, "third", "third-pass")
            self.assertFalse(os.path.lexists(self.rule))
            self.assertFalse(os.path.lexists(self.pw_file))
            self.assertEqual(os.listdir(HTPASS), [])
        finally:
            os.unlink(broken)

    def test_without_nginx(self):
        os.rename(self.ngx.bin, self.ngx.bin + ".off")
        try:
            S.apply_auth(self.site, "staging", S.new_password())
        finally:
            os.rename(self.ngx.bin + ".off", self.ngx.bin)
        self.assertEqual(testlib.read(self.rule), RULE % self.pw_file)
        self.assertEqual(S.auth_user(self.site), "staging")

    def test_auth_user_reads(self):
        self.assertEqual(S.auth_user(self.site), "")
        self.assertEqual(S.auth_user({"name": "stg.test"}), "")
        testlib.write(self.pw_file, "no colon here\n")
        self.assertEqual(S.auth_user(self.site), "no colon here\n")

    def test_new_password(self):
        seen = set()
        for _ in range(50):
            pw = S.new_password()
            self.assertRegex(pw, r"\A[A-Za-z0-9_-]{16}\Z")
            seen.add(pw)
        self.assertEqual(len(seen), 50)


if __name__ == "__main__":
    unittest.main()
