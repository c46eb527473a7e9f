"""The releases layout under a hostile tenant: `releases`, `current`,
`public` and `shared` of one website pointed at another's (or swapped in a
loop) must not let root list, remove, flag, link or copy anything there."""
import testlib  # noqa: F401  (first: sets the test root)

import fcntl
import os
import stat
import struct
import subprocess
import time
import unittest

import accounts
import tenant

import qm_deploy as D

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
REL = "20240101-000000"


def lsattr_immutable(path):
    out = subprocess.run(["lsattr", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True).stdout
    return "i" in out.split(" ")[0] if out else False


def chattr(flag, path):
    subprocess.run(["chattr", flag, path], check=True, stdout=subprocess.DEVNULL)


_n = [0]


def folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, *owner)
    return path


def website(owner):
    _n[0] += 1
    return folder(ROOT + "/www/wwwroot/w%d-%d" % (os.getpid(), _n[0]), owner)


class Tenants(unittest.TestCase):
    """An attacker's website (www) next to a victim's (the dedicated user)."""

    def setUp(self):
        self.victim = website(ISO)
        vr = folder(self.victim + "/releases", ISO)
        self.vrel = folder(vr + "/" + REL, ISO)
        folder(self.vrel + "/public", ISO)
        testlib.write(self.vrel + "/public/index.php", "<?php echo 'victim';")
        self.vini = testlib.write(self.vrel + "/public/.user.ini", "open_basedir=%s/:/tmp/\n" % self.victim)
        chattr("+i", self.vini)
        self.addCleanup(subprocess.run, ["chattr", "-i", self.vini])
        folder(self.victim + "/public", ISO)
        testlib.write(self.victim + "/public/.user.ini", "open_basedir=%s/:/tmp/\n" % self.victim)
        self.evil = website(WWW)
        self.site = {"path": self.evil}

    def plant(self, fn, *args):
        tenant.as_user("www", fn, *args)


class ReleasesLink(Tenants):

    def setUp(self):
        Tenants.setUp(self)
        self.plant(os.symlink, self.victim + "/releases", self.evil + "/releases")

    def test_listing_does_not_go_through_the_link(self):
        self.assertEqual(D.releases(self.site), [])

    def test_removal_does_not_reach_the_other_website(self):
        D.remove_release(self.site, REL)
        self.assertTrue(os.path.isfile(self.vrel + "/public/index.php"))
        self.assertTrue(lsattr_immutable(self.vini))

    def test_no_user_ini_is_placed_in_the_other_website(self):
        with self.assertRaises(ValueError):
            D.place_user_ini(self.site, self.evil + "/releases/" + REL)
        self.assertTrue(lsattr_immutable(self.vini))
        self.assertEqual(testlib.read(self.vini), "open_basedir=%s/:/tmp/\n" % self.victim)

    def test_shared_links_are_not_made_in_the_other_website(self):
        testlib.write(self.vrel + "/.env", "DB_PASSWORD=victim\n")
        with self.assertRaises(ValueError):
            D.link_shared(self.evil + "/releases/" + REL, "www")
        self.assertEqual(testlib.read(self.vrel + "/.env"), "DB_PASSWORD=victim\n")
        self.assertFalse(os.path.lexists(self.victim + "/shared"))


class SharedLink(Tenants):

    def test_shared_pointed_at_the_other_website_is_not_written(self):
        rel = folder(folder(self.evil + "/releases", WWW) + "/" + REL, WWW)
        self.plant(os.symlink, self.victim, self.evil + "/shared")
        with self.assertRaises((ValueError, OSError)):
            D.link_shared(rel, "www")
        self.assertFalse(os.path.lexists(self.victim + "/storage"))


class OpenBasedir(Tenants):
    """The open_basedir text copied into a new release comes from this website only."""

    def own(self):
        return "open_basedir=%s/:/tmp/" % self.evil

    def test_current_pointed_at_the_other_website(self):
        self.plant(os.symlink, self.vrel, self.evil + "/current")
        self.assertEqual(D.open_basedir_ini(self.site), self.own())

    def test_public_pointed_at_the_other_website(self):
        self.plant(os.symlink, self.victim + "/public", self.evil + "/public")
        self.assertEqual(D.open_basedir_ini(self.site), self.own())

    def test_ini_linked_to_the_other_websites(self):
        self.plant(os.symlink, self.vini, self.evil + "/.user.ini")
        self.assertEqual(D.open_basedir_ini(self.site), self.own())

    def test_placed_file_holds_this_websites_folder(self):
        rel = folder(folder(self.evil + "/releases", WWW) + "/" + REL, WWW)
        folder(rel + "/public", WWW)
        self.plant(os.symlink, self.vrel, self.evil + "/current")
        D.place_user_ini(self.site, rel)
        self.addCleanup(subprocess.run, ["chattr", "-i", rel + "/public/.user.ini"])
        self.assertEqual(testlib.read(rel + "/public/.user.ini"), self.own())

    def test_own_text_still_read(self):
        folder(self.evil + "/public", WWW)
        self.plant(testlib.write, self.evil + "/public/.user.ini", "open_basedir=%s/:/tmp/:/opt/x/\n" % self.evil)
        self.assertEqual(D.open_basedir_ini(self.site), "open_basedir=%s/:/tmp/:/opt/x/\n" % self.evil)


class Races(Tenants):

    def test_release_public_swapped_during_removal(self):
        # the attacker's own release, its public folder swapped for a link to
        # the victim's release public in a loop: the victim keeps its flag
        for i in range(30):
            rels = folder(self.evil + "/releases", WWW)
            rel = folder(rels + "/" + REL, WWW)
            folder(rel + "/public", WWW)
            if not os.path.lexists(rel + "/public.alt"):
                self.plant(os.symlink, self.vrel + "/public", rel + "/public.alt")
            with tenant.Swapper("www", rel + "/public", rel + "/public.alt"):
                time.sleep(0.005)
                D.remove_release(self.site, REL)
            self.assertTrue(lsattr_immutable(self.vini), i)
            self.assertTrue(os.path.isfile(self.vrel + "/public/index.php"), i)

    def test_releases_swapped_during_placing(self):
        rels = folder(self.evil + "/releases", WWW)
        rel = folder(rels + "/" + REL, WWW)
        folder(rel + "/public", WWW)
        self.plant(os.symlink, self.victim + "/releases", self.evil + "/releases.alt")
        with tenant.Swapper("www", rels, self.evil + "/releases.alt"):
            for _ in range(100):
                try:
                    D.place_user_ini(self.site, rel)
                except (ValueError, OSError):
                    pass
        subprocess.run(["chattr", "-R", "-i", rels], stderr=subprocess.DEVNULL)
        self.assertEqual(testlib.read(self.vini), "open_basedir=%s/:/tmp/\n" % self.victim)
        self.assertTrue(lsattr_immutable(self.vini))


FS_IOC_GETFLAGS = 0x80086601
FS_IMMUTABLE_FL = 0x10


def flagged(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        return bool(struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0)))[0] & FS_IMMUTABLE_FL)
    finally:
        os.close(fd)


class HardLinks(Tenants):
    """The attacker links the victim's file (open to others, so the kernel
    lets it) into its own release while root works there."""

    def setUp(self):
        Tenants.setUp(self)
        self.open_file = testlib.write(self.victim + "/public/open.txt", "victim's\n", 0o666)
        os.chown(self.open_file, *ISO)
        os.chmod(self.open_file, 0o666)
        self.rels = folder(self.evil + "/releases", WWW)
        self.rel = folder(self.rels + "/" + REL, WWW)
        self.pub = folder(self.rel + "/public", WWW)
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", self.rels], stderr=subprocess.DEVNULL)

    def assert_open_file_untouched(self):
        st = os.lstat(self.open_file)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), ISO + (0o666,))
        self.assertFalse(flagged(self.open_file))
        self.assertEqual(testlib.read(self.open_file), "victim's\n")

    def test_user_ini_swapped_while_it_is_placed(self):
        ini, pub, victim_file = self.pub + "/.user.ini", self.pub, self.open_file

        def swap(n):
            # root's fresh copy is moved away, and another's file or the
            # tenant's own put in its place, before root can flag it
            if os.lstat(ini).st_uid != 0:
                return
            os.rename(ini, "%s/moved-%d" % (pub, n))
            tmp = "%s/.tmp-%d" % (pub, n)
            if n % 2:
                os.link(victim_file, tmp)
            else:
                with open(tmp, "w") as f:
                    f.write("open_basedir=/\n")
            os.rename(tmp, ini)
        own = "open_basedir=%s/:/tmp/" % self.evil
        placed = refused = 0
        with tenant.Racer("www", swap):
            for _ in range(40):
                try:
                    D.place_user_ini(self.site, self.rel)
                except ValueError as e:
                    self.assertIn("kept being replaced", str(e))
                    refused += 1
                    continue
                placed += 1
                # what placing leaves is root's own single file, never the tenant's swap;
                # a name the racer holds between its two renames is no flagged file
                try:
                    st = os.lstat(ini)
                    is_flagged = flagged(ini)
                except FileNotFoundError:
                    continue
                if is_flagged:
                    self.assertEqual((st.st_uid, st.st_nlink, st.st_mode & 0o777), (0, 1, 0o644))
                    self.assertEqual(testlib.read(ini), own)
        self.assertEqual(placed + refused, 40)
        self.assert_open_file_untouched()
        for name in os.listdir(pub):
            if name != ".user.ini":
                self.assertFalse(flagged(pub + "/" + name), name)
        if flagged(ini):
            self.assertEqual(os.lstat(ini).st_uid, 0)

    def test_removal_leaves_the_flag_of_a_linked_file(self):
        # linked in while it was open, then flagged by its owner's admin: a
        # release removal clears the flag of root's placed copy only
        self.plant(os.link, self.open_file, self.pub + "/.user.ini")
        chattr("+i", self.open_file)
        self.addCleanup(subprocess.run, ["chattr", "-i", self.open_file])
        D.remove_release(self.site, REL)
        self.assertTrue(flagged(self.open_file))
        self.assertEqual(testlib.read(self.open_file), "victim's\n")

    def test_shared_links_swapped_for_a_hard_link(self):
        victim_file = self.open_file
        targets = [self.rel + "/.env", self.rel + "/storage"]

        def swap(n):
            for t in targets:
                if not os.path.lexists(t):
                    continue
                st = os.lstat(t)
                if st.st_uid == 0 and stat.S_ISLNK(st.st_mode):   # root's fresh link, not yet handed over
                    tmp = "%s/.tmp-%d" % (self.rel, n)
                    os.link(victim_file, tmp)
                    os.rename(tmp, t)
        with tenant.Racer("www", swap):
            for _ in range(60):
                D.link_shared(self.rel, "www")
        self.assert_open_file_untouched()


if __name__ == "__main__":
    unittest.main()
