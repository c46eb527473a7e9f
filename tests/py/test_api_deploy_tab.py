"""The Deploy tab's release actions through Api: the deploy settings with
their defaults and refusals, a rollback started as a job, and the removal of
a release that is not live, on releases folders of a real site user."""
import testlib

import os
import subprocess
import time
import unittest

import accounts
import artisan_app
import php as php_fixture
import qm_api as API
import qm_common as C
import qm_deploy as D
import qm_jobs as J

ROOT = testlib.ROOT
OLD, LIVE = "20250101-120000", "20250102-080000"


def setUpModule():
    accounts.ensure()
    php_fixture.link_php(ROOT, "83")
    testlib.install_plugin()


class Case(unittest.TestCase):
    _n = 0

    def setUp(self):
        Case._n += 1
        self.app = artisan_app.make("dt%d.test" % Case._n)
        self.sid = str(self.app.sid)
        self.base = self.app.dir
        self.api = API.Api()

    def call(self, action, **fields):
        fields.setdefault("site_id", self.sid)
        return getattr(self.api, action)(fields)

    def record(self):
        return C.load_state()["apps"][self.sid]

    def live_job(self):
        """A job of the app that is queued and not yet picked up."""
        jid = time.strftime("%Y%m%d-%H%M%S-") + "%06x" % Case._n
        J._save({"id": jid, "type": "artisan", "site_id": self.sid, "params": {}, "title": "Busy",
                 "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        self.addCleanup(J._save, dict(J.get(jid), status="failed"))
        return jid


class Deploy(Case):

    def started(self, reply):
        self.assertEqual((reply["status"], reply["msg"], list(reply.get("data") or {})), (True, "", ["job"]), reply)
        rec = J.get(reply["data"]["job"])
        testlib.wait_job(rec["id"], timeout=60)
        return rec["type"], rec["params"], rec["title"]

    def test_releases_layout(self):
        C.update_state(lambda st: st["apps"][self.sid].update(deploy={"mode": "releases"}))
        for ref, title in (("", "Zero-downtime deploy"), ("   ", "Zero-downtime deploy"),
                           (" release/next-beta ", "Zero-downtime deploy of release/next-beta"),
                           ("a1b2c3d", "Zero-downtime deploy of a1b2c3d"),
                           ("v" * 100, "Zero-downtime deploy of " + "v" * 100)):
            self.assertEqual(self.started(self.call("deploy", ref=ref, script_only="1")),
                             ("release", {"ref": ref.strip(), "trigger": "panel"}, title))
        for bad in ("v" * 101, "a b", "a:b", "a~1", "é", "-x", "--upload-pack=x", "a..b", "main\nx"):
            self.assertEqual(self.call("deploy", ref=bad),
                             {"status": False, "msg": "That branch, tag or commit is not valid."}, bad)
        self.assertEqual(self.call("deploy", ref="x\n\ny")["msg"], "That branch, tag or commit is not valid.")

    def test_in_place(self):
        for deploy in (None, {}, {"mode": "inplace"}, {"mode": "other"}):
            C.update_state(lambda st: st["apps"][self.sid].update(deploy=deploy))
            for flag, params, title in (("1", {"pull": False}, "Run deploy script"),
                                        ("YES", {"pull": False}, "Run deploy script"),
                                        ("On", {"pull": False}, "Run deploy script"),
                                        ("0", {"pull": True}, "Deploy (git pull + script)"),
                                        (" yes", {"pull": True}, "Deploy (git pull + script)"),
                                        (None, {"pull": True}, "Deploy (git pull + script)")):
                fields = {"ref": "../../bad ref"} if flag is None else {"ref": "-x", "script_only": flag}
                self.assertEqual(self.started(self.call("deploy", **fields)), ("deploy", params, title))

    def test_refusals(self):
        self.live_job()
        self.assertEqual(self.call("deploy"),
                         {"status": False, "msg": "\"Busy\" is still running for this app. Wait for it to finish."})
        static = artisan_app.make("dtstatic%d.test" % Case._n, tag="00")
        self.assertEqual(self.call("deploy", site_id=str(static.sid)),
                         {"status": False, "msg": "dtstatic%d.test has no PHP version set in aaPanel (static site). "
                                                  "Pick a PHP version for it first." % Case._n})
        self.assertEqual(self.call("deploy", site_id="1x"), {"status": False, "msg": "Pick an app."})


class Snapshots(Case):

    def test_now_and_restore_start_jobs(self):
        for action, fields, kind, params, title in (
                ("snapshot_now", {}, "snapshot", {}, "Database snapshot"),
                ("snapshot_restore", {"snapshot": "20250101-120000-shop"}, "restore_db",
                 {"snapshot": "20250101-120000-shop"}, "Restore database snapshot 20250101-120000-shop"),
                ("snapshot_restore", {}, "restore_db", {"snapshot": ""}, "Restore database snapshot ")):
            r = self.call(action, **fields)
            self.assertEqual((r["status"], r["msg"], list(r["data"])), (True, "", ["job"]), r)
            rec = J.get(r["data"]["job"])
            self.assertEqual((rec["type"], rec["params"], rec["title"]), (kind, params, title))
            rec = testlib.wait_job(rec["id"], timeout=60)
            self.assertEqual(rec["status"], "failed")       # the app has no MySQL database
        self.assertEqual(rec["error"], "bad snapshot")
        self.live_job()
        self.assertEqual(self.call("snapshot_now")["msg"],
                         "\"Busy\" is still running for this app. Wait for it to finish.")
        self.assertEqual(self.call("snapshot_now", site_id="a"), {"status": False, "msg": "Pick an app."})

    def test_delete(self):
        folder = D.snap_dir(self.sid)
        kept = testlib.write(folder + "/20250101-120000-shop.sql.gz", b"x")
        outside = testlib.write(ROOT + "/20250101-120000-shop.sql.gz", b"x")
        for bad in ("", "../20250101-120000-shop", "20250101-120000-a/b", "20250101-120000-shop\n", "x"):
            self.assertEqual(self.call("snapshot_delete", snapshot=bad), {"status": False, "msg": "bad snapshot"})
        self.assertTrue(os.path.exists(kept) and os.path.exists(outside))
        for _ in range(2):                                  # the second finds nothing: still a success
            self.assertEqual(self.call("snapshot_delete", snapshot="20250101-120000-shop"),
                             {"status": True, "msg": "Snapshot deleted", "data": None})
        self.assertFalse(os.path.exists(kept))


class Settings(Case):

    def save(self, **fields):
        return self.call("deploy_settings", **fields)

    def test_defaults_from_blanks(self):
        C.update_state(lambda st: st["apps"][self.sid].update(deploy={
            "mode": "releases", "webhook": {"enabled": True}, "meta": {"x": 1}, "history": [1],
            "health": {"enabled": True, "tries": 9, "extra": 1}, "snapshot": True}))
        self.assertEqual(self.save(), {"status": True, "msg": "Deploy settings saved", "data": None})
        dep = self.record()["deploy"]
        self.assertEqual((dep["keep"], dep["snapshot"], dep["health"]),
                         (5, False, {"enabled": False, "path": "/", "status": "200-399", "tries": 3}))
        self.assertEqual((dep["mode"], dep["webhook"], dep["meta"], dep["history"]),
                         ("releases", {"enabled": True}, {"x": 1}, [1]))
        self.save(keep=" 30 ", snapshot="Yes", health_enabled="on", health_path="  /up?x=1&y=%20 ",
                  health_status=" 200-204 ")
        dep = self.record()["deploy"]
        self.assertEqual((dep["keep"], dep["snapshot"], dep["health"]),
                         (30, True, {"enabled": True, "path": "/up?x=1&y=%20", "status": "200-204", "tries": 3}))
        self.save(keep="2", health_path="   ", health_status="302")
        dep = self.record()["deploy"]
        self.assertEqual((dep["keep"], dep["health"]["path"], dep["health"]["status"]), (2, "/", "302"))

    def test_a_record_without_deploy(self):
        C.update_state(lambda st: st["apps"][self.sid].pop("deploy", None))
        self.save(keep="7")
        self.assertEqual(list(self.record()["deploy"]), ["keep", "snapshot", "health"])
        self.assertFalse(D.is_releases(self.record()))

    def test_refusals_change_nothing(self):
        before = C.load_state()
        keep = "Keep 2 to 30 releases."
        path = "Health check path: e.g. / or /up"
        status = "Expected status: e.g. 200 or 200-399"
        for fields, text in [
            ({"keep": "0"}, keep), ({"keep": "1"}, keep), ({"keep": "31"}, keep),
            ({"keep": "abc"}, "invalid literal for int() with base 10: 'abc'"),
            ({"keep": "5.0"}, "invalid literal for int() with base 10: '5.0'"),
            ({"health_path": "up"}, path), ({"health_path": "/a b"}, path), ({"health_path": "/a#b"}, path),
            ({"health_path": "/u\np"}, path),
            ({"health_status": "   "}, status), ({"health_status": "600"}, status),
            ({"health_status": "099"}, status), ({"health_status": "2xx"}, status),
            ({"health_status": "200-"}, status), ({"health_status": "20\n0"}, status),
            ({"site_id": "x"}, "Pick an app."), ({"site_id": "99999"}, "That app is not managed by Quillmoor."),
        ]:
            self.assertEqual(self.save(**fields), {"status": False, "msg": text}, fields)
        self.assertEqual(C.load_state(), before)


class Releases(Case):

    def setUp(self):
        Case.setUp(self)
        for n in (OLD, LIVE):
            testlib.write(self.base + "/releases/%s/public/index.php" % n, "<?php")
        subprocess.run(["chown", "-R", "www:www", self.base + "/releases"], check=True)
        testlib.write(self.base + "/releases/%s/public/.user.ini" % OLD, "open_basedir=/x\n")
        subprocess.run(["chattr", "+i", self.base + "/releases/%s/public/.user.ini" % OLD], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", self.base], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        D.switch(C.aa_site(self.app.sid), LIVE)
        C.update_state(lambda st: st["apps"][self.sid].update(deploy={"mode": "releases"}))

    def test_rollback(self):
        for bad in ("", "latest", " " + OLD, OLD + "\n", "2025010-1200000"):
            self.assertEqual(self.call("rollback", release=bad), {"status": False, "msg": "Pick a release."})
        r = self.call("rollback", release=OLD)
        self.assertEqual((r["status"], r["msg"], list(r["data"])), (True, "", ["job"]), r)
        rec = J.get(r["data"]["job"])
        self.assertEqual((rec["type"], rec["site_id"], rec["params"], rec["title"]),
                         ("rollback", self.sid, {"release": OLD}, "Roll back to " + OLD))
        testlib.wait_job(rec["id"], timeout=60)
        self.live_job()
        self.assertEqual(self.call("rollback", release=OLD),
                         {"status": False, "msg": "\"Busy\" is still running for this app. Wait for it to finish."})

    def test_release_delete(self):
        for bad in ("", "20990101-000000", " " + OLD, OLD + "\n", "../x"):
            self.assertEqual(self.call("release_delete", release=bad), {"status": False, "msg": "Release not found."})
        self.assertEqual(self.call("release_delete", release=LIVE),
                         {"status": False, "msg": "That release is live. Roll back to another one first."})
        self.live_job()
        self.assertEqual(self.call("release_delete", release=OLD),
                         {"status": False, "msg": "A job is running for this app."})
        self.assertTrue(os.path.isdir(self.base + "/releases/" + OLD))

    def test_removal_and_one_that_leaves_the_folder(self):
        # a file that cannot be removed: the folder stays, and the reply says so
        testlib.write(self.base + "/releases/%s/pinned" % OLD, "x")
        subprocess.run(["chattr", "+i", self.base + "/releases/%s/pinned" % OLD], check=True)
        self.assertEqual(self.call("release_delete", release=OLD),
                         {"status": False, "msg": "Release %s could not be removed completely." % OLD})
        subprocess.run(["chattr", "-i", self.base + "/releases/%s/pinned" % OLD], check=True)
        self.assertEqual(self.call("release_delete", release=OLD),
                         {"status": True, "msg": "Release %s removed" % OLD, "data": None})
        self.assertFalse(os.path.lexists(self.base + "/releases/" + OLD))
        os.unlink(self.base + "/current")                    # without current any release may go
        self.assertEqual(self.call("release_delete", release=LIVE)["status"], True)

    def test_an_app_in_one_folder_has_no_releases(self):
        C.update_state(lambda st: st["apps"][self.sid].update(deploy={}))
        subprocess.run(["chattr", "-R", "-i", self.base + "/releases"], check=True)
        subprocess.run(["rm", "-rf", self.base + "/releases", self.base + "/current"], check=True)
        self.assertEqual(self.call("release_delete", release=OLD), {"status": False, "msg": "Release not found."})


if __name__ == "__main__":
    unittest.main()
