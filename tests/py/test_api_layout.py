"""The Deploy tab's layout switches through Api and the installed entry
script: the checks of convert_releases and unconvert_releases, their replies
and the job records they start."""
import testlib

import os
import unittest

import accounts
import artisan_app
import panel
import php as php_fixture
import qm_api as API
import qm_common as C
import qm_jobs as J
import qm_procs as P

ROOT = testlib.ROOT


def setUpModule():
    accounts.ensure()
    php_fixture.link_php(ROOT, "83")
    testlib.install_plugin()
    os.makedirs(C.UNIT_DIR, exist_ok=True)
    os.makedirs(P.CRON_DIR, exist_ok=True)


class Layout(unittest.TestCase):
    _n = 0

    def setUp(self):
        Layout._n += 1
        self.app = artisan_app.make("lay%d.test" % Layout._n)
        self.sid = str(self.app.sid)
        self.api = API.Api()
        # a conversion refused at once: the jobs started here end quickly
        os.symlink("releases/20240101-000000", self.app.dir + "/current")

    def edit(self, fn):
        C.update_state(lambda st: fn(st["apps"][self.sid]))

    def call(self, action, **fields):
        fields.setdefault("site_id", self.sid)
        return getattr(self.api, action)(fields)

    def started(self, reply, kind, title):
        self.assertEqual(reply["status"], True, reply)
        self.assertEqual(reply["msg"], "")
        self.assertEqual(list(reply["data"]), ["job"])
        rec = testlib.wait_job(reply["data"]["job"], timeout=60)
        self.assertEqual((rec["type"], rec["site_id"], rec["params"], rec["title"]), (kind, self.sid, {}, title))
        return rec

    def test_convert_checks_in_order(self):
        had_git = C.git_ok()
        cases = [
            (lambda a: a.update(deploy={"mode": "releases"}), "Already set up for zero-downtime deploys."),
            (lambda a: a.pop("git"), "Set the repository (and save) first: each release is built from it."),
            (lambda a: a.update(git={}), "Set the repository (and save) first: each release is built from it."),
            (lambda a: a.update(git={"repo": ""}), "Set the repository (and save) first: each release is built from it."),
        ]
        for change, text in cases:
            self.edit(lambda a: (a.pop("deploy", None), a.update(git={"repo": "https://h/x.git"})))
            self.edit(change)
            self.assertEqual(self.call("convert_releases"), {"status": False, "msg": text})
        self.assertTrue(had_git)
        for bad in ("", "12a", None):
            self.assertEqual(self.call("convert_releases", site_id=bad), {"status": False, "msg": "Pick an app."})
        self.assertEqual(self.call("convert_releases", site_id="99999"),
                         {"status": False, "msg": "That app is not managed by Quillmoor."})
        self.assertEqual(J.running_for(self.sid), None)

    def test_convert_without_git_on_the_server(self):
        self.edit(lambda a: a.update(git={"repo": "https://h/x.git"}))
        path = os.environ["PATH"]
        bare = ROOT + "/bin-without-git"
        os.makedirs(bare, exist_ok=True)
        os.environ["PATH"] = bare
        try:
            reply = self.call("convert_releases")
        finally:
            os.environ["PATH"] = path
        self.assertEqual(reply, {"status": False, "msg": "git is not installed on this server."})
        self.edit(lambda a: a.update(git={"repo": ""}))
        os.environ["PATH"] = bare
        try:
            reply = self.call("convert_releases")       # the repository comes first
        finally:
            os.environ["PATH"] = path
        self.assertEqual(reply["msg"], "Set the repository (and save) first: each release is built from it.")

    def test_convert_starts_the_job_and_refuses_a_second(self):
        self.edit(lambda a: a.update(git={"repo": "https://u:pw@h/x.git"},
                                     workers={"1": P.clean_worker({"processes": 1})}))
        os.environ["QM_SYSTEMCTL_DELAY"] = "1.5"       # the job's first stop takes a while
        try:
            reply = self.call("convert_releases")
        finally:
            del os.environ["QM_SYSTEMCTL_DELAY"]
        second = self.call("unconvert_releases")
        self.edit(lambda a: a.update(deploy={"mode": "releases"}))
        third = self.call("unconvert_releases")
        rec = self.started(reply, "convert", "Switch to zero-downtime deploys")
        self.assertEqual(second, {"status": False, "msg": "This app uses one folder already."})
        self.assertEqual(third, {"status": False, "msg": "\"Switch to zero-downtime deploys\" is still running for "
                                                         "this app. Wait for it to finish."})
        self.assertEqual(rec["status"], "failed")

    def test_unconvert(self):
        for change in (lambda a: a.pop("deploy", None), lambda a: a.update(deploy={}),
                       lambda a: a.update(deploy={"mode": "inplace"})):
            self.edit(change)
            self.assertEqual(self.call("unconvert_releases"),
                             {"status": False, "msg": "This app uses one folder already."})
        self.edit(lambda a: (a.update(deploy={"mode": "releases"}), a.pop("git")))   # needs no repository
        os.unlink(self.app.dir + "/current")
        rec = self.started(self.call("unconvert_releases"), "unconvert", "Switch back to one app folder")
        self.assertEqual((rec["status"], rec["error"]), ("failed", "No current release."))


if __name__ == "__main__":
    unittest.main()
