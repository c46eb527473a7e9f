"""The upkeep's daily Composer audit runs beside the pass: started in a
process of its own (the installed audit.py, in a transient unit through the
systemd-run stand-in, or detached without systemd) that the pass does not
wait for, at most one per app at a time (the panel's audit on demand
among them) and a few per pass, the pass waiting a few seconds in all for
their starts, the whole audit run within a time limit; the audit's result,
alert and failure line still reach audit.json, the panel and the action log
once it ends. Composer is a stand-in tool copy that sleeps as
long as it is told, run as the real site user through the real PHP CLI."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import pwd
import shutil
import signal
import threading
import time
import types
import unittest

import panel

import qm_api as API
import qm_common as C
import qm_monitor as M
import qm_procs as P
import qm_tick as K

ROOT = testlib.ROOT
FIX = ROOT + "/composer-fixture"
SYSTEMD = testlib.SYSTEMD_UNITS
RUN_LOG = testlib.SYSTEMD_RUN_LOG
ALERT = "panelPush.push_message_immediately"
# Each call appends its folder to calls, then leaves started, sleeps, answers.
PHAR = """<?php
$d = '%s';
file_put_contents("$d/calls", getcwd() . "\\n", FILE_APPEND);
touch("$d/started");
sleep((int)@file_get_contents("$d/sleep"));
echo (string)@file_get_contents("$d/out.txt");
/*%s*/
""" % (FIX, "x" * 500001)
REPORT = {"advisories": {"v/p": [{"advisoryId": "PKSA-1", "title": "Bad", "cve": "CVE-1"}]}}
# The tenant's Composer looking at what it was handed: its descriptors, ids
# and environment, kept in probe.json, then as PHAR.
PROBE = """<?php
$d = '%s';
$fds = [];
foreach (scandir('/proc/self/fd') as $f) {
    if ($f[0] != '.') $fds[$f] = @readlink("/proc/self/fd/$f");
}
preg_match_all('/^(Uid|Gid|Groups|CapEff):\\s*(.*)$/m', file_get_contents('/proc/self/status'), $m);
file_put_contents("$d/probe.json", json_encode(['fds' => $fds, 'ids' => array_combine($m[1], $m[2]), 'env' => getenv()], JSON_FORCE_OBJECT));
touch("$d/started");
sleep((int)@file_get_contents("$d/sleep"));
echo (string)@file_get_contents("$d/out.txt");
/*%s*/
""" % (FIX, "x" * 500001)


def log_lines():
    """The action log's lines but for the "alert: <title>" of each alert sent."""
    return [l[20:] for l in testlib.action_log().splitlines() if not l[20:].startswith("alert: ")]


def calls():
    try:
        return testlib.read(FIX + "/calls").splitlines()
    except OSError:
        return []


def unit_calls():
    """The audits' systemd-run calls (the pass's alert sender makes its own)."""
    try:
        return [l for l in testlib.read(RUN_LOG).splitlines() if l.startswith("--unit=quillmoor-audit-")]
    except OSError:
        return []


def audit_alerts(p):
    """Titles of the audit's alerts (the uptime check may report the
    website down meanwhile)."""
    return [c["mail"]["title"] for c in p.calls(ALERT) if "vulnerable package" in c["mail"]["title"]]


def runners(run=False):
    """Pids of the living audit.py processes of this root that watch an
    audit (that run it, with run)."""
    def mine(p):
        try:
            args = testlib.read("/proc/%d/cmdline" % p[0], True).split(b"\0")
        except OSError:
            return False
        return (C.PLUGIN + "/audit.py").encode() in args and (M.RUN_HERE.encode() in args) == run
    return [p[0] for p in testlib.living(mine)]


def composers():
    """Pids of the living Composers the site user runs."""
    www = pwd.getpwnam("www")

    def mine(p):
        try:
            return (os.stat("/proc/%d" % p[0]).st_uid == www.pw_uid and
                    C.COMPOSER_PHAR.encode() in testlib.read("/proc/%d/cmdline" % p[0], True))
        except OSError:
            return False
    return [p[0] for p in testlib.living(mine)]


class Audit(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        testlib.upkeep_root(plugin=True)
        cls.p = panel.Panel()
        os.makedirs(C.BIN, exist_ok=True)
        testlib.write(C.COMPOSER_PHAR, PHAR, 0o755)

    def setUp(self):
        testlib.upkeep_test({"alerts": {"channels": ["mail"], "webhook": "", "events": {}}})
        shutil.rmtree(M.MON, ignore_errors=True)
        shutil.rmtree(FIX, ignore_errors=True)
        os.makedirs(FIX)
        os.chmod(FIX, 0o777)
        self.p.clear_calls()
        self.answer(REPORT)

    def tearDown(self):
        # an audit still sending its alert would reach the next test's calls
        testlib.wait_for(lambda: not runners(), timeout=150)

    def answer(self, out, sleep=0):
        testlib.write(FIX + "/out.txt", out if isinstance(out, str) else json.dumps(out))
        testlib.write(FIX + "/sleep", str(sleep))

    def app(self, lock=True):
        """A website with a monitored app whose units are up to date (the pass
        only monitors it) and, unless lock is false, a composer.lock."""
        Audit._n += 1
        name = "a%d.test" % Audit._n
        sid = str(self.p.add_site(name))
        d = self.p.site_path(sid) + "/app"
        os.makedirs(d, exist_ok=True)
        if lock:
            testlib.write(d + "/composer.lock", "{}")
        www = pwd.getpwnam("www")
        os.chown(d, www.pw_uid, www.pw_gid)
        rec = {"site_id": int(sid), "dir": d, "workers": {}, "scheduler": {"enabled": False},
               "monitor": {"enabled": True}, "php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        C.update_state(lambda st: st["apps"].__setitem__(sid, rec))
        return sid, name, d

    def marks(self, sid):
        return M._rj(sid, "marks.json", {})

    def stored(self, sid):
        return M.audit_result(sid)

    def due_again(self, sid):
        marks = self.marks(sid)
        marks.pop("audit")
        M._wj(sid, "marks.json", marks)

    def test_a_long_audit_runs_beside_the_pass(self):
        sid, name, d = self.app()
        self.answer(REPORT, sleep=95)                      # most of Composer's 120 s
        t0 = time.monotonic()
        K._run()
        took = time.monotonic() - t0
        self.assertLess(took, 30)
        started = time.time()
        self.assertAlmostEqual(self.marks(sid)["audit"], started, delta=30)
        self.assertEqual(unit_calls(), ["--unit=quillmoor-audit-%s --collect --quiet --no-block -p Nice=5 "
                                        "-p RuntimeMaxSec=310 --working-directory=%s %s %s/audit.py %s"
                                        % (sid, C.PANEL, C.PY, C.PLUGIN, sid)])
        testlib.wait_for(lambda: os.path.exists(FIX + "/started"), timeout=60)
        self.assertTrue(M.audit_running(sid))
        with open(ROOT + "/units/quillmoor-audit-%s.pid" % sid) as f:
            pid = int(f.read())
        self.assertEqual(os.readlink("/proc/%d/cwd" % pid), C.PANEL)
        self.assertIsNone(self.stored(sid))

        # due again while it runs: the next pass finds it running and starts none
        self.due_again(sid)
        t0 = time.monotonic()
        K._run()
        self.assertLess(time.monotonic() - t0, 30)
        self.assertEqual(len(unit_calls()), 1)
        self.assertIn("audit", self.marks(sid))              # the running audit is the day's

        testlib.wait_for(lambda: self.stored(sid) is not None, timeout=150)
        res = self.stored(sid)
        self.assertEqual([(a["package"], a["id"]) for a in res["advisories"]], [("v/p", "PKSA-1")])
        self.assertGreater(res["at"], started + 90)
        testlib.wait_for(lambda: not M.audit_running(sid), timeout=20)
        self.assertEqual(calls(), [d])
        self.assertEqual(audit_alerts(self.p), ["[Quillmoor] %s: 1 vulnerable package" % name])
        self.assertEqual(log_lines(), [])

    def test_a_few_start_per_pass_without_systemd(self):
        os.rmdir(SYSTEMD)
        apps = [self.app() for _ in range(M.AUDIT_STARTS + 1)]
        bare, _, _ = self.app(lock=False)                  # nothing to audit: no process, no slot
        self.answer(REPORT, sleep=3)
        K._run()
        self.assertEqual(unit_calls(), [])
        first, last = apps[:-1], apps[-1]
        for sid, _, _ in first + [(bare, 0, 0)]:
            self.assertIn("audit", self.marks(sid), sid)
        self.assertNotIn("audit", self.marks(last[0]))      # left due for the next pass
        # the detached audits: sessions of their own, in the panel folder
        testlib.wait_for(lambda: len(calls()) == len(first), timeout=60)
        pids = runners()
        self.assertEqual(len(pids), len(first))
        for pid in pids:
            self.assertEqual(os.getsid(pid), pid)
            self.assertEqual(os.readlink("/proc/%d/cwd" % pid), C.PANEL)
        K._run()                                            # the one left over
        testlib.wait_for(lambda: all(self.stored(sid) for sid, _, _ in apps), timeout=60)
        testlib.wait_for(lambda: not runners(), timeout=20)   # their alerts follow audit.json
        self.assertEqual(sorted(calls()), sorted(d for _, _, d in apps))
        self.assertIsNone(self.stored(bare))
        self.assertEqual(len(audit_alerts(self.p)), len(apps))
        self.assertEqual(log_lines(), [])

    def test_what_the_tenants_composer_holds(self):
        # it runs as the site user with root's audit process above it: none
        # of root's descriptors (the audit's lock among them: a process of
        # the tenant's that kept it would stop the app's audits for good),
        # no identity but the user's, no environment but the app's own
        testlib.write(C.COMPOSER_PHAR, PROBE, 0o755)
        self.addCleanup(testlib.write, C.COMPOSER_PHAR, PHAR, 0o755)
        sid, _, d = self.app()
        self.answer(REPORT, sleep=5)
        K._run()
        testlib.wait_for(lambda: os.path.exists(FIX + "/started"), timeout=60)
        www = pwd.getpwnam("www")
        pids = composers()
        self.assertEqual(len(pids), 1)
        seen = {}
        for fd in os.listdir("/proc/%d/fd" % pids[0]):
            try:
                seen[fd] = os.readlink("/proc/%d/fd/%s" % (pids[0], fd))
            except OSError:
                pass
        got = json.loads(testlib.read(FIX + "/probe.json"))
        for fds in (seen, got["fds"]):
            self.assertEqual(fds.get("0"), "/dev/null")
            for fd, target in fds.items():
                self.assertFalse(target and target.startswith(ROOT + "/www/backup"), (fd, target))
            others = [t for fd, t in fds.items() if fd not in ("0", "1", "2")]
            self.assertEqual([t for t in others if t and not t.startswith(ROOT) and "pipe:" not in t], [])
            self.assertEqual([t for t in others if t and "pipe:" in t], [])   # only its own output pipes
        ids = {k: v.split() for k, v in got["ids"].items()}
        self.assertEqual((ids["Uid"], ids["Gid"], ids["Groups"], ids["CapEff"]),
                         ([str(www.pw_uid)] * 4, [str(www.pw_gid)] * 4, [str(www.pw_gid)], ["0000000000000000"]))
        env = dict(got["env"])
        env.pop("PWD", None)
        self.assertEqual(sorted(env), ["COMPOSER_HOME", "COMPOSER_NO_INTERACTION", "HOME", "LANG", "LC_ALL",
                                       "LOGNAME", "PATH", "TERM", "USER"])
        testlib.wait_for(lambda: self.stored(sid) is not None, timeout=60)
        testlib.wait_for(lambda: not M.audit_running(sid), timeout=20)

    def test_a_lock_file_that_is_a_fifo(self):
        # the lock file, looked at by root before a start, is the user's:
        # a FIFO, or a link to one, holds no pass and starts nothing
        for link in (False, True):
            with self.subTest(link=link):
                sid, _, d = self.app(lock=False)
                fifo = d + ("/elsewhere" if link else "/composer.lock")
                os.mkfifo(fifo)
                if link:
                    os.symlink(fifo, d + "/composer.lock")
                t0 = time.monotonic()
                K._run()
                self.assertLess(time.monotonic() - t0, 30)
                self.assertIn("audit", self.marks(sid))
                self.assertEqual(unit_calls(), [])
                self.assertEqual(log_lines(), [])

    def test_failure_reaches_the_action_log(self):
        sid, name, _ = self.app()
        self.answer({"advisories": ["x"]})                  # a report of unknown form
        K._run()
        line = name + ": composer audit failed: Composer's audit report has advisories of an unknown form."
        testlib.wait_for(lambda: line in log_lines(), timeout=60)
        testlib.wait_for(lambda: not M.audit_running(sid), timeout=20)
        self.assertEqual(log_lines(), [line])
        self.assertIsNone(self.stored(sid))

    def not_started(self, var, value):
        """Two apps due while systemd-run answers with var set to value: the
        pass's time, its log lines; then a pass without it, which starts
        both audits."""
        apps = [self.app() for _ in range(2)]
        os.environ[var] = value
        try:
            t0 = time.monotonic()
            K._run()
            took = time.monotonic() - t0
        finally:
            del os.environ[var]
        lines = log_lines()
        for sid, _, _ in apps:
            self.assertNotIn("audit", self.marks(sid))        # tried again in a later pass
            self.assertIsNone(self.stored(sid))               # and nothing started meanwhile
        tried = len(unit_calls())
        K._run()
        self.assertEqual(len(unit_calls()), tried + 2)
        for sid, _, _ in apps:
            self.assertIn("audit", self.marks(sid))
        testlib.wait_for(lambda: all(self.stored(sid) for sid, _, _ in apps), timeout=60)
        return apps, took, lines

    def test_systemd_run_fails(self):
        # never started inside the upkeep's own service, whose end would end it
        msg = "Unit quillmoor-audit-x.service already exists."
        apps, _, lines = self.not_started("QM_SYSTEMD_RUN_FAIL", msg)
        self.assertEqual(lines, ["%s: systemd-run failed (%s); the audit is tried again later" % (name, msg)
                                 for _, name, _ in apps])

    def test_systemd_run_that_answers_late(self):
        apps, took, lines = self.not_started("QM_SYSTEMD_RUN_DELAY", "40")
        self.assertLess(took, 30)                           # the first given up, no wait left for the second
        self.assertEqual(lines, [apps[0][1] + ": systemd-run did not answer in time; the audit is tried again later"])
        self.assertEqual(len(unit_calls()), 3)

    def test_one_audit_of_an_app_at_a_time(self):
        api = API.Api()
        self.answer(REPORT, sleep=4)

        # the upkeep's audit runs: the panel's answers busy
        sid, name, d = self.app()
        K._run()
        testlib.wait_for(lambda: calls() == [d], timeout=60)
        self.assertEqual(api.audit_now(types.SimpleNamespace(site_id=sid)),
                         {"status": False, "msg": "Another Quillmoor task is using audit-%s. Try again in a moment."
                                                  % sid})
        testlib.wait_for(lambda: not runners(), timeout=60)

        # the panel's audit runs: the pass starts none and counts it as the day's
        sid2, name2, d2 = self.app()
        got = []
        panel_audit = threading.Thread(target=lambda: got.append(api.audit_now(types.SimpleNamespace(site_id=sid2))))
        panel_audit.start()
        testlib.wait_for(lambda: calls() == [d, d2], timeout=60)
        K._run()
        panel_audit.join()
        self.assertEqual(len(unit_calls()), 1)
        self.assertIn("audit", self.marks(sid2))
        self.assertEqual((got[0]["status"], got[0]["msg"]), (True, "1 known vulnerable package"))
        testlib.wait_for(lambda: not runners(), timeout=60)
        self.assertEqual(calls(), [d, d2])
        self.assertEqual(audit_alerts(self.p), ["[Quillmoor] %s: 1 vulnerable package" % n for n in (name, name2)])

    def test_a_failure_keeps_what_was_reported(self):
        sid, name, d = self.app()
        forms = [(REPORT, ["abandoned", "advisories", "at"]), ("no report here", ["at", "error"]),
                 (REPORT, ["abandoned", "advisories", "at"])]             # good, failed, the same good
        for n, (out, keys) in enumerate(forms, 1):
            self.answer(out)
            if n > 1:
                self.due_again(sid)
            K._run()
            testlib.wait_for(lambda: len(calls()) == n and not runners(), timeout=60)
            self.assertEqual(sorted(self.stored(sid)), keys)
        self.assertEqual(audit_alerts(self.p), ["[Quillmoor] %s: 1 vulnerable package" % name])
        self.assertEqual(log_lines(), [name + ": composer audit failed: no report here"])

    def test_the_audit_run_has_a_time_limit(self):
        # past the limit, or its audit process killed, the watched group ends:
        # no Composer outlives it and the app's lock is free again
        def past_the_limit(name):
            return [name + ": composer audit failed: stopped after 3 seconds"]

        def audit_killed(name):
            pid, = runners(run=True)
            os.kill(pid, signal.SIGKILL)
            return []

        os.environ["QM_AUDIT_RUN_LIMIT"] = "3"
        self.addCleanup(os.environ.pop, "QM_AUDIT_RUN_LIMIT")
        self.answer(REPORT, sleep=100)                      # hangs within Composer's own limit
        for systemd in (True, False):
            if not systemd:
                os.rmdir(SYSTEMD)
            for end in (past_the_limit, audit_killed):
                with self.subTest(systemd=systemd, end=end.__name__):
                    if os.path.exists(C.LOG_FILE):
                        os.unlink(C.LOG_FILE)
                    sid, name, _ = self.app()
                    K._run()
                    testlib.wait_for(lambda: len(composers()) == 1, timeout=60)
                    t0 = time.monotonic()
                    lines = end(name)
                    testlib.wait_for(lambda: not composers() and not runners() and not runners(run=True), timeout=30)
                    self.assertLess(time.monotonic() - t0, 30)
                    self.assertFalse(M.audit_running(sid))
                    self.assertIsNone(self.stored(sid))
                    self.assertEqual(log_lines(), lines)

    def test_audit_app_does_nothing_for_what_is_not_audited(self):
        def deleted(sid):
            self.p.delete_site(int(sid))

        def unmanaged(sid):
            C.update_state(lambda st: st["apps"].pop(sid))

        def switched_off(sid):
            C.update_state(lambda st: st["apps"][sid].__setitem__("monitor", {"enabled": False}))

        def creating(sid):
            C.update_state(lambda st: st["apps"][sid].__setitem__("status", "creating"))

        def running(sid):
            holder = testlib.hold_lock("audit-" + sid)
            self.addCleanup(holder.communicate)
            self.addCleanup(holder.kill)

        for change in (deleted, unmanaged, switched_off, creating, running):
            with self.subTest(change.__name__):
                sid, _, _ = self.app()
                change(sid)
                M.audit_app(sid)
                self.assertEqual(calls(), [])
                self.assertIsNone(self.stored(sid))
                self.assertEqual(log_lines(), [])
        sid, _, d = self.app()
        M.audit_app(int(sid))
        self.assertEqual(calls(), [d])
        self.assertEqual(self.stored(sid)["advisories"][0]["id"], "PKSA-1")
        with self.assertRaises(ValueError):
            M.audit_app("../x")


if __name__ == "__main__":
    unittest.main()
