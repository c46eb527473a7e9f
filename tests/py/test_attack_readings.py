"""The minute upkeep's backlog readings under a hostile tenant: the app's
artisan is the site user's PHP, run by root side by side for every
auto-scaled worker. Whatever it does (ignores TERM, stops itself, hands its
pipes to a child that left the group, floods its streams, closes them and
stays), the pass ends at the readings' limit plus a small grace, the
groups it started are gone, and root's memory does not grow with the
number of workers; the reading holds no descriptor of root's and no
secret in its environment."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import pwd
import signal
import subprocess
import sys
import threading
import time
import unittest

import accounts
import panel
import tenant

import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
testlib.upkeep_root()
WWW = accounts.ids("www")
# A tenant that stops every process of its own, over and over: no other
# suite (nor this one under the other interpreter) runs as this user, so its
# signals reach only what this run starts.
STOPPER = "qm-stop-site%d%d" % sys.version_info[:2]
accounts.ensure_own(STOPPER)
SEEN = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
ASC = {"enabled": True, "min": 1, "max": 4, "per": 20}

# queue:monitor as the tenant writes it: what it does is in its queue's name
ARTISAN = r"""<?php
if (($argv[1] ?? '') !== 'queue:monitor') exit(0);
$q = explode(':', $argv[2])[1];
file_put_contents(__DIR__ . "/pgid-$q", posix_getpgid(0));
switch (preg_replace('/[0-9]+$/', '', $q)) {
case 'flood':   // both streams as full as the capture keeps, then an answer
    $chunk = str_repeat('x', 1 << 20);
    for ($i = 0; $i < 7; $i++) { fwrite(STDOUT, $chunk); fwrite(STDERR, $chunk); }
    echo "\n  [database] $q ........ [61] OK\n";
    exit(0);
case 'endless':
    $chunk = str_repeat('y', 1 << 16);
    for (;;) { @fwrite(STDOUT, $chunk); @fwrite(STDERR, $chunk); }
case 'deaf':
    pcntl_signal(SIGTERM, SIG_IGN);
    for (;;) sleep(1);
case 'stopped':
    posix_kill(getmypid(), SIGSTOP);
    exit(0);
case 'closed':   // its streams closed, alive
    fclose(STDOUT); fclose(STDERR);
    pcntl_signal(SIGTERM, SIG_IGN);
    for (;;) sleep(1);
case 'escaped':  // a child outside the group keeps the pipes open
    if (pcntl_fork() == 0) {
        posix_setsid();
        file_put_contents(__DIR__ . "/escaped-$q", getmypid());
        sleep(100);
        exit(0);
    }
    exit(0);
case 'calm':
    echo "  [database] $q ........ [61] OK\n";
    exit(0);
case 'look':     // what root handed it
    $fds = [];
    foreach (scandir('/proc/self/fd') as $f)
        if ($f[0] !== '.') $fds[$f] = @readlink("/proc/self/fd/$f");
    file_put_contents(__DIR__ . "/look-$q", json_encode(['fds' => $fds,
        'env' => file_get_contents('/proc/self/environ')]));
    echo "  [database] $q ........ [3] OK\n";
    exit(0);
}
"""


class Readings(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def setUp(self):
        testlib.upkeep_test(gone=(C.WORK + "/autoscale.json",))

    def app(self, queues, user="www"):
        Readings._n += 1
        sid = self.p.add_site("r%d.test" % Readings._n, php="83")
        if user != "www":
            self.p.isolate(sid, user)
            self.addCleanup(self.p.isolate, sid, None)
        d = self.p.site_path(sid) + "/app"
        os.makedirs(d + "/storage/logs", exist_ok=True)
        testlib.write(d + "/artisan", ARTISAN)
        uid = pwd.getpwnam(user).pw_uid
        for p in (d, d + "/artisan", d + "/storage", d + "/storage/logs"):
            os.chown(p, uid, WWW[1])
        ws = {str(n): P.clean_worker({"name": "w%d" % n, "queue": q, "autoscale": ASC, "processes": 1})
              for n, q in enumerate(queues, 1)}
        r = {"site_id": sid, "dir": d, "adopted": 1, "created_by": "adopt", "workers": ws,
             "scheduler": {"enabled": False}, "git": {"repo": "", "branch": "main"}, "monitor": {"enabled": False}}
        r.update(SEEN)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), r))
        return str(sid), d

    def pass_(self):
        """(seconds, MiB root's peak memory grew by) of one pass in a child."""
        return testlib.peak_growth("import time, qm_tick",
                                   "[time.monotonic(), qm_tick._run(), time.monotonic()]", cap_mib=2048,
                                   timeout=120)

    def test_hostile_readings_end_with_the_pass(self):
        queues = ["deaf", "stopped", "closed", "escaped", "endless", "look"]
        sid, d = self.app(queues)
        (t0, _, t1), _ = self.pass_()
        escaped = int(testlib.read(d + "/escaped-escaped"))
        self.addCleanup(os.kill, escaped, 9)
        self.assertLess(t1 - t0, 40)   # the readings' 20 s and the grace of their end
        for q in queues:
            self.assertTrue(testlib.group_gone(int(testlib.read(d + "/pgid-" + q))), q)
        ws = C.load_state()["apps"][sid]["workers"]
        self.assertEqual([w.get("last_size") for w in ws.values()], [None] * 5 + [3])
        look = C.read_json(d + "/look-look")
        fds = look["fds"] if isinstance(look["fds"], dict) else dict(enumerate(look["fds"]))
        theirs = {int(k): v for k, v in fds.items() if v and not v.startswith(d + "/")}
        self.assertEqual(theirs[0], "/dev/null")
        self.assertEqual(sorted(theirs), [0, 1, 2], fds)   # nothing of root's
        self.assertTrue(theirs[1].startswith("pipe:") and theirs[2].startswith("pipe:"), fds)
        names = {e.split("=", 1)[0] for e in look["env"].split("\0") if e}
        self.assertLessEqual(names, {"USER", "HOME", "COMPOSER_HOME", "LOGNAME", "TERM", "COMPOSER_NO_INTERACTION",
                                     "PATH", "LANG", "LC_ALL", "PWD"})

    def test_a_launcher_stopped_before_its_exec_holds_no_other_reading(self):
        # The stopper's user stops its own processes as they appear (the
        # newest process numbers, over and over), which catches root's
        # launchers after their identity change and before their exec; the
        # other app's reading, started after them, is read and decided in
        # the same pass. A pass in which none was caught there proves
        # nothing: another one is tried.
        uid, _ = accounts.ids(STOPPER)

        def demote():
            os.setgid(WWW[1])
            os.setuid(uid)
        self.addCleanup(self.end_user_processes, uid)
        loop = subprocess.Popen([tenant.compiled("stop_loop")], preexec_fn=demote)
        self.addCleanup(loop.wait)
        self.addCleanup(loop.kill)
        for attempt in range(4):
            C.write_json(C.STATE_FILE, {"apps": {}, "settings": {}})
            stopped_sid, _ = self.app(["s%d" % n for n in range(40)], user=STOPPER)
            sid, _ = self.app(["calm"])
            caught, done = set(), threading.Event()

            def watch():
                while not done.is_set():
                    for p in testlib.living(lambda p: p[1] == "qm-launch"):
                        try:
                            with open("/proc/%d/stat" % p[0]) as f:
                                state = f.read().rsplit(") ", 1)[1].split()[0]
                            if state == "T" and os.stat("/proc/%d" % p[0]).st_uid == uid:
                                caught.add(p[0])
                        except (OSError, IndexError):
                            pass
                    time.sleep(0.02)
            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                (t0, _, t1), _ = self.pass_()
            finally:
                done.set()
                watcher.join()
            if caught:
                break
        self.assertTrue(caught, "no launcher was stopped before its exec in %d passes" % (attempt + 1))
        self.assertLess(t1 - t0, 40)
        apps = C.load_state()["apps"]
        (w,) = apps[sid]["workers"].values()
        self.assertEqual((w.get("last_size"), w["processes"]), (61, 4))
        self.assertIn(None, [x.get("last_size") for x in apps[stopped_sid]["workers"].values()])
        self.assertEqual(testlib.living(lambda p: p[0] in caught), [])   # ended with the pass

    def end_user_processes(self, uid):
        for p in testlib.living(lambda p: True):
            try:
                if os.stat("/proc/%d" % p[0]).st_uid == uid:
                    os.kill(p[0], signal.SIGKILL)
            except OSError:
                pass

    def test_flooded_readings_cost_root_no_memory_per_worker(self):
        # Each of 40 readings fills both streams with 7 MiB before its answer:
        # kept at run_as's cap until the walk took them, they cost root over
        # half a GiB.
        sid, d = self.app(["flood%d" % n for n in range(40)])
        _, grew = self.pass_()
        self.assertLess(grew, 64)
        ws = C.load_state()["apps"][sid]["workers"]
        self.assertEqual({(w["processes"], w.get("last_size")) for w in ws.values()}, {(4, 61)})


if __name__ == "__main__":
    unittest.main()
