"""The job actions through Api: the job list for all apps and for one, a
job's log followed by byte offset, a dead job marked failed, and the stop
button against a real sleeping process as the runner."""
import testlib

import os
import json
import shutil
import subprocess
import sys
import time
import unittest

import qm_api as API
import qm_common as C
import qm_jobs as J

WINDOW = 524288
DEAD = "The job stopped unexpectedly (server restart or killed)."


def jid(n, day="20250101"):
    return "%s-%06d-%06x" % (day, n // 60 * 100 + n % 60, n)


def record(i, **kw):
    rec = {"id": i, "type": "artisan", "site_id": None, "params": {}, "title": "T", "status": "done",
           "created": 1, "result": None, "error": ""}
    rec.update(kw)
    J._save(rec)
    return rec


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class Jobs(unittest.TestCase):

    def setUp(self):
        C.ensure_dirs()
        shutil.rmtree(C.JOBS)
        C.ensure_dirs()
        self.api = API.Api()

    def call(self, action, **fields):
        return getattr(self.api, action)(fields)

    def test_listing(self):
        for n in range(45):
            record(jid(n), site_id=("7" if n % 3 == 0 else None if n % 3 == 1 else 8), title="job %d" % n)
        everything = self.call("jobs")
        self.assertEqual((everything["status"], everything["msg"]), (True, "ok"))
        self.assertEqual([r["title"] for r in everything["data"]], ["job %d" % n for n in range(44, 4, -1)])
        for sid in ("", None, "abc", "7x"):
            self.assertEqual(self.call("jobs", site_id=sid)["data"], everything["data"])
        self.assertEqual([r["title"] for r in self.call("jobs", site_id="7")["data"]],
                         ["job %d" % n for n in range(42, -1, -3)])
        self.assertEqual([r["title"] for r in self.call("jobs", site_id="8")["data"]][:2], ["job 44", "job 41"])
        self.assertEqual(self.call("jobs", site_id="999")["data"], [])

    def test_replies_blank_passwords_and_mask_credentials(self):
        i = jid(1)
        record(i, status="queued", created=int(time.time()),
               params={"db": {"name": "shop", "password": "dbpw"}, "auth": {"user": "a", "password": "authpw"},
                       "repo": "https://user:tok3n@git.example.com/r.git"})
        for reply in (self.call("jobs")["data"][0], self.call("job_log", id=i)["data"]["job"]):
            self.assertEqual(reply["params"], {"db": {"name": "shop", "password": ""},
                                               "auth": {"user": "a", "password": ""},
                                               "repo": "https://***@git.example.com/r.git"})
        self.assertEqual(J.get(i)["params"]["db"]["password"], "dbpw")    # what is stored stays

    def test_log_by_offset(self):
        i = jid(171)                                          # ...-0000ab
        record(i)
        self.assertEqual(self.call("job_log", id=i)["data"], {"job": J.get(i), "text": "", "offset": 0})
        # 2 MiB whose last window begins in the middle of a two-byte character
        body = b"a" * (2 * 1048576 - WINDOW - 1) + "é".encode() + b"\x1b[32mgreen\x1b[0m" + b"b" * (WINDOW - 15)
        testlib.write(J._lpath(i), body)
        size = len(body)
        self.assertEqual(size, 2 * 1048576)
        d = self.call("job_log", id=i, offset="")["data"]
        self.assertEqual(d["offset"], size)
        self.assertEqual(d["text"], "\ufffd" + "green" + "b" * (WINDOW - 15))
        self.assertEqual(self.call("job_log", id=i, offset=str(size))["data"]["text"], "")
        self.assertEqual(self.call("job_log", id=i, offset=size)["data"]["offset"], size)
        self.assertEqual(self.call("job_log", id=i, offset=str(size + 10))["data"]["text"], d["text"])
        with open(J._lpath(i), "ab") as f:
            f.write(b"new line\n")
        self.assertEqual(self.call("job_log", id=i, offset=str(size))["data"],
                         {"job": J.get(i), "text": "new line\n", "offset": size + 9})
        self.assertEqual(self.call("job_log", id=i, offset="1a"),
                         {"status": False, "msg": "invalid literal for int() with base 10: '1a'"})
        for bad in ("../" + i, i.upper(), i + "\n", "", "x"):
            self.assertEqual(self.call("job_log", id=bad, offset="1a"), {"status": False, "msg": "Job not found."})

    def test_a_dead_job_is_never_running(self):
        old = jid(3, day="20240101")
        record(old, status="running", pid=dead_pid(), created=1)
        for n in range(6):                                   # five newer ones: the listing passes it by
            record(jid(10 + n))
        d = self.call("job_log", id=old)["data"]
        self.assertEqual((d["job"]["status"], d["job"]["error"]), ("failed", DEAD))
        self.assertTrue(d["job"]["ended"])
        self.assertEqual(J.get(old)["status"], "failed")

    def test_cancel(self):
        done = jid(4)
        record(done)
        self.assertEqual(self.call("job_cancel", id=done), {"status": False, "msg": "That job is not running."})
        self.assertEqual(self.call("job_cancel", id="nope"), {"status": False, "msg": "That job is not running."})
        runner = subprocess.Popen(["sleep", "30"], start_new_session=True)
        try:
            live = jid(5)
            record(live, status="running", pid=runner.pid, pid_start=testlib.process_start(runner.pid),
                   created=int(time.time()))
            self.assertEqual(self.call("job_cancel", id=live), {"status": True, "msg": "Job stopped", "data": None})
            runner.wait(timeout=10)
            rec = J.get(live)
            self.assertEqual((rec["status"], rec["error"]), ("failed", "Stopped by the admin."))
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()


class EntryScript(unittest.TestCase):
    """The Deploy tab's actions as the panel calls them: the installed entry
    script in the panel folder, with the panel's own request objects."""

    def test_through_the_entry_script(self):
        import panel
        p = panel.Panel()
        plugin = testlib.install_plugin()
        C.ensure_dirs()
        i = jid(7)
        record(i, site_id="12", title="Entry job")
        testlib.write(J._lpath(i), "hello\n")
        code = (
            "import json, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public, quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "def get(**kw):\n"
            "    g = public.dict_obj()\n"
            "    for k, v in kw.items(): setattr(g, k, v)\n"
            "    return g\n"
            "print(json.dumps([plugin.jobs(get(site_id='12')), plugin.job_log(get(id=sys.argv[2], offset='0')),\n"
            "                  plugin.job_cancel(get(id=sys.argv[2])), plugin.deploy_settings(get(site_id='12')),\n"
            "                  plugin.rollback(get(site_id='12', release='x')),\n"
            "                  plugin.snapshot_delete(get(site_id='12', snapshot='../x')),\n"
            "                  plugin.convert_releases(get()), plugin.deploy(get(site_id='999'))]))\n"
        )
        env = dict(os.environ, PYTHONPATH=p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, i], cwd=p.panel, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        r = json.loads(out.stdout)
        self.assertEqual([x["title"] for x in r[0]["data"]], ["Entry job"])
        self.assertEqual((r[1]["data"]["text"], r[1]["data"]["offset"]), ("hello\n", 6))
        self.assertEqual([x["msg"] for x in r[2:]], ["That job is not running.", "That app is not managed by Quillmoor.",
                                                     "Pick a release.", "bad snapshot", "Pick an app.",
                                                     "That app is not managed by Quillmoor."])


if __name__ == "__main__":
    unittest.main()
