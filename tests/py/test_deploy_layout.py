import testlib

import os
import subprocess
import threading
import unittest

import accounts
import panel
import qm_common as C
import qm_deploy as D


def lsattr_immutable(path):
    out = subprocess.run(["lsattr", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True).stdout
    return "i" in out.split(" ")[0] if out else False


def unflag_tree(path):
    """Clears immutable flags the tests left, so the root can be removed."""
    subprocess.run(["chattr", "-R", "-i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Layout(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.n = 0

    def site(self):
        Layout.n += 1
        name = "rel%d.test" % Layout.n
        sid = self.p.add_site(name)
        return C.aa_site(sid)

    def test_constants(self):
        self.assertEqual((D.KEEP_DEFAULT, D.SNAP_KEEP), (5, 5))
        self.assertEqual(D.SNAPS, C.WORK + "/snapshots")
        self.assertEqual(D.DEFAULT_RELEASE_SCRIPT,
                         "php artisan migrate --force\nphp artisan optimize\nphp artisan queue:restart\n")
        self.assertTrue(D.REL_RE.match("20250101-120000"))

    def test_paths_and_mode(self):
        self.assertEqual(D.paths({"path": "/www/wwwroot/shop///"}),
                         {"base": "/www/wwwroot/shop", "releases": "/www/wwwroot/shop/releases",
                          "shared": "/www/wwwroot/shop/shared", "current": "/www/wwwroot/shop/current",
                          "mirror": "/www/wwwroot/shop/.qm-repo.git"})
        self.assertEqual(D.paths({"path": "/"})["base"], "")
        with self.assertRaises(KeyError):
            D.paths({"id": 1})
        for rec, want in [({}, False), ({"deploy": None}, False), ({"deploy": {"mode": "inplace"}}, False),
                          ({"deploy": {}}, False), ({"deploy": {"mode": "releases"}}, True)]:
            self.assertIs(D.is_releases(rec), want, rec)

    def test_listing_order_and_filter(self):
        site = self.site()
        base = site["path"]
        self.assertEqual(D.releases(site), [])
        for n in ("20250101-120000", "20250102-080000", "notes", "20250101-12000"):
            os.makedirs(base + "/releases/" + n)
        testlib.write(base + "/releases/20250103-000000", "a file")
        os.makedirs(base + "/elsewhere/20250104-000000")
        os.symlink(base + "/elsewhere/20250104-000000", base + "/releases/20250104-000000")
        os.symlink("/nonexistent", base + "/releases/20250105-000000")
        os.makedirs(base + "/releases/20250106-000000\n")
        self.assertEqual(D.releases(site), ["20250104-000000", "20250102-080000", "20250101-120000"])
        self.assertEqual(D.releases({"id": 1}), [])

    def test_current_and_switch(self):
        site = self.site()
        base = site["path"]
        self.assertEqual(D.current_release(site), "")
        os.makedirs(base + "/releases/20250101-120000")
        D.switch(site, "20250101-120000")                     # creates current
        self.assertEqual(os.readlink(base + "/current"), "releases/20250101-120000")
        os.symlink("releases/stale", base + "/current.qm-new")  # left by an interrupted switch
        D.switch(site, "20250102-080000")                     # no folder: dangling, still fine
        self.assertEqual(os.readlink(base + "/current"), "releases/20250102-080000")
        self.assertFalse(os.path.lexists(base + "/current.qm-new"))
        os.unlink(base + "/current")
        os.symlink("releases/20250102-080000/", base + "/current")
        self.assertEqual(D.current_release(site), "20250102-080000")

        other = self.site()
        os.makedirs(other["path"] + "/current")
        self.assertEqual(D.current_release(other), "")
        with self.assertRaises(OSError):
            D.switch(other, "20250101-120000")
        self.assertTrue(os.path.isdir(other["path"] + "/current"))

    def test_switch_is_one_rename(self):
        site = self.site()
        base = site["path"]
        for n in ("20250101-120000", "20250102-080000"):
            testlib.write(base + "/releases/%s/public/index.php" % n, n)
        D.switch(site, "20250101-120000")
        missing = []
        stop = threading.Event()

        def reader():
            while not stop.is_set():
                if not os.path.exists(base + "/current/public/index.php"):
                    missing.append(1)
        t = threading.Thread(target=reader)
        t.start()
        try:
            for i in range(300):
                D.switch(site, ("20250101-120000", "20250102-080000")[i % 2])
        finally:
            stop.set()
            t.join()
        self.assertEqual(missing, [])

    def test_remove_release(self):
        site = self.site()
        base = site["path"]
        for bad in ("../x", "", None, "20250101-1200001", "20250101-120000/", "20250101-120000\n"):
            with self.assertRaises(ValueError) as cm:
                D.remove_release(site, bad)
            self.assertEqual(str(cm.exception), "bad release")
        D.remove_release(site, "20250101-120000")             # no folder: quiet
        # A link planted inside the release, pointing outside the website.
        outside = testlib.ROOT + "/outside-%d" % Layout.n
        testlib.write(outside + "/keep.txt", "precious")
        rel = base + "/releases/20250101-120000"
        testlib.write(rel + "/app/deep/x.php", "<?php")
        os.symlink(outside, rel + "/app/link")
        os.symlink(outside + "/keep.txt", rel + "/file-link")
        testlib.write(rel + "/public/.user.ini", "open_basedir=/x")
        subprocess.run(["chattr", "+i", rel + "/public/.user.ini"], check=True)
        D.remove_release(site, "20250101-120000")
        self.assertFalse(os.path.lexists(rel))
        self.assertEqual(testlib.read(outside + "/keep.txt"), "precious")
        # A release that is itself a link: nothing removed through it.
        os.symlink(outside, base + "/releases/20250102-080000")
        D.remove_release(site, "20250102-080000")
        self.assertTrue(os.path.islink(base + "/releases/20250102-080000"))
        self.assertEqual(os.listdir(outside), ["keep.txt"])
        # A releases folder that is itself a link: nothing removed through it.
        other = self.site()
        os.makedirs(outside + "/20250104-000000")
        os.symlink(outside, other["path"] + "/releases")
        D.remove_release(other, "20250104-000000")
        self.assertTrue(os.path.isdir(outside + "/20250104-000000"))
        # The live release stays.
        os.makedirs(base + "/releases/20250103-000000/public")
        D.switch(site, "20250103-000000")
        with self.assertRaises(ValueError):
            D.remove_release(site, "20250103-000000")
        self.assertTrue(os.path.isdir(base + "/releases/20250103-000000"))

    def test_chattr_never_through_a_link(self):
        site = self.site()
        target = testlib.write(testlib.ROOT + "/flagged-%d" % Layout.n, "x")
        subprocess.run(["chattr", "+i", target], check=True)
        try:
            link = site["path"] + "/ini-link"
            os.symlink(target, link)
            D._chattr("-i", link)
            self.assertTrue(lsattr_immutable(target))
            D._chattr("-i", site["path"] + "/missing")        # nothing, no error
        finally:
            subprocess.run(["chattr", "-i", target])


class History(unittest.TestCase):

    def entry(self, n):
        return {"release": "2025010%d-120000" % (n % 10), "ok": True, "n": n}

    def test_add_in_place_order_and_keep(self):
        st = {"apps": {"12": {"site_id": 12}}, "settings": {}}
        rec = st["apps"]["12"]
        D.history_add(st, 12, self.entry(0))
        self.assertIs(st["apps"]["12"], rec)            # the caller's very dict changed
        self.assertEqual(rec["deploy"], {"history": [self.entry(0)]})
        hist = rec["deploy"]["history"]
        for n in range(1, 31):
            D.history_add(st, "12", self.entry(n))
        self.assertIs(rec["deploy"]["history"], hist)
        self.assertEqual(len(hist), 30)
        self.assertEqual([e["n"] for e in hist[:2]], [30, 29])
        self.assertEqual(hist[-1]["n"], 1)
        D.history_add(st, 12, self.entry(99), keep=1)
        self.assertEqual(hist, [self.entry(99)])

    def test_missing_app_and_damaged_values(self):
        st = {"apps": {}, "settings": {}}
        D.history_add(st, 5, self.entry(0))
        self.assertEqual(st, {"apps": {}, "settings": {}})
        for bad in ({"deploy": []}, {"deploy": {"history": {}}}, {"deploy": "x"}):
            st = {"apps": {"5": dict(bad)}}
            with self.assertRaises(Exception):
                D.history_add(st, 5, self.entry(0))
            self.assertEqual(st["apps"]["5"], bad)

    def test_through_update_state(self):
        C.update_state(lambda st: st["apps"].__setitem__("7", {"site_id": 7}))
        C.update_state(lambda st: D.history_add(st, 7, self.entry(1)))
        self.assertEqual(C.load_state()["apps"]["7"]["deploy"]["history"], [self.entry(1)])


class SharedLinks(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.www_uid, cls.www_gid = accounts.ensure()
        cls.n = 0

    def fresh(self):
        SharedLinks.n += 1
        base = testlib.ROOT + "/www/wwwroot/links%d" % SharedLinks.n
        rel = base + "/releases/20250101-120000"
        os.makedirs(rel)
        os.makedirs(base + "/shared")
        return base, rel

    def owner(self, path):
        st = os.lstat(path)
        return st.st_uid, st.st_gid

    def test_fresh_release(self):
        base, rel = self.fresh()
        os.makedirs(rel + "/public")
        D.link_shared(rel, "www")
        self.assertEqual(os.readlink(rel + "/.env"), "../../shared/.env")
        self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
        self.assertEqual(os.readlink(rel + "/public/storage"), "../storage/app/public")
        for link in (".env", "storage", "public/storage"):
            self.assertEqual(self.owner(rel + "/" + link), (self.www_uid, self.www_gid), link)
        for sk in ("app/public", "framework/cache/data", "framework/sessions", "framework/views", "logs"):
            self.assertEqual(self.owner(base + "/shared/storage/" + sk), (self.www_uid, self.www_gid), sk)
        for parent in ("", "/app", "/framework", "/framework/cache"):
            self.assertEqual(self.owner(base + "/shared/storage" + parent), (0, 0), parent)
        self.assertTrue(os.path.isdir(rel + "/public/storage"))   # resolves into shared

    def test_release_carrying_storage_and_env(self):
        base, rel = self.fresh()
        testlib.write(rel + "/storage/app/public/.gitignore", "*\n")
        testlib.write(rel + "/storage/framework/cache/data/.gitignore", "*\n")
        os.makedirs(rel + "/storage/framework/testing")
        testlib.write(rel + "/.env", "APP_KEY=committed-secret\n")
        testlib.write(rel + "/public/storage/placeholder", "kept")
        os.makedirs(base + "/shared/storage/logs")                  # existing: untouched
        D.link_shared(rel, accounts.ISOLATED)
        uid, gid = C.user_ids(accounts.ISOLATED)
        self.assertEqual(self.owner(base + "/shared/storage/framework/testing"), (uid, gid))
        self.assertEqual(self.owner(base + "/shared/storage/logs"), (0, 0))
        self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
        self.assertFalse(os.path.exists(base + "/shared/storage/app/public/.gitignore"))
        self.assertEqual(os.readlink(rel + "/.env"), "../../shared/.env")
        self.assertFalse(os.path.exists(base + "/shared/.env"))   # the committed file went nowhere
        self.assertEqual(testlib.read(rel + "/public/storage/placeholder"), "kept")

    def test_planted_links(self):
        base, rel = self.fresh()
        outside = testlib.ROOT + "/planted-%d" % SharedLinks.n
        testlib.write(outside + "/data.txt", "outside")
        os.symlink(outside, rel + "/storage")                      # a link: removed itself
        os.symlink(outside + "/data.txt", rel + "/.env")
        os.symlink(outside, rel + "/public")                       # a public link: no public folder
        D.link_shared(rel, "www")
        self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
        self.assertEqual(testlib.read(outside + "/data.txt"), "outside")
        self.assertEqual(sorted(os.listdir(outside)), ["data.txt"])
        self.assertFalse(os.path.lexists(outside + "/storage"))

        # a link below shared/storage is not descended
        base, rel = self.fresh()
        os.makedirs(base + "/shared/storage")
        os.symlink(outside, base + "/shared/storage/framework")
        with self.assertRaises(FileExistsError):
            D.link_shared(rel, "www")
        self.assertEqual(sorted(os.listdir(outside)), ["data.txt"])

        # a link inside the release's own storage is listed, never entered
        base, rel = self.fresh()
        os.makedirs(rel + "/storage/app")
        os.symlink(outside, rel + "/storage/app/linked")
        os.makedirs(outside + "/sub", exist_ok=True)
        D.link_shared(rel, "www")
        self.assertTrue(os.path.isdir(base + "/shared/storage/app/linked"))
        self.assertFalse(os.path.exists(base + "/shared/storage/app/linked/sub"))
        self.assertTrue(os.path.isdir(outside + "/sub"))

    def test_again_and_errors(self):
        base, rel = self.fresh()
        os.makedirs(rel + "/public")
        D.link_shared(rel, "www")
        D.link_shared(rel, "www")
        self.assertEqual(os.readlink(rel + "/public/storage"), "../storage/app/public")
        before = sorted(os.listdir(rel))
        with self.assertRaises(KeyError):
            D.link_shared(rel, "no-such-user-qm")
        self.assertEqual(sorted(os.listdir(rel)), before)
        with self.assertRaises(FileNotFoundError):
            D.link_shared(base + "/releases/20250109-000000", "www")
        D.link_shared(rel=rel, user="www")


class UserIni(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        unflag_tree(testlib.ROOT)

    def site(self):
        UserIni.n += 1
        sid = self.p.add_site("ini%d.test" % UserIni.n)
        site = C.aa_site(sid)
        return site, site["path"]

    def check_file(self, path, text):
        self.assertEqual(testlib.read(path), text)
        st = os.lstat(path)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, 0, 0o644))
        self.assertTrue(lsattr_immutable(path))

    def test_sources_in_order(self):
        site, base = self.site()
        rel1 = base + "/releases/20250101-120000"
        os.makedirs(rel1 + "/public")
        default = "open_basedir=%s/:/tmp/" % base
        self.assertEqual(D.open_basedir_ini(site), default)
        testlib.write(base + "/.user.ini", "memory_limit=1G\n")         # no open_basedir: passed over
        self.assertEqual(D.open_basedir_ini(site), default)
        third = "open_basedir=/a/:/tmp/\r\nupload_max_filesize=8M\n"
        testlib.write(base + "/.user.ini", third)
        self.assertEqual(D.open_basedir_ini(site), "open_basedir=/a/:/tmp/\nupload_max_filesize=8M\n")
        testlib.write(base + "/public/.user.ini", "open_basedir=/b/")
        self.assertEqual(D.open_basedir_ini(site), "open_basedir=/b/")
        D.place_user_ini(site, rel1)                                    # first release: no current yet
        self.check_file(rel1 + "/public/.user.ini", "open_basedir=/b/")
        D.switch(site, "20250101-120000")
        os.unlink(base + "/public/.user.ini")
        rel2 = base + "/releases/20250102-080000"
        os.makedirs(rel2 + "/public")
        testlib.write(rel2 + "/public/.user.ini", "repo's own")
        D.place_user_ini(site, rel2)                                    # the live copy first
        self.check_file(rel2 + "/public/.user.ini", "open_basedir=/b/")
        D.place_user_ini(site, rel1)                                    # into the live release itself
        self.check_file(rel1 + "/public/.user.ini", "open_basedir=/b/")
        self.assertEqual(os.listdir(rel1 + "/public"), [".user.ini"])

    def test_default_text_and_trailing_slash(self):
        site, base = self.site()
        rel = base + "/releases/20250101-120000"
        os.makedirs(rel + "/public")
        site = dict(site, path=base + "/")
        D.place_user_ini(site, rel)
        self.check_file(rel + "/public/.user.ini", "open_basedir=%s/:/tmp/" % base)

    def test_links_and_missing_public(self):
        site, base = self.site()
        outside = testlib.write(testlib.ROOT + "/ini-outside-%d" % UserIni.n, "untouched")
        rel = base + "/releases/20250101-120000"
        os.makedirs(rel + "/public")
        os.symlink(outside, rel + "/public/.user.ini")
        D.place_user_ini(site, rel)
        self.check_file(rel + "/public/.user.ini", "open_basedir=%s/:/tmp/" % base)
        self.assertEqual(testlib.read(outside), "untouched")
        self.assertFalse(lsattr_immutable(outside))

        rel2 = base + "/releases/20250102-080000"
        os.makedirs(rel2)
        D.place_user_ini(site, rel2)                                    # no public: nothing
        self.assertEqual(os.listdir(rel2), [])
        rel3 = base + "/releases/20250103-080000"
        os.makedirs(rel3)
        os.makedirs(outside + "-dir")
        os.symlink(outside + "-dir", rel3 + "/public")                  # a public link counts as none
        D.place_user_ini(site, rel3)
        self.assertEqual(os.listdir(outside + "-dir"), [])

    def test_without_chattr(self):
        site, base = self.site()
        rel = base + "/releases/20250101-120000"
        os.makedirs(rel + "/public")
        code = ("import os, qm_common as C, qm_deploy as D\n"
                "D.place_user_ini(C.aa_site(%d), %r)\n" % (site["id"], rel))
        testlib.python(code, env={"PATH": testlib.FIXTURE_BIN})
        path = rel + "/public/.user.ini"
        self.assertEqual(testlib.read(path), "open_basedir=%s/:/tmp/" % base)
        self.assertFalse(lsattr_immutable(path))


class ReloadPhp(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        accounts.ensure()
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("reload.test")
        cls.site = C.aa_site(cls.sid)
        cls.log = testlib.ROOT + "/init.calls"
        cls.script = testlib.write(testlib.ROOT + "/etc/init.d/php-fpm-83",
                                   "#!/bin/sh\necho \"$0 $*\" >> %s\nexit 3\n" % cls.log, 0o755)
        cls.systemd = testlib.ROOT + "/run/systemd/system"

    def setUp(self):
        for f in (self.log, testlib.ROOT + "/systemctl.log"):
            if os.path.exists(f):
                os.unlink(f)

    def calls(self):
        out = []
        for f in (self.log, testlib.ROOT + "/systemctl.log"):
            if os.path.exists(f):
                out += testlib.read(f).splitlines()
        return out

    def test_shared_script(self):
        self.p.isolate(self.sid, None)
        D.reload_php(self.site, "83")                       # its exit code 3 is ignored
        self.assertEqual(self.calls(), [self.script + " reload"])
        for tag in ("00", "", "74", "../83", "8 3", "８３"):
            self.setUp()
            D.reload_php(self.site, tag)
            self.assertEqual(self.calls(), [], tag)

    def test_isolated_site(self):
        os.makedirs(self.systemd, exist_ok=True)
        try:
            self.p.isolate(self.sid, accounts.ISOLATED)
            D.reload_php(self.site, "83")
            self.assertEqual(self.calls(), ["reload siteiso-%d.service" % self.sid])
            self.setUp()
            self.p.isolate(self.sid, "no-such-user-qm")           # unknown user: not isolated
            D.reload_php(self.site, "83")
            self.assertEqual(self.calls(), [self.script + " reload"])
        finally:
            os.rmdir(self.systemd)
        self.setUp()
        self.p.isolate(self.sid, accounts.ISOLATED)               # no systemd: the shared script
        D.reload_php(self.site, "83")
        self.assertEqual(self.calls(), [self.script + " reload"])
        self.p.isolate(self.sid, None)


if __name__ == "__main__":
    unittest.main()
