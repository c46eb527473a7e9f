"""Background jobs: the job store, starting through the systemd-run stand-in
or detached, the runner (run by the installed job.py under this interpreter),
cancelling real process groups, listing and clean-up, and reading the log."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import accounts
import artisan_app

import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
SYSTEMD_DIR = ROOT + "/run/systemd/system"
ID = "20250101-120000-abcdef"


def systemd(on):
    if on:
        os.makedirs(SYSTEMD_DIR, exist_ok=True)
    elif os.path.isdir(SYSTEMD_DIR):
        os.rmdir(SYSTEMD_DIR)


def clear_jobs():
    if os.path.isdir(C.JOBS):
        for n in os.listdir(C.JOBS):
            p = os.path.join(C.JOBS, n)
            if os.path.isdir(p):
                os.rmdir(p)
            else:
                os.unlink(p)


def record(jid=ID, **kw):
    rec = {"id": jid, "type": "artisan", "site_id": "7", "params": {}, "title": "T", "status": "queued",
           "created": int(time.time()), "result": None, "error": ""}
    rec.update(kw)
    C.ensure_dirs()
    J._save(rec)
    return rec


def runner(jid, wait=True):
    """The runner as the unit or nohup starts it: PY, the installed job.py, the id."""
    p = subprocess.Popen([C.PY, C.PLUGIN + "/job.py", jid], cwd=C.PANEL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if wait:
        out, err = p.communicate(timeout=60)
        return p.returncode, out, err
    return p


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


gone = testlib.process_gone
group_gone = testlib.group_gone


wait_for = testlib.wait_for


def action_log():
    try:
        return testlib.read(C.LOG_FILE)
    except OSError:
        return ""


def setUpModule():
    testlib.install_plugin()


class Store(unittest.TestCase):
    def setUp(self):
        clear_jobs()

    def test_valid_id(self):
        for bad in ["", None, 5, "20250101-120000-ABCDEF", "x/" + ID, ID[:-1], ID + "0", ID + "\n",
                    "../../../etc/x", ID.replace("-", "_")]:
            self.assertFalse(J.valid_id(bad), bad)
        self.assertTrue(J.valid_id(ID))
        systemd(False)
        made = J.start("exts", None, {"php": "83", "exts": []}, "x")["id"]
        self.assertTrue(J.valid_id(made))
        testlib.wait_job(made)

    def test_get(self):
        self.assertIsNone(J.get(ID))                          # no file
        testlib.write(J._jpath(ID), "{")
        self.assertIsNone(J.get(ID))
        testlib.write(J._jpath(ID), "[1, 2]")                 # JSON, but no record
        self.assertIsNone(J.get(ID))
        rec = record(extra={"kept": [1, "x"]})
        self.assertEqual(J.get(ID), rec)
        self.assertIsNone(J.get(ID + "\n"))

    def test_save_format(self):
        rec = record(params={"a": {"b": 1}})
        text = testlib.read(J._jpath(ID))
        self.assertEqual(text, json.dumps(rec, indent=1))
        self.assertEqual(stat.S_IMODE(os.stat(J._jpath(ID)).st_mode), 0o600)
        self.assertEqual(J._jpath(ID), C.JOBS + "/" + ID + ".json")
        self.assertEqual(J._lpath(ID), C.JOBS + "/" + ID + ".log")

    def test_say(self):
        C.ensure_dirs()
        for msg in ["two\n\n", "", "crlf\r\n", "a\nb", " sp "]:
            J.say(ID, msg)
        self.assertEqual(testlib.read(J._lpath(ID), True), b"two\n\ncrlf\r\na\nb\n sp \n")
        os.unlink(J._lpath(ID))
        J.say(ID, "again")
        self.assertEqual(testlib.read(J._lpath(ID)), "again\n")
        self.assertEqual(stat.S_IMODE(os.stat(J._lpath(ID)).st_mode), 0o600)

    def test_alive(self):
        me = os.getpid()
        start = testlib.process_start(me)
        dead = dead_pid()
        # whole seconds against the clock's fraction: start early in a second,
        # so "119 seconds ago" cannot turn into 120 while the table is checked
        while time.time() % 1 > 0.5:
            time.sleep(0.05)
        now = int(time.time())
        table = [
            ({"status": "done", "pid": me}, False),
            ({"status": "failed", "pid": me}, False),
            ({"status": "queued", "created": now - 119}, True),
            ({"status": "queued", "created": now - 120}, False),
            ({"status": "queued"}, False),
            ({"status": "queued", "pid": 0, "created": now}, True),     # pid 0: not written yet
            ({"status": "running", "pid": dead}, False),
            ({"status": "running", "pid": me}, True),
            ({"status": "running", "pid": str(me)}, False),             # not a number
            ({"status": "running", "pid": -1}, False),
            # with the runner's start noted: only while its number names that very process
            ({"status": "running", "pid": me, "pid_start": start}, True),
            ({"status": "running", "pid": me, "pid_start": start + 1}, False),   # another process got its number
            ({"status": "running", "pid": me, "pid_start": start - 1}, False),
            ({"status": "running", "pid": me, "pid_start": str(start)}, False),
            ({"status": "running", "pid": me, "pid_start": None}, False),
            ({"status": "running", "pid": dead, "pid_start": start}, False),
            ({"status": "done", "pid": me, "pid_start": start}, False),
        ]
        for rec, want in table:
            self.assertEqual(J.alive(rec), want, rec)

    def test_import_makes_nothing(self):
        fresh = ROOT + "/fresh-root"
        p = testlib.python("import qm_jobs, os, sys; print(os.path.exists(sys.argv[1]))",
                           fresh, env={"QUILLMOOR_ROOT": fresh})
        self.assertEqual(p.stdout.strip(), "False")                  # not even the root was made
        os.makedirs(fresh)
        p = testlib.python("import qm_jobs, os, sys; print(qm_jobs.TYPES[:3], os.listdir(sys.argv[1]))", fresh,
                           env={"QUILLMOOR_ROOT": fresh})
        self.assertEqual(p.stdout.strip(), "['create', 'artisan', 'composer'] []")
        self.assertEqual(len(J.TYPES), 15)
        self.assertTrue(issubclass(J.JobError, RuntimeError))


class Start(unittest.TestCase):
    def setUp(self):
        clear_jobs()
        systemd(False)
        for f in ("systemd-run.log", "systemctl.log"):
            if os.path.exists(ROOT + "/" + f):
                os.unlink(ROOT + "/" + f)
        os.environ.pop("QM_SYSTEMD_RUN_FAIL", None)

    def tearDown(self):
        systemd(False)
        os.environ.pop("QM_SYSTEMD_RUN_FAIL", None)

    def test_unknown_kind(self):
        C.ensure_dirs()
        with self.assertRaises(ValueError) as cm:
            J.start("bogus", "7", {}, "x")
        self.assertEqual(str(cm.exception), "unknown job")
        self.assertEqual(os.listdir(C.JOBS), [])

    def test_refused_while_alive(self):
        record(title="Old one", created=int(time.time()) - 60)
        with self.assertRaises(ValueError) as cm:
            J.start("artisan", "7", {"args": []}, "New")
        self.assertEqual(str(cm.exception), "\"Old one\" is still running for this app. Wait for it to finish.")
        self.assertEqual(sorted(os.listdir(C.JOBS)), [ID + ".json"])
        # an integer site id is the same app
        with self.assertRaises(ValueError):
            J.start("artisan", 7, {"args": []}, "New")
        # 200 seconds old and no runner: dead, so the new start goes ahead
        record(title="Old one", created=int(time.time()) - 200)
        new = J.start("artisan", "7", {"args": []}, "New")
        old = J.get(ID)
        self.assertEqual(old["status"], "failed")
        self.assertEqual(old["error"], "The job stopped unexpectedly (server restart or killed).")
        testlib.wait_job(new["id"])

    def test_a_runner_whose_number_another_process_got(self):
        # After a reboot, or any reuse of the number: the record's pid is a
        # live process with another start time, so the runner is gone and
        # the app's next job starts. With the start time right it still runs.
        other = subprocess.Popen(["sleep", "60"])
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        start = testlib.process_start(other.pid)
        record(title="Old one", status="running", pid=other.pid, pid_start=start)
        with self.assertRaises(ValueError) as cm:
            J.start("artisan", "7", {"args": []}, "New")
        self.assertEqual(str(cm.exception), "\"Old one\" is still running for this app. Wait for it to finish.")
        record(title="Old one", status="running", pid=other.pid, pid_start=start + 1)
        J.start("artisan", "7", {"args": []}, "New")
        old = J.get(ID)
        self.assertEqual((old["status"], old["error"]),
                         ("failed", "The job stopped unexpectedly (server restart or killed)."))
        self.assertIsNone(other.poll())   # and nothing signalled it

    def test_jobs_without_app_never_refused(self):
        # an extension job still running (alive: its pid is this process)
        record("20250101-110000-aaaaaa", type="exts", site_id=None, status="running", pid=os.getpid())
        b = J.start("exts", None, {"php": "83", "exts": []}, "two")
        c = J.start("exts", None, {"php": "83", "exts": []}, "three")
        self.assertEqual(testlib.wait_job(b["id"])["status"], "done")
        self.assertEqual(testlib.wait_job(c["id"])["status"], "done")

    def test_bytes_right_after_start(self):
        # with the panel's interpreter missing no runner gets going: what start wrote stays as it was
        os.rename(C.PY, C.PY + ".away")
        try:
            for on in (False, True):
                systemd(on)
                rec = J.start("artisan", "5", {"args": ["about"]}, "About")
                self.assertEqual(testlib.read(J._jpath(rec["id"])), json.dumps(rec, indent=1))
                self.assertEqual(testlib.read(J._lpath(rec["id"]), True), b"")
                self.assertEqual("unit" in rec, on)
                self.assertEqual(sorted(os.listdir(C.JOBS)), sorted([rec["id"] + ".json", rec["id"] + ".log"]))
                clear_jobs()
        finally:
            os.rename(C.PY + ".away", C.PY)

    def test_detached(self):
        rec = J.start("exts", None, {"php": "83", "exts": []}, "Install")
        self.assertEqual(list(rec), ["id", "type", "site_id", "params", "title", "status", "created", "result",
                                     "error"])
        self.assertEqual(rec["status"], "queued")
        self.assertTrue(abs(rec["created"] - time.time()) < 5)
        self.assertTrue(rec["id"].startswith(time.strftime("%Y%m%d-")))   # local date
        self.assertFalse(os.path.exists(ROOT + "/systemd-run.log"))
        done = testlib.wait_job(rec["id"])
        self.assertNotIn("unit", done)
        self.assertEqual(done["status"], "done", done)
        self.assertEqual(stat.S_IMODE(os.stat(J._lpath(rec["id"])).st_mode), 0o600)

    def test_detached_runner_session_and_folder(self):
        app = artisan_app.make("detached.test")
        rec = J.start("artisan", str(app.sid), {"args": ["wait", "30"]}, "Wait")
        wait_for(lambda: (J.get(rec["id"]) or {}).get("pid"))
        pid = J.get(rec["id"])["pid"]
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().split(") ", 1)[1].split()
        self.assertEqual(int(fields[2]), pid)            # process group leader
        self.assertEqual(int(fields[3]), pid)            # session of its own
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), C.PANEL)
        J.cancel(rec["id"])
        wait_for(lambda: gone(pid))

    def test_systemd_path(self):
        systemd(True)
        app = artisan_app.make("unit.test")
        rec = J.start("artisan", str(app.sid), {"args": ["say"]}, "Say")
        unit = "quillmoor-job-" + rec["id"]
        self.assertEqual(rec["unit"], unit)
        done = testlib.wait_job(rec["id"])
        # the runner's saves came after start's only one: both kept
        self.assertEqual(done["status"], "done", done)
        self.assertEqual(done["unit"], unit)
        self.assertIn("pid", done)
        line = testlib.read(ROOT + "/systemd-run.log").strip()
        self.assertEqual(line, "--unit=%s --collect --quiet --no-block -p Nice=5 -p KillMode=mixed "
                               "--working-directory=%s %s %s/job.py %s" % (unit, C.PANEL, C.PY, C.PLUGIN, rec["id"]))
        self.assertEqual(J.log_text(rec["id"])[0],
                         "\n$ php artisan say\nhello from artisan\nto stderr\n\nDone.\n")

    def test_systemd_run_fails(self):
        systemd(True)
        os.environ["QM_SYSTEMD_RUN_FAIL"] = "E" * 100 + "x" * 200
        rec = J.start("exts", None, {"php": "83", "exts": []}, "Install")
        self.assertNotIn("unit", rec)
        first = testlib.read(J._lpath(rec["id"])).split("\n")[0]
        self.assertEqual(first, "systemd-run failed (%s), starting directly" % ("x" * 200))
        done = testlib.wait_job(rec["id"])
        self.assertEqual(done["status"], "done")
        self.assertNotIn("unit", done)

    def test_starts_of_one_app_serialised(self):
        app = artisan_app.make("race.test")
        code = ("import qm_jobs, sys\n"
                "try:\n    print(qm_jobs.start('artisan', sys.argv[1], {'args': ['wait', '5']}, 'R')['id'])\n"
                "except ValueError as e:\n    print('refused')\n")
        procs = [testlib.popen(code, str(app.sid)) for _ in range(6)]
        outs = [p.communicate(timeout=60)[0].strip() for p in procs]
        started = [o for o in outs if o != "refused"]
        self.assertEqual(len(started), 1, outs)
        J.cancel(started[0])


class Runner(unittest.TestCase):
    def setUp(self):
        clear_jobs()
        systemd(False)

    def test_missing_record_writes_nothing(self):
        C.ensure_dirs()
        before = action_log()
        J.run(ID)                      # returns before it touches anything
        J.run("../" + ID)
        self.assertEqual(os.listdir(C.JOBS), [])
        self.assertEqual(action_log(), before)

    def test_final_record_not_run(self):
        for status in ("done", "failed"):
            rec = record(status=status, error="Stopped by the admin." if status == "failed" else "")
            before = testlib.read(J._jpath(ID), True)
            code, out, err = runner(ID)
            self.assertEqual(code, 0, err)
            self.assertEqual(testlib.read(J._jpath(ID), True), before)
            self.assertFalse(os.path.exists(J._lpath(ID)))
            self.assertEqual(J.get(ID), rec)

    def test_unknown_kinds(self):
        for kind in ("bogus", "do_create"):
            clear_jobs()
            record(type=kind)
            before = action_log()
            runner(ID)
            rec = J.get(ID)
            self.assertEqual(rec["status"], "failed")
            self.assertEqual(rec["error"], "'_do_%s'" % kind)
            log = testlib.read(J._lpath(ID))
            self.assertTrue(log.startswith("\nFAILED: '_do_%s'\nTraceback (most recent call last):\n" % kind), log)
            self.assertTrue(log.endswith("KeyError: '_do_%s'\n" % kind), log)
            lines = [l[20:] for l in action_log()[len(before):].splitlines()]
            self.assertEqual(lines, ["job %s %s failed '_do_%s'" % (ID, kind, kind)])

    def test_failed_deploy_alerts(self):
        clear_jobs()
        record(type="deploy")
        before = action_log()
        runner(ID)
        self.assertEqual(J.get(ID)["error"], "That app is not managed by Quillmoor.")
        lines = [l[20:] for l in action_log()[len(before):].splitlines()]
        # the alert goes out first (site 7 is no panel website: named by its id)
        self.assertEqual(lines, ["alert: [Quillmoor] 7: deploy failed",
                                 "job %s deploy failed That app is not managed by Quillmoor." % ID])

    def test_outcomes(self):
        app = artisan_app.make("runner.test")
        sid = str(app.sid)
        t0 = int(time.time())
        cases = [
            # params, status, error, log tail
            ({"args": ["say"]}, "done", "", "hello from artisan\nto stderr\n\nDone.\n"),
            ({"args": ["fail", "3"]}, "failed", "\"php artisan fail 3\" ended with exit code 3. See the log above.",
             "failing now\n\nFAILED: \"php artisan fail 3\" ended with exit code 3. See the log above.\n"),
            ({}, "failed", "'args'", None),
        ]
        for params, status, error, tail in cases:
            clear_jobs()
            record(site_id=sid, params=params)
            before = action_log()
            code, out, err = runner(ID)
            self.assertEqual(code, 0, err)
            rec = J.get(ID)
            self.assertEqual((rec["status"], rec["error"], rec["result"]), (status, error, None), rec)
            self.assertTrue(t0 <= rec["started"] <= rec["ended"] <= time.time())
            self.assertEqual(list(rec)[-4:], ["pid", "pid_start", "started", "ended"])
            log = testlib.read(J._lpath(ID))
            if tail is not None:
                self.assertTrue(log.endswith(tail), log)
                self.assertNotIn("Traceback", log)
            else:
                self.assertTrue(log.startswith("\nFAILED: 'args'\nTraceback (most recent call last):\n"), log)
                self.assertTrue(log.endswith("\nKeyError: 'args'\n"), log)
                self.assertIn("in _do_artisan", log)
            self.assertEqual(action_log()[len(before):][20:], "job %s artisan %s %s\n" % (ID, status, error))

    def test_context_errors(self):
        import panel
        import qm_apps as A
        p = panel.Panel()
        static = p.add_site("static-job.test", php="00")
        old_php = p.add_site("old-php-job.test", php="74")       # PHP 7.4 is not installed

        def manage(st):
            for sid in (static, old_php):
                st["apps"][str(sid)] = A.new_record(C.aa_site(sid), p.site_path(sid), "adopt")
        C.update_state(manage)
        for site_id, error, traced in [
                ("999", "That app is not managed by Quillmoor.", False),
                (str(static), "static-job.test has no PHP version set in aaPanel (static site). "
                              "Pick a PHP version for it first.", False),
                (str(old_php), "PHP 74 is not installed in aaPanel.", True)]:
            clear_jobs()
            record(site_id=site_id, params={"args": ["about"]})
            runner(ID)
            self.assertEqual(J.get(ID)["error"], error)
            log = testlib.read(J._lpath(ID))
            if traced:
                self.assertTrue(log.startswith("\nFAILED: %s\nTraceback" % error), log)
                self.assertTrue(log.endswith("in _ctx\nRuntimeError: %s\n" % error), log)
            else:
                self.assertEqual(log, "\nFAILED: %s\n" % error)

    def test_long_trace_cut(self):
        # an unexpected error whose text is long: the trace keeps its end
        record(type="exts", site_id=None, params={"php": "83", "exts": ["x" * 4000]})
        runner(ID)
        log = testlib.read(J._lpath(ID))
        trace = log.split("\n", 2)[2]
        self.assertFalse(trace.startswith("Traceback"))
        self.assertEqual(len(trace), 3000 + 1)
        self.assertTrue(trace.endswith("x" * 100 + "'\n"))

    def test_passwords_blanked_at_the_end(self):
        params = {"db": {"name": "d", "user": "u", "password": "s3cret"}, "auth": {"user": "a", "password": "pw"},
                  "list": [{"password": 5}], "password": "top"}
        record(type="staging_create", site_id="12", params=params)
        runner(ID)
        rec = J.get(ID)
        self.assertEqual(rec["params"], {"db": {"name": "d", "user": "u", "password": ""},
                                         "auth": {"user": "a", "password": ""},
                                         "list": [{"password": ""}], "password": ""})
        self.assertNotIn("s3cret", testlib.read(J._jpath(ID)))


class Listing(unittest.TestCase):
    def setUp(self):
        clear_jobs()

    def jid(self, n):
        return "20240101-%06d-%06x" % (n // 1000000, n % 1000000)

    def test_missing_folder(self):
        C.ensure_dirs()
        os.rename(C.JOBS, C.JOBS + ".away")
        try:
            self.assertEqual(J.listing(), [])
            self.assertIsNone(J.running_for(7))
            J.cleanup()
        finally:
            os.rename(C.JOBS + ".away", C.JOBS)

    def test_only_newest_400_read(self):
        record(self.jid(0), site_id="7", status="done")
        for i in range(1, 401):
            record(self.jid(i), site_id="8", status="done")
        self.assertEqual(J.listing(50, 7), [])
        self.assertIsNone(J.running_for(7))
        got = J.listing(3)
        self.assertEqual([r["id"] for r in got], [self.jid(400), self.jid(399), self.jid(398)])

    def test_site_filter_and_marking(self):
        now = int(time.time())
        dead = dead_pid()
        for i in range(10):
            record(self.jid(i), site_id="7", status="running", pid=dead)
        record(self.jid(20), site_id=8, status="running", pid=dead)        # another app, newest
        record(self.jid(21), site_id=None, status="done")
        got = J.listing(50, 7)
        self.assertEqual([r["id"] for r in got], [self.jid(i) for i in range(9, -1, -1)])
        self.assertEqual({r["status"] for r in got}, {"failed"})
        self.assertEqual(J.get(self.jid(20))["status"], "running")         # not reached by app 7's listing
        clear_jobs()
        for i in range(10):
            record(self.jid(i), site_id="7", status="running", pid=dead)
        got = J.listing(5)
        self.assertEqual([r["status"] for r in got], ["failed"] * 5)
        for r in got:
            self.assertEqual(r["error"], "The job stopped unexpectedly (server restart or killed).")
            self.assertTrue(now <= r["ended"] <= time.time())
            self.assertEqual(J.get(r["id"]), r)
        self.assertEqual([J.get(self.jid(i))["status"] for i in range(5)], ["running"] * 5)
        # a second listing writes nothing
        st = os.stat(J._jpath(self.jid(9)))
        J.listing(5)
        st2 = os.stat(J._jpath(self.jid(9)))
        self.assertEqual((st.st_ino, st.st_mtime_ns), (st2.st_ino, st2.st_mtime_ns))

    def test_string_and_integer_site_ids(self):
        record(self.jid(1), site_id="7", status="done")
        record(self.jid(2), site_id=7, status="done")
        record(self.jid(3), site_id="17", status="done")
        self.assertEqual([r["id"] for r in J.listing(50, 7)], [self.jid(2), self.jid(1)])
        self.assertEqual(J.listing(50, 7), J.listing(50, "7"))

    def test_dead_record_keeps_its_error_and_end(self):
        record(status="running", pid=dead_pid(), error="Earlier text", ended=12345)
        r = J.listing()[0]
        self.assertEqual((r["status"], r["error"], r["ended"]), ("failed", "Earlier text", 12345))

    def test_queued_grace(self):
        record(status="queued", created=int(time.time()) - 100)
        self.assertEqual(J.listing()[0]["status"], "queued")
        self.assertEqual(J.running_for("7")["id"], ID)
        record(status="queued", created=int(time.time()) - 130)
        self.assertEqual(J.listing()[0]["status"], "failed")
        self.assertIsNone(J.running_for("7"))

    def test_damaged_records_skipped(self):
        testlib.write(J._jpath(self.jid(5)), "[]")
        testlib.write(J._jpath(self.jid(4)), "{}")
        testlib.write(J._jpath(self.jid(3)), "{\"id\":")
        testlib.write(C.JOBS + "/" + self.jid(6) + ".log", "x")
        testlib.write(C.JOBS + "/" + self.jid(7) + ".json.tmp", "{}")
        record(self.jid(1), site_id="7", status="done")
        self.assertEqual([r["id"] for r in J.listing()], [self.jid(1)])
        self.assertIsNone(J.get(self.jid(5)))
        self.assertIsNone(J.running_for("7"))

    def test_changed_record_read_again(self):
        # the cache of parsed records must never hide a change
        old = int(time.time()) - 10
        record(status="done", title="first")
        os.utime(J._jpath(ID), (old, old))
        self.assertEqual(J.listing()[0]["title"], "first")
        self.assertEqual(J.listing()[0]["title"], "first")
        record(status="done", title="second")
        self.assertEqual(J.listing()[0]["title"], "second")
        record("20991231-235959-ffffff", status="done", title="newer")
        self.assertEqual(J.listing()[0]["title"], "newer")

    def test_cleanup(self):
        C.ensure_dirs()
        now = time.time()
        files = {"old.json": now - 30 * 86400 - 1, "old.log": now - 30 * 86400 - 1, "old.sh": now - 40 * 86400,
                 "keep.json": now - 30 * 86400 + 1, ".hidden": now - 90 * 86400}
        for n, t in files.items():
            testlib.write(C.JOBS + "/" + n, "x")
            os.utime(C.JOBS + "/" + n, (t, t))
        os.mkdir(C.JOBS + "/folder")
        os.utime(C.JOBS + "/folder", (now - 90 * 86400,) * 2)
        J.cleanup(30)
        self.assertEqual(sorted(os.listdir(C.JOBS)), [".hidden", "folder", "keep.json"])
        J.cleanup(0.00001)
        self.assertEqual(sorted(os.listdir(C.JOBS)), [".hidden", "folder"])


class LogText(unittest.TestCase):
    def setUp(self):
        clear_jobs()
        C.ensure_dirs()

    def put(self, data):
        testlib.write(J._lpath(ID), data)

    def test_offsets(self):
        self.put(b"a" * 99 + b"\n")
        self.assertEqual(J.log_text(ID, 0), ("a" * 99 + "\n", 100))
        self.assertEqual(J.log_text(ID), ("a" * 99 + "\n", 100))
        self.assertEqual(J.log_text(ID, 100), ("", 100))
        self.assertEqual(J.log_text(ID, 5000), ("a" * 99 + "\n", 100))
        self.assertEqual(J.log_text(ID, 60), ("a" * 39 + "\n", 100))
        self.assertEqual(J.log_text(ID, -1), ("", 0))
        self.assertEqual(J.log_text("20250101-120000-000000", 0), ("", 0))

    def test_window(self):
        data = bytes(bytearray(ord("a") + i % 26 for i in range(2097152)))
        self.put(data)
        text, off = J.log_text(ID, 0)
        self.assertEqual((text, off), (data[-524288:].decode(), 2097152))
        self.assertEqual(J.log_text(ID, 2000000), (data[2000000:].decode(), 2097152))
        self.assertEqual(J.log_text(ID, -5), (data[-524288:].decode(), 2097152))

    def test_cut_characters(self):
        euro = "\u20ac".encode()                       # three bytes
        # the window begins after the first byte of a euro sign: its two other bytes
        data = b"x" * 10 + euro + b"y" * (524288 - 2)
        self.put(data)
        text, off = J.log_text(ID, 0)
        self.assertEqual(text, "\ufffd\ufffd" + "y" * (524288 - 2))
        # a character written half: one U+FFFD now, one per remaining byte next time
        self.put(b"ok " + euro[:1])
        text, off = J.log_text(ID, 0)
        self.assertEqual((text, off), ("ok \ufffd", 4))
        with open(J._lpath(ID), "ab") as f:
            f.write(euro[1:] + b"!")
        self.assertEqual(J.log_text(ID, off), ("\ufffd\ufffd!", 7))

    def test_ansi(self):
        self.put(b"\x1b[1;32mOK\x1b[0m\n\x1b[?25lcur\x1b]0;title\x07\r\n\x1b[1;")
        text, off = J.log_text(ID, 0)
        self.assertEqual(text, "OK\ncur\x1b]0;title\x07\r\n\x1b[1;")
        with open(J._lpath(ID), "ab") as f:
            f.write(b"32mgreen")
        self.assertEqual(J.log_text(ID, off)[0], "32mgreen")
        self.assertEqual(J.ANSI.sub("", "\x1b[1;32mOK\x1b[0m"), "OK")


class Cancel(unittest.TestCase):
    def setUp(self):
        clear_jobs()
        systemd(False)
        if os.path.exists(ROOT + "/systemctl.log"):
            os.unlink(ROOT + "/systemctl.log")

    def tearDown(self):
        systemd(False)

    def test_not_running(self):
        C.ensure_dirs()
        for setup in (None, dict(status="done", pid=os.getpid()),
                      dict(status="queued", created=int(time.time()) - 121),
                      dict(status="running", pid=dead_pid())):
            clear_jobs()
            if setup is not None:
                record(**setup)
                before = testlib.read(J._jpath(ID), True)
            with self.assertRaises(ValueError) as cm:
                J.cancel(ID)
            self.assertEqual(str(cm.exception), "That job is not running.")
            if setup is not None:
                self.assertEqual(testlib.read(J._jpath(ID), True), before)
        with self.assertRaises(ValueError):
            J.cancel("../x")

    def running_step(self, app):
        rec = J.start("artisan", str(app.sid), {"args": ["wait", "60"]}, "Wait")
        wait_for(lambda: "$ php artisan wait 60" in testlib.read(J._lpath(rec["id"])))
        runner_pid = J.get(rec["id"])["pid"]
        # the step's own group: the php child of the runner and its sleep
        def step_group():
            for n in os.listdir("/proc"):
                if n.isdigit():
                    try:
                        with open("/proc/%s/stat" % n) as f:
                            rest = f.read().split(") ", 1)[1].split()
                    except (OSError, IndexError):
                        continue
                    if int(rest[1]) == runner_pid:
                        return int(n)
            return None
        wait_for(step_group)
        pg = step_group()
        wait_for(lambda: not group_gone(pg))
        return rec, runner_pid, pg

    def test_detached(self):
        app = artisan_app.make("cancel.test")
        rec, runner_pid, pg = self.running_step(app)
        before = J.get(rec["id"])
        J.cancel(rec["id"])
        wait_for(lambda: gone(runner_pid))
        wait_for(lambda: group_gone(pg), timeout=10)        # the step's command was stopped too
        time.sleep(0.2)
        after = J.get(rec["id"])
        self.assertEqual(after["status"], "failed")
        self.assertEqual(after["error"], "Stopped by the admin.")
        for k in ("pid", "started", "result"):
            self.assertEqual(after[k], before[k])
        self.assertNotIn("unit", after)
        log = testlib.read(J._lpath(rec["id"]))
        self.assertNotIn("FAILED", log)
        self.assertNotIn("Stopped", log)
        self.assertFalse(os.path.exists(ROOT + "/systemctl.log"))

    def test_unit(self):
        systemd(True)
        app = artisan_app.make("cancel-unit.test")
        rec, runner_pid, pg = self.running_step(app)
        before = J.get(rec["id"])
        J.cancel(rec["id"])
        self.assertIn("stop quillmoor-job-" + rec["id"], testlib.read(ROOT + "/systemctl.log"))
        wait_for(lambda: gone(runner_pid))
        wait_for(lambda: group_gone(pg), timeout=10)
        after = J.get(rec["id"])
        self.assertEqual((after["status"], after["error"]), ("failed", "Stopped by the admin."))
        for k in ("pid", "started", "unit", "result"):
            self.assertEqual(after[k], before[k])
        self.assertTrue(after["ended"] >= before["started"])
        self.assertNotIn("Stopped", testlib.read(J._lpath(rec["id"])))

    def test_before_the_runner_began(self):
        record(status="queued", created=int(time.time()) - 5)
        J.cancel(ID)
        rec = J.get(ID)
        self.assertEqual((rec["status"], rec["error"]), ("failed", "Stopped by the admin."))
        before = testlib.read(J._jpath(ID), True)
        runner(ID)                                 # a runner that begins late does not run it
        self.assertEqual(testlib.read(J._jpath(ID), True), before)
        self.assertFalse(os.path.exists(J._lpath(ID)))

    def hold_log(self):
        import fcntl
        f = open(J._lpath(ID), "a")
        fcntl.flock(f, fcntl.LOCK_EX)
        return f

    @staticmethod
    def waiting_for_lock(pid):
        """Whether process pid waits for a flock (a "->" line of /proc/locks)."""
        with open("/proc/locks") as f:
            return any("->" in l and l.split()[5] == str(pid) for l in f)

    def test_cancel_and_runner_beginning_at_once(self):
        # the runner reads "queued", then waits while a cancel marks the record: it must not run it
        record(status="queued", created=int(time.time()))
        testlib.write(J._lpath(ID), "")
        held = self.hold_log()
        p = runner(ID, wait=False)
        wait_for(lambda: self.waiting_for_lock(p.pid))
        J._save(dict(J.get(ID), status="failed", error="Stopped by the admin.", ended=int(time.time())))
        before = testlib.read(J._jpath(ID), True)
        held.close()
        p.communicate(timeout=30)
        self.assertEqual(testlib.read(J._jpath(ID), True), before)
        self.assertEqual(testlib.read(J._lpath(ID)), "")
        # a cancel that waits while the runner takes the record: it stops that runner's group
        import threading
        clear_jobs()
        record(status="queued", created=int(time.time()))
        testlib.write(J._lpath(ID), "")
        held = self.hold_log()
        t = threading.Thread(target=J.cancel, args=(ID,))
        t.start()
        wait_for(lambda: self.waiting_for_lock(os.getpid()))
        sleeper = subprocess.Popen(["setsid", "sleep", "30"])
        try:
            wait_for(lambda: os.getpgid(sleeper.pid) == sleeper.pid)
            J._save(dict(J.get(ID), status="running", pid=sleeper.pid, pid_start=testlib.process_start(sleeper.pid),
                         started=int(time.time())))
            held.close()
            t.join(30)
            sleeper.wait(timeout=10)
            self.assertEqual(sleeper.returncode, -signal.SIGTERM)
        finally:
            if sleeper.poll() is None:
                sleeper.kill()
        self.assertEqual((J.get(ID)["status"], J.get(ID)["error"]), ("failed", "Stopped by the admin."))

    def test_signal_reaches_the_group(self):
        # a job without a unit: SIGTERM goes to the process group of its pid
        sleeper = subprocess.Popen(["setsid", "sleep", "30"])
        try:
            wait_for(lambda: os.getpgid(sleeper.pid) == sleeper.pid)
            record(status="running", pid=sleeper.pid, pid_start=testlib.process_start(sleeper.pid))
            J.cancel(ID)
            sleeper.wait(timeout=10)
            self.assertEqual(sleeper.returncode, -signal.SIGTERM)
        finally:
            if sleeper.poll() is None:
                sleeper.kill()
        self.assertEqual(J.get(ID)["status"], "failed")

    def test_a_process_that_is_not_the_runner_is_never_signalled(self):
        # Whatever a record's pid names when it is not this job's runner (a
        # runner that died and whose number another process got, a record
        # that says another start), nothing is signalled: a record without
        # a start is marked stopped, one whose start is not that process's
        # is no running job at all; a unit that is not the job's own never
        # reaches systemctl.
        systemd(True)
        witness = Witness()
        self.addCleanup(witness.close)
        start = testlib.process_start(witness.pid)
        other = "quillmoor-job-20250101-120000-000000"
        cases = ({},                                            # a record without a start: not a runner's command line
                 {"unit": ""}, {"unit": other}, {"unit": "--all"}, {"unit": "quillmoor-job-" + ID + " --all"},
                 {"unit": ["quillmoor-job-" + ID]})
        for setup in cases:
            with self.subTest(setup=setup):
                clear_jobs()
                record(status="running", pid=witness.pid, **setup)
                J.cancel(ID)
                rec = J.get(ID)
                self.assertEqual((rec["status"], rec["error"]), ("failed", "Stopped by the admin."))
                self.assertFalse(os.path.exists(ROOT + "/systemctl.log"))
        stale = ({"pid_start": start + 1}, {"pid_start": start - 1}, {"pid_start": str(start)},
                 {"pid_start": None}, {"pid_start": float(start)}, {"unit": other, "pid_start": start + 1},
                 {"unit": "quillmoor-job-" + ID, "pid_start": start + 1})
        for setup in stale:
            with self.subTest(setup=setup):
                clear_jobs()
                record(status="running", pid=witness.pid, **setup)
                before = testlib.read(J._jpath(ID), True)
                with self.assertRaises(ValueError) as cm:
                    J.cancel(ID)
                self.assertEqual(str(cm.exception), "That job is not running.")
                self.assertEqual(testlib.read(J._jpath(ID), True), before)
                self.assertFalse(os.path.exists(ROOT + "/systemctl.log"))
        self.assertEqual(witness.signals(), [])
        os.kill(witness.pid, signal.SIGUSR1)                  # it would have told
        self.assertEqual(witness.signals(), ["SIGUSR1"])

    def test_a_record_without_a_start_stops_only_a_runner_of_root(self):
        # Written before runners noted their start: its pid counts as the
        # runner only for a process of root's whose command line is this
        # job's runner's.
        accounts.ensure()
        www = accounts.ids("www")
        folder = tempfile.mkdtemp(prefix="qm-posing-")     # outside the test root, which site users cannot enter
        self.addCleanup(shutil.rmtree, folder)
        for user, stopped in ((None, True), (www, False)):
            with self.subTest(user=user):
                clear_jobs()
                posing = posing_runner(ID, folder, user)
                try:
                    record(status="running", pid=posing.pid)
                    J.cancel(ID)
                    self.assertEqual((J.get(ID)["status"], J.get(ID)["error"]), ("failed", "Stopped by the admin."))
                    if stopped:
                        posing.wait(timeout=10)
                        self.assertEqual(posing.returncode, -signal.SIGTERM)
                    else:
                        time.sleep(0.3)
                        self.assertIsNone(posing.poll())
                finally:
                    if posing.poll() is None:
                        posing.kill()
                    posing.wait()

    def test_pid_one_is_never_signalled(self):
        # In a PID namespace of its own the caller is pid 1 with processes
        # beside it: the panel's job_cancel of a record naming pid 1 (kill(-1)
        # would reach them all) marks it stopped and signals nothing.
        out = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", _PID_ONE, ID,
                              Witness.CODE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        got = json.loads(out.stdout)
        self.assertEqual(got["me"], 1)
        for case in got["cases"]:
            with self.subTest(setup=case["setup"]):
                self.assertEqual(case["reply"], {"status": True, "msg": "Job stopped", "data": None})
                self.assertEqual(case["status"], ["failed", "Stopped by the admin."])
                self.assertEqual(case["beside"], [None] * 4)             # each alive until killed after
                self.assertEqual(case["signals"], [])


class Witness(object):
    """A process in a session of its own that notes every catchable signal
    it gets (and dies of none of them)."""

    CODE = ("import signal, sys, time\n"
             "names = ('SIGTERM', 'SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2', 'SIGCONT')\n"
             "def note(n, f):\n"
             "    sys.stdout.write(signal.Signals(n).name + '\\n')\n"
             "    sys.stdout.flush()\n"
             "for n in names:\n"
             "    signal.signal(getattr(signal, n), note)\n"
             "sys.stdout.write('ready\\n')\n"
             "sys.stdout.flush()\n"
             "while True:\n"
             "    time.sleep(1)\n")

    def __init__(self):
        self.p = subprocess.Popen([sys.executable, "-c", self.CODE], stdout=subprocess.PIPE, start_new_session=True)
        self.pid = self.p.pid
        assert self.p.stdout.readline() == b"ready\n"
        os.set_blocking(self.p.stdout.fileno(), False)
        self.seen = []

    def signals(self, settle=0.3):
        """The signals noted so far, after settle seconds for any on the way."""
        time.sleep(settle)
        try:
            self.seen += os.read(self.p.stdout.fileno(), 1 << 16).decode().split()
        except BlockingIOError:
            pass
        if self.p.poll() is not None:
            self.seen.append("ended %s" % self.p.returncode)
        return self.seen

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        self.p.stdout.close()


def posing_runner(jid, folder, ids=None):
    """A process whose command line is the runner's for jid (an interpreter,
    the installed job.py, the id), held in its interpreter's start-up (a
    sitecustomize in folder) so that it never runs the job; in a session of
    its own, as the user ids (uid, gid) when given."""
    testlib.write(folder + "/sitecustomize.py", "import time\ntime.sleep(60)\n")
    os.chmod(folder, 0o755)
    os.chmod(folder + "/sitecustomize.py", 0o644)
    cmd = ["/usr/bin/python3", C.PLUGIN + "/job.py", jid]
    if ids:
        cmd = ["setpriv", "--reuid=%d" % ids[0], "--regid=%d" % ids[1], "--clear-groups"] + cmd
    p = subprocess.Popen(cmd, start_new_session=True, cwd="/", env=dict(os.environ, PYTHONPATH=folder))
    want = ("\0".join(cmd[-3:]) + "\0").encode()

    def posing():
        with open("/proc/%d/cmdline" % p.pid, "rb") as f:
            return f.read() == want
    wait_for(posing)
    return p


_PID_ONE = r"""
import json, os, subprocess, sys, time
import qm_api as API
import qm_common as C
import qm_jobs as J
jid, witness_code = sys.argv[1], sys.argv[2]
with open("/proc/1/stat") as f:
    my_start = int(f.read().rsplit(") ", 1)[1].split()[19])
cases = []
for setup in ({}, {"unit": ""}, {"pid_start": my_start}, {"unit": "quillmoor-job-20250101-120000-000000"}):
    beside = [subprocess.Popen(["sleep", "60"]), subprocess.Popen(["setsid", "sleep", "60"]),
              subprocess.Popen(["sleep", "60"], start_new_session=True)]
    witness = subprocess.Popen([sys.executable, "-c", witness_code], stdout=subprocess.PIPE,
                               start_new_session=True, universal_newlines=True)
    assert witness.stdout.readline() == "ready\n"
    rec = {"id": jid, "type": "artisan", "site_id": "7", "params": {}, "title": "T", "status": "running",
           "created": int(time.time()), "result": None, "error": "", "pid": 1}
    rec.update(setup)
    C.ensure_dirs()
    J._save(rec)
    reply = API.Api().job_cancel({"id": jid})
    time.sleep(0.3)
    got = J.get(jid)
    for p in beside + [witness]:
        if p.poll() is None:
            p.kill()
    signals = witness.communicate()[0].split()
    cases.append({"setup": setup, "reply": reply, "status": [got["status"], got["error"]], "signals": signals,
                  "beside": [p.returncode if p.returncode != -9 else None for p in beside + [witness]]})
print(json.dumps({"me": os.getpid(), "cases": cases}))
"""


if __name__ == "__main__":
    unittest.main()
