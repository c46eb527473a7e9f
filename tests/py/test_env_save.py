"""Saving an app's .env: the file as written for the shared and a dedicated
site user, the history of earlier texts and its trimming, the releases
layout's shared/.env, and links a site user could plant to lead the write
out of the website folder. Real accounts, the sandbox panel's database."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import re
import shutil
import stat
import unittest

import accounts
import panel

import qm_apps as A
import qm_common as C

WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
VERSION_NAME = re.compile(r"^[1-9][0-9]{9}-[0-9a-f]{6}\.env$")

P = panel.Panel()


def owner_mode(p):
    st = os.lstat(p)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def user_link(target, path, uid=WWW_UID):
    """A link as the site user would plant it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)
    os.lchown(path, uid, WWW_GID)


class Save(unittest.TestCase):
    _n = 0

    def setUp(self):
        Save._n += 1
        self.name = "save%d.test" % Save._n
        self.sid = P.add_site(self.name)
        self.site = P.site_path(self.sid)
        os.chown(self.site, WWW_UID, WWW_GID)
        self.app = self.site
        self.st = {"apps": {str(self.sid): {"site_id": self.sid, "dir": self.site}},
                   "settings": {"env_versions": 10, "log_max_mb": 50}}
        self.hist = C.ENV_HIST + "/" + str(self.sid)
        self.secret = testlib.write(testlib.rooted("/root/secret-%d" % self.sid), "ROOT_ONLY=1\n", 0o600)

    def versions(self):
        return sorted(os.listdir(self.hist), reverse=True) if os.path.isdir(self.hist) else []

    def save(self, text, user="www", st=None):
        return A.save_env(st or self.st, str(self.sid), text, user)

    def entries(self, d):
        return sorted(os.listdir(d))

    def test_first_save_makes_the_file_and_no_history(self):
        self.assertFalse(self.save("APP_NAME=Shop\n"))
        env = self.site + "/.env"
        self.assertEqual(testlib.read(env), "APP_NAME=Shop\n")
        self.assertEqual(owner_mode(env), (WWW_UID, WWW_GID, 0o640))
        self.assertFalse(os.path.exists(self.hist))
        self.assertEqual(self.entries(self.site), [".env"])

    def test_dedicated_user_and_final_line_feed(self):
        env = self.site + "/.env"
        for text, want in [("", "\n"), ("A=1", "A=1\n"), ("A=1\n", "A=1\n"), ("A=1\r\nB=2\r\n", "A=1\r\nB=2\r\n"),
                           ("A=\u00e9\n\n", "A=\u00e9\n\n")]:
            self.assertFalse(self.save(text, user=ISO))
            with open(env, "rb") as f:
                self.assertEqual(f.read(), want.encode(), text)
            self.assertEqual(owner_mode(env), (ISO_UID, WWW_GID, 0o600))
        self.assertEqual(self.entries(self.site), [".env"])

    def test_history_keeps_each_earlier_text(self):
        env = self.site + "/.env"
        testlib.write(env, b"OLD=\xc3\xa9\n")
        self.save("NEW=1\n")
        self.save("NEW=1\n")                     # the same text again: one more version
        names = self.versions()
        self.assertEqual(len(names), 2)
        for n in names:
            self.assertRegex(n, VERSION_NAME)
            self.assertEqual(owner_mode(self.hist + "/" + n), (0, 0, 0o600))
        self.assertEqual(sorted(testlib.read(self.hist + "/" + n, binary=True) for n in names),
                         [b"NEW=1\n", b"OLD=\xc3\xa9\n"])
        self.assertEqual(owner_mode(self.hist), (0, 0, 0o700))
        listed = A.env_versions(self.sid)
        self.assertEqual([v["id"] + ".env" for v in listed], names)
        # an old text that is not UTF-8 and has CR line ends is kept as read_env reads it
        with open(env, "wb") as f:
            f.write(b"A=\xff\r\nB=2")
        self.save("C=3\n")
        newest = [v for v in A.env_versions(self.sid) if A.env_version_text(self.sid, v["id"]) == "A=\ufffd\nB=2"]
        self.assertEqual(len(newest), 1)

    def test_cached_configuration_is_reported(self):
        testlib.write(self.site + "/bootstrap/cache/config.php", "<?php return [];\n")
        self.assertTrue(self.save("A=1\n"))
        os.unlink(self.site + "/bootstrap/cache/config.php")
        self.assertFalse(self.save("A=1\n"))

    def test_releases_layout_keeps_the_shared_link(self):
        shared = testlib.write(self.site + "/shared/.env", "DB_DATABASE=shop\n")
        os.makedirs(self.site + "/releases/20260101-000000")
        user_link("../../shared/.env", self.site + "/releases/20260101-000000/.env")
        user_link("releases/20260101-000000", self.site + "/current")
        testlib.write(self.site + "/releases/20260101-000000/bootstrap/cache/config.php", "<?php\n")
        self.st["apps"][str(self.sid)]["dir"] = self.site + "/current"
        self.assertTrue(self.save("DB_DATABASE=shop2\n"))
        link = self.site + "/releases/20260101-000000/.env"
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "../../shared/.env")
        self.assertEqual(testlib.read(shared), "DB_DATABASE=shop2\n")
        self.assertEqual(owner_mode(shared), (WWW_UID, WWW_GID, 0o640))
        self.assertEqual(self.entries(self.site + "/shared"), [".env"])      # no temporary file left
        self.assertEqual([testlib.read(self.hist + "/" + n) for n in self.versions()], ["DB_DATABASE=shop\n"])
        # a link whose target is not there yet: the file is made where it points
        os.unlink(shared)
        self.save("FRESH=1\n")
        self.assertEqual(testlib.read(shared), "FRESH=1\n")
        self.assertTrue(os.path.islink(link))

    def test_trimming_follows_the_setting(self):
        os.makedirs(self.hist)
        old = ["17000000%02d-aaaaaa.env" % i for i in range(10)]
        for n in old + ["readme.txt", "1700000000-abcdef.env.bak"]:
            testlib.write(self.hist + "/" + n, "X=1\n", 0o600)
        testlib.write(self.site + "/.env", "A=0\n")
        self.save("A=1\n")
        names = self.versions()
        self.assertEqual(len([n for n in names if n.endswith(".env")]), 10)
        self.assertNotIn(old[0], names)                          # the smallest name went
        self.assertGreater(names[0], "1700000099")               # the new one stays
        self.assertIn("readme.txt", names)
        self.assertIn("1700000000-abcdef.env.bak", names)

    def test_setting_values(self):
        cases = [(3, 3), ("2", 2), (" 4 ", 4), (2.9, 2), (True, 1), (0, 10), (None, 10), ("", 10), (-3, 10),
                 (0.5, 10), ("-1", 10), ("missing", 10)]
        for value, keep in cases:
            shutil.rmtree(self.hist, ignore_errors=True)
            os.makedirs(self.hist)
            for i in range(12):
                testlib.write(self.hist + "/17000000%02d-000000.env" % i, "X\n")
            testlib.write(self.site + "/.env", "A=0\n")
            st = {"apps": self.st["apps"], "settings": {} if value == "missing" else {"env_versions": value}}
            self.save("A=1\n", st=st)
            self.assertEqual(len(self.versions()), keep, value)
            self.assertEqual(testlib.read(self.site + "/.env"), "A=1\n")

    def test_setting_that_is_no_number(self):
        testlib.write(self.site + "/.env", "A=0\n")
        for value, text in [("abc", "invalid literal for int() with base 10: 'abc'"),
                            ("1.5", "invalid literal for int() with base 10: '1.5'")]:
            st = {"apps": self.st["apps"], "settings": {"env_versions": value}}
            before = len(self.versions())
            with self.assertRaises(ValueError) as cm:
                self.save("A=1\n", st=st)
            self.assertEqual(str(cm.exception), text)
            self.assertEqual(len(self.versions()), before + 1)         # the version was kept
            self.assertEqual(testlib.read(self.site + "/.env"), "A=0\n")   # .env untouched

    def test_unmanaged_deleted_and_unknown_user(self):
        with self.assertRaises(ValueError) as cm:
            A.save_env({"apps": {}, "settings": {}}, str(self.sid), "A=1\n", "www")
        self.assertEqual(str(cm.exception), "That app is not managed by Quillmoor.")
        testlib.write(self.site + "/.env", "A=0\n")
        with self.assertRaises(KeyError):
            self.save("A=1\n", user="qm-no-such-user")
        self.assertEqual(testlib.read(self.site + "/.env"), "A=0\n")
        self.assertEqual(self.entries(self.site), [".env"])
        P.delete_site(self.sid)
        with self.assertRaises(ValueError) as cm:
            self.save("A=1\n")
        self.assertEqual(str(cm.exception), "The aaPanel website of this app was deleted.")

    def test_links_out_of_the_website_are_refused(self):
        other = P.site_path(P.add_site("other-of-%d.test" % self.sid))
        other_env = testlib.write(other + "/.env", "OTHER=1\n")
        sibling = self.site + "2"
        os.makedirs(sibling, exist_ok=True)
        env = self.site + "/.env"
        cases = [
            ([(self.secret, ".env")], self.site),
            ([(os.path.relpath(self.secret, self.site), ".env")], self.site),
            ([("../" + os.path.basename(other) + "/.env", ".env")], self.site),
            ([("hop", ".env"), (self.secret, "hop")], self.site),
            ([("../" + os.path.basename(sibling) + "/.env", ".env")], self.site),   # only the name's prefix
            ([("/etc", "shared"), ("shared/.env", ".env")], self.site),
            ([(other, "current")], self.site + "/current"),                         # current swapped
        ]
        for links, d in cases:
            for target, name in links:
                user_link(target, os.path.join(self.site, name))
            self.st["apps"][str(self.sid)]["dir"] = d
            with self.assertRaises(ValueError, msg=links) as cm:
                self.save("EVIL=1\n")
            self.assertIn("outside the website folder " + self.site, str(cm.exception))
            for _, name in links:
                os.unlink(os.path.join(self.site, name))
        self.assertEqual(testlib.read(self.secret), "ROOT_ONLY=1\n")
        self.assertEqual(owner_mode(self.secret), (0, 0, 0o600))
        self.assertEqual(testlib.read(other_env), "OTHER=1\n")
        self.assertFalse(os.path.exists(sibling + "/.env"))
        self.assertFalse(os.path.lexists(env))
        self.assertEqual(self.versions(), [])                  # nothing kept either
        self.assertFalse(os.path.exists("/etc/.env"))

    def test_planted_temporary_names_are_never_written_through(self):
        testlib.write(self.site + "/.env", "A=0\n")
        user_link(self.secret, self.site + "/.env.qm-tmp")
        os.mkfifo(self.site + "/.env.qm-tmp.000000")
        self.save("A=1\n")
        self.assertEqual(testlib.read(self.site + "/.env"), "A=1\n")
        self.assertFalse(os.path.islink(self.site + "/.env"))
        self.assertEqual(testlib.read(self.secret), "ROOT_ONLY=1\n")
        self.assertEqual(self.entries(self.site), [".env", ".env.qm-tmp", ".env.qm-tmp.000000"])

    def test_missing_target_folder_leaves_nothing(self):
        user_link("shared/.env", self.site + "/.env")       # inside, but shared/ does not exist
        with self.assertRaises(FileNotFoundError):
            self.save("A=1\n")
        self.assertEqual(self.entries(self.site), [".env"])


if __name__ == "__main__":
    unittest.main()
