"""Jobs under a hostile tenant: a site user's command that ignores SIGTERM
must not outlive a cancel and run beside the app's next job, and no ended
job record keeps a password the tenant's job was given; a command whose
output the runner reads, in a group of its own, ends whole on a cancel
too. A stop signal that reaches the runner while its command is being
started, behind a launcher the user has stopped, still ends the runner at
once, and the command with it.
A command's output reaches the job log through a pipe the runner drains, so
the tenant cannot rewrite root's lines, and the log stops at its cap while
the command runs on."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import accounts
import artisan_app
import stopped_launch

import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
SYSTEMD_DIR = ROOT + "/run/systemd/system"
SECRETS = {"db": {"user": "u", "password": "s3cret"}, "list": [{"password": "pw", "keep": 1}], "password": "top"}
BLANKED = {"db": {"user": "u", "password": ""}, "list": [{"password": "", "keep": 1}], "password": ""}


def setUpModule():
    accounts.ensure()
    testlib.install_plugin()


def systemd(on):
    if on:
        os.makedirs(SYSTEMD_DIR, exist_ok=True)
    elif os.path.isdir(SYSTEMD_DIR):
        os.rmdir(SYSTEMD_DIR)


wait_for = testlib.wait_for


def command_group(runner):
    """The process group of the command the runner started (its child)."""
    kids = testlib.living(lambda p: p[2] == runner)
    return kids[0][3] if kids else None


def in_group(pgid):
    return [p[1] for p in testlib.living(lambda p: p[3] == pgid)]


class StubbornCommand(unittest.TestCase):
    """artisan "stubborn": the site user's shell and its sleep ignore SIGTERM."""

    def tearDown(self):
        systemd(False)

    def cancel_stubborn(self, name, user):
        app = artisan_app.make(name, user=user)
        rec = J.start("artisan", str(app.sid), {"args": ["stubborn", "60"]}, "Stubborn")
        wait_for(lambda: "$ php artisan stubborn 60" in testlib.read(J._lpath(rec["id"])))
        runner = J.get(rec["id"])["pid"]
        wait_for(lambda: command_group(runner))
        pg = command_group(runner)
        wait_for(lambda: "sleep" in in_group(pg))       # php, the shell that ignores TERM, its sleep
        self.addCleanup(lambda: testlib.group_gone(pg) or os.killpg(pg, 9))
        seen = []
        t = threading.Thread(target=J.cancel, args=(rec["id"],))
        t.start()
        # while the command still lives the job still counts: no second job of the app gets in
        while t.is_alive():
            if not testlib.group_gone(pg):
                seen.append(J.running_for(str(app.sid)) is not None)
            time.sleep(0.05)
        t.join()
        self.assertTrue(seen and all(seen), seen)
        # once cancel returns nothing of the command is left, and the record is final
        self.assertEqual(in_group(pg), [])
        after = J.get(rec["id"])
        self.assertEqual((after["status"], after["error"]), ("failed", "Stopped by the admin."))
        self.assertIsNone(J.running_for(str(app.sid)))
        nxt = J.start("artisan", str(app.sid), {"args": ["say"]}, "Next")
        self.assertEqual(testlib.wait_job(nxt["id"])["status"], "done")

    def test_detached_www(self):
        systemd(False)
        self.cancel_stubborn("stubborn.test", "www")

    def test_unit_dedicated_user(self):
        systemd(True)
        self.cancel_stubborn("stubborn-unit.test", accounts.ISOLATED)


class CapturedCommandCancelled(unittest.TestCase):
    """A deploy's migration preview: a site user's command whose output the
    runner reads, in a group of its own. A cancel while its children wait
    ends all of it, detached and as a unit."""

    def tearDown(self):
        systemd(False)

    def test_cancel_ends_it_whole(self):
        # the shell and its sleeps; as a unit they ignore SIGTERM
        for unit, user, trap in ((False, "www", ""), (True, accounts.ISOLATED, "trap '' TERM; ")):
            with self.subTest(unit=unit):
                systemd(unit)
                app = artisan_app.make("preview%d.test" % unit, user=user)
                pidf = app.dir + "/storage/pretend.pid"
                testlib.write(app.dir + "/storage/pretend.sh",
                              "%secho $$ > %s; sleep 300 & sleep 300; wait\n" % (trap, pidf))
                C.update_state(lambda st: st["apps"][str(app.sid)].setdefault("git", {}).update(
                    script="php artisan migrate --force"))
                rec = J.start("deploy", str(app.sid), {"pull": False}, "Deploy")
                wait_for(lambda: os.path.exists(pidf) and testlib.read(pidf).strip())
                pg = os.getpgid(int(testlib.read(pidf)))
                self.addCleanup(lambda pg=pg: testlib.group_gone(pg) or os.killpg(pg, signal.SIGKILL))
                wait_for(lambda: in_group(pg).count("sleep") == 2)
                self.assertNotEqual(pg, os.getpgid(J.get(rec["id"])["pid"]))   # not the runner's group
                J.cancel(rec["id"])
                self.assertEqual(in_group(pg), [])
                after = J.get(rec["id"])
                self.assertEqual((after["status"], after["error"]), ("failed", "Stopped by the admin."))


class FinalRecordsKeepNoPassword(unittest.TestCase):

    ID = "20250102-120000-abcdef"

    def setUp(self):
        C.ensure_dirs()

    def record(self, **kw):
        rec = {"id": self.ID, "type": "artisan", "site_id": "7", "params": SECRETS, "title": "T",
               "status": "running", "created": int(time.time()), "result": None, "error": ""}
        rec.update(kw)
        J._save(rec)

    def test_cancel(self):
        sleeper = subprocess.Popen(["setsid", "sleep", "30"])
        try:
            wait_for(lambda: os.getpgid(sleeper.pid) == sleeper.pid)
            self.record(pid=sleeper.pid, pid_start=testlib.process_start(sleeper.pid))
            J.cancel(self.ID)
            sleeper.wait(timeout=10)
        finally:
            if sleeper.poll() is None:
                sleeper.kill()
                sleeper.wait()
        rec = J.get(self.ID)
        self.assertEqual((rec["status"], rec["params"]), ("failed", BLANKED))

    def test_listing_marks_a_dead_job(self):
        p = subprocess.Popen(["true"])
        p.wait()
        self.record(pid=p.pid)
        listed = [r for r in J.listing(50) if r["id"] == self.ID]
        self.assertEqual(listed[0]["params"], BLANKED)
        rec = J.get(self.ID)
        self.assertEqual((rec["status"], rec["params"]), ("failed", BLANKED))

    def test_queued_job_cancelled_before_its_runner(self):
        self.record(status="queued")
        J.cancel(self.ID)
        self.assertEqual(J.get(self.ID)["params"], BLANKED)


class StopWhileStarting(unittest.TestCase):

    def test_stop_signal_ends_the_runner(self):
        app = artisan_app.make("stall.test", user=accounts.ISOLATED)
        jid = "20250101-120000-00c0de"
        C.ensure_dirs()
        J._save({"id": jid, "type": "artisan", "site_id": str(app.sid), "params": {"args": ["say"], "timeout": 600},
                 "title": "T", "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        t = stopped_launch.Traced(lambda: J.run(jid))
        launcher = t.launcher(20)
        os.kill(t.pid, signal.SIGTERM)
        t0 = time.time()
        ok, status, _ = t.result(10)
        self.assertLess(time.time() - t0, 5)
        self.assertFalse(ok)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status)
        deadline = time.time() + 5
        while not testlib.process_gone(launcher) and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(testlib.process_gone(launcher))


LOG_CAP = 64 << 20
LOG_OUTPUT_CAP = LOG_CAP - (1 << 20)
RUNNER = "import sys, qm_jobs; qm_jobs.run(sys.argv[1])"

# Run as the site user from inside its command: what its streams are, and
# whether it can cut or rewrite what they lead to.
PROBE = r"""
import os
def attempt(name, fn):
    try:
        fn()
        return name + " ok"
    except OSError as e:
        return "%s %d" % (name, e.errno)
def reopen():
    os.close(os.open("/proc/self/fd/1", os.O_WRONLY | os.O_TRUNC))
print(" ".join(os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2)), flush=True)
print(attempt("ftruncate", lambda: os.ftruncate(1, 0)), flush=True)
print(attempt("lseek", lambda: os.lseek(1, 0, os.SEEK_SET)), flush=True)
print(attempt("reopen", reopen), flush=True)
os.write(2, b"FAILED: forged by the tenant\n")
"""


def left_out_line(n):
    return b"\n... %d bytes of output left out (the job log is capped at 64 MiB)\n" % n


def queued_artisan(jid, sid, args, timeout=None):
    C.ensure_dirs()
    params = {"args": args}
    if timeout is not None:
        params["timeout"] = timeout
    J._save({"id": jid, "type": "artisan", "site_id": str(sid), "params": params, "title": "T",
             "status": "queued", "created": int(time.time()), "result": None, "error": ""})
    testlib.write(J._lpath(jid), b"")


def start_runner(jid, out=subprocess.DEVNULL):
    p = subprocess.Popen([sys.executable, "-c", RUNNER, jid], stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    return p


def peak_kib(pid):
    """VmHWM of a living process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def log_head(jid, n=4096):
    with open(J._lpath(jid), "rb") as f:
        return f.read(n)


class JobLogIsRoots(unittest.TestCase):
    """The log's descriptor never reaches the tenant's command, even from a
    runner whose own standard streams its launcher pointed at the log."""

    def test_command_gets_a_pipe_and_cannot_rewrite_roots_lines(self):
        for n, user in enumerate((accounts.WWW, accounts.ISOLATED)):
            with self.subTest(user=user):
                app = artisan_app.make("logfd%d.test" % n, user=user)
                testlib.write(app.dir + "/probe.py", PROBE)
                os.chown(app.dir + "/probe.py", *accounts.ids(user))
                jid = "20250103-120000-0f00d%d" % n
                queued_artisan(jid, app.sid, ["run", "/usr/bin/python3 probe.py"])
                J.say(jid, "root's own line")
                with open(J._lpath(jid), "ab") as log:
                    runner = start_runner(jid, out=log)
                self.assertEqual(runner.wait(timeout=60), 0)
                self.assertEqual(J.get(jid)["status"], "done")
                text = testlib.read(J._lpath(jid))
                head = "root's own line\n\n$ php artisan run '/usr/bin/python3 probe.py'\n"
                self.assertTrue(text.startswith(head), text)
                self.assertTrue(text.endswith("\nFAILED: forged by the tenant\n\nDone.\n"), text)
                lines = text[len(head):].splitlines()
                m = re.match(r"/dev/null (pipe:\[\d+\]) (pipe:\[\d+\])$", lines[0])
                self.assertTrue(m and m.group(1) == m.group(2), lines)
                # the pipe is root's: it cannot be opened again by name either
                self.assertEqual(lines[1:], ["ftruncate 22", "lseek 29", "reopen 13", "FAILED: forged by the tenant",
                                             "", "Done."])


class JobLogCap(unittest.TestCase):
    """Output past the cap is drained and dropped, counted in one line; the
    command runs on to its end or its time limit, and the runner's memory
    stays where it was."""

    def watch(self, jid, runner, timeout):
        """(peak KiB when the command began, the last peak seen, seconds the job took)."""
        t0 = time.time()
        wait_for(lambda: b"$ php artisan run" in log_head(jid), timeout=30)
        first = last = peak_kib(runner.pid)
        while runner.poll() is None:
            now = peak_kib(runner.pid)
            if now:
                last = now
            if time.time() - t0 > timeout:
                runner.kill()
                self.fail("the job did not end")
            time.sleep(0.05)
        return first, last, time.time() - t0

    def check_log(self, jid, total=None):
        """The log's output part: zeros up to the cap, then the one line. The
        bytes left out, and what follows that line."""
        data = testlib.read(J._lpath(jid), True)
        self.assertLessEqual(len(data), LOG_CAP)
        start = data.index(b"\0")
        kept = LOG_OUTPUT_CAP - start
        self.assertEqual(data[start:start + kept].count(b"\0"), kept)
        m = re.match(br"\n\.\.\. (\d+) bytes of output left out \(the job log is capped at 64 MiB\)\n",
                     data[start + kept:start + kept + 200])
        self.assertTrue(m, data[start + kept:start + kept + 200])
        left = int(m.group(1))
        if total is not None:
            self.assertEqual(left, total - kept)
        rest = data[start + kept + m.end():]
        self.assertEqual(rest.count(b"bytes of output left out"), 0)
        return left, rest

    def test_endless_output_stops_at_the_cap_and_runs_to_its_limit(self):
        app = artisan_app.make("flood.test")
        jid = "20250103-120000-f100d0"
        queued_artisan(jid, app.sid, ["run", "cat /dev/zero"], timeout=4)
        runner = start_runner(jid)
        self.addCleanup(lambda: runner.poll() is not None or runner.kill())
        wait_for(lambda: command_group(runner.pid), timeout=30)
        pg = command_group(runner.pid)
        self.addCleanup(lambda: testlib.group_gone(pg) or os.killpg(pg, 9))
        first, last, took = self.watch(jid, runner, 60)
        rec = J.get(jid)
        self.assertEqual((rec["status"], rec["error"]), ("failed", "Stopped after 0 minutes."))
        self.assertGreaterEqual(took, 3.5)   # not stopped at the cap: it ran to its time limit
        left, rest = self.check_log(jid)
        self.assertGreater(left, 0)
        self.assertTrue(rest.startswith(b"\nFAILED: Stopped after 0 minutes.\nTraceback"), rest[:200])
        self.assertTrue(testlib.group_gone(pg))
        self.assertLess(last - first, 16 * 1024, (first, last))

    def test_output_past_the_cap_is_counted_and_the_command_ends(self):
        app = artisan_app.make("flood-iso.test", user=accounts.ISOLATED)
        jid = "20250103-120000-f100d1"
        total = (200 << 20) + 7
        queued_artisan(jid, app.sid, ["run", "head -c %d /dev/zero; echo finished > flood.done" % total])
        runner = start_runner(jid)
        self.addCleanup(lambda: runner.poll() is not None or runner.kill())
        first, last, _ = self.watch(jid, runner, 60)
        self.assertEqual(J.get(jid)["status"], "done")
        self.assertEqual(testlib.read(app.dir + "/flood.done"), "finished\n")
        _, rest = self.check_log(jid, total)
        self.assertEqual(rest, b"\nDone.\n")
        self.assertLess(last - first, 16 * 1024, (first, last))

    def test_later_steps_keep_their_lines(self):
        app = artisan_app.make("flood-steps.test")
        job = {"id": "20250103-120000-f100d2"}
        C.ensure_dirs()
        testlib.write(J._lpath(job["id"]), b"")
        J.step(job, "www", ["head", "-c", str(70 << 20), "/dev/zero"], app.dir, "83")
        with self.assertRaises(J.JobError):
            J.step(job, "www", ["sh", "-c", "echo hello; exit 3"], app.dir, "83")
        data = testlib.read(J._lpath(job["id"]), True)
        head = b"\n$ head -c %d /dev/zero\n" % (70 << 20)
        self.assertEqual(data, head + b"\0" * (LOG_OUTPUT_CAP - len(head)) +
                         left_out_line((70 << 20) - (LOG_OUTPUT_CAP - len(head))) +
                         b"\n$ sh -c 'echo hello; exit 3'\n" + left_out_line(6))


if __name__ == "__main__":
    unittest.main()
