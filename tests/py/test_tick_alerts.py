"""The upkeep's alerts go out beside the pass: the pass queues them in the
outbox (root's alone) and starts one sender, in a transient unit through the
systemd-run stand-in or detached without it, which delivers each through the
panel's channels and the webhook and removes it. A sender that is killed
loses none: a later pass starts another for what is left."""
import testlib  # noqa: F401  (first: sets the test root)

import collections
import os
import pwd
import re
import signal
import stat
import time
import unittest

import accounts
import local_web
import panel
import php as php_fixture
import webhook

import qm_common as C
import qm_monitor as M
import qm_procs as P
import qm_tick as K

ROOT = testlib.ROOT
SYSTEMD = ROOT + "/run/systemd/system"
RUN_LOG = ROOT + "/systemd-run.log"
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


def senders():
    """Pids of the living alerts.py processes of this root."""
    return testlib.running_script(C.PLUGIN + "/alerts.py")


def queued():
    """What waits in the outbox: its alert files and the batches of the
    passes, which the sender unpacks into alert files."""
    try:
        return sorted(n for n in os.listdir(M.OUTBOX) if n.endswith((".json", ".batch", ".part")))
    except FileNotFoundError:
        return []


class Outbox(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        accounts.ensure()
        accounts.open_to_users(ROOT)
        php_fixture.link_php(ROOT, "83")
        cls.p = panel.Panel()
        testlib.install_plugin()
        C.ensure_dirs()

    def setUp(self):
        self.hook = webhook.start()
        self.addCleanup(self.hook.stop)
        C.write_json(C.STATE_FILE, {"apps": {}, "settings": {"alerts": {
            "channels": ["mail"], "webhook": self.hook.url + "/hook/" + TOKEN, "events": {}}}})
        self.p.clear_calls()
        self.p.plan(PUSH)
        for f in (C.LOG_FILE, RUN_LOG):
            if os.path.exists(f):
                os.unlink(f)
        os.makedirs(SYSTEMD, exist_ok=True)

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
        testlib.write(d + "/storage/logs/laravel.log", "".join(
            "[2025-01-01 10:00:00] production.ERROR: Boom %s\n" % word(i) for i in range(errors)))
        for p in (d, d + "/storage", d + "/storage/logs", d + "/storage/logs/laravel.log"):
            os.chown(p, www.pw_uid, www.pw_gid)
        rec = {"site_id": int(sid), "dir": d, "workers": {}, "scheduler": {"enabled": False},
               "monitor": dict({"enabled": True, "spike": 100000}, **monitor), "php_seen": "83", "user_seen": "www",
               "units_v": P.UNITS_V}
        C.update_state(lambda st: st["apps"].__setitem__(sid, rec))
        return name

    def delivered(self, name):
        """The first lines of the app's new-error alerts the webhook got, in order."""
        title = "[Quillmoor] %s: new error" % name
        return [b["message"].split("\n")[0] for b in self.hook.bodies() if b["title"] == title]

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
        looked = 0
        for n in os.listdir(M.OUTBOX):
            try:
                st = os.lstat(M.OUTBOX + "/" + n)
                data = testlib.read(M.OUTBOX + "/" + n)
            except FileNotFoundError:
                continue   # delivered meanwhile
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600), n)
            self.assertNotIn(TOKEN, data)
            looked += 1
        self.assertGreater(looked, 100)

        # killed part-way: it stops, what it had not sent stays queued
        pids = senders()
        self.assertEqual(len(pids), 1)
        os.kill(pids[0], signal.SIGKILL)
        testlib.wait_for(lambda: testlib.process_gone(pids[0]))
        time.sleep(0.5)
        got = len(self.delivered(name))
        self.assertLess(got, 290)
        self.assertFalse(M.sender_running())
        left = queued()
        self.assertTrue(all(n.endswith(".json") for n in left), left)   # unpacked before the first went
        self.assertGreaterEqual(len(left), 300 - got)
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
            self.assertEqual(len(lines), 4)   # the log's last entry waits for the next pass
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
            child = testlib.popen("import qm_tick as K\nK._run()\n")
            self.addCleanup(child.stderr.close)
            self.addCleanup(child.stdout.close)

            seen = []   # True: its part held the five; False: the pass ended first

            def part():
                for n in queued():
                    try:
                        if n.endswith(".part") and len(testlib.read(M.OUTBOX + "/" + n).splitlines()) == 5:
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
            testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
            self.assertEqual(self.delivered(name), ["Boom " + word(i) for i in range(5)])
        else:
            self.fail("no pass was seen with its alerts queued and unsealed in five tries")
        child.kill()
        child.wait()
        self.assertEqual((senders(), self.delivered(name)), ([], []))   # never sealed: no sender yet
        web.routes.pop("/hang")
        K._run()
        testlib.wait_for(lambda: not queued() and not M.sender_running(), timeout=150)
        self.assertEqual(self.delivered(name), ["Boom " + word(i) for i in range(6)])

    def test_callers_outside_the_pass_deliver_before_they_return(self):
        self.hook.answer = (500, {})
        st = C.load_state()
        self.assertEqual(M.send(st, "t", "m"), ["webhook: webhook answered HTTP 500"])
        self.assertEqual(len(self.hook.requests), 1)
        self.assertEqual(queued(), [])


if __name__ == "__main__":
    unittest.main()
