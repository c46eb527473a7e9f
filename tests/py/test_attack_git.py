"""A repository address with credentials in it (a password, a token) clones
without the secret ever being readable by another user: no process shows it
in /proc/<pid>/cmdline or environ while a clone from a local git host on
loopback runs, the cloned configuration keeps none, and the file that handed
it to git is gone afterwards. The log shows the address masked."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import subprocess
import threading
import time
import unittest

import accounts
import create_app
import git_http
import nginx

import qm_apps as A
import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
SECRET = "s3cr3t-t0ken-4711"


class ProcWatch(object):
    """While active, a thread reads every process's command line and
    environment over and over; seen lists each one that held a needle."""

    def __init__(self, needles):
        self.needles = [n.encode() for n in needles]
        self.seen, self.passes = [], 0
        self._stop = False
        self._thread = threading.Thread(target=self._watch)

    def _watch(self):
        me = str(os.getpid())
        while not self._stop:
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or pid == me:
                    continue
                for part in ("cmdline", "environ"):
                    try:
                        with open("/proc/%s/%s" % (pid, part), "rb") as f:
                            data = f.read()
                    except OSError:
                        continue
                    if any(n in data for n in self.needles):
                        self.seen.append((pid, part, data.replace(b"\0", b" ")[:300]))
            self.passes += 1

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join(30)
        return False


def setUpModule():
    accounts.open_to_users(ROOT)
    work = create_app.project(ROOT + "/work")
    create_app.bare_repo(ROOT, "shop", work)


def leftovers(user):
    home = C.user_home(user)
    return [n for n in os.listdir(home) if "cred" in n]


class Step(unittest.TestCase):
    """git clone through the job's command step, as the create job runs it."""

    _n = 0

    def clone(self, user, userinfo, password, name="deploy"):
        Step._n += 1
        jid = "20250101-120000-%06x" % Step._n
        job = {"id": jid}
        C.ensure_dirs()
        testlib.write(J._lpath(jid), b"")
        d = ROOT + "/site-%d" % Step._n
        os.makedirs(d)
        os.chown(d, *accounts.ids(user))
        with git_http.Server(ROOT + "/repos", name, password, delay=0.05) as srv:
            url = srv.url("shop.git", userinfo)
            with ProcWatch([SECRET, SECRET.replace("-", "%2D")]) as watch:
                J.step(job, user, ["git", "clone", "--branch", "main", url, d + "/app"], d, "", timeout=60,
                       extra_env=A.git_env(user, 1))
            authorised = srv.authorised
        return d + "/app", testlib.read(J._lpath(jid)), watch, authorised, srv

    def test_address_forms(self):
        cases = [
            (accounts.WWW, "deploy:" + SECRET, SECRET, "deploy"),
            (ISO, "deploy:" + SECRET, SECRET, "deploy"),
            (ISO, SECRET, "", SECRET),                                    # a token alone
            (ISO, "deploy:" + SECRET.replace("-", "%2D") + "%40x", SECRET + "@x", "deploy"),   # escaped
        ]
        for user, userinfo, password, name in cases:
            app, log, watch, authorised, srv = self.clone(user, userinfo, password, name)
            self.assertTrue(os.path.isfile(app + "/artisan"), (user, userinfo, log))
            self.assertGreater(authorised, 0)
            self.assertGreater(watch.passes, 0)
            self.assertEqual(watch.seen, [], userinfo)
            self.assertNotIn(SECRET, testlib.read(app + "/.git/config"))
            # the log masks all of the user information, a token alone too
            self.assertNotIn(SECRET, log)
            self.assertIn("$ git clone --branch main %s %s\n" % (srv.url("shop.git", "***"), app), log)
            self.assertEqual(leftovers(user), [])

    def test_wrong_password_fails_without_asking(self):
        Step._n += 1
        job = {"id": "20250101-120000-%06x" % Step._n}
        C.ensure_dirs()
        testlib.write(J._lpath(job["id"]), b"")
        with git_http.Server(ROOT + "/repos", "deploy", "right") as srv:
            with self.assertRaises(J.JobError) as cm:
                J.step(job, ISO, ["git", "clone", srv.url("shop.git", "deploy:wrong"), ROOT + "/nowhere"], "/", "",
                       timeout=30, extra_env=A.git_env(ISO, 1))
        self.assertEqual(str(cm.exception), "\"git clone http://***@127.0.0.1:%d/shop.git\" ended with "
                                            "exit code 128. See the log above." % srv.port)
        self.assertNotIn("wrong", testlib.read(J._lpath(job["id"])))
        self.assertEqual(leftovers(ISO), [])


class CreateJob(nginx.PanelCase):
    """The whole create job from a repository that wants credentials."""

    def test_clone_with_credentials(self):
        testlib.install_plugin()
        import php as php_fixture
        php_fixture.link_php(ROOT, "83")
        create_app.write_composer(C.COMPOSER_PHAR, ROOT + "/work")
        sid = self.p.add_site("cred.test")
        d = self.p.site_path(sid)
        os.chmod(d, 0o755)
        site = C.aa_site(sid)
        jid = time.strftime("%Y%m%d-%H%M%S-") + "c0ffee"
        with git_http.Server(ROOT + "/repos", "deploy", SECRET, delay=0.05) as srv:
            url = srv.url("shop.git", "deploy:" + SECRET)

            def add(st):
                rec = A.new_record(site, d, "create")
                rec["status"] = "creating"
                rec["git"]["repo"], rec["git"]["branch"] = url, "main"
                st["apps"][str(sid)] = rec
            C.update_state(add)
            C.ensure_dirs()
            J._save({"id": jid, "type": "create", "site_id": str(sid), "title": "Create", "status": "queued",
                     "params": {"source": "git", "repo": url, "branch": "main", "php": "83", "db": None,
                                "app_name": ""},
                     "created": int(time.time()), "result": None, "error": ""})
            with ProcWatch([SECRET]) as watch:
                p = subprocess.run([C.PY, C.PLUGIN + "/job.py", jid], cwd=C.PANEL, timeout=120,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        log = testlib.read(J._lpath(jid))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(J.get(jid)["status"], "done", log)
        self.assertEqual(watch.seen, [])
        self.assertIn("\n$ git clone --branch main %s %s/.qm_new\n" % (srv.url("shop.git", "***"), d), log)
        self.assertNotIn(SECRET, log)
        self.assertNotIn(SECRET, testlib.read(d + "/.git/config"))
        self.assertTrue(os.path.isfile(d + "/artisan"))
        self.assertEqual(leftovers(accounts.WWW), [])


if __name__ == "__main__":
    unittest.main()
