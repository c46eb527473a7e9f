"""The app page against a hostile tenant: git config planted in the checkout
must not run anything as root, an app folder linked into another site must
not show that site's files, and a huge composer.json or a FIFO in place of
.env must neither fill memory nor block the panel."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import subprocess
import sys
import unittest

import accounts
import panel
import tenant

import qm_api as API
import qm_common as C

ROOT = testlib.ROOT
accounts.ensure()
accounts.open_to_users(ROOT)
ISO = accounts.ISOLATED
GIT_ENV = dict(GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@x", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@x",
               GIT_CONFIG_NOSYSTEM="1", HOME=ROOT)
NONE_DECLARED = {"horizon": False, "reverb": False, "octane": False}


def git(d, *args):
    return subprocess.run(["git", "-C", d] + list(args), check=True, env=dict(os.environ, **GIT_ENV),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True).stdout.strip()


def hand_to(path, user):
    uid, gid = accounts.ids(user)
    for top, dirs, names in os.walk(path):
        for n in [top] + [os.path.join(top, x) for x in dirs + names]:
            os.lchown(n, uid, gid)


def page_in_child(sid, timeout=30):
    """app_detail in a fresh interpreter: (reply, the child's peak memory in KiB).
    A call that blocks fails the test."""
    code = ("import json, resource, qm_api\n"
            "r = qm_api.Api().app_detail({'site_id': '%d'})\n"
            "print(json.dumps([r, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))\n" % sid)
    try:
        p = subprocess.run([sys.executable, "-c", code], env=dict(os.environ), timeout=timeout,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    except subprocess.TimeoutExpired:
        raise AssertionError("the app page blocked")
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return json.loads(p.stdout)


class AppPage(unittest.TestCase):
    _ids = 5000

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()

    def site(self, name, user):
        AppPage._ids += 1
        sid = self.p.add_site(name, site_id=AppPage._ids)
        if user != "www":
            self.p.isolate(sid, user)
        hand_to(self.p.site_path(sid), user)
        return sid

    def manage(self, sid, d, **rec):
        full = {"site_id": sid, "dir": d, "workers": {}}
        full.update(rec)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), full))

    def detail(self, sid):
        r = self.api.app_detail({"site_id": str(sid)})
        self.assertIs(r["status"], True, r)
        return r["data"]

    def test_planted_git_config_runs_nothing_as_root(self):
        marks = ROOT + "/git-marks"
        os.makedirs(marks, exist_ok=True)
        os.chmod(marks, 0o1777)
        for user in ("www", ISO):
            with self.subTest(user=user):
                sid = self.site("gitcfg-%s.test" % user, user)
                d = self.p.site_path(sid) + "/app"
                os.makedirs(d)
                git(d, "init", "-q", "-b", "main")
                testlib.write(d + "/a.txt", "1\n")
                git(d, "add", ".")
                git(d, "commit", "-q", "-m", "one")
                hand_to(d, user)
                mark = "%s/%d" % (marks, sid)
                hook = d + "/.git/qm-hook"

                def plant():
                    testlib.write(hook, "#!/bin/sh\nid -u >> %s\n" % mark, 0o755)
                    with open(d + "/.git/config", "a") as f:
                        f.write("[core]\n\tfsmonitor = %s\n\tpager = %s\n" % (hook, hook))
                    testlib.write(d + "/a.txt", "2\n")
                tenant.as_user(user, plant)
                self.manage(sid, d)
                info = self.detail(sid)["git"]["info"]
                self.assertEqual((info["branch"], info["dirty"]), ("main", 1))
                ran = testlib.read(mark).split() if os.path.exists(mark) else []
                self.assertNotIn("0", ran)
                self.assertEqual(set(ran), {str(accounts.ids(user)[0])})   # git ran it, as the site user

    def test_current_linked_to_another_site_shows_nothing_of_it(self):
        victim = self.site("victim.test", "www")
        vd = self.p.laravel_app(self.p.site_path(victim) + "/app")
        testlib.write(vd + "/.env", "APP_ENV=victim-secret\nDB_CONNECTION=mysql\nDB_DATABASE=victim_db\n")
        self.p.add_db(victim, "victim_db", "victim")
        testlib.write(vd + "/composer.json", '{"require": {"laravel/horizon": "^5"}}')
        testlib.write(vd + "/storage/logs/laravel.log", "v" * 5000)
        git(vd, "init", "-q", "-b", "victim-branch")
        git(vd, "add", ".")
        git(vd, "commit", "-q", "-m", "victim")
        hand_to(vd, "www")
        self.manage(victim, vd)
        seen = self.detail(victim)
        self.assertEqual((seen["app_env"], seen["packages"]["horizon"], seen["logs_size"], seen["deploy"]["db"]),
                         ("victim-secret", True, 5000, "victim_db"))

        sid = self.site("attacker.test", ISO)
        base = self.p.site_path(sid)
        tenant.as_user(ISO, os.symlink, vd, base + "/current")
        self.manage(sid, base + "/current", deploy={"mode": "releases"})
        data = self.detail(sid)
        self.assertEqual((data["env_exists"], data["app_env"], data["db_connection"], data["warnings"]),
                         (False, None, None, ["There is no .env file yet."]))
        self.assertEqual(data["packages"], NONE_DECLARED)
        self.assertEqual((data["logs_size"], data["has_artisan"]), (0, False))
        self.assertIsNone(data["git"]["info"])
        self.assertIsNone(data["deploy"]["db"])
        self.assertNotIn("victim-secret", json.dumps(data))
        self.assertNotIn("victim-branch", json.dumps(data))

    def test_logs_linked_to_a_root_folder_count_nothing(self):
        private = ROOT + "/root-private"
        testlib.write(private + "/big.bin", "r" * 7000)
        sid = self.site("loglink.test", "www")
        d = self.p.laravel_app(self.p.site_path(sid))
        hand_to(d, "www")
        tenant.as_user("www", os.symlink, private, d + "/storage/logs")
        self.manage(sid, d)
        self.assertEqual(self.detail(sid)["logs_size"], 0)

    def test_huge_composer_json_fills_no_memory(self):
        sid = self.site("hugejson.test", "www")
        d = self.p.site_path(sid)
        head = '{"require": {"laravel/horizon": "^5", "laravel/framework": "^11.0"}, "pad": "'

        def plant():
            with open(d + "/composer.json", "w") as f:
                f.write(head)
                f.truncate(3 << 30)   # sparse: 3 GiB read as text would end the panel
        tenant.as_user("www", plant)
        self.manage(sid, d)
        r, peak_kib = page_in_child(sid)
        self.assertIs(r["status"], True, r)
        self.assertEqual((r["data"]["packages"], r["data"]["laravel"]), (NONE_DECLARED, ""))
        self.assertLess(peak_kib, 256 * 1024)

    def test_fifo_in_place_of_env_and_composer_json_does_not_block(self):
        sid = self.site("fifo.test", ISO)
        d = self.p.site_path(sid)
        tenant.as_user(ISO, os.mkfifo, d + "/.env")
        tenant.as_user(ISO, os.mkfifo, d + "/composer.json")
        self.manage(sid, d)
        r, _ = page_in_child(sid)
        self.assertIs(r["status"], True, r)
        data = r["data"]
        self.assertEqual((data["env_exists"], data["warnings"], data["deploy"]["db"], data["packages"]),
                         (False, ["There is no .env file yet."], None, NONE_DECLARED))


if __name__ == "__main__":
    unittest.main()
