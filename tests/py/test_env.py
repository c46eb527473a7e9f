import testlib  # noqa: F401  (sets the test root first)

import json
import os
import pathlib
import random
import re
import shutil
import stat
import subprocess
import time
import unittest

import qm_common as C
import qm_apps as A

SITE_UID = 65534  # nobody: stands for a website's own user


# The rules for values and setting lines, written with the interpreter's own
# re: the hand-written matcher must agree with them on any text.
def ref_get(text, key):
    m = re.search(r"^[ \t]*" + re.escape(key) + r"[ \t]*=[ \t]*(.*)$", text or "", re.M)
    if not m:
        return None
    v = m.group(1).strip()
    if len(v) >= 2 and v[0] == v[-1] and v[0] in "\"'":
        return re.sub(r'\\([\\"])', r"\1", v[1:-1]) if v[0] == '"' else v[1:-1]
    return re.sub(r"\s+#.*$", "", v)


def ref_set(text, key, value):
    v = str(value)
    if v == "" or re.search(r"[\s#\"'$\\]", v):
        v = '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    line = key + "=" + v
    pat = re.compile(r"^[ \t]*#?[ \t]*" + re.escape(key) + r"[ \t]*=.*$", re.M)
    if pat.search(text):
        return pat.sub(lambda m: line, text, count=1)
    return text.rstrip("\n") + "\n" + line + "\n"


def site_dir(name):
    d = testlib.rooted("/www/wwwroot/" + name)
    if os.path.lexists(d):
        shutil.rmtree(d)
    os.makedirs(d)
    os.chown(d, SITE_UID, SITE_UID)
    return d


def user_link(target, path):
    """A link as the site user would plant it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)
    os.lchown(path, SITE_UID, SITE_UID)


class TextOperations(unittest.TestCase):
    def test_get_and_set_agree_with_re_on_random_texts(self):
        rnd = random.Random(5)
        heads = ["", " ", "\t", "#", "# ", " #\t", "##", "\u00a0"]
        names = ["A", "AB", "A.B", "XA", "\u00e9", "", " A", "\\"]
        eqs = ["=", " = ", "\t=\t", "", " "]
        pieces = ["x", " ", "\t", "#", " #", "'", '"', "\\", "$", "=", "\r", "\u00a0", "\x1c", "\x85",
                  "\u3000", "\u00e9"]
        keys = ["A", "AB", "A.B", " A", "#A", "A ", "A=", "", "\u00e9", "\\", "A\nB"]
        values = ["x", " ", "#", "'", '"', "\\", "$", "\\1", "\\g<0>", "\u00a0", "\u00e9", "="]

        def line():
            value = "".join(rnd.choice(pieces) for _ in range(rnd.randint(0, 5)))
            return rnd.choice(heads) + rnd.choice(names) + rnd.choice(eqs) + value

        for _ in range(3000):
            text = "\n".join(line() for _ in range(rnd.randint(0, 4))) + "\n" * rnd.randint(0, 2)
            key = rnd.choice(keys)
            self.assertEqual(A.env_get(text, key), ref_get(text, key), (text, key))
            if "\n" in key:
                continue
            value = "".join(rnd.choice(values) for _ in range(rnd.randint(0, 4)))
            self.assertEqual(A.env_set(text, key, value), ref_set(text, key, value), (text, key, value))

    def test_set_then_get_gives_the_value_back(self):
        values = ['pa"ss', "pa\\ss", 'a\\"b', "\\", '"', '\\\\"', '"quoted"', "it's", "'x'", "a#b", "a #b", "#x",
                  "$x", "p$$w", "$", " lead", "trail ", "\t", "", "a b", "C:\\x\\", "\\n", 'all \\" # $ \' ',
                  "\u00a0x\u00a0", "plain-1"]
        text = "APP_NAME=x\n# DB_PASSWORD=old\n"
        for v in values:
            t = A.env_set(text, "DB_PASSWORD", v)
            self.assertEqual(A.env_get(t, "DB_PASSWORD"), v, t)
        # the framework's own reader takes the same values from the same lines
        if not shutil.which("php"):
            self.skipTest("php is not installed")
        lines = "".join(A.env_set("", "K%d" % i, v).lstrip("\n") for i, v in enumerate(values))
        autoload = os.path.join(testlib.FIXTURES, "laravel-app", "vendor", "autoload.php")
        script = "require $argv[1]; echo json_encode(Dotenv\\Dotenv::parse(stream_get_contents(STDIN)));"
        r = subprocess.run(["php", "-r", script, autoload], input=lines.encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout.decode()), {"K%d" % i: v for i, v in enumerate(values)})

    def test_python_values_and_none(self):
        self.assertIsNone(A.env_get(None, "A"))
        self.assertIsNone(A.env_get(text=None, key=""))
        self.assertEqual(A.env_get(text="A=1", key="A"), "1")
        for value in [5, 2 ** 70, 1.5, 100.0, True, None, [1, "a"], {"k": 1}]:
            self.assertEqual(A.env_set(text="A=0\n", key="A", value=value), ref_set("A=0\n", "A", value))
        with self.assertRaises(TypeError):
            A.env_set(None, "A", "x")

    def test_set_refuses_line_breaks(self):
        for value in ["a\nb", "a\rb", "secret\n", "x\r\nEVIL=1"]:
            with self.assertRaises(ValueError) as cm:
                A.env_set("A=1\n", "DB_PASSWORD", value)
            self.assertIn("line break", str(cm.exception))
        with self.assertRaises(ValueError):
            A.env_set("", "A\nB", "1")

    def test_warnings(self):
        self.assertEqual(A.env_warnings(None), ["There is no .env file yet."])
        self.assertEqual(A.env_warnings(text="APP_KEY=k\nAPP_ENV=Production\nAPP_DEBUG=\"TRUE\"\n"),
                         ["APP_DEBUG is on in production: error pages show your code and settings to visitors."])


class ReadEnv(unittest.TestCase):
    def setUp(self):
        self.site = site_dir("shop")
        self.secret = testlib.write(testlib.rooted("/root/secret.env"), "ROOT_ONLY=1\n", 0o600)

    def test_reads_text_as_the_interpreter_does(self):
        env = os.path.join(self.site, ".env")
        for raw in [b"A=1\r\nB=2\rC=3\n", b"K=\xff\xfe ok\r", b"T=\xe2\x82", b"S=\xed\xa0\x80\n",
                    b"\xef\xbb\xbfA=\xc3\xa9\n", b""]:
            testlib.write(env, raw)
            with open(env, encoding="utf-8", errors="replace") as f:
                want = f.read()
            self.assertEqual(A.read_env(self.site), want, raw)
            self.assertEqual(A.read_env(d=self.site + "/"), want)
            self.assertEqual(A.read_env(pathlib.Path(self.site)), want)

    def test_nothing_readable_gives_none(self):
        env = os.path.join(self.site, ".env")
        self.assertIsNone(A.read_env(self.site))                 # no file
        os.mkdir(env)
        self.assertIsNone(A.read_env(self.site))                 # a folder in its place
        os.rmdir(env)
        os.mkfifo(env)
        t0 = time.monotonic()
        self.assertIsNone(A.read_env(self.site))                 # a FIFO: no hang
        self.assertLess(time.monotonic() - t0, 5)
        os.unlink(env)
        user_link("gone/.env", env)
        self.assertIsNone(A.read_env(self.site))                 # dangling link
        os.unlink(env)
        user_link(".env", env)
        self.assertIsNone(A.read_env(self.site))                 # link loop
        for d in [None, 5, self.site + "\0x", self.secret]:
            self.assertIsNone(A.read_env(d), d)

    def test_releases_layout_links_are_followed(self):
        shared = testlib.write(os.path.join(self.site, "shared", ".env"), "DB_DATABASE=shop\n")
        os.makedirs(os.path.join(self.site, "releases", "2"))
        os.makedirs(os.path.join(self.site, "releases", "3"))
        user_link("../../shared/.env", os.path.join(self.site, "releases", "2", ".env"))
        user_link(shared, os.path.join(self.site, "releases", "3", ".env"))
        user_link("releases/2", os.path.join(self.site, "current"))
        user_link("shared/.env", os.path.join(self.site, ".env"))
        for d in ["current", "current/", "releases/2", "releases/3", "."]:
            self.assertEqual(A.read_env(os.path.join(self.site, d)), "DB_DATABASE=shop\n", d)
        # The administrator's own link to the website folder is followed too.
        alias = testlib.rooted("/www/wwwroot/shop-alias")
        if os.path.lexists(alias):
            os.unlink(alias)
        os.symlink(self.site, alias)
        self.assertEqual(A.read_env(alias + "/current"), "DB_DATABASE=shop\n")

    def test_links_out_of_the_website_folder_are_refused(self):
        other = site_dir("other")
        testlib.write(os.path.join(other, ".env"), "OTHER=1\n")
        env = os.path.join(self.site, ".env")
        cases = [
            [(self.secret, ".env")],
            [(os.path.relpath(self.secret, self.site), ".env")],
            [("../other/.env", ".env")],
            [("hop", ".env"), (self.secret, "hop")],                 # through a second link
            [("shared", ".env"), ("/etc", "shared")],                # a folder, not a file
            [(other, "current")],                                    # current swapped elsewhere
        ]
        for links in cases:
            for target, name in links:
                user_link(target, os.path.join(self.site, name))
            d = os.path.join(self.site, "current") if links[-1][1] == "current" else self.site
            self.assertIsNone(A.read_env(d), links)
            for _, name in links:
                os.unlink(os.path.join(self.site, name))
        self.assertFalse(os.path.lexists(env))
        # In a tree only root can change, the link is the administrator's own.
        admin = testlib.rooted("/srv/admin-app")
        os.makedirs(admin, exist_ok=True)
        if os.path.lexists(admin + "/.env"):
            os.unlink(admin + "/.env")
        os.symlink(self.secret, admin + "/.env")
        self.assertEqual(A.read_env(admin), "ROOT_ONLY=1\n")


class History(unittest.TestCase):
    def put(self, site, name, data=b"A=1\n"):
        return testlib.write(os.path.join(C.ENV_HIST, str(site), name), data)

    def test_folder_place_modes_and_site_ids(self):
        shutil.rmtree(C.ENV_HIST, ignore_errors=True)
        umask = os.umask(0o22)
        try:
            d = A.env_history_dir(" 7 ")
        finally:
            os.umask(umask)
        self.assertEqual(d, C.ENV_HIST + "/7")
        self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(C.ENV_HIST).st_mode), 0o755)
        os.chmod(d, 0o750)
        for sid in [7, "7", "0007", "+7"]:
            self.assertEqual(A.env_history_dir(site_id=sid), d)
        self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o750)    # an existing folder is left as is
        before = sorted(os.listdir(C.ENV_HIST))
        for bad in ["../x", "/etc", "7/../8", "7 8", "", "0x7", 1.5, None, [7]]:
            for fn in (A.env_history_dir, A.env_versions):
                with self.assertRaises(ValueError, msg=repr(bad)):
                    fn(bad)
            with self.assertRaises(ValueError):
                A.env_version_text(bad, "1")
        self.assertEqual(sorted(os.listdir(C.ENV_HIST)), before)

    def test_listing_order_and_fields(self):
        self.assertEqual(A.env_versions(12), [])
        self.assertTrue(os.path.isdir(C.ENV_HIST + "/12"))
        self.put(11, "1700000000-ffffff.env", b"A=1\n")
        self.put(11, "1700000001-0000ff.env", b"A=22\n")
        self.put(11, "1700000001-00000a.env", "A=\u00e9\n".encode())   # 5 bytes, 4 characters
        self.put(11, "notime.env", b"")
        self.put(11, "12x-abc.env", b"x")
        self.put(11, "-abc.env", b"xy")
        self.put(11, "readme.txt")
        self.put(11, "1700000009-abcdef.env.bak")
        linked = self.put(11, "target.data", b"abc")
        os.symlink(linked, C.ENV_HIST + "/11/1700000003-aaaaaa.env")
        # listed by name, then gone before its size was asked for
        os.symlink("deleted-meanwhile", C.ENV_HIST + "/11/1700000004-bbbbbb.env")
        got = A.env_versions(site_id="11")
        self.assertEqual(got, [
            {"id": "notime", "at": 0, "size": 0},
            {"id": "1700000003-aaaaaa", "at": 1700000003, "size": 3},
            {"id": "1700000001-0000ff", "at": 1700000001, "size": 5},
            {"id": "1700000001-00000a", "at": 1700000001, "size": 5},
            {"id": "1700000000-ffffff", "at": 1700000000, "size": 4},
            {"id": "12x-abc", "at": 0, "size": 1},
            {"id": "-abc", "at": 0, "size": 2},
        ])
        self.assertEqual(list(got[0]), ["id", "at", "size"])
        self.assertEqual(A.env_version_text(11, "1700000001-00000a"), "A=\u00e9\n")

    def test_folder_blocked_by_a_file(self):
        testlib.write(C.ENV_HIST + "/13", "x")
        with self.assertRaises(FileExistsError):
            A.env_versions(13)

    def test_version_text(self):
        self.put(14, "1700000000-abc123.env", b"A=1\r\nB=2\rC=3")
        self.assertEqual(A.env_version_text(site_id=14, vid="1700000000-abc123"), "A=1\nB=2\nC=3")
        with self.assertRaises(FileNotFoundError) as cm:
            A.env_version_text(14, "0-a-f")
        self.assertEqual(cm.exception.filename, C.ENV_HIST + "/14/0-a-f.env")
        for bad in ["", None, "ABC", "abc\n", "\nabc", "a/b", "a.b", "..", "../14/1700000000-abc123",
                    "1700000000-abc123.env", "g", " 1", "1 ", "\uff41", "\u0663", 5]:
            with self.assertRaises(ValueError, msg=repr(bad)) as cm:
                A.env_version_text(14, bad)
            self.assertEqual(str(cm.exception), "bad version")
        with self.assertRaises(ValueError) as cm:
            A.env_version_text("../x", "")
        self.assertEqual(str(cm.exception), "bad version")

    def test_undecodable_version_fails_with_the_decoders_text(self):
        for raw in [b"\xff", b"ok\xe2\x82", b"a\xe2\x82z", b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\xf0\x9f\x98x",
                    b"\xc0\xaf", b"\xf4\x90\x80\x80", b"x\r\n\x80", b"\xe0\x80\x80", b"\xf0\x8f"]:
            self.put(15, "1-a.env", raw)
            with self.assertRaises(ValueError) as cm:
                A.env_version_text(15, "1-a")
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as e:
                want = str(e)
            self.assertEqual(str(cm.exception), want, raw)


if __name__ == "__main__":
    unittest.main()
