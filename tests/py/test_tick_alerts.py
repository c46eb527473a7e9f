"""The upkeep's alerts go out beside the pass: the pass queues them in the
outbox (root's alone) and starts one sender, in a transient unit through the
systemd-run stand-in or detached without it, which delivers each through the
panel's channels and the webhook as they are set when it goes out, and marks
it sent. A sender that is killed loses none: a later pass starts another for
what is left. The apps take turns, and what one app has waiting is bounded:
a flood of one app's errors holds no other app's alerts."""
import testlib  # noqa: F401  (first: sets the test root)

import collections
import json
import os
import pwd
import random
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

import local_web
import panel
import webhook

import qm_common as C
import qm_monitor as M
import qm_procs as P
import qm_tick as K

ROOT = testlib.ROOT
SYSTEMD = testlib.SYSTEMD_UNITS
RUN_LOG = testlib.SYSTEMD_RUN_LOG
PUSH = "panelPush.push_message_immediately"
TOKEN = "tok-3f9a1c"


def word(i):
    """A distinct word per number: messages that differ after the issue
    store's normalisation (which folds long numbers)."""
    out = ""
    for _ in range(3):
        i, r = divmod(i, 26)
        out += chr(97 + r)
    return out


def entries(first, n):
    """n error entries of the log, each its own issue."""
    return "".join("[2025-01-01 10:00:00] production.ERROR: Boom %s\n" % word(i) for i in range(first, first + n))


def senders():
    """Pids of the living alerts.py processes of this root."""
    return testlib.running_script(C.PLUGIN + "/alerts.py")


def queued():
    """What waits in the outbox: the batches of the passes (and alert files
    of an earlier version), which the sender works through where they lie."""
    try:
        return sorted(n for n in os.listdir(M.OUTBOX) if n.endswith((".json", ".batch", ".part")))
    except FileNotFoundError:
        return []


# Passes run in a mount namespace of their own, the outbox a small tmpfs
# there, driven one command a line: "pass" (one pass, its seconds printed),
# "fill N" (once no sender runs, the tmpfs filled but for N bytes, by a file
# the sender never looks at), "room" (that file gone) and "drain" (until nothing waits and no
# sender runs). The senders the passes start live in that namespace too.
SMALL_OUTBOX = r"""
import json, os, subprocess, sys, time
import qm_monitor as M, qm_tick as K
os.makedirs(M.OUTBOX, 0o700, exist_ok=True)
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", M.OUTBOX], check=True)
FILL = M.OUTBOX + "/.fill"
for cmd in sys.stdin:
    cmd, arg = (cmd.split() + [""])[:2]
    out = None
    if cmd == "pass":
        t0 = time.monotonic()
        K._run()
        out = time.monotonic() - t0
    elif cmd == "fill":
        end = time.monotonic() + 60
        while M.sender_running() and time.monotonic() < end:
            time.sleep(0.1)
        with open(FILL, "ab") as f:
            try:
                while True:
                    f.write(b"\\0" * 4096)
                    f.flush()
            except OSError:
                pass
        os.truncate(FILL, max(0, os.path.getsize(FILL) - int(arg)))
    elif cmd == "room":
        os.unlink(FILL)
    elif cmd == "drain":
        end = time.monotonic() + 150
        while time.monotonic() < end and (M.sender_running() or
                                          any(not n.startswith(".") for n in os.listdir(M.OUTBOX))):
            time.sleep(0.2)
        out = sorted(os.listdir(M.OUTBOX))
    print(json.dumps(out), flush=True)
    if cmd == "quit":
        break
"""


class Outbox(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        testlib.upkeep_root(plugin=True)
        cls.p = panel.Panel()

    def setUp(self):
        self.hook = webhook.start()
        self.addCleanup(self.hook.stop)
        testlib.upkeep_test({"alerts": {
            "channels": ["mail"], "webhook": self.hook.url + "/hook/" + TOKEN, "events": {}}})
        self.p.clear_calls()
        self.p.plan(PUSH)
        self.sids = {}

    def tearDown(self):
        testlib.wait_for(lambda: not senders(), timeout=150)

    def app(self, errors, **monitor):
        """A monitored app whose laravel.log holds `errors` new error entries,
        each its own issue (a pass takes all but the last, which may still be
        being written); its name."""
        Outbox._n += 1
        name = "al%d.test" % Outbox._n
        sid = str(self.p.add_site(name))
        d = self.p.site_path(sid) + "/app"
        os.makedirs(d + "/storage/logs", exist_ok=True)
        www = pwd.getpwnam("www")
        testlib.write(d + "/storage/logs/laravel.log", entries(0, errors))
        for p in (d, d + "/storage", d + "/storage/logs", d + "/storage/logs/laravel.log"):
            os.chown(p, www.pw_uid, www.pw_gid)
        rec = {"site_id": int(sid), "dir": d, "workers": {}, "scheduler": {"enabled": False},
               "monitor": dict({"enabled": True, "spike": 100000}, **monitor), "php_seen": "83", "user_seen": "www",
               "units_v": P.UNITS_V}
        C.update_state(lambda st: st["apps"].__setitem__(sid, rec))
        self.sids[name] = sid
        return name

    def more_errors(self, name, first, n):
        """Appends n new error entries to the app's log, all of them taken by
        the next pass (written to the end: none held back)."""
        log = self.p.site_path(self.sids[name]) + "/app/storage/logs/laravel.log"
        with open(log, "a") as f:
            f.write(entries(first, n))
        hour_ago = time.time() - 3600
        os.utime(log, (hour_ago, hour_ago))

    def delivered(self, name, hook=None):
        """The first lines of the app's new-error alerts the webhook got, in order."""
        title = "[Quillmoor] %s: new error" % name
        return [b["message"].split("\n")[0] for b in (hook or self.hook).bodies() if b["title"] == title]

    def pushed(self, name):
        title = "[Quillmoor] %s: new error" % name
        return [c["mail"]["msg"].split("<br/>")[0] for c in self.p.calls(PUSH) if c["mail"]["title"] == title]

    def logged(self, name):
        line = "alert: [Quillmoor] %s: new error" % name
        return [l[20:] for l in testlib.action_log().splitlines()].count(line)

    def test_a_pass_of_300_alerts_and_a_sender_killed_part_way(self):
        self.hook.delay = 0.2
        name = self.app(301)   # the pass queues 300
        want = ["Boom " + word(i) for i in range(301)]
        t0 = time.monotonic()
        K._run()
        self.assertLess(time.monotonic() - t0, 30)
        runs = testlib.read(RUN_LOG).splitlines()
        self.assertEqual(len(runs), 1)
        self.assertRegex(runs[0], r"^--unit=quillmoor-alerts-\d+-\d+ --collect --quiet --no-block "
                                  r"-p RuntimeMaxSec=3600 --working-directory=%s %s %s/alerts.py$"
                         % tuple(map(re.escape, (C.PANEL, C.PY, C.PLUGIN))))

        # what waits is root's alone, and holds no setting (the sender reads those)
        testlib.wait_for(lambda: len(self.delivered(name)) >= 30, timeout=60)
        st = os.lstat(M.OUTBOX)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
        kinds = []
        for n in os.listdir(M.OUTBOX):
            st = os.lstat(M.OUTBOX + "/" + n)
            data = testlib.read(M.OUTBOX + "/" + n)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600), n)
            self.assertNotIn(TOKEN, data)
            kinds.append(n.rsplit(".", 1)[1])
            if n.endswith(".batch"):
                self.assertEqual(sum('"title"' in l for l in data.splitlines()), 300)
        self.assertEqual(sorted(kinds), ["batch", "sent"])   # one file for the pass, one of marks beside it

        # killed part-way: it stops, what it had not sent stays queued
        pids = senders()
        self.assertEqual(len(pids), 1)
        os.kill(pids[0], signal.SIGKILL)
        testlib.wait_for(lambda: testlib.process_gone(pids[0]))
        time.sleep(0.5)
        got = len(self.delivered(name))
        self.assertLess(got, 290)
        self.assertFalse(M.sender_running())
        self.assertEqual(len(queued()), 1)
        self.assertGreaterEqual(sum(M._outbox_waiting().values()), 300 - got)
        self.assertFalse(senders())

        # the next pass queues the log's last entry and starts a sender for the rest
        K._run()
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
        for route in (self.delivered(name), self.pushed(name)):
            counts = collections.Counter(route)
            self.assertEqual(sorted(counts), sorted(want))
            self.assertLessEqual(sum(c - 1 for c in counts.values()), 1)   # only the one in flight twice
            self.assertEqual(route[:got], want[:got])                     # in the order queued
        self.assertIn(self.logged(name), (len(self.delivered(name)) - 1, len(self.delivered(name))))
        self.assertNotIn(TOKEN, testlib.action_log())

    def test_senders_killed_again_and_again_lose_none(self):
        self.hook.delay = 0.05
        names = [self.app(151), self.app(151)]   # the pass queues 150 of each
        K._run()
        kills = 0
        for _ in range(5):
            seen = len(self.hook.requests)
            testlib.wait_for(lambda: len(self.hook.requests) >= seen + 20 or not queued(), timeout=60)
            pids = senders()
            if not pids:
                break
            os.kill(pids[0], signal.SIGKILL)
            testlib.wait_for(lambda: testlib.process_gone(pids[0]))
            kills += 1
            M.start_sender()
        self.assertGreaterEqual(kills, 3)
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
        for name in names:
            got = self.delivered(name)
            want = ["Boom " + word(i) for i in range(150)]
            self.assertEqual(sorted(set(got)), sorted(want))
            self.assertEqual([w for i, w in enumerate(got) if w not in got[:i]], want)   # in the order queued
        self.assertLessEqual(len(self.hook.requests) - 300, kills)   # at most the one in flight, each time

    def test_one_sender_at_a_time_and_detached_without_systemd(self):
        os.rmdir(SYSTEMD)
        self.hook.delay = 0.3
        name = self.app(5)
        # a sender runs (here: its lock is held): the pass starts none
        holder = testlib.hold_lock("alerts")
        try:
            K._run()
            batch = queued()
            self.assertEqual(len(batch), 1)
            lines = testlib.read(M.OUTBOX + "/" + batch[0]).splitlines()
            self.assertEqual(len(lines), 5)   # the log's last entry waits for the next pass
            self.assertEqual(json.loads(lines[-1]), {"counts": {self.sids[name]: 4}})
            time.sleep(1)
            self.assertEqual((senders(), self.delivered(name)), ([], []))
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        # the next pass queues the last and starts one sender for all: detached, a session of its own
        K._run()
        self.assertFalse(os.path.exists(RUN_LOG))
        testlib.wait_for(lambda: senders() or not queued(), timeout=30)
        for pid in senders():
            self.assertEqual(os.getsid(pid), pid)
            self.assertEqual(os.readlink("/proc/%d/cwd" % pid), C.PANEL)
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=60)
        self.assertEqual(self.delivered(name), ["Boom " + word(i) for i in range(5)])
        self.assertEqual(self.logged(name), 5)

    def test_a_pass_that_dies_leaves_its_alerts_to_the_next(self):
        web = local_web.start()
        self.addCleanup(web.stop)
        web.routes["/hang"] = "hang"
        # The hanging website holds the pass until its probe gives up,
        # PROBE_MAX_S after the pass began, its five alerts queued and not yet
        # sealed meanwhile. A loaded machine may spend all of that before the
        # pass queues them, and that pass then ends whole: its alerts go out
        # as any pass's do, and a new pass is tried. What is waited for is
        # waited for loosely; the held pass is not timed.
        for _ in range(5):
            C.update_state(lambda st: st["apps"].clear())
            name = self.app(6)
            self.app(0, uptime_path="/hang")   # walked next: its website holds the pass
            # The pass is pid 1 of a PID namespace of its own: the number its
            # part names is init's here, alive for certain once the pass is gone.
            child = subprocess.Popen(["unshare", "-fp", "--mount-proc", "--kill-child", sys.executable, "-c",
                                      "import qm_tick as K\nK._run()\n"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
            self.addCleanup(child.stderr.close)
            self.addCleanup(child.stdout.close)

            seen = []   # True: its part held the five, and the store its issues; False: the pass ended first

            def part():
                for n in queued():
                    try:
                        if n.endswith(".part") and len(testlib.read(M.OUTBOX + "/" + n).splitlines()) == 5 \
                                and len(M.issues(self.sids[name])) == 5:   # killed before that: alerted again
                            seen.append(True)
                    except FileNotFoundError:
                        pass   # sealed meanwhile
                if not seen and child.poll() is not None:
                    seen.append(False)
                return seen
            testlib.wait_for(part, timeout=240)
            if seen[0]:
                break
            child.wait()
            # the sender it started ended with its namespace: what it left goes from here
            testlib.wait_for(lambda: not M.sender_running(), timeout=150)
            M.send_queued()
            self.assertEqual(queued(), [])
            self.assertEqual(self.delivered(name), ["Boom " + word(i) for i in range(5)])
        else:
            self.fail("no pass was seen with its alerts queued and unsealed in five tries")
        parts = [n for n in queued() if n.endswith(".part")]
        self.assertEqual(len(parts), 1, parts)
        self.assertRegex(parts[0], r"^\d{20}-0000000001\.held\.part$")   # its writer's number: init's here
        passes = testlib.read("/proc/%d/task/%d/children" % (child.pid, child.pid)).split()
        child.kill()   # and with it the pass, its one child
        child.wait()
        testlib.wait_for(lambda: all(testlib.process_gone(int(p)) for p in passes))
        self.assertEqual((senders(), self.delivered(name)), ([], []))   # never sealed: no sender yet
        web.routes.pop("/hang")
        K._run()
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
        self.assertEqual(self.delivered(name), ["Boom " + word(i) for i in range(6)])

    def test_one_apps_flood_holds_no_other_app(self):
        self.hook.delay = 0.2
        web = local_web.start()
        self.addCleanup(web.stop)
        web.routes["/b"] = (503, {})
        flood, other = self.app(0), self.app(0, uptime_path="/b")
        made, dropped = 0, 0
        for n in range(4):
            self.more_errors(flood, made, 500)   # a pass's worth, pass after pass
            made += 500
            if n == 2:
                self.more_errors(other, 0, 3)
            if n == 3:
                web.routes.pop("/b")
            before = testlib.action_log()
            K._run()
            ended = time.monotonic()
            lines = re.findall(r"^.{20}%s: (\d+) alerts? dropped: 500 already wait to be sent$" % re.escape(flood),
                               testlib.action_log()[len(before):], re.M)
            self.assertEqual(len(lines), 0 if n == 0 else 1, lines)   # one line a pass
            dropped += sum(map(int, lines))
            self.assertLessEqual(M._outbox_waiting().get(self.sids[flood], 0), 500)
            self.assertEqual(set(M._outbox_waiting()) - {self.sids[flood], self.sids[other]}, set())
            # the other app's alert of this pass goes out within a few of the flood's
            want = {1: "%s is down" % other, 2: "%s: new error" % other, 3: "%s is back up" % other}.get(n)
            if want:
                testlib.wait_for(lambda: any(b["title"] == "[Quillmoor] " + want for b in self.hook.bodies()),
                                 timeout=60)
                self.assertLess(time.monotonic() - ended, 15, want)   # 500 ahead of it would be 100 s
        self.assertGreater(dropped, 0)

        self.hook.delay = 0
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
        got = self.delivered(flood)
        self.assertEqual(len(got), len(set(got)))
        self.assertEqual(len(got) + dropped, made)   # each one sent or counted as dropped
        written = ["Boom " + word(i) for i in range(made)]
        self.assertEqual(got, [w for w in written if w in set(got)])   # in the order queued
        self.assertEqual(self.delivered(other), ["Boom " + word(i) for i in range(3)])
        titles = [b["title"] for b in self.hook.bodies() if other in b["title"]]
        self.assertEqual(collections.Counter(titles), {"[Quillmoor] %s is down" % other: 1,
                                                       "[Quillmoor] %s: new error" % other: 3,
                                                       "[Quillmoor] %s is back up" % other: 1})

    def test_errors_that_recur_every_pass_are_new_once(self):
        # The same distinct errors in each app's log every pass: the store
        # keeps 500 of them after each scan, so only those it left come back
        # new, and the first pass alerts as many as may wait.
        want = {400: [400, 0, 0, 0], 501: [500, 1, 1, 1], 600: [500, 100, 100, 100]}
        names = {n: self.app(0) for n in want}
        got = {n: [] for n in want}
        for k in range(4):
            for n, name in names.items():
                self.more_errors(name, 0, n)
            before = testlib.action_log()
            K._run()
            testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
            for n, name in names.items():
                got[n].append(len(self.delivered(name)) - sum(got[n]))
            if k == 0:   # what could not wait is said, not lost unsaid
                self.assertRegex(testlib.action_log()[len(before):],
                                 r"(?m)^.{20}%s: 100 alerts dropped: 500 already wait to be sent$"
                                 % re.escape(names[600]))
        self.assertEqual(got, want)
        for n, name in names.items():
            self.assertEqual(len(M.issues(self.sids[name])), min(n, 500))

    def test_each_alert_goes_out_under_the_settings_in_force(self):
        self.hook.delay = 0.2
        moved = webhook.start()
        self.addCleanup(moved.stop)
        moved.delay = 0.2
        name = self.app(301)
        K._run()
        testlib.wait_for(lambda: len(self.delivered(name)) >= 20, timeout=60)

        # the webhook and the channels changed: only the alert in flight still goes the old way
        def move(st):
            st["settings"]["alerts"].update({"webhook": moved.url + "/moved", "channels": []})
        C.update_state(move)
        old, pushes = len(self.hook.requests), len(self.p.calls(PUSH))
        testlib.wait_for(lambda: len(moved.requests) >= 10, timeout=60)

        # its event switched off: the rest is passed over
        C.update_state(lambda st: st["settings"]["alerts"]["events"].__setitem__("error_new", False))
        new = len(moved.requests)
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=120)
        self.assertLessEqual(len(self.hook.requests), old + 1)
        self.assertLessEqual(len(self.p.calls(PUSH)), pushes + 1)
        self.assertLessEqual(len(moved.requests), new + 1)
        sent = self.delivered(name) + self.delivered(name, moved)
        self.assertLess(len(sent), 150)
        self.assertEqual(sent, ["Boom " + word(i) for i in range(len(sent))])
        self.assertEqual(self.logged(name), len(sent))   # those passed over are not logged as sent
        self.assertNotIn(TOKEN, testlib.action_log())

    def test_a_full_outbox_repeats_no_alert_and_holds_no_pass(self):
        # the webhook answering at once, and never (its posts give up after 10 s)
        for hang in (False, True):
            with self.subTest(hang=hang):
                self.fresh_hook(hang)
                # the new-error alerts alone: the websites' down alerts switched off
                C.update_state(lambda st: st["settings"]["alerts"].update(
                    {"webhook": self.hook.url + "/hook/" + TOKEN, "channels": [], "events": {"down": False}}))
                self.full_outbox(hang)

    def fresh_hook(self, hang, delay=0):
        """A new webhook in place of the test's, answering after delay, or never."""
        self.hook.stop()
        self.hook = webhook.start()
        self.addCleanup(self.hook.stop)
        self.hook.hang, self.hook.delay = hang, delay

    def small_outbox(self):
        """A child running SMALL_OUTBOX, ended with the test; the function
        that hands it one command and gives its answer."""
        child = subprocess.Popen(["unshare", "-m", "--propagation", "private", sys.executable, "-c", SMALL_OUTBOX],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        self.addCleanup(child.wait)
        self.addCleanup(child.stdin.close)
        self.addCleanup(child.stdout.close)

        def do(cmd):
            child.stdin.write(cmd + "\n")
            child.stdin.flush()
            return json.loads(child.stdout.readline())
        return do

    def full_outbox(self, hang):
        name = self.app(0)
        do = self.small_outbox()
        made = 0
        self.more_errors(name, made, 200)
        made += 200
        holder = testlib.hold_lock("alerts")   # queued, the sender that seems to run left to post them
        try:
            do("pass")
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
            holder.stderr.close()
        before = testlib.action_log()
        # full before the sender's first mark; then the second pass fills what room there is part-way
        for n, room in ((40, 0), (100, 8192)):
            do("fill %d" % room)
            self.more_errors(name, made, n)
            made += n
            seconds = do("pass")
            self.assertLess(seconds, 45)   # a post given up takes 10 s; each alert's would be 400 s or more
        log = testlib.action_log()[len(before):]
        full = re.findall(r"^.{20}alerts: the outbox could not be written \(.*No space left on device.*\): "
                          r"(\d+) delivered by the pass, (\d+) dropped$", log, re.M)
        self.assertEqual(len(full), 2, log)   # one line a pass
        about = [l for l in log.splitlines() if l[20:].startswith("alerts:")]
        self.assertEqual(len(about), 2, about)
        self.assertLessEqual(sum(int(d) for d, _ in full), 6)

        # room again: what waits goes out
        self.hook.hang = False
        self.hook.release.set()
        do("room")
        do("pass")
        self.assertEqual(do("drain"), [])
        do("quit")
        got = collections.Counter(self.delivered(name))
        self.assertLessEqual(max(got.values()), 2, [w for w, c in got.items() if c > 2])
        self.assertLessEqual(sum(c - 1 for c in got.values()), 1)   # the one in flight when it filled
        dropped = sum(int(d) for _, d in full)
        self.assertEqual(len(got) + dropped, made)   # each one sent or counted as dropped

    def test_a_full_outbox_delivers_problems_first_within_its_time(self):
        # the webhook answering in 9.5 s, and never (its posts give up after 10 s)
        for hang in (False, True):
            with self.subTest(hang=hang):
                self.fresh_hook(hang, 9.5)

                def settle(st):
                    st["apps"].clear()
                    st["settings"]["alerts"].update({"webhook": self.hook.url + "/hook/" + TOKEN, "channels": []})
                C.update_state(settle)
                self.problems_first()

    def problems_first(self):
        # Two websites that failed one probe each (their next failure makes them down: no answer
        # counts as up), the first app with 50 new errors that its log check finds before either
        # down alert.
        names = [self.app(0, uptime_status="100") for _ in range(2)]
        sids = [self.sids[n] for n in names]
        for sid in sids:
            os.makedirs(M.MON + "/" + sid, 0o700, exist_ok=True)
            C.write_json(M.MON + "/" + sid + "/uptime.json", {"checks": [], "state": "up", "since": 0, "fails": 1})
        self.more_errors(names[0], 0, 50)
        do = self.small_outbox()
        before = testlib.action_log()
        down = ["[Quillmoor] %s is down" % n for n in names]
        for n, dropped in ((1, 51), (2, 0)):   # the second down alert goes with the next pass
            do("fill 0")
            seconds = do("pass")
            self.assertLess(seconds, 15)   # one delivery's 10 s and the pass; two took 19 s or more
            self.assertEqual([b["title"] for b in self.hook.bodies()], down[:n])
            sent = C.read_json(M.MON + "/alerts_sent.json", {})
            self.assertEqual([sid + ":down" in sent for sid in sids], [True, n == 2])
            log = testlib.action_log()[len(before):]
            before += log
            self.assertRegex(log, r"(?m)^.{20}alerts: the outbox could not be written \(.*No space left on device.*\): "
                                  r"1 delivered by the pass, %d dropped$" % dropped)
        do("quit")

    def test_a_back_up_alert_the_full_outbox_dropped_is_sent_later(self):
        # Two websites down that answer again, the outbox full: the pass
        # delivers one "back up" alert itself. The other must follow in the
        # next pass, or its down mark, kept, would silence the next outage.
        self.fresh_hook(False)
        # the websites answer on the shared port, taken for the test
        web = local_web.start()
        self.addCleanup(web.stop)

        def settle(st):
            st["apps"].clear()
            st["settings"]["alerts"].update({"webhook": self.hook.url + "/hook/" + TOKEN, "channels": []})
        C.update_state(settle)
        names = [self.app(0) for _ in range(2)]
        sids = [self.sids[n] for n in names]
        for sid in sids:
            os.makedirs(M.MON + "/" + sid, 0o700, exist_ok=True)
            C.write_json(M.MON + "/" + sid + "/uptime.json",
                         {"checks": [], "state": "down", "since": time.time() - 600, "fails": 2})
        C.write_json(M.MON + "/alerts_sent.json", {sid + ":down": int(time.time()) - 600 for sid in sids})
        do = self.small_outbox()
        up = sorted("[Quillmoor] %s is back up" % n for n in names)
        for n in (1, 2):
            do("fill 0")
            do("pass")
            self.assertEqual(len([b for b in self.hook.bodies() if b["title"] in up]), n)
        self.assertEqual(sorted(b["title"] for b in self.hook.bodies()), up)
        self.assertEqual(C.read_json(M.MON + "/alerts_sent.json", {}), {})
        self.assertEqual([C.read_json(M.MON + "/" + sid + "/uptime.json", {})["state"] for sid in sids], ["up", "up"])
        do("quit")

    def test_a_pass_killed_anywhere_loses_no_alert(self):
        name = self.app(0)
        rng = random.Random()
        seed = rng.randrange(1 << 30)
        rng.seed(seed)
        # how long a whole pass of a few new errors takes here, from its start
        probe = testlib.popen("import sys, qm_tick as K\nprint('go', flush=True)\nK._run()\n")
        probe.stdout.readline()
        t0 = time.monotonic()
        probe.wait()
        span = time.monotonic() - t0
        probe.stdout.close()
        probe.stderr.close()
        made = 0
        for _ in range(100):
            self.more_errors(name, made, 4)
            made += 4
            child = testlib.popen("import sys, qm_tick as K\nprint('go', flush=True)\nK._run()\n")
            child.stdout.readline()
            time.sleep(rng.uniform(0, span * 1.5))
            child.kill()
            child.wait()
            child.stdout.close()
            child.stderr.close()
        K._run()
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
        got = set(self.delivered(name))
        lost = [w for w in ("Boom " + word(i) for i in range(made)) if w not in got]
        self.assertEqual(lost, [], "seed %d" % seed)

    def test_callers_outside_the_pass_deliver_before_they_return(self):
        self.hook.answer = (500, {})
        st = C.load_state()
        self.assertEqual(M.send(st, "t", "m"), ["webhook: webhook answered HTTP 500"])
        self.assertEqual(len(self.hook.requests), 1)
        self.assertEqual(queued(), [])


if __name__ == "__main__":
    unittest.main()
