"""The .env page of a managed app through Api, as the panel calls it: the
text with its warnings and versions, saving with history, owner and mode,
the configuration cache rebuilt by the real Laravel app as the site user,
earlier versions, and a first .env from .env.example; links, FIFOs and
planted names in the app folder."""
import testlib

import os
import stat
import time
import unittest

import accounts
import artisan_app
import laravel
import panel
import php as php_fixture
import qm_api as API
import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
KEY_WARNING = "APP_KEY is empty: sessions and encryption will not work. Use Generate key in the Artisan tab."
DEBUG_WARNING = "APP_DEBUG is on in production: error pages show your code and settings to visitors."
SAVED = ".env saved (previous version kept)"


def setUpModule():
    accounts.ensure()
    php_fixture.link_php(ROOT, "83")


def owner_mode(p):
    st = os.lstat(p)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


class EnvBase(unittest.TestCase):
    _n = 0
    user = "www"

    def setUp(self):
        EnvBase._n += 1
        self.app = artisan_app.make("env%d.test" % EnvBase._n, user=self.user)
        self.sid, self.d = str(self.app.sid), self.app.dir
        self.env = self.d + "/.env"
        self.api = API.Api()

    def call(self, action, **fields):
        fields.setdefault("site_id", self.sid)
        return getattr(self.api, action)(fields)

    def versions(self):
        return self.call("env_read")["data"]["versions"]


class Read(EnvBase):
    def test_text_warnings_versions_example(self):
        r = self.call("env_read")
        self.assertEqual(r, {"status": True, "msg": "ok", "data": {
            "text": "", "exists": False, "warnings": ["There is no .env file yet."], "versions": [], "example": False}})
        testlib.write(self.env, "APP_ENV=production\r\nAPP_DEBUG=true\r\nAPP_KEY=\r\n")
        testlib.write(self.d + "/.env.example", "APP_KEY=\n")
        d = self.call("env_read")["data"]
        self.assertEqual(d["text"], "APP_ENV=production\nAPP_DEBUG=true\nAPP_KEY=\n")
        self.assertEqual((d["exists"], d["example"]), (True, True))
        self.assertEqual(d["warnings"], [KEY_WARNING, DEBUG_WARNING])
        self.call("env_save", text="APP_KEY=base64:x\n")
        self.assertEqual(list(self.call("env_read")["data"]), ["text", "exists", "warnings", "versions", "example"])
        # The version keeps the text as read: line ends as LF.
        self.assertEqual([v["size"] for v in self.versions()], [len("APP_ENV=production\nAPP_DEBUG=true\nAPP_KEY=\n")])

    def test_fifo_env_never_blocks(self):
        os.mkfifo(self.env)
        t = time.time()
        d = self.call("env_read")["data"]
        self.assertLess(time.time() - t, 5)
        self.assertEqual((d["exists"], d["warnings"]), (False, ["There is no .env file yet."]))
        # Saving replaces the FIFO by a file and keeps no version of it.
        self.assertTrue(self.call("env_save", text="A=1")["status"])
        self.assertTrue(stat.S_ISREG(os.lstat(self.env).st_mode))
        self.assertEqual(self.versions(), [])


class Save(EnvBase):
    def test_limits(self):
        cases = (("x" * 200000, True, SAVED), ("x" * 200001, False, "The .env file is too large."),
                 ("x" * 200000 + "\0", False, "The .env file is too large."),
                 ("é" * 200000, True, SAVED),                       # characters, not bytes
                 ("A=1\0B=2", False, "Binary data in .env."))
        for text, ok, msg in cases:
            with self.subTest(len=len(text), nul="\0" in text):
                before = testlib.read(self.env, True) if os.path.exists(self.env) else None
                r = self.call("env_save", text=text)
                self.assertEqual((r["status"], r["msg"]), (ok, msg))
                if not ok:
                    self.assertEqual(testlib.read(self.env, True) if os.path.exists(self.env) else None, before)

    def test_line_ends_and_warnings_of_the_sent_text(self):
        for sent, stored in (("", "\n"), ("A=1", "A=1\n"), ("A=1\n", "A=1\n"), ("A=1\r\nB=2", "A=1\r\nB=2\n")):
            with self.subTest(sent=sent):
                r = self.call("env_save", text=sent)
                self.assertEqual(r["data"]["warnings"], [KEY_WARNING])
                self.assertEqual(testlib.read(self.env, True), stored.encode())
        r = self.api.env_save({"site_id": self.sid})    # absent text
        self.assertEqual((r["msg"], testlib.read(self.env)), (SAVED, "\n"))
        r = self.call("env_save", text="APP_KEY=k\nAPP_ENV=Production\nAPP_DEBUG=1")
        self.assertEqual(r["data"], {"warnings": [DEBUG_WARNING]})

    def test_history_trimmed_to_the_newest_ten(self):
        # Ten older versions, a second apart (saves within one second order
        # by their random part).
        hist = A.env_history_dir(self.sid)
        for i in range(10):
            testlib.write(hist + "/%d-00000%d.env" % (1600000000 + i, i), "old%d\n" % i, 0o600)
        testlib.write(self.env, "current\n")
        self.call("env_save", text="new")
        vs = self.versions()
        self.assertEqual(len(vs), 10)
        self.assertEqual(self.call("env_version", version=vs[0]["id"])["data"], {"text": "current\n"})
        self.assertEqual([v["id"] for v in vs[1:]], ["%d-00000%d" % (1600000000 + i, i) for i in range(9, 0, -1)])
        self.assertEqual(vs[-1]["at"], 1600000001)
        for i in range(10):
            self.call("env_save", text="n%d" % i)
        self.assertEqual(len(self.versions()), 10)
        self.assertFalse(any(v["id"].startswith("16000000") for v in self.versions()))

    def test_releases_layout_saves_into_shared(self):
        shared = self.d + "/shared/.env"
        testlib.write(shared, "OLD=1\n")
        os.symlink("shared/.env", self.env)
        self.assertEqual(self.call("env_save", text="NEW=1")["msg"], SAVED)
        self.assertEqual(os.readlink(self.env), "shared/.env")
        self.assertEqual(testlib.read(shared), "NEW=1\n")
        self.assertEqual(self.call("env_version", version=self.versions()[0]["id"])["data"]["text"], "OLD=1\n")

    def test_link_out_of_the_website_is_refused(self):
        outside = testlib.write(ROOT + "/outside-%s.env" % self.sid, "ROOT_SECRET=1\n", 0o600)
        os.symlink(outside, self.env)
        r = self.call("env_save", text="X=1")
        self.assertFalse(r["status"])
        self.assertIn("outside the website folder", r["msg"])
        self.assertEqual(testlib.read(outside), "ROOT_SECRET=1\n")
        self.assertEqual(owner_mode(outside), (0, 0, 0o600))

    def test_planted_temporary_name_is_not_written_through(self):
        victim = testlib.write(ROOT + "/victim-%s" % self.sid, "keep\n", 0o644)
        os.symlink(victim, self.env + ".qm-tmp")
        os.symlink(victim, self.env + ".tmp")
        self.assertEqual(self.call("env_save", text="X=1")["msg"], SAVED)
        self.assertEqual(testlib.read(victim), "keep\n")
        self.assertEqual(testlib.read(self.env), "X=1\n")

    def test_no_cache_runs_no_command(self):
        self.assertFalse(os.path.exists(self.d + "/bootstrap/cache/config.php"))
        self.assertEqual(self.call("env_save", text="X=1")["msg"], SAVED)
        self.assertFalse(os.path.exists(self.d + "/bootstrap/cache/config.php"))

    def test_static_site_with_a_cache_still_saves(self):
        testlib.write(self.d + "/bootstrap/cache/config.php", "<?php return [];\n")
        p = panel.Panel()
        name = C.aa_site(int(self.sid))["name"]
        p.write_vhost(name, p._pub.vhost_text(name, self.d, php=""))
        r = self.call("env_save", text="X=1")
        self.assertEqual(r, {"status": True, "data": {"warnings": [KEY_WARNING]}, "msg": SAVED +
                             "; config:cache failed: %s has no PHP version set in aaPanel (static site). "
                             "Pick a PHP version for it first." % name})
        self.assertEqual(testlib.read(self.env), "X=1\n")


class SaveIsolated(EnvBase):
    user = ISO

    def test_owner_and_mode(self):
        uid, gid = accounts.ids(ISO)[0], laravel.owner(ISO)[1]
        self.call("env_save", text="A=1")
        self.assertEqual(owner_mode(self.env), (uid, gid, 0o600))
        self.call("env_save", text="A=2")
        self.assertEqual(owner_mode(self.env), (uid, gid, 0o600))
        p = panel.Panel()
        p.isolate(int(self.sid), None)
        self.call("env_save", text="A=3")
        www = laravel.owner("www")
        self.assertEqual(owner_mode(self.env), (www[0], www[1], 0o640))


class Versions(EnvBase):
    def test_by_id_and_site(self):
        self.call("env_save", text="FIRST=1")
        self.call("env_save", text="SECOND=1")
        vid = self.versions()[0]["id"]
        self.assertEqual(self.call("env_version", version=vid), {"status": True, "msg": "ok",
                                                                  "data": {"text": "FIRST=1\n"}})
        other = artisan_app.make("envother%s.test" % self.sid)
        r = self.api.env_version({"site_id": str(other.sid), "version": vid})
        self.assertFalse(r["status"])
        self.assertTrue(r["msg"].startswith("[Errno 2] No such file or directory: "), r["msg"])
        for bad in ("", "../" + vid, vid.upper() + "A", vid + ".env", "1/2", None):
            with self.subTest(bad=bad):
                self.assertEqual(self.call("env_version", version=bad), {"status": False, "msg": "bad version"})


class FromExample(EnvBase):
    MSG = ".env created from .env.example. Set APP_KEY with Generate key."

    def test_created_once(self):
        testlib.write(self.d + "/.env.example", "APP_NAME=Shop\r\nAPP_KEY=")
        testlib.write(self.d + "/bootstrap/cache/config.php", "<?php return [];\n")
        self.assertEqual(self.call("env_from_example"), {"status": True, "msg": self.MSG, "data": None})
        self.assertEqual(testlib.read(self.env, True), b"APP_NAME=Shop\nAPP_KEY=\n")
        www = laravel.owner("www")
        self.assertEqual(owner_mode(self.env), (www[0], www[1], 0o640))
        self.assertEqual(testlib.read(self.d + "/bootstrap/cache/config.php"), "<?php return [];\n")
        self.assertEqual(self.versions(), [])
        testlib.write(self.d + "/.env.example", "OTHER=1\n")
        self.assertEqual(self.call("env_from_example"), {"status": False, "msg": ".env already exists."})
        self.assertEqual(testlib.read(self.env), "APP_NAME=Shop\nAPP_KEY=\n")

    def test_missing_linked_fifo_or_bad_example(self):
        ex = self.d + "/.env.example"
        secret = testlib.write(ROOT + "/root-only-%s" % self.sid, "DB_PASSWORD=root\n", 0o600)
        cases = (
            ("missing", lambda: None, "[Errno 2] No such file or directory: '%s'" % ex),
            ("link", lambda: os.symlink(secret, ex), "[Errno 40] Too many levels of symbolic links: '%s'" % ex),
            ("inner link", lambda: (testlib.write(self.d + "/example.txt", "A=1\n"), os.symlink("example.txt", ex)),
             "[Errno 40] Too many levels of symbolic links: '%s'" % ex),
            ("fifo", lambda: os.mkfifo(ex), "Not a regular file: '%s'" % ex),
            ("folder", lambda: os.mkdir(ex), "Not a regular file: '%s'" % ex),
            ("not utf-8", lambda: testlib.write(ex, b"A=\xff\n"),
             "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"),
        )
        for name, make, msg in cases:
            with self.subTest(name):
                make()
                t = time.time()
                self.assertEqual(self.call("env_from_example"), {"status": False, "msg": msg})
                self.assertLess(time.time() - t, 5)
                self.assertFalse(os.path.lexists(self.env))
                if os.path.isdir(ex) and not os.path.islink(ex):
                    os.rmdir(ex)
                elif os.path.lexists(ex):
                    os.unlink(ex)


class Refusals(EnvBase):
    def test_site_and_app(self):
        p = panel.Panel()
        gone = p.add_site("envgone%s.test" % self.sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(gone), {"site_id": gone, "dir": p.site_path(gone)}))
        p.delete_site(gone)
        for action, extra in (("env_read", {}), ("env_save", {"text": "A=1"}), ("env_from_example", {})):
            for sid, msg in (("", "Pick an app."), ("1a", "Pick an app."),
                             ("424242", "That app is not managed by Quillmoor."),
                             (str(gone), "The aaPanel website of this app was deleted.")):
                with self.subTest(action=action, sid=sid):
                    self.assertEqual(self.call(action, site_id=sid, **extra), {"status": False, "msg": msg})
        self.assertEqual(self.call("env_version", site_id="", version="1-abc"), {"status": False, "msg": "Pick an app."})


@unittest.skipUnless(laravel.available(), "needs php-laravel-framework and the PHP CLI")
class RealLaravelCache(unittest.TestCase):
    """The configuration cache rebuilt by the real app, as the site user."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()

    def adopt(self, name, user):
        sid, d = laravel.add_site(self.p, name, user=user)
        site = C.aa_site(sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), A.new_record(site, d, "adopt")))
        return str(sid), d

    def test_rebuilt_as_the_site_user(self):
        sid, d = self.adopt("cache-iso.test", ISO)
        cache = d + "/bootstrap/cache/config.php"
        env = testlib.read(d + "/.env")
        r = self.api.env_save({"site_id": sid, "text": env.replace("APP_NAME=", "APP_NAME=Before\n#")})
        self.assertEqual(r["msg"], SAVED)
        self.assertFalse(os.path.exists(cache))
        laravel.artisan(d, ISO, "config:cache", check=True)
        r = self.api.env_save({"site_id": sid, "text": env.replace("APP_NAME=", "APP_NAME=Rebuilt\n#")})
        self.assertEqual(r["msg"], SAVED + "; config cache rebuilt")
        self.assertIn("'Rebuilt'", testlib.read(cache))
        self.assertEqual(os.stat(cache).st_uid, accounts.ids(ISO)[0])

    def test_failed_rebuild_keeps_the_saved_file(self):
        sid, d = self.adopt("cache-fail.test", "www")
        laravel.artisan(d, "www", "config:cache", check=True)
        # A closure in a configuration file cannot be cached.
        testlib.write(d + "/config/broken.php", "<?php return ['f' => function () { return 1; }];\n")
        os.chown(d + "/config/broken.php", *laravel.owner("www"))
        text = testlib.read(d + "/.env") + "EXTRA=1\n"
        r = self.api.env_save({"site_id": sid, "text": text})
        self.assertTrue(r["status"])
        self.assertTrue(r["msg"].startswith(SAVED + "; config:cache failed: "), r["msg"])
        self.assertIn("serializ", r["msg"])
        self.assertLessEqual(len(r["msg"]) - len(SAVED + "; config:cache failed: "), 300)
        self.assertEqual(testlib.read(d + "/.env"), text)


if __name__ == "__main__":
    unittest.main()
