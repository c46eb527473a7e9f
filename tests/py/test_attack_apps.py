"""An app's files as root writes and reads them, under a hostile tenant:
.env saves with the app folder swapped for a link in a loop, the deploy
key's folder swapped while the key is made, and key files that are huge,
FIFOs or links."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import subprocess
import sys
import unittest

import accounts
import panel
import tenant

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
C.ensure_dirs()
WWW = accounts.ids("www")
ISO = accounts.ids(accounts.ISOLATED)
P = panel.Panel()


def folder(path, owner):
    os.makedirs(path, exist_ok=True)
    os.chown(path, *owner)
    return path


class SaveEnv(unittest.TestCase):

    def test_app_folder_swapped_for_a_link_to_another_website(self):
        victim = folder(P.wwwroot + "/victim-%d" % os.getpid(), ISO)
        venv = testlib.write(victim + "/.env", "DB_PASSWORD=victim\n", 0o600)
        os.chown(venv, *ISO)
        sid = P.add_site("swap-%d.test" % os.getpid())
        site = P.site_path(sid)
        os.chown(site, *WWW)
        app = folder(site + "/app", WWW)
        tenant.as_user("www", testlib.write, app + "/.env", "APP_NAME=mine\n")
        tenant.as_user("www", os.symlink, victim, site + "/app.alt")
        st = {"apps": {str(sid): {"site_id": sid, "dir": app}}, "settings": {"env_versions": 3}}
        saved = refused = 0
        with tenant.Swapper("www", app, site + "/app.alt"):
            for i in range(200):
                try:
                    A.save_env(st, sid, "APP_NAME=attempt%d\n" % i, "www")
                    saved += 1
                except (ValueError, OSError):
                    refused += 1
        self.assertEqual(testlib.read(venv), "DB_PASSWORD=victim\n")
        self.assertEqual(os.stat(venv).st_uid, ISO[0])
        self.assertEqual(sorted(os.listdir(victim)), [".env"])
        self.assertEqual(saved + refused, 200)
        # the history holds only this app's own texts
        for v in A.env_versions(sid):
            self.assertNotIn("victim", A.env_version_text(sid, v["id"]))


def key_under(attack, sid):
    """www's deploy key for sid made while the attacking process runs; a
    refusal that the attack causes is passed over."""
    with attack:
        try:
            A.deploy_key("www", sid, True)
        except (ValueError, OSError, RuntimeError):
            pass


@unittest.skipUnless(shutil.which("ssh-keygen"), "ssh-keygen is not installed")
class DeployKey(unittest.TestCase):

    def setUp(self):
        shutil.rmtree(C.TOOLS + "/home/www", ignore_errors=True)
        self.home = C.user_home("www")
        self.ssh = self.home + "/.ssh"

    def test_ssh_folder_swapped_while_the_key_is_made(self):
        elsewhere = folder(ROOT + "/victim-ssh-%d" % os.getpid(), ISO)
        os.chmod(elsewhere, 0o777)   # writable for the attacker, owned by another
        theirs = []
        for sid in range(900, 920):   # the other user's files of the names the key gets
            for suffix in ("", ".pub"):
                p = testlib.write(elsewhere + "/qm_%d%s" % (sid, suffix), "theirs\n", 0o644)
                os.chown(p, *ISO)
                theirs.append(p)
        tenant.as_user("www", os.mkdir, self.ssh, 0o700)
        tenant.as_user("www", os.symlink, elsewhere, self.home + "/.ssh.alt")
        for sid in range(900, 920):
            key_under(tenant.Swapper("www", self.ssh, self.home + "/.ssh.alt"), sid)
        # root changed no owner or mode outside the home, and wrote nothing there
        for p in theirs:
            st = os.lstat(p)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (ISO[0], 0o644), p)
            self.assertEqual(testlib.read(p), "theirs\n")
        for name in os.listdir(elsewhere):
            self.assertNotEqual(os.lstat(elsewhere + "/" + name).st_uid, 0, name)
        st = os.lstat(elsewhere)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (ISO[0], 0o777))

    def test_key_files_swapped_for_hard_links_after_they_are_made(self):
        elsewhere = folder(ROOT + "/victim-keys-%d" % os.getpid(), ISO)
        theirs = testlib.write(elsewhere + "/notes.txt", "theirs\n", 0o666)
        os.chown(theirs, *ISO)
        os.chmod(theirs, 0o666)   # open to others: the kernel lets the tenant link it
        tenant.as_user("www", os.mkdir, self.ssh, 0o700)
        ssh = self.ssh

        for sid in range(940, 950):
            names = (ssh + "/qm_%d" % sid, ssh + "/qm_%d.pub" % sid)

            def swap(n):
                # as soon as ssh-keygen made them, the key files become links to the other's file
                for p in names:
                    if os.path.exists(p) and os.lstat(p).st_nlink == 1:
                        os.link(theirs, p + ".x")
                        os.rename(p + ".x", p)
            key_under(tenant.Racer("www", swap), sid)
        st = os.lstat(theirs)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), ISO + (0o666,))
        self.assertEqual(testlib.read(theirs), "theirs\n")

    def test_key_files_swapped_for_another_users_file_after_they_are_made(self):
        # a folder of the other user's that the attacker may write, holding a private file
        elsewhere = folder(ROOT + "/victim-moved-%d" % os.getpid(), ISO)
        os.chmod(elsewhere, 0o777)
        tenant.as_user("www", os.mkdir, self.ssh, 0o700)
        ssh = self.ssh
        www_uid = accounts.ids("www")[0]
        pinned = []
        for sid in range(960, 970):
            theirs = testlib.write(elsewhere + "/secret-%d" % sid, "theirs\n", 0o600)
            os.chown(theirs, *ISO)
            pinned.append(os.open(theirs, os.O_RDONLY))   # followed wherever it is moved
            names = (ssh + "/qm_%d" % sid, ssh + "/qm_%d.pub" % sid)

            def swap(n, theirs=theirs, names=names):
                # as soon as ssh-keygen made a key file, the other's file is renamed over it
                for p in names:
                    if os.path.exists(p) and os.lstat(p).st_uid == www_uid:
                        os.rename(theirs, p)
                        return
            key_under(tenant.Racer("www", swap), sid)
        for fd in pinned:
            st = os.fstat(fd)
            os.close(fd)
            self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), ISO + (0o600,))

    def test_a_huge_public_key_is_not_read(self):
        tenant.as_user("www", os.mkdir, self.ssh, 0o700)
        k = A.key_path("www", 931)

        def plant():
            with open(k + ".pub", "wb") as f:
                f.truncate(1 << 40)
        tenant.as_user("www", plant)
        # capped, so that a weak build fails the test instead of the machine
        code = ("import resource\n"
                "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
                "import qm_apps as A\n"
                "try:\n"
                "    A.deploy_key('www', 931, False)\n"
                "    print('read')\n"
                "except ValueError as e:\n"
                "    print('refused')\n"
                "except MemoryError:\n"
                "    print('memory')\n")
        out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), timeout=60,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        self.assertEqual(out, "refused")

    def test_a_fifo_public_key_does_not_block(self):
        tenant.as_user("www", os.mkdir, self.ssh, 0o700)
        tenant.as_user("www", os.mkfifo, A.key_path("www", 932) + ".pub")
        code = ("import qm_apps as A\n"
                "try:\n"
                "    A.deploy_key('www', 932, True)\n"
                "except ValueError:\n"
                "    print('refused')\n")
        out = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), timeout=30,
                             stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        self.assertEqual(out, "refused")


class LongConstraint(unittest.TestCase):
    """A tenant's composer.json whose PHP constraint is about a megabyte of
    blanks, digits or both: read in bounded time and memory."""

    def test_megabyte_constraints(self):
        d = folder(P.wwwroot + "/long-%d" % os.getpid(), WWW)
        n = 1000000
        shapes = [" " * n + "x", "1" * n + "x", "1 " * (n // 2), "<" + " " * n + "8", "^8" + " 1" * (n // 2),
                  "|" * n, "\u00a0" * (n // 2) + "7.4"]
        code = ("import json, resource, sys, time\n"
                "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
                "import qm_apps as A\n"
                "d, shapes = sys.argv[1], json.load(open(sys.argv[2], encoding='utf-8'))\n"
                "out = [A._min_php(c) for c in shapes]\n"
                "with open(d + '/composer.json', 'w', encoding='utf-8') as f:\n"
                "    json.dump({'require': {'php': shapes[-1]}}, f, ensure_ascii=False)\n"
                "out.append(A.requirements(d, '00')['php_min'])\n"
                "print(json.dumps(out))\n")
        path = testlib.write(ROOT + "/long-shapes.json", json.dumps(shapes))
        r = subprocess.run([sys.executable, "-c", code, d, path], env=dict(os.environ), timeout=60,
                           stdout=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(json.loads(r.stdout), ["", "", "", "", "80", "", "74", "74"])


if __name__ == "__main__":
    unittest.main()
