"""The git settings and the deploy key through Api: what git_save stores (a
trimmed address, the default branch, a script with its carriage returns
taken out and counted in characters), every refusal in its order with the
state untouched, git.last kept; git_key making the site user's key with the
real ssh-keygen (www and a dedicated user under Site Isolation) once, and
refusing links and foreign files planted in .ssh with nothing written
outside; and both actions through the installed entry script."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

import accounts
import panel

import qm_api as API
import qm_common as C

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID = accounts.ids(ISO)[0]
accounts.open_to_users(ROOT)
REPO_MSG = "Use an HTTPS (https://github.com/you/app.git) or SSH (git@github.com:you/app.git) repository address."


class Case(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()

    def setUp(self):
        Case._n += 1
        self.name = "git%d.test" % Case._n
        self.sid = testlib.managed_site(self.p, self.name)

    def call(self, action, **fields):
        fields.setdefault("site_id", self.sid)
        return getattr(self.api, action)(fields)

    def git(self):
        return C.load_state()["apps"][self.sid]["git"]


class GitSave(Case):
    def test_stores(self):
        last = {"at": 1, "took": 2, "commit": "abc x", "job": "j", "ok": True}

        def put_last(st):
            st["apps"][self.sid]["git"]["last"] = last
            st["apps"][self.sid]["git"]["extra"] = 1
        C.update_state(put_last)
        cases = [
            ({"repo": "  https://u:tok@git.example/you/app.git \n", "branch": " feature/x-1.2 ", "script": "a\r\nb\r\n"},
             ("https://u:tok@git.example/you/app.git", "feature/x-1.2", "a\nb\n")),
            ({"repo": "git@host.example:you/app.git"}, ("git@host.example:you/app.git", "main", "")),
            ({"repo": "ssh://git@host/x.git", "branch": "", "script": "  # comment\n\n\rphp artisan x\r"},
             ("ssh://git@host/x.git", "main", "  # comment\n\nphp artisan x")),
            ({"repo": ""}, ("", "main", "")),
        ]
        for fields, (repo, branch, script) in cases:
            r = self.call("git_save", **fields)
            self.assertEqual(r, {"status": True, "msg": "Deploy settings saved", "data": None})
            self.assertEqual(self.git(), {"repo": repo, "branch": branch, "script": script, "last": last, "extra": 1})

    def test_script_limit_counts_characters(self):
        line = "\u00e9" * 9 + "\r\n"          # ten characters once the CR is gone, twenty bytes
        ok = line * 2000
        self.assertTrue(self.call("git_save", script=ok)["status"])
        self.assertEqual(self.git()["script"], ("\u00e9" * 9 + "\n") * 2000)
        r = self.call("git_save", script=ok + "x")
        self.assertEqual(r, {"status": False, "msg": "The deploy script is too long."})

    def test_refusals(self):
        state0 = testlib.read(C.STATE_FILE)
        cases = [
            ({"site_id": ""}, "Pick an app."),
            ({"site_id": "x1", "repo": "http://bad"}, "Pick an app."),
            ({"repo": "http://git.example/a.git"}, REPO_MSG),
            ({"repo": "git@-oProxyCommand=x:a.git"}, REPO_MSG),
            ({"repo": "https://a b"}, REPO_MSG),
            ({"repo": "https://ok/a.git", "branch": "-x"}, "That branch name is not valid."),
            ({"branch": "a..b"}, "That branch name is not valid."),
            ({"branch": "a b"}, "That branch name is not valid."),
            ({"branch": "b" * 101}, "That branch name is not valid."),
            ({"branch": "main\nx"}, "That branch name is not valid."),
            ({"branch": "-x", "script": "x" * 20001}, "That branch name is not valid."),
            ({"script": "x" * 20001}, "The deploy script is too long."),
            ({"site_id": "999", "repo": "https://ok/a.git", "script": "x" * 20000},
             "That app is not managed by Quillmoor."),
        ]
        for fields, msg in cases:
            with self.subTest(fields=fields):
                self.assertEqual(self.call("git_save", **fields), {"status": False, "msg": msg})
        self.assertEqual(testlib.read(C.STATE_FILE), state0)
        self.assertTrue(self.call("git_save", branch="b" * 100)["status"])
        self.p.delete_site(int(self.sid))
        self.assertEqual(self.call("git_save"),
                         {"status": False, "msg": "The aaPanel website of this app was deleted."})


@unittest.skipUnless(shutil.which("ssh-keygen"), "ssh-keygen is not installed")
class GitKey(Case):
    def setUp(self):
        super().setUp()
        for user in ("www", ISO):
            shutil.rmtree(C.TOOLS + "/home/" + user, ignore_errors=True)

    def ssh(self, user="www"):
        return C.TOOLS + "/home/" + user + "/.ssh"

    def test_made_once(self):
        for user, uid in (("www", WWW_UID), (ISO, ISO_UID)):
            with self.subTest(user=user):
                self.p.isolate(int(self.sid), None if user == "www" else user)
                r = self.call("git_key")
                self.assertEqual(r["msg"], "Deploy key ready: add it to your repository as a read-only deploy key")
                key = r["data"]["key"]
                self.assertEqual(list(r["data"]), ["key"])
                self.assertRegex(key, r"\Assh-ed25519 [A-Za-z0-9+/=]+ quillmoor@%s\Z" % C.hostname().replace(".", r"\."))
                k = self.ssh(user) + "/qm_" + self.sid
                for p, mode in ((self.ssh(user), 0o700), (k, 0o600)):
                    st = os.lstat(p)
                    self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (uid, WWW_GID, mode), p)
                self.assertEqual(os.lstat(k + ".pub").st_uid, uid)
                ino = os.stat(k).st_ino
                self.assertEqual(self.call("git_key"), r)
                self.assertEqual(os.stat(k).st_ino, ino)

    def test_planted_entries_refused(self):
        elsewhere = testlib.rooted("/root/elsewhere-%s" % self.sid)
        os.makedirs(elsewhere, mode=0o700)
        secret = testlib.write(elsewhere + "/secret", "PRIVATE\n", 0o600)
        home = C.TOOLS + "/home/www"
        os.makedirs(home, exist_ok=True)
        os.chown(home, WWW_UID, WWW_GID)
        k = self.ssh() + "/qm_" + self.sid

        def ssh_dir(owner=WWW_UID):
            os.makedirs(self.ssh())
            os.chown(self.ssh(), owner, WWW_GID)

        def owned(path, uid=WWW_UID):
            os.chown(path, uid, WWW_GID)

        cases = [
            ("ssh is a link", lambda: os.symlink(elsewhere, self.ssh())),
            ("ssh is a file", lambda: testlib.write(self.ssh(), "x")),
            ("ssh of another user", lambda: ssh_dir(ISO_UID)),
            ("public key a link", lambda: (ssh_dir(), os.symlink(secret, k + ".pub"))),
            ("private key a link", lambda: (ssh_dir(), os.symlink(elsewhere + "/new", k))),
            ("public key a fifo", lambda: (ssh_dir(), os.mkfifo(k + ".pub"))),
            ("public key of root", lambda: (ssh_dir(), testlib.write(k + ".pub", "ssh-ed25519 AAAA root\n"))),
            ("private key of root", lambda: (ssh_dir(), testlib.write(k, "ROOT KEY\n", 0o600))),
            ("public key a hard link", lambda: (ssh_dir(), os.link(secret, k + ".pub"))),
        ]
        for name, plant in cases:
            with self.subTest(name):
                plant()
                r = self.call("git_key")
                self.assertFalse(r["status"], r)
                self.assertNotIn("PRIVATE", r["msg"])
                self.assertEqual(sorted(os.listdir(elsewhere)), ["secret"])
                st = os.stat(secret)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o600))
                self.assertEqual(testlib.read(secret), "PRIVATE\n")
                if os.path.islink(self.ssh()) or os.path.isfile(self.ssh()):
                    os.unlink(self.ssh())
                else:
                    shutil.rmtree(self.ssh())
        # with nothing planted it works
        self.assertTrue(self.call("git_key")["status"])

    def test_refusals(self):
        self.assertEqual(self.call("git_key", site_id=" 1"), {"status": False, "msg": "Pick an app."})
        self.assertEqual(self.call("git_key", site_id="999"),
                         {"status": False, "msg": "That app is not managed by Quillmoor."})
        self.p.delete_site(int(self.sid))
        self.assertEqual(self.call("git_key"), {"status": False, "msg": "The aaPanel website of this app was deleted."})
        self.assertFalse(os.path.lexists(self.ssh()))


class EntryScript(Case):
    """git_save and webhook_set as the panel calls them: its interpreter in the
    panel folder, the installed plugin, the panel's request object."""

    def test_actions(self):
        plugin = testlib.install_plugin()
        code = (
            "import json, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public, quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "get = public.dict_obj()\n"
            "get.site_id = sys.argv[2]\n"
            "get.repo = 'https://tok@git.example/you/app.git'\n"
            "get.script = 'php artisan migrate --force\\r\\n'\n"
            "print(json.dumps(plugin.git_save(get)))\n"
            "get = public.dict_obj()\n"
            "get.site_id = sys.argv[2]\n"
            "get.on = '0'\n"
            "print(json.dumps(plugin.webhook_set(get)))\n"
        )
        env = dict(os.environ, PYTHONPATH=self.p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, self.sid], cwd=self.p.panel, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = [json.loads(l) for l in out.stdout.splitlines()]
        self.assertEqual(lines[0], {"status": True, "msg": "Deploy settings saved", "data": None})
        self.assertEqual(lines[1], {"status": True, "msg": "Deploy on push is off", "data": {"url": "", "secret": ""}})
        self.assertEqual(self.git()["repo"], "https://tok@git.example/you/app.git")
        self.assertEqual(self.git()["script"], "php artisan migrate --force\n")


if __name__ == "__main__":
    unittest.main()
