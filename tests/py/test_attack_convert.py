"""Converting between layouts under a hostile tenant: links and FIFOs that
the site user plants (or keeps swapping in) must not carry root's moves,
owner changes or removals into another website, nor block it."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import stat
import subprocess
import sys
import time
import unittest

import accounts
import meanwhile
import tenant

import qm_deploy as D

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
_n = [0]


def folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, *owner)
    return path


def owned_file(path, text, owner):
    testlib.write(path, text)
    os.chown(path, *owner)
    return path


_CHILD = """
import json, sys
import qm_deploy as D
site = json.loads(sys.argv[1])
try:
    if sys.argv[2] == "convert":
        D.convert(site, {"dir": site["path"]}, "www", "83", None)
    else:
        D.unconvert(site, {}, "www", None)
    print(json.dumps(None))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def convert_in_child(site, created, replaced=(), call="convert"):
    """D.convert (or D.unconvert) in a fresh interpreter in which each path
    of created appears right before the first rename onto it (as the user
    would make it), and each (path, by) of replaced has the folder by
    renamed over it right after the folder is made there."""
    return json.loads(testlib.python(_CHILD, json.dumps(site), call, env=meanwhile.env(created, replaced)).stdout)


class Tenants(unittest.TestCase):
    """An attacker's website (www) next to a victim's (the dedicated user)."""

    def setUp(self):
        _n[0] += 1
        self.victim = folder(ROOT + "/www/wwwroot/victim%d-%d" % (os.getpid(), _n[0]), ISO)
        owned_file(self.victim + "/shared/.env", "DB_PASSWORD=victim\n", ISO)
        owned_file(self.victim + "/shared/storage/logs/laravel.log", "victim log\n", ISO)
        owned_file(self.victim + "/releases/20240101-000000/artisan", "victim app\n", ISO)
        self.before = self.snapshot()
        self.evil = folder(ROOT + "/www/wwwroot/evil%d-%d" % (os.getpid(), _n[0]), WWW)
        owned_file(self.evil + "/artisan", "<?php\n", WWW)
        folder(self.evil + "/public", WWW)
        owned_file(self.evil + "/.env", "APP_KEY=evil\n", WWW)
        folder(self.evil + "/storage/logs", WWW)
        self.site = {"id": 1, "name": "evil.test", "path": self.evil}
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", self.evil],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def snapshot(self):
        out = {}
        for d, dirs, files in os.walk(self.victim):
            for n in dirs + files:
                p = os.path.join(d, n)
                st = os.lstat(p)
                out[p] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                          testlib.read(p) if stat.S_ISREG(st.st_mode) else None)
        return out

    def plant(self, fn, *args):
        tenant.as_user("www", fn, *args)

    def assert_victim_intact(self):
        self.assertEqual(self.snapshot(), self.before)

    def convert(self):
        return D.convert(self.site, {"dir": self.evil}, "www", "83", None)

    def unconvert(self):
        lines = []
        D.unconvert(self.site, {}, "www", lines.append)
        return lines

    def theirs(self, tag=""):
        """A folder of the victim's user, holding one file of its own."""
        d = folder(ROOT + "/iso-folder-%d-%d%s" % (os.getpid(), _n[0], tag), ISO)
        owned_file(d + "/own.txt", "the victim's\n", ISO)
        return d

    def assert_left_alone(self, path):
        """The victim's folder from theirs(), now at path: neither handed
        over nor written into."""
        self.assertEqual(os.listdir(path), ["own.txt"])
        for p in (path, path + "/own.txt"):
            self.assertEqual(os.lstat(p)[4:6], ISO, p)


class Convert(Tenants):

    def test_shared_pointed_at_the_other_website(self):
        self.plant(os.symlink, self.victim + "/shared", self.evil + "/shared")
        with self.assertRaises(ValueError):
            self.convert()
        self.assert_victim_intact()
        self.assertEqual(testlib.read(self.evil + "/.env"), "APP_KEY=evil\n")

    def test_releases_pointed_at_the_other_website(self):
        self.plant(os.symlink, self.victim + "/releases", self.evil + "/releases")
        with self.assertRaises(ValueError):
            self.convert()
        self.assert_victim_intact()

    def test_links_in_the_app_are_moved_not_followed(self):
        self.plant(os.symlink, self.victim + "/shared/.env", self.evil + "/stolen.env")
        os.rmdir(self.evil + "/storage/logs")
        os.rmdir(self.evil + "/storage")
        self.plant(os.symlink, self.victim + "/shared/storage", self.evil + "/storage")
        name = self.convert()
        rel = self.evil + "/releases/" + name
        self.assertEqual(os.readlink(rel + "/stolen.env"), self.victim + "/shared/.env")
        self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
        self.assertTrue(os.path.isdir(self.evil + "/shared/storage/logs"))
        self.assert_victim_intact()

    def test_a_planted_fifo_does_not_block(self):
        os.unlink(self.evil + "/.env")
        self.plant(os.mkfifo, self.evil + "/.env")
        t0 = time.time()
        name = self.convert()
        self.assertLess(time.time() - t0, 10)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.evil + "/shared/.env").st_mode))
        self.assertEqual(os.readlink(self.evil + "/releases/%s/.env" % name), "../../shared/.env")

    def test_storage_swapped_for_a_link_while_converting(self):
        # the user keeps exchanging its storage folder with a link to the victim's
        self.plant(os.symlink, self.victim + "/shared/storage", self.evil + "/decoy")
        with tenant.Swapper("www", self.evil + "/storage", self.evil + "/decoy"):
            try:
                self.convert()
            except (OSError, ValueError):
                pass
        self.assert_victim_intact()

    def test_a_release_left_by_a_failed_undo_is_the_users(self):
        # The placing fails (a folder at public/.user.ini) and artisan is made
        # again in the website folder meanwhile: the app's artisan stays in the
        # release, which the user must be able to empty.
        self.plant(os.mkdir, self.evil + "/public/.user.ini")
        failure = convert_in_child(self.site, [self.evil + "/artisan"])
        self.assertEqual(failure[0], "IsADirectoryError")
        rel = self.evil + "/releases/" + os.listdir(self.evil + "/releases")[0]
        self.assertEqual(os.listdir(rel), ["artisan"])
        tenant.as_user("www", os.rename, rel + "/artisan", self.evil + "/artisan.kept")
        self.assertEqual(testlib.read(self.evil + "/artisan.kept"), "<?php\n")
        self.assert_victim_intact()


    def test_what_the_user_plants_while_storage_moves_is_moved_never_followed(self):
        # Right after its storage went into shared/, the user makes storage
        # again holding a link to the victim's logs, a FIFO, a hard link of a
        # victim's file open to all, a tree deeper than root descends, and a
        # folder whose namesake in shared/storage it swaps for a link to the
        # victim: root moves each entry itself, follows no link, opens no FIFO
        # and deletes nothing.
        deep = "/".join(["d"] * 100)
        folder(self.evil + "/storage", WWW)
        folder(self.evil + "/storage/" + deep, WWW)
        folder(self.evil + "/storage/uploads", WWW)
        owned_file(self.victim + "/shared/open.txt", "open to all\n", ISO)
        os.chmod(self.victim + "/shared/open.txt", 0o666)
        self.before = self.snapshot()
        victim_logs = self.victim + "/shared/storage/logs"
        evil, victim = self.evil, self.victim
        planted = []

        def plant(n):
            s = evil + "/storage"
            if planted or os.path.lexists(s) or not os.path.isdir(evil + "/shared/storage"):
                time.sleep(0.001)
                return
            os.mkdir(s)
            planted.append(1)
            os.symlink(victim_logs, s + "/logs")
            os.mkfifo(s + "/pipe")
            os.link(victim + "/shared/open.txt", s + "/hard.txt")
            os.makedirs(s + "/" + deep)
            with open(s + "/" + deep + "/bottom.txt", "w") as f:
                f.write("deep down\n")
            os.makedirs(s + "/uploads")
            with open(s + "/uploads/new.txt", "w") as f:
                f.write("uploaded\n")
            os.rename(evil + "/shared/storage/uploads", evil + "/uploads.was")
            os.symlink(victim_logs, evil + "/shared/storage/uploads")
        argv = tenant.slowed_renames([sys.executable, "-c", _CHILD, json.dumps(self.site), "convert"],
                                     len(os.listdir(self.evil)) + 3)
        with tenant.Racer("www", plant):
            out = subprocess.run(argv, stdout=subprocess.PIPE, universal_newlines=True, timeout=600, check=True)
        self.assertIsNone(json.loads(out.stdout))
        self.assert_victim_intact()
        got = {}
        for d, dirs, files in os.walk(self.evil + "/shared/storage"):
            for n in dirs + files:
                got.setdefault(n.split(".kept-")[0], []).append(os.path.join(d, n))
        st = self.evil + "/shared/storage"
        self.assertEqual([os.readlink(p) for p in got["logs"] if os.path.islink(p)], [victim_logs])
        self.assertTrue(stat.S_ISFIFO(os.lstat(st + "/pipe").st_mode))
        self.assertTrue(os.path.samestat(os.lstat(st + "/hard.txt"), os.stat(self.victim + "/shared/open.txt")))
        self.assertEqual([testlib.read(p) for p in got["bottom.txt"]], ["deep down\n"])
        self.assertEqual(os.readlink(st + "/uploads"), victim_logs)
        self.assertEqual([testlib.read(p) for p in got["new.txt"]], ["uploaded\n"])
        self.assertTrue(got["new.txt"][0].startswith(st + "/uploads.kept-"), got["new.txt"])
        self.assertFalse(os.path.lexists(self.evil + "/storage"))

    def test_a_folder_renamed_over_a_folder_made_stays_as_it_is(self):
        # right after root makes releases/ or shared/, a folder of another
        # user takes the name: nothing moves into it, it is not handed over
        for made in ("releases", "shared"):
            with self.subTest(made):
                theirs = self.theirs(made)
                failure = convert_in_child(self.site, (), [(self.evil + "/" + made, theirs)])
                self.assertEqual(failure, ["RuntimeError", "%s/%s was replaced while it was made" % (self.evil, made)])
                self.assert_left_alone(self.evil + "/" + made)
                self.assertEqual(testlib.read(self.evil + "/.env"), "APP_KEY=evil\n")
                self.assertTrue(os.path.isfile(self.evil + "/artisan"))
                self.assertFalse(os.path.lexists(self.evil + "/current"))
                os.rename(self.evil + "/" + made, theirs + ".seen")
                for left in ("releases", "shared"):   # what root made before it stopped
                    if os.path.isdir(self.evil + "/" + left):
                        os.rmdir(self.evil + "/" + left)


class Unconvert(Tenants):

    def converted(self):
        self.name = self.convert()
        self.rel = self.evil + "/releases/" + self.name

    def test_shared_swapped_for_a_link_to_the_other_website(self):
        self.converted()
        os.rename(self.evil + "/shared", self.evil + "/shared.away")
        self.plant(os.symlink, self.victim + "/shared", self.evil + "/shared")
        with self.assertRaises(ValueError):
            self.unconvert()
        self.assert_victim_intact()
        self.assertEqual(D.current_release(self.site), self.name)

    def test_releases_swapped_for_a_link(self):
        self.converted()
        os.rename(self.evil + "/releases", self.evil + "/releases.away")
        self.plant(os.symlink, self.victim + "/releases", self.evil + "/releases")
        with self.assertRaises(ValueError):
            self.unconvert()
        self.assert_victim_intact()

    def test_current_pointed_at_the_other_website(self):
        self.converted()
        os.unlink(self.evil + "/current")
        self.plant(os.symlink, self.victim + "/releases/20240101-000000", self.evil + "/current")
        with self.assertRaises(FileNotFoundError):
            self.unconvert()        # the name is looked up in this website's releases only
        self.assert_victim_intact()

    def test_planted_links_are_removed_not_followed(self):
        self.converted()
        # the release's .env and storage links turned to the victim's, a link to
        # the victim's folder planted in shared, in releases and in the mirror
        for n in (".env", "storage"):
            os.unlink(self.rel + "/" + n)
        self.plant(os.symlink, self.victim + "/shared/.env", self.rel + "/.env")
        self.plant(os.symlink, self.victim + "/shared/storage", self.rel + "/storage")
        self.plant(os.symlink, self.victim, self.evil + "/shared/victim")
        self.plant(os.symlink, self.victim + "/releases", self.evil + "/releases/old")
        folder(self.evil + "/.qm-repo.git", WWW)
        self.plant(os.symlink, self.victim, self.evil + "/.qm-repo.git/objects")
        self.unconvert()
        self.assert_victim_intact()
        self.assertEqual(testlib.read(self.evil + "/.env"), "APP_KEY=evil\n")
        for n in ("shared", "releases", ".qm-repo.git", "current"):
            self.assertFalse(os.path.lexists(self.evil + "/" + n), n)

    def test_what_the_holding_folder_keeps_is_the_users(self):
        # the website folder has a .env of its own: shared/.env is kept in the
        # holding folder's shared/, within the user's reach
        self.converted()
        owned_file(self.evil + "/.env", "STRAY=1\n", WWW)
        self.unconvert()
        hold = [n for n in os.listdir(self.evil) if n.startswith(".qm-old-")]
        kept = "%s/%s/shared/.env" % (self.evil, hold[0])
        self.assertEqual(tenant.as_user("www", testlib.read, kept), "APP_KEY=evil\n")
        self.assertEqual(os.lstat(os.path.dirname(kept)).st_uid, WWW[0])
        self.assert_victim_intact()

    def test_a_failed_move_flags_no_file_of_another_user(self):
        # While the move runs, hard links of the victim's file (one the
        # attacker may write) keep replacing the release's unflagged
        # .user.ini; the move fails (an entry pinned in the release) and the
        # flag goes back on the placed copy only.
        self.converted()
        theirs = owned_file(self.victim + "/shared/open.txt", "open\n", ISO)
        os.chmod(theirs, 0o666)
        self.addCleanup(subprocess.run, ["chattr", "-i", theirs])
        self.before = self.snapshot()
        owned_file(self.rel + "/zz-pinned", "pinned\n", WWW)
        subprocess.run(["chattr", "+i", self.rel + "/zz-pinned"], check=True)
        with tenant.RenameLoop("www", theirs, self.rel + "/public", [".user.ini"]):
            time.sleep(0.05)
            with self.assertRaises(ValueError):
                self.unconvert()
        flags = subprocess.run(["lsattr", "-d", theirs], stdout=subprocess.PIPE, universal_newlines=True).stdout
        self.assertNotIn("i", flags.split(" ")[0])
        self.assert_victim_intact()

    def test_a_folder_renamed_over_the_holding_folder_stays_as_it_is(self):
        # an entry of the website folder in the release's way would go into
        # the holding folder; a folder of another user took its name right
        # after root made it
        self.converted()
        owned_file(self.evil + "/artisan", "in the way\n", WWW)
        theirs = self.theirs()
        failure = convert_in_child(self.site, (), [(self.evil + "/*", theirs)], "unconvert")
        self.assertEqual(failure[0], "ValueError")
        self.assertIn("was replaced while it was made", failure[1])
        self.assertIn("Everything was put back", failure[1])
        [hold] = [n for n in os.listdir(self.evil) if n.startswith(".qm-old-")]
        self.assert_left_alone(self.evil + "/" + hold)
        self.assertEqual(testlib.read(self.evil + "/artisan"), "in the way\n")
        self.assertEqual(D.current_release(self.site), self.name)
        self.assert_victim_intact()

    def test_kept_entries_are_the_users_when_the_layout_cannot_go(self):
        # current cannot be removed once everything has moved (the website
        # folder takes new entries only): the holding folder is handed over all
        # the same, with the shared .env it keeps
        self.converted()
        owned_file(self.evil + "/.env", "STRAY=1\n", WWW)
        subprocess.run(["chattr", "+a", self.evil], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-a", self.evil])
        with self.assertRaises(PermissionError):
            self.unconvert()
        hold = [n for n in os.listdir(self.evil) if n.startswith(".qm-old-")]
        kept = "%s/%s/shared/.env" % (self.evil, hold[0])
        self.assertEqual(tenant.as_user("www", testlib.read, kept), "APP_KEY=evil\n")
        self.assert_victim_intact()


if __name__ == "__main__":
    unittest.main()
