import testlib

import json
import math
import os
import time
import unittest

import accounts
import panel
import qm_apps as A
import qm_common as C

NOT_MANAGED = "That app is not managed by Quillmoor."
DELETED = "The aaPanel website of this app was deleted."
STATIC = "%s has no PHP version set in aaPanel (static site). Pick a PHP version for it first."


class Stamp(unittest.TestCase):
    def test_never_before_time_time_read_before_it(self):
        # Just after a second begins the kernel's coarse clock can still show
        # the one before: read through five boundaries, from 5 ms before each.
        for _ in range(5):
            t = time.time()
            time.sleep(max(0.0, 0.995 - t % 1))
            end = math.floor(t) + 1.02
            before = time.time()
            while before < end:
                stamp = A.new_record({"id": 1}, "/www/wwwroot/app1", "adopt")["adopted"]
                self.assertGreaterEqual(stamp, int(before))
                before = time.time()


class Lookup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.p.sql("DELETE FROM sites")
        cls.sid = cls.p.add_site("shop.test", php="83", site_id=12)
        cls.gone = 40   # managed, but deleted in the panel
        cls.nophp = cls.p.add_site("plain.test", php="")
        cls.static = cls.p.add_site("static.test", php="00")

    def state(self):
        st = C.load_state()
        for sid in (self.sid, self.gone, self.nophp, self.static):
            st["apps"][str(sid)] = A.new_record({"id": sid}, "/www/wwwroot/app%d" % sid, "adopt")
        st["apps"][str(self.static)].pop("dir")
        return st

    def test_record_is_the_states_own(self):
        st = self.state()
        for sid in (12, "12"):
            rec, site = A.get_app(st, sid)
            self.assertIs(rec, st["apps"]["12"])
            self.assertEqual(site, C.aa_site(12))
        rec, site, d, user, php = A.app_ctx(st, 12)
        self.assertIs(rec, st["apps"]["12"])
        self.assertEqual((site["name"], d, user, php), ("shop.test", "/www/wwwroot/app12", "www", "83"))

    def test_only_the_record_looked_up_is_read(self):
        class Unprintable(object):
            def __str__(self):
                raise RuntimeError("read")

        st = self.state()
        st["apps"]["77"] = {"odd": Unprintable()}
        self.assertIs(A.get_app(st, 12)[0], st["apps"]["12"])
        self.assertIs(A.app_ctx(st, "12")[0], st["apps"]["12"])
        with self.assertRaises(RuntimeError):
            A.get_app(st, 77)

    def test_changes_in_update_state_are_saved(self):
        C.save_state(self.state())

        def upd(st):
            rec, _ = A.get_app(st, 12)
            rec["status"] = "ready"

        C.update_state(upd)
        self.assertEqual(C.load_state()["apps"]["12"]["status"], "ready")

    def test_refusals(self):
        st = self.state()
        cases = [
            (99, NOT_MANAGED),               # not managed, no website either
            (self.nophp + 1000, NOT_MANAGED),
            (self.gone, DELETED),
            (self.nophp, STATIC % "plain.test"),
            (self.static, STATIC % "static.test"),   # its record has no dir: never read
        ]
        st["apps"]["55"] = {}
        cases.append((55, NOT_MANAGED))
        for sid, text in cases:
            with self.assertRaises(ValueError) as cm:
                A.app_ctx(st, sid)
            self.assertEqual(str(cm.exception), text, sid)
            if text != STATIC % "plain.test" and text != STATIC % "static.test":
                with self.assertRaises(ValueError) as cm:
                    A.get_app(st, str(sid))
                self.assertEqual(str(cm.exception), text, sid)
        self.assertEqual(A.get_app(st, self.static)[1]["name"], "static.test")

    def test_site_user_of_the_context(self):
        st = self.state()
        self.p.isolate(12, "daemon")
        try:
            self.assertEqual(A.app_ctx(st, "12")[3], "daemon")
        finally:
            self.p.isolate(12, None)

    def test_new_record(self):
        self.assertEqual(A.DEFAULT_SCRIPT,
                         "composer install --no-dev --no-interaction --prefer-dist --optimize-autoloader\n"
                         "php artisan migrate --force\nphp artisan optimize\nphp artisan queue:restart\n")
        rec = A.new_record(C.aa_site(12), d="/www/wwwroot/shop", created_by="create")
        self.assertEqual(list(rec), ["site_id", "dir", "adopted", "created_by", "workers", "scheduler", "git"])
        self.assertEqual(list(rec["git"]), ["repo", "branch", "script", "last"])
        self.assertEqual(rec["git"]["script"], A.DEFAULT_SCRIPT)
        self.assertIsInstance(rec["adopted"], int)


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def site(self, name, web_root=None, **kw):
        sid = self.p.add_site(name, web_root=web_root, **kw)
        return C.aa_site(sid)

    def test_find_app_dir(self):
        w = self.p.wwwroot
        both = self.site("both.test")
        self.p.laravel_app(both["path"])
        self.p.laravel_app(both["path"] + "/current")
        own = self.site("own.test", web_root=w + "/own.test/public")
        self.p.laravel_app(own["path"])
        above = self.site("above.test", web_root=w + "/above.test/app/public/")
        self.p.laravel_app(w + "/above.test/app")
        link = self.site("link.test")
        os.symlink(self.p.laravel_app(w + "/link-target") + "/artisan", link["path"] + "/artisan")
        rel = self.site("rel.test")
        os.symlink(self.p.laravel_app(w + "/rel-release"), rel["path"] + "/current")
        notpub = self.site("notpub.test", web_root=w + "/notpub.test/app/mypublic")
        self.p.laravel_app(w + "/notpub.test/app")
        dirart = self.site("dirart.test")
        os.makedirs(dirart["path"] + "/artisan")
        empty = self.site("empty.test")
        cases = [
            (both, both["path"] + "/current"),
            (own, own["path"]),
            (above, w + "/above.test/app"),
            (link, link["path"]),
            (rel, rel["path"] + "/current"),   # the link's own path, not its target
            (notpub, ""),
            (dirart, ""),
            (empty, ""),
        ]
        for site, want in cases:
            self.assertEqual(A.find_app_dir(site), want, site["name"])

    def test_candidates(self):
        self.p.sql("DELETE FROM sites")
        app = self.site("b-app.test", php="82")
        self.p.laravel_app(app["path"])
        plain = self.site("a-plain.test", php="")
        static = self.site("c-static.test", php="00")
        lower = self.site("d-lower.test", project_type="php")
        nulltype = self.site("e-null.test")
        self.p.sql("UPDATE sites SET project_type = NULL WHERE id = ?", (nulltype["id"],))
        self.site("f-node.test", project_type="Node")
        rel = self.site("h-releases.test")
        self.p.laravel_app(rel["path"] + "/current")
        above = self.site("i-above.test", web_root=self.p.wwwroot + "/i-above.test/app/public", php="81")
        self.p.laravel_app(self.p.wwwroot + "/i-above.test/app")
        managed = self.site("g-managed.test")   # folder gone, still never listed
        os.rmdir(managed["path"])
        st = {"apps": {str(managed["id"]): {"site_id": managed["id"]}}}
        got = A.candidates(st)
        self.assertEqual([c["name"] for c in got],
                         ["a-plain.test", "b-app.test", "c-static.test", "d-lower.test", "e-null.test",
                          "h-releases.test", "i-above.test"])
        self.assertEqual(list(got[1]), ["id", "name", "path", "laravel", "dir", "php"])
        self.assertEqual(got[1], {"id": app["id"], "name": "b-app.test", "path": app["path"], "laravel": True,
                                  "dir": app["path"], "php": "82"})
        self.assertEqual([(c["laravel"], c["dir"], c["php"]) for c in got],
                         [(False, "", ""), (True, app["path"], "82"), (False, "", "00"), (False, "", "83"),
                          (False, "", "83"), (True, rel["path"] + "/current", "83"),
                          (True, self.p.wwwroot + "/i-above.test/app", "81")])

    def test_laravel_version(self):
        d = testlib.ROOT + "/lv"
        self.p.laravel_app(d + "/full", version="11.9.2")
        self.p.laravel_app(d + "/nofw", constraint=" ^10.0|^11.0", framework=False)
        self.p.laravel_app(d + "/noreq", constraint=None, framework=False)
        testlib.write(d + "/badjson/composer.json", "{nope")
        testlib.write(d + "/list/composer.json", json.dumps({"require": ["laravel/framework"]}))
        testlib.write(d + "/number/composer.json", json.dumps({"require": {"laravel/framework": 11}}))
        self.p.laravel_app(d + "/badutf", constraint="^9.0")
        testlib.write(d + "/badutf/vendor/laravel/framework/src/Illuminate/Foundation/Application.php",
                      b"<?php \xff const VERSION = '9.1.0';")
        self.p.laravel_app(d + "/far", constraint="^8.0")
        testlib.write(d + "/far/vendor/laravel/framework/src/Illuminate/Foundation/Application.php",
                      "<?php\n" + "é" * 20000 + "const VERSION = '8.0.0';")
        cases = [("full", "11.9.2"), ("nofw", "requires  ^10.0|^11.0"), ("noreq", ""), ("badjson", ""),
                 ("list", ""), ("number", ""), ("badutf", "requires ^9.0"), ("far", "requires ^8.0"),
                 ("missing", "")]
        for sub, want in cases:
            self.assertEqual(A.laravel_version(d + "/" + sub), want, sub)

    def test_laravel_version_of_files_a_site_user_planted(self):
        # A FIFO would hang a plain reader for good: the reads run in a child with a limit.
        d = testlib.ROOT + "/lv-planted"
        fw = "/vendor/laravel/framework/src/Illuminate/Foundation/Application.php"
        self.p.laravel_app(d + "/fifo-fw", constraint="^10.0")
        os.unlink(d + "/fifo-fw" + fw)
        os.mkfifo(d + "/fifo-fw" + fw)
        self.p.laravel_app(d + "/fifo-composer", framework=False)
        os.unlink(d + "/fifo-composer/composer.json")
        os.mkfifo(d + "/fifo-composer/composer.json")
        self.p.laravel_app(d + "/huge", framework=False)
        testlib.write(d + "/huge/composer.json", json.dumps(
            {"require": {"laravel/framework": "^11.0"}, "pad": "x" * (8 << 20)}))
        # the site user's own website: a link out of it is not read
        elsewhere = self.p.laravel_app(testlib.ROOT + "/lv-other-tenant", constraint="^9.0", framework=False)
        site = self.p.laravel_app(d + "/linked", framework=False)
        os.unlink(site + "/composer.json")
        os.symlink(elsewhere + "/composer.json", site + "/composer.json")
        # a link as the file itself is not followed (folder links on the way are)
        secret = testlib.write(testlib.ROOT + "/lv-root-only/Application.php", "const VERSION = '9.9.9';")
        self.p.laravel_app(d + "/lastlink", constraint="^10.0")
        os.unlink(d + "/lastlink" + fw)
        os.symlink(secret, d + "/lastlink" + fw)
        iso = accounts.ids(accounts.ISOLATED)
        os.chown(site, *iso)
        subs = ["fifo-fw", "fifo-composer", "huge", "linked", "lastlink"]
        code = "import qm_apps as A, sys\nprint([A.laravel_version(p) for p in sys.argv[1:]])"
        r = testlib.python(code, *[d + "/" + s for s in subs], timeout=15)
        self.assertEqual(r.stdout.strip(), repr(["requires ^10.0", "", "", "", "requires ^10.0"]))

    def test_is_down(self):
        d = self.p.laravel_app(testlib.ROOT + "/down-app")
        self.assertFalse(A.is_down(d))
        testlib.write(d + "/storage/framework/maintenance.php", "<?php")
        self.assertTrue(A.is_down(d))
        os.unlink(d + "/storage/framework/maintenance.php")
        os.makedirs(d + "/storage/framework/down")
        self.assertTrue(A.is_down(d))
        self.assertFalse(A.is_down(testlib.ROOT + "/no-such-app"))


if __name__ == "__main__":
    unittest.main()
