"""File permissions of an app's storage and bootstrap/cache, and the per-app
log folder, on real trees with the real www and dedicated users."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import stat
import tempfile
import time
import unittest

import accounts

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]


def owner_mode(p):
    st = os.lstat(p)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def make(p, mode, kind="file", owner=(0, 0)):
    if kind == "dir":
        os.makedirs(p, exist_ok=True)
    else:
        testlib.write(p, "x")
    os.chmod(p, mode)
    os.chown(p, *owner)
    return p


class MixedTree(unittest.TestCase):
    """One app: root-owned entries of every kind, some already right."""

    padding = 0   # root-made cache files the walk meets before the entries above

    def build(self, right_uid):
        app = tempfile.mkdtemp(dir=ROOT)
        s, b = app + "/storage", app + "/bootstrap/cache"
        for i in range(self.padding):
            if i % 100 == 0:
                os.makedirs(s + "/cache/%02d" % (i // 100))
            testlib.write(s + "/cache/%02d/%d" % (i // 100, i), "")
        self.outside = make(tempfile.mkdtemp(dir=ROOT) + "/secret", 0o600)
        self.outside_dir = os.path.dirname(self.outside)
        os.chmod(self.outside_dir, 0o700)
        entries = {
            "s": make(s, 0o700, "dir"),
            "logs": make(s + "/logs", 0o2755, "dir"),                       # setgid, wrong bits
            "log": make(s + "/logs/laravel.log", 0o600),
            "right": make(s + "/framework/ok.txt", 0o664, owner=(right_uid, WWW_GID)),
            "sgid_right": make(s + "/framework", 0o2775, "dir", owner=(right_uid, WWW_GID)),
            "php": make(s + "/framework/views/compiled.php", 0o600),
            "phpdir": make(s + "/app/plugin.php", 0o700, "dir"),
            "b": make(b, 0o755, "dir"),
            "services": make(b + "/services.php", 0o600),
            "packages": make(b + "/packages.PHP", 0o600),                   # case counts
            "fifo": s + "/app/fifo",
        }
        os.mkfifo(entries["fifo"], 0o600)
        os.symlink(self.outside, s + "/app/link-to-file")
        os.symlink(self.outside_dir, s + "/app/link-to-dir")
        entries["bootstrap"] = make(app + "/bootstrap", 0o700, "dir")     # not one of the trees
        entries["env"] = make(app + "/.env", 0o600)
        return app, entries

    def check(self, user, uid, modes):
        """modes: the mode each of s, logs, log, phpdir, b, packages and fifo gets."""
        app, e = self.build(uid)
        count = A.fix_permissions(app, user)
        g = WWW_GID
        want = {k: (uid, g, m) for k, m in modes.items()}
        want.update({
            "php": (uid, g, 0o600), "services": (uid, g, 0o600),
            "bootstrap": (0, 0, 0o700), "env": (0, 0, 0o600),
        })
        for k, w in want.items():
            self.assertEqual(owner_mode(e[k]), w, k)
        # every root-owned entry of the two trees: the nine above outside "bootstrap"
        # and ".env", plus the folders views and app made on the way, and the padding
        padding = self.padding + (self.padding + 99) // 100 + (1 if self.padding else 0)
        self.assertEqual(count, 11 + padding)
        if self.padding:
            self.assertEqual(owner_mode(s_last(app, self.padding))[:2], (uid, g))
        # links are left alone, and nothing outside the app changed
        self.assertEqual(owner_mode(app + "/storage/app/link-to-file")[:2], (0, 0))
        self.assertEqual(owner_mode(self.outside), (0, 0, 0o600))
        self.assertEqual(owner_mode(self.outside_dir), (0, 0, 0o700))
        self.assertEqual(A.fix_permissions(app, user), 0)          # already right now
        return app, e

    def test_www(self):
        d, f = 0o775, 0o664
        app, e = self.check("www", WWW_UID, {"s": d, "logs": d, "log": f, "phpdir": d, "b": d, "packages": f,
                                             "fifo": f})
        self.assertEqual(owner_mode(e["right"]), (WWW_UID, WWW_GID, 0o664))
        # only the low nine bits count: setgid with the right bits stays
        self.assertEqual(owner_mode(e["sgid_right"]), (WWW_UID, WWW_GID, 0o2775))

    def test_dedicated_user_only_loses_bits(self):
        # private entries stay private; open ones close to 0750/0640
        app, e = self.check(ISO, ISO_UID, {"s": 0o700, "logs": 0o750, "log": 0o600, "phpdir": 0o700, "b": 0o750,
                                           "packages": 0o600, "fifo": 0o600})
        self.assertEqual(owner_mode(e["right"]), (ISO_UID, WWW_GID, 0o640))
        self.assertEqual(owner_mode(e["sgid_right"]), (ISO_UID, WWW_GID, 0o750))   # setgid dropped

    def test_dedicated_modes_table(self):
        """(mode before, folder?) -> mode after, for a dedicated user and for www."""
        cases = [
            (0o600, False, 0o600, 0o664), (0o640, False, 0o640, 0o664), (0o644, False, 0o640, 0o664),
            (0o666, False, 0o640, 0o664), (0o777, False, 0o640, 0o664), (0o000, False, 0o600, 0o664),
            (0o400, False, 0o600, 0o664), (0o4755, False, 0o640, 0o664), (0o604, False, 0o600, 0o664),
            (0o700, True, 0o700, 0o775), (0o750, True, 0o750, 0o775), (0o777, True, 0o750, 0o775),
            (0o000, True, 0o700, 0o775), (0o500, True, 0o700, 0o775), (0o710, True, 0o710, 0o775),
            (0o2770, True, 0o750, 0o775), (0o1777, True, 0o750, 0o775),
        ]
        for user, uid, col in ((ISO, ISO_UID, 2), ("www", WWW_UID, 3)):
            app = tempfile.mkdtemp(dir=ROOT)
            os.makedirs(app + "/storage")
            made = []
            for i, case in enumerate(cases):
                p = app + "/storage/e%d" % i
                make(p, case[0], "dir" if case[1] else "file", owner=(uid, WWW_GID))
                made.append((p, case))
            A.fix_permissions(app, user)
            for p, case in made:
                self.assertEqual(owner_mode(p), (uid, WWW_GID, case[col]), (user, oct(case[0]), case[1]))


class LargeMixedTree(MixedTree):
    """The same entries in a tree large enough to be walked by several threads."""
    padding = 6000


def s_last(app, padding):
    return app + "/storage/cache/%02d/%d" % ((padding - 1) // 100, padding - 1)


class Edges(unittest.TestCase):
    def test_nothing_to_do(self):
        app = tempfile.mkdtemp(dir=ROOT)
        self.assertEqual(A.fix_permissions(app, "www"), 0)
        self.assertEqual(A.fix_permissions(app + "/missing", "www"), 0)
        make(app + "/storage", 0o600)                                # a file, not a folder
        self.assertEqual(A.fix_permissions(app, "www"), 0)
        self.assertEqual(owner_mode(app + "/storage"), (0, 0, 0o600))

    def test_right_owner_wrong_mode_counts_nothing(self):
        app = tempfile.mkdtemp(dir=ROOT)
        make(app + "/storage", 0o775, "dir", (WWW_UID, WWW_GID))
        f = make(app + "/storage/a", 0o600, owner=(WWW_UID, WWW_GID))
        self.assertEqual(A.fix_permissions(app, "www"), 0)
        self.assertEqual(owner_mode(f), (WWW_UID, WWW_GID, 0o664))

    def test_unknown_user_changes_nothing(self):
        app = tempfile.mkdtemp(dir=ROOT)
        f = make(app + "/storage/a", 0o600)
        with self.assertRaises(KeyError):
            A.fix_permissions(app, "qm-nobody")
        self.assertEqual(owner_mode(f), (0, 0, 0o600))


class LinkedTrees(unittest.TestCase):
    def decoy(self):
        """A root-owned folder outside the app, like /etc."""
        d = tempfile.mkdtemp(dir=ROOT)
        make(d + "/passwd", 0o644)
        make(d + "/sub/shadow", 0o600)
        return d, {p: owner_mode(p) for p in (d, d + "/passwd", d + "/sub", d + "/sub/shadow")}

    def test_links_out_of_the_app_are_not_followed(self):
        for tree in ("storage", "bootstrap/cache", "bootstrap"):
            app = tempfile.mkdtemp(dir=ROOT)
            d, before = self.decoy()
            os.makedirs(os.path.dirname(app + "/" + tree), exist_ok=True)
            # a relative link that climbs out is no better than an absolute one
            os.symlink(os.path.relpath(d, os.path.dirname(app + "/" + tree)), app + "/" + tree)
            self.assertEqual(A.fix_permissions(app, "www"), 0, tree)
            self.assertEqual({p: owner_mode(p) for p in before}, before, tree)

    def test_link_inside_the_app_is_followed(self):
        app = tempfile.mkdtemp(dir=ROOT)
        f = make(app + "/data/storage/logs/a.log", 0o600)
        os.symlink("data/storage", app + "/storage")
        # the linked folder itself, logs and a.log
        self.assertEqual(A.fix_permissions(app, "www"), 3)
        self.assertEqual(owner_mode(f), (WWW_UID, WWW_GID, 0o664))
        self.assertEqual(owner_mode(app + "/data/storage"), (WWW_UID, WWW_GID, 0o775))
        self.assertEqual(owner_mode(app + "/storage")[:2], (0, 0))   # the link itself

    def test_releases_layout(self):
        base = tempfile.mkdtemp(dir=ROOT)
        rel = base + "/releases/20260101000000"
        f = make(base + "/shared/storage/framework/sessions/s1", 0o600)
        make(rel + "/bootstrap/cache/config.php", 0o600)
        os.symlink("../../shared/storage", rel + "/storage")
        os.symlink("releases/20260101000000", base + "/current")
        d, before = self.decoy()
        other = base + "/releases/20260102000000"
        os.makedirs(other + "/bootstrap")
        os.symlink(d, other + "/storage")
        os.chmod(base + "/shared/storage", 0o777)
        count = A.fix_permissions(base + "/current", ISO)
        # shared/storage itself, framework, sessions, s1; cache, config.php
        self.assertEqual(count, 1 + 3 + 2)
        self.assertEqual(owner_mode(base + "/shared/storage"), (ISO_UID, WWW_GID, 0o750))
        self.assertEqual(owner_mode(base + "/shared")[:2], (0, 0))             # above the tree
        self.assertEqual(owner_mode(rel + "/storage")[:2], (0, 0))             # the link
        self.assertEqual(owner_mode(f), (ISO_UID, WWW_GID, 0o600))
        self.assertEqual(owner_mode(rel + "/bootstrap/cache/config.php"), (ISO_UID, WWW_GID, 0o600))
        self.assertEqual(A.fix_permissions(other, ISO), 0)
        self.assertEqual({p: owner_mode(p) for p in before}, before)

    def test_real_folders_planted_deep_inside_are_walked_but_not_links(self):
        app = tempfile.mkdtemp(dir=ROOT)
        d, before = self.decoy()
        make(app + "/storage/a/b/c", 0o700, "dir")
        os.symlink(d, app + "/storage/a/b/c/etc")
        os.symlink(d + "/passwd", app + "/storage/a/passwd")
        self.assertEqual(A.fix_permissions(app, "www"), 4)           # storage, a, b, c
        self.assertEqual({p: owner_mode(p) for p in before}, before)


class LogDir(unittest.TestCase):
    def test_made_and_handed_over(self):
        p = A.ensure_log_dir(12, ISO)
        self.assertEqual(p, C.APP_LOGS + "/12")
        self.assertEqual(owner_mode(p), (ISO_UID, WWW_GID, 0o750))
        make(p + "/worker.log", 0o644)
        make(p + "/old/inner.log", 0o600)
        outside = make(tempfile.mkdtemp(dir=ROOT) + "/target", 0o600)
        os.symlink(outside, p + "/planted")
        os.chmod(p, 0o777)
        self.assertEqual(A.ensure_log_dir(" 12", ISO), p)
        self.assertEqual(owner_mode(p), (ISO_UID, WWW_GID, 0o750))
        self.assertEqual(owner_mode(p + "/worker.log"), (ISO_UID, WWW_GID, 0o644))  # mode kept
        self.assertEqual(owner_mode(p + "/old")[:2], (ISO_UID, WWW_GID))
        self.assertEqual(owner_mode(p + "/old/inner.log")[:2], (0, 0))             # one level only
        self.assertEqual(owner_mode(p + "/planted")[:2], (ISO_UID, WWW_GID))       # the link, not its target
        self.assertEqual(owner_mode(outside), (0, 0, 0o600))

    def test_what_is_right_already_is_left_alone(self):
        p = A.ensure_log_dir(15, ISO)
        right = make(p + "/worker-1.log", 0o644)
        os.chown(right, ISO_UID, WWW_GID)
        root_s = make(p + "/worker-2.log", 0o644)
        time.sleep(0.05)
        before = {f: os.lstat(f).st_ctime_ns for f in (p, right)}
        self.assertEqual(A.ensure_log_dir(15, ISO), p)
        self.assertEqual({f: os.lstat(f).st_ctime_ns for f in (p, right)}, before)   # neither touched
        self.assertEqual(owner_mode(root_s), (ISO_UID, WWW_GID, 0o644))

    def test_site_ids_and_users(self):
        for bad in ("../x", "/etc", "1/2", "abc", None, 1.5):
            with self.assertRaises(ValueError):
                A.ensure_log_dir(bad, "www")
        os.makedirs(C.APP_LOGS, exist_ok=True)
        self.assertEqual(sorted(os.listdir(C.APP_LOGS)), sorted(n for n in os.listdir(C.APP_LOGS) if n.isdigit()))
        with self.assertRaises(KeyError):
            A.ensure_log_dir(13, "qm-nobody")
        self.assertEqual(owner_mode(C.APP_LOGS + "/13")[:2], (0, 0))   # made before the lookup failed
        testlib.write(C.APP_LOGS + "/14", "a file")
        with self.assertRaises(FileExistsError):
            A.ensure_log_dir(14, "www")


class OtherTenants(unittest.TestCase):
    """A site user owns its website folder and every link in it: a link that
    points at another tenant's website leads root nowhere."""

    def site(self, owner):
        d = tempfile.mkdtemp(dir=ROOT)
        os.chown(d, *owner)
        os.chmod(d, 0o755)
        return d

    def victim(self):
        b = self.site((WWW_UID, WWW_GID))
        make(b + "/storage", 0o775, "dir", owner=(WWW_UID, WWW_GID))
        make(b + "/storage/framework/views/compiled.php", 0o644, owner=(WWW_UID, WWW_GID))
        make(b + "/storage/framework/sessions/s1", 0o600, owner=(0, 0))
        make(b + "/bootstrap/cache/config.php", 0o600, owner=(0, 0))
        return b, snapshot(b)

    def test_links_to_another_website_change_nothing_there(self):
        iso = accounts.ids(ISO)
        for link in ("current", "laravel"):        # releases layout; app below the website folder
            with self.subTest(link=link):
                a = self.site(iso)
                b, before = self.victim()
                os.symlink(b, a + "/" + link)
                os.lchown(a + "/" + link, *iso)
                self.assertEqual(A.fix_permissions(a + "/" + link, ISO), 0)
                self.assertEqual(snapshot(b), before)
                # relative, and one level down: no better
                os.unlink(a + "/" + link)
                os.makedirs(a + "/releases/r1/bootstrap")
                os.symlink(os.path.relpath(b + "/storage", a + "/releases/r1"), a + "/releases/r1/storage")
                os.symlink("../" + os.path.basename(b) + "/bootstrap/cache", a + "/releases/r1/bootstrap/cache")
                os.symlink("releases/r1", a + "/" + link)
                self.assertEqual(A.fix_permissions(a + "/" + link, ISO), 0)
                self.assertEqual(snapshot(b), before)

    def test_own_releases_layout_still_treated(self):
        iso = accounts.ids(ISO)
        a = self.site(iso)
        f = make(a + "/shared/storage/logs/laravel.log", 0o600)
        make(a + "/releases/r1/bootstrap/cache/packages.php", 0o600)
        os.symlink("../../shared/storage", a + "/releases/r1/storage")
        os.symlink(a + "/releases/r1", a + "/current")   # absolute, inside the website
        # shared/storage itself, logs, laravel.log; cache, packages.php
        self.assertEqual(A.fix_permissions(a + "/current", ISO), 3 + 2)
        self.assertEqual(owner_mode(f), (ISO_UID, WWW_GID, 0o600))


def snapshot(top):
    out = {}
    for d, dirs, files in os.walk(top):
        for n in [""] + dirs + files:
            p = os.path.join(d, n) if n else d
            out[p] = owner_mode(p)
    return out


if __name__ == "__main__":
    unittest.main()
