"""An app's SSH deploy key: made by the real ssh-keygen in the site user's
private home for www and a dedicated user, never remade, and refused where
the user's home holds links or entries of the wrong kind."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import stat
import unittest

import accounts

import qm_apps as A
import qm_common as C

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
accounts.open_to_users(ROOT)
C.ensure_dirs()


def owner_mode(p):
    st = os.lstat(p)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


@unittest.skipUnless(shutil.which("ssh-keygen"), "ssh-keygen is not installed")
class DeployKey(unittest.TestCase):
    def setUp(self):
        for user in ("www", ISO):
            shutil.rmtree(C.TOOLS + "/home/" + user, ignore_errors=True)
        self.secret = testlib.write(testlib.rooted("/root/id_secret"), "PRIVATE\n", 0o600)

    def ssh(self, user="www"):
        return C.TOOLS + "/home/" + user + "/.ssh"

    def test_no_key_without_create(self):
        self.assertEqual(A.deploy_key("www", 5), "")
        self.assertEqual(A.deploy_key(user="www", site_id="5", create=False), "")
        self.assertTrue(os.path.isdir(C.TOOLS + "/home/www"))
        self.assertFalse(os.path.lexists(self.ssh()))

    def test_made_once_for_www(self):
        key = A.deploy_key("www", 5, True)
        k = self.ssh() + "/qm_5"
        self.assertEqual(owner_mode(self.ssh()), (WWW_UID, WWW_GID, 0o700))
        self.assertEqual(owner_mode(k), (WWW_UID, WWW_GID, 0o600))
        self.assertEqual(owner_mode(k + ".pub")[:2], (WWW_UID, WWW_GID))
        with open(k + ".pub") as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        self.assertEqual(key, text.strip())
        self.assertRegex(key, r"^ssh-ed25519 [A-Za-z0-9+/=]+ quillmoor@" + C.hostname().replace(".", r"\.") + "$")
        with open(k) as f:
            self.assertIn("OPENSSH PRIVATE KEY", f.read())
        # A second call makes nothing and changes nothing, whatever create says.
        os.chmod(k + ".pub", 0o600)
        before = [os.stat(p) for p in (k, k + ".pub")]
        self.assertEqual(A.deploy_key("www", 5, create=True), key)
        self.assertEqual(A.deploy_key("www", 5), key)
        after = [os.stat(p) for p in (k, k + ".pub")]
        self.assertEqual([(s.st_ino, s.st_mtime_ns, s.st_mode) for s in before],
                         [(s.st_ino, s.st_mtime_ns, s.st_mode) for s in after])
        self.assertIn("-o IdentitiesOnly=yes -i " + k, A.git_env("www", 5)["GIT_SSH_COMMAND"])

    def test_dedicated_user_two_apps(self):
        one, two = A.deploy_key(ISO, 7, True), A.deploy_key(ISO, 8, True)
        self.assertNotEqual(one, two)
        self.assertEqual(sorted(os.listdir(self.ssh(ISO))), ["qm_7", "qm_7.pub", "qm_8", "qm_8.pub"])
        for name in ("qm_7", "qm_8"):
            self.assertEqual(owner_mode(self.ssh(ISO) + "/" + name), (ISO_UID, WWW_GID, 0o600))
        self.assertEqual(owner_mode(self.ssh(ISO)), (ISO_UID, WWW_GID, 0o700))

    def test_existing_folder_is_taken_over(self):
        os.makedirs(self.ssh(), mode=0o755)
        testlib.write(self.ssh() + "/known_hosts", "github.com ssh-ed25519 AAAA\n")
        A.deploy_key("www", 9, True)
        self.assertEqual(owner_mode(self.ssh()), (WWW_UID, WWW_GID, 0o700))
        self.assertEqual(testlib.read(self.ssh() + "/known_hosts"), "github.com ssh-ed25519 AAAA\n")

    def test_private_half_alone(self):
        os.makedirs(self.ssh(), mode=0o700)
        os.chown(self.ssh(), WWW_UID, WWW_GID)
        k = testlib.write(self.ssh() + "/qm_6", "OLD PRIVATE\n", 0o600)
        os.chown(k, WWW_UID, WWW_GID)
        self.assertEqual(A.deploy_key("www", 6), "")
        with self.assertRaises(RuntimeError) as cm:
            A.deploy_key("www", 6, True)
        self.assertTrue(str(cm.exception).startswith("ssh-keygen failed: "), str(cm.exception))
        self.assertIn("already exists", str(cm.exception))
        self.assertEqual(testlib.read(k), "OLD PRIVATE\n")
        self.assertFalse(os.path.exists(k + ".pub"))

    def test_links_and_odd_entries_are_refused(self):
        elsewhere = testlib.rooted("/root/elsewhere")
        os.makedirs(elsewhere, mode=0o700, exist_ok=True)
        home = C.TOOLS + "/home/www"
        os.makedirs(home, exist_ok=True)
        cases = [
            ("ssh-link", lambda: os.symlink(elsewhere, self.ssh())),
            ("ssh-file", lambda: testlib.write(self.ssh(), "x")),
            ("pub-link", lambda: (os.makedirs(self.ssh()), os.symlink(self.secret, self.ssh() + "/qm_4.pub"))),
            ("key-link", lambda: (os.makedirs(self.ssh()), os.symlink(elsewhere + "/k", self.ssh() + "/qm_4"))),
            ("pub-fifo", lambda: (os.makedirs(self.ssh()), os.mkfifo(self.ssh() + "/qm_4.pub"))),
        ]
        for name, plant in cases:
            plant()
            for create in (False, True):
                if name == "key-link" and not create:
                    self.assertEqual(A.deploy_key("www", 4), "")     # no public half: nothing to read
                    continue
                with self.assertRaises(ValueError, msg=(name, create)) as cm:
                    A.deploy_key("www", 4, create)
                self.assertNotIn("PRIVATE", str(cm.exception))
            self.assertEqual(os.listdir(elsewhere), [], name)
            self.assertEqual(owner_mode(elsewhere), (0, 0, 0o700), name)
            self.assertEqual(owner_mode(self.secret), (0, 0, 0o600), name)
            if os.path.islink(self.ssh()) or os.path.isfile(self.ssh()):
                os.unlink(self.ssh())
            else:
                shutil.rmtree(self.ssh())


if __name__ == "__main__":
    unittest.main()
