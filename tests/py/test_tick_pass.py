"""One upkeep pass against the stand-in panel and systemctl, real site users
and the PHP CLI behind an artisan stand-in: apps whose website was deleted
are dropped with their units, units follow PHP, user and unit-version
changes once, queue workers scale by backlog, oversized logs are cut, old
job files go in the hour's first minute, and what the pass learned reaches
the state file without undoing a concurrent writer's change."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import pwd
import re
import shutil
import time
import unittest

import accounts
import local_web
import panel
import systemd

import qm_common as C
import qm_jobs as J
import qm_procs as P
import qm_tick as K

ROOT = testlib.ROOT
testlib.upkeep_root(php=("83", "82"))
ISO = accounts.ISOLATED
WWW = accounts.ids("www")
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
MB = 1024 * 1024
COUNTERS = C.WORK + "/autoscale.json"

ARTISAN = r"""<?php
// queue:monitor stand-in: prints monitor.out; everything else is a no-op.
if (($argv[1] ?? '') === 'queue:monitor') {
    echo @file_get_contents(__DIR__ . '/monitor.out');
    exit(0);
}
"""


def backlog(d, n):
    testlib.write(d + "/monitor.out", "  [database] default ........ [%d] OK\n" % n)


def worker(**kw):
    return P.clean_worker(dict({"name": "mail"}, **kw))


def log_lines():
    try:
        return [l[20:] for l in testlib.read(C.LOG_FILE).splitlines()]
    except OSError:
        return []


class Pass(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def setUp(self):
        testlib.upkeep_test(gone=(COUNTERS,))

    def app(self, php="83", user="www", workers=None, **rec):
        """A website with an app folder owned by its user and a record."""
        Pass._n += 1
        name = "t%d.test" % Pass._n
        sid = self.p.add_site(name, php=php)
        d = self.p.site_path(sid) + "/app"
        os.makedirs(d + "/storage/logs", exist_ok=True)
        testlib.write(d + "/artisan", ARTISAN)
        backlog(d, 0)
        uid = pwd.getpwnam(user).pw_uid
        for p in (d, d + "/artisan", d + "/storage", d + "/storage/logs"):
            os.chown(p, uid, WWW[1])
        if user != "www":
            self.p.isolate(sid, user)
        r = {"site_id": sid, "dir": d, "adopted": 1, "created_by": "adopt", "workers": workers or {},
             "scheduler": {"enabled": False}, "git": {"repo": "", "branch": "main"}, "monitor": {"enabled": False}}
        r.update(rec)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), r))
        return str(sid), name, d

    def rec(self, sid):
        return C.load_state()["apps"].get(sid)

    def test_deleted_website_is_dropped(self):
        sid, name, d = self.app(workers={"1": worker()}, php_seen="83", user_seen="www", units_v=P.UNITS_V)
        keep, _, _ = self.app()
        P.apply_app({"id": int(sid), "name": name}, self.rec(sid), "www", "83")
        self.assertTrue(os.path.exists(P.unit_file(sid, "1")))
        self.p.delete_site(int(sid))
        systemd.clear_calls()
        K._run()
        self.assertIsNone(self.rec(sid))
        self.assertIsNotNone(self.rec(keep))
        self.assertFalse(os.path.exists(P.unit_file(sid, "1")))
        self.assertEqual(systemd.enabled(), [])
        self.assertIn("site %s was deleted in aaPanel: workers and scheduler removed" % sid, log_lines())

    def test_units_follow_php_user_and_version_once(self):
        sid, name, d = self.app(workers={"1": worker()})
        testlib.write(d + "/storage/logs/laravel.log", "x")
        K._run()
        a = self.rec(sid)
        self.assertEqual((a["php_seen"], a["user_seen"], a["units_v"]), ("83", "www", P.UNITS_V))
        self.assertIn("/php83/php artisan", testlib.read(P.unit_file(sid, "1")))
        self.assertEqual(systemd.enabled(), ["quillmoor-%s-w1@1.service" % sid])
        self.assertEqual([l for l in log_lines() if l.startswith(name + ": PHP")],
                         [name + ": PHP 83, user www -> workers/scheduler updated"])
        self.assertEqual(os.stat(d + "/storage/logs/laravel.log").st_uid, 0)   # first pass: no repair
        # nothing changed: no state lock, no write, no unit call but listing
        before = os.stat(C.STATE_FILE)
        systemd.clear_calls()
        K._run()
        after = os.stat(C.STATE_FILE)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual([c for c in systemd.calls() if c[0] not in ("list-units", "show")], [])
        # the website's PHP version changes: rewritten for it, restarted
        self.p.write_vhost(name, testlib.read(self.p.vhost_path(name)).replace("enable-php-83", "enable-php-82"))
        K._run()
        self.assertIn("/php82/php artisan", testlib.read(P.unit_file(sid, "1")))
        self.assertIn(["restart", "quillmoor-%s-w1@1.service" % sid], systemd.calls())
        self.assertEqual(self.rec(sid)["php_seen"], "82")
        # put under Site Isolation: units for the user, permissions repaired for it
        self.p.isolate(int(sid), ISO)
        K._run()
        self.assertIn("User=%s\n" % ISO, testlib.read(P.unit_file(sid, "1")))
        self.assertEqual(self.rec(sid)["user_seen"], ISO)
        self.assertEqual(os.stat(d + "/storage/logs/laravel.log").st_uid, pwd.getpwnam(ISO).pw_uid)
        self.assertIn(name + ": PHP 82, user %s -> workers/scheduler updated" % ISO, log_lines())
        # an older unit version: every app's units once more
        C.update_state(lambda st: st["apps"][sid].__setitem__("units_v", P.UNITS_V - 1))
        os.unlink(P.unit_file(sid, "1"))
        K._run()
        self.assertTrue(os.path.exists(P.unit_file(sid, "1")))
        self.assertEqual(self.rec(sid)["units_v"], P.UNITS_V)

    def test_monitoring_runs_and_its_failure_is_logged(self):
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        on, _, _ = self.app(workers={"1": worker()}, monitor={"enabled": True, "uptime_path": "/"}, **seen)
        odd, odd_name, _ = self.app(monitor=["x"])
        K._run()
        mon = C.WORK + "/monitor/"
        self.assertEqual(sorted(C.read_json(mon + on + "/marks.json")), ["audit", "ssl"])
        self.assertIn("1", C.read_json(mon + on + "/workers.json"))    # worker status read through qm_procs
        self.assertIn(odd_name + ": monitoring failed: the app's monitor settings are not an object", log_lines())
        self.assertEqual(self.rec(odd)["php_seen"], "83")               # the other steps still ran

    def test_waits_on_websites_run_side_by_side(self):
        # Three websites that never answer and two that send their status
        # line and then a byte every 9 s, before a healthy one.
        web = local_web.start()
        self.addCleanup(web.stop)
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        apps = []
        for n, route in enumerate(["hang", ("trickle", 9), "hang", ("trickle", 9), "hang", None]):
            path = "/probe/%d" % n
            if route:
                web.routes[path] = route
            sid, _, _ = self.app(monitor={"enabled": True, "uptime_path": path}, **seen)
            apps.append((sid, route))
        off, _, _ = self.app(monitor={"enabled": False, "uptime_path": "/probe/off"}, **seen)
        odd, odd_name, _ = self.app(monitor={"enabled": True, "uptime_status": "abc"}, **seen)
        t0 = time.time()
        K._run()
        took = time.time() - t0
        self.assertLess(took, 30)
        mon = C.WORK + "/monitor/"
        # a setting that fails before the request fails in the app's turn, as it always has
        self.assertIn(odd_name + ": monitor uptime failed: invalid literal for int() with base 10: 'abc'", log_lines())
        self.assertFalse(os.path.exists(mon + odd + "/uptime.json"))
        self.assertFalse(os.path.exists(mon + off))
        self.assertNotIn("/probe/off", [r["path"] for r in web.requests])
        kinds = set()
        for sid, route in apps:
            last = C.read_json(mon + sid + "/uptime.json")["last"]
            self.assertTrue(t0 - 1 <= last["at"] <= time.time() + 1, last)
            if route is None:
                # reached last in the walk, its time is still its own request's
                self.assertEqual((last["ok"], last["why"]), (True, "HTTP 200"))
                self.assertLess(last["ms"], 2000)
            else:
                self.assertIs(last["ok"], False)
                self.assertIn("timed out", last["why"])
                self.assertTrue(9500 <= last["ms"] < 15000, last)
                kinds.add(re.sub(r"\d+", "#", last["why"]))
        self.assertEqual(len(kinds), 1, kinds)
        # each app's files in the pass's order
        written = [os.stat(mon + sid + "/uptime.json").st_mtime_ns for sid, _ in apps]
        self.assertEqual(written, sorted(written))

    def test_more_probes_than_descriptors(self):
        # A soft limit of 64 descriptors and 100 monitored apps: the probes
        # wait their turn instead of failing for want of a socket.
        web = local_web.start()
        self.addCleanup(web.stop)
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        web.routes["/slow"] = ("sleep", 0.2)
        sids = [self.app(monitor={"enabled": True, "uptime_path": "/slow"}, **seen)[0] for _ in range(100)]
        testlib.python("import resource\n"
                       "resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
                       "import qm_tick; qm_tick._run()", timeout=60)
        mon = C.WORK + "/monitor/"
        whys = [(C.read_json(mon + sid + "/uptime.json", None) or {}).get("last", {}).get("why") for sid in sids]
        self.assertEqual(whys, ["HTTP 200"] * 100)

    def test_websites_that_answer_without_end(self):
        # Header lines, interim answers, trailers and chunk extensions without
        # end from 12 websites at once, beside a healthy one: the pass (its
        # address space capped) keeps none of it, and every app's record says why.
        web = local_web.start()
        self.addCleanup(web.stop)
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        floods = [(b"HTTP/1.1 200 OK\r\n", b"X: y\r\n"), (b"", b"HTTP/1.1 100 Continue\r\nX: y\r\n\r\n"),
                  (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", b"T: v\r\n"),
                  (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", b"a")]
        apps = []
        for n in range(13):
            path = "/flood/%d" % n
            if n < 12:
                web.routes[path] = ("flood",) + floods[n % 4]
            apps.append(self.app(monitor={"enabled": True, "uptime_path": path}, **seen)[0])
        t0 = time.time()
        _, grew = testlib.peak_growth("import qm_tick", "qm_tick._run()", cap_mib=512)
        self.assertLess(time.time() - t0, 30)
        self.assertLess(grew, 64)
        mon = C.WORK + "/monitor/"
        whys = [C.read_json(mon + sid + "/uptime.json")["last"]["why"] for sid in apps]
        self.assertEqual(whys, (["the answer's headers are larger than 64 KiB or 1000 lines"] * 2 +
                                ["the answer is larger than 16 MiB"] * 2) * 3 + ["HTTP 200"])

    def test_probe_open_while_the_pass_runs_commands(self):
        # The first app's steps run its artisan as the site user while its
        # website hangs, then fail before its monitor run (the counters file
        # cannot be written): the command holds none of root's sockets, the
        # pass does not wait for a probe nobody takes, and ending the pass
        # closes that probe's connection.
        web = local_web.start()
        self.addCleanup(web.stop)
        web.routes["/hang"] = "hang"
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
        first, name, d = self.app(workers={"1": worker(autoscale=asc)},
                                  monitor={"enabled": True, "uptime_path": "/hang"}, **seen)
        testlib.write(d + "/artisan", ARTISAN.replace("<?php\n", "<?php\n$fds = [];\n"
                      "foreach (scandir('/proc/self/fd') as $f) if ($f[0] !== '.') $fds[] = @readlink('/proc/self/fd/' . $f);\n"
                      "file_put_contents(__DIR__ . '/fds.txt', implode(\"\\n\", $fds));\n", 1))
        backlog(d, 30)
        healthy, _, _ = self.app(monitor={"enabled": True, "uptime_path": "/"}, **seen)
        os.makedirs(COUNTERS)
        self.addCleanup(shutil.rmtree, COUNTERS, True)
        t0 = time.time()
        K._run()
        took = time.time() - t0
        self.assertLess(took, 8)
        testlib.wait_for(lambda: web.ended == ["/hang"], timeout=2)
        fds = testlib.read(d + "/fds.txt").splitlines()
        self.assertTrue(fds, "the artisan did not run")
        self.assertEqual([f for f in fds if f.startswith("socket:")], [], fds)
        self.assertTrue(any(l.startswith(name + ": upkeep failed: [Errno 21]") for l in log_lines()), log_lines())
        mon = C.WORK + "/monitor/"
        self.assertFalse(os.path.exists(mon + first + "/uptime.json"))
        self.assertEqual(C.read_json(mon + healthy + "/uptime.json")["last"]["why"], "HTTP 200")

    def test_left_alone(self):
        static, _, _ = self.app(php="00", workers={"1": worker()})
        bare, _, _ = self.app(php="", workers={"1": worker()})
        creating, _, _ = self.app(workers={"1": worker()}, status="creating")
        big = {}
        for sid in (static, bare, creating):
            os.makedirs(P.log_dir(sid), exist_ok=True)
            big[sid] = testlib.write(P.log_dir(sid) + "/worker-1.log", "x\n" * (3 * MB))
        C.update_state(lambda st: st["settings"].__setitem__("log_max_mb", 1))
        before = testlib.read(C.STATE_FILE)
        K._run()
        self.assertEqual(testlib.read(C.STATE_FILE), before)
        self.assertEqual(systemd.calls(), [])
        for sid in big:
            self.assertEqual(os.path.getsize(big[sid]), 6 * MB)

    def test_failed_units_step_is_recorded_once(self):
        sid, name, d = self.app(workers={"1": worker()})
        os.makedirs(P.unit_file(sid, "1") + "/x")     # a unit that cannot be written
        try:
            K._run()
            K._run()
        finally:
            shutil.rmtree(P.unit_file(sid, "1"))
        failed = [l for l in log_lines() if l.startswith(name + ": could not update workers: ")]
        self.assertEqual(len(failed), 1, log_lines())
        self.assertIn(P.unit_file(sid, "1"), failed[0])
        a = self.rec(sid)
        self.assertEqual((a["php_seen"], a["user_seen"], a["units_v"]), ("83", "www", P.UNITS_V))

    def test_autoscaling(self):
        asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        sid, name, d = self.app(workers={"1": worker(autoscale=asc), "2": worker(name="odd", autoscale=asc),
                                         "3": worker(name="off", enabled=False, autoscale=asc)}, **seen)
        C.update_state(lambda st: st["apps"][sid]["workers"]["2"].pop("processes"))
        backlog(d, 61)
        K._run()
        w = self.rec(sid)["workers"]
        self.assertEqual((w["1"]["processes"], w["1"]["last_size"]), (4, 61))
        self.assertNotIn("processes", w["2"])
        # switched off: never stepped (the write-back still carries its count)
        self.assertEqual(w["3"], dict(worker(name="off", enabled=False, autoscale=asc), last_size=None))
        self.assertEqual(testlib.read(COUNTERS) and C.read_json(COUNTERS), {sid + ":1": 0})
        self.assertIn(name + ": auto-scaling failed: 'processes'", log_lines())
        self.assertIn(name + " worker mail: queue 61 -> 4 process(es)", log_lines())
        # the same backlog: no new count, the reading still goes back
        C.update_state(lambda st: st["apps"][sid]["workers"]["1"].__setitem__("last_size", None))
        K._run()
        self.assertEqual(self.rec(sid)["workers"]["1"]["last_size"], 61)
        # while a job of the app runs, no worker is scaled; the counters stay
        job = {"id": "20261215-120000-abcdef", "type": "deploy", "site_id": sid, "params": {}, "title": "Deploy",
               "status": "running", "created": int(time.time()), "pid": os.getpid(), "result": None, "error": ""}
        os.makedirs(C.JOBS, exist_ok=True)
        C.write_json(C.JOBS + "/%s.json" % job["id"], job)
        try:
            backlog(d, 0)
            C.write_json(COUNTERS, {sid + ":1": 2})
            before = testlib.read(C.STATE_FILE)
            K._run()
            self.assertEqual(testlib.read(C.STATE_FILE), before)
            self.assertEqual(C.read_json(COUNTERS), {sid + ":1": 2})
        finally:
            os.unlink(C.JOBS + "/%s.json" % job["id"])
        K._run()
        self.assertEqual(self.rec(sid)["workers"]["1"]["processes"], 3)

    def test_backlog_readings_run_side_by_side(self):
        # Two auto-scaled workers whose Artisan never answers queue:monitor
        # (the second's in a shell that ignores TERM), before a healthy app
        # that is monitored and scaled: the readings run beside the walk and
        # are ended at the pass's limit for them, group and all.
        web = local_web.start()
        self.addCleanup(web.stop)
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
        still = (
            "<?php\n"
            "// queue:monitor that never answers; each reading records its process group\n"
            "if (($argv[1] ?? '') === 'queue:monitor') {\n"
            "    $q = explode(':', $argv[2])[1];\n"
            "    file_put_contents(__DIR__ . \"/pgid-$q\", posix_getpgid(0));\n"
            "    if ($q === 'stubborn') passthru(\"trap '' TERM; sleep 100\");\n"
            "    else sleep(100);\n"
            "}\n")
        sleeping = {"1": dict(worker(autoscale=asc, processes=2), last_size=5),
                    "2": dict(worker(name="stubborn", queue="stubborn", autoscale=asc, processes=2), last_size=5),
                    "3": worker(name="off", queue="off", enabled=False, autoscale=asc)}
        sid, name, d = self.app(workers=sleeping, **seen)
        creating, _, cd = self.app(workers={"1": worker(autoscale=asc)}, status="creating", **seen)
        for folder in (d, cd):
            testlib.write(folder + "/artisan", still)
        healthy, _, hd = self.app(workers={"1": worker(autoscale=asc)},
                                  monitor={"enabled": True, "uptime_path": "/"}, **seen)
        backlog(hd, 61)
        counts = {sid + ":1": 2, sid + ":2": 1}
        C.write_json(COUNTERS, counts)
        t0 = time.time()
        K._run()
        self.assertLess(time.time() - t0, 40)
        pgids = [int(testlib.read(d + "/pgid-" + q)) for q in ("default", "stubborn")]
        for pgid in pgids:
            testlib.wait_for(lambda: testlib.group_gone(pgid), timeout=2)
        self.assertEqual([f for f in os.listdir(d) + os.listdir(cd) if f.startswith("pgid-")],
                         ["pgid-default", "pgid-stubborn"])   # none for the skipped workers
        ws = self.rec(sid)["workers"]
        self.assertEqual([(ws[w]["processes"], ws[w]["last_size"]) for w in ("1", "2")], [(2, 5), (2, 5)])
        self.assertEqual(C.read_json(COUNTERS), dict(counts, **{healthy + ":1": 0}))
        failed = [l for l in log_lines() if l.startswith(name + ": auto-scaling failed: ")]
        self.assertEqual(len(failed), 2, log_lines())
        for line, q in zip(failed, ("default", "stubborn")):
            self.assertIn("'queue:monitor', 'database:%s'" % q, line)
            self.assertTrue(line.endswith("' timed out after 20 seconds"), line)
        # the healthy app: this pass's check, and its reading answered
        last = C.read_json(C.WORK + "/monitor/" + healthy + "/uptime.json")["last"]
        self.assertEqual(last["why"], "HTTP 200")
        self.assertGreaterEqual(last["at"], int(t0))
        w = self.rec(healthy)["workers"]["1"]
        self.assertEqual((w["processes"], w["last_size"]), (4, 61))

    def test_more_readings_than_descriptors(self):
        # A soft limit of 64 descriptors lets 5 readings run at once: the
        # other workers' readings wait their turn, and every worker scales.
        asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
        seen = {"php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}
        sid, name, d = self.app(workers={str(n): worker(name="w%d" % n, autoscale=asc) for n in range(1, 13)}, **seen)
        backlog(d, 61)
        testlib.python("import resource\n"
                       "resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
                       "import qm_tick; qm_tick._run()", timeout=60)
        ws = self.rec(sid)["workers"]
        self.assertEqual(sorted((w["processes"], w["last_size"]) for w in ws.values()), [(4, 61)] * 12)
        self.assertEqual([l for l in log_lines() if "failed" in l], [])

    def test_concurrent_writer_keeps_its_change(self):
        asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
        sid, name, d = self.app(workers={"1": worker(autoscale=asc)})
        backlog(d, 30)
        # every systemctl call takes a while: a panel action saves meanwhile
        pass_ = testlib.popen("import qm_tick; qm_tick._run()", env={"QM_SYSTEMCTL_DELAY": "0.3"})
        try:
            testlib.wait_for(lambda: os.path.exists(ROOT + "/systemctl.log"))

            def edit(st):
                st["apps"][sid]["git"]["branch"] = "release"
                st["apps"][sid]["workers"]["1"]["timeout"] = 90
                st["settings"]["log_max_mb"] = 20
            C.update_state(edit)
        finally:
            _, err = pass_.communicate(timeout=60)
        self.assertEqual(pass_.returncode, 0, err)
        out = C.load_state()
        a = out["apps"][sid]
        self.assertEqual((a["git"]["branch"], a["php_seen"], out["settings"]["log_max_mb"]), ("release", "83", 20))
        self.assertEqual((a["workers"]["1"]["timeout"], a["workers"]["1"]["processes"],
                          a["workers"]["1"]["last_size"]), (90, 2, 30))

    def test_logs_cut(self):
        sid, name, d = self.app(php_seen="83", user_seen="www", units_v=P.UNITS_V)
        C.update_state(lambda st: st["settings"].__setitem__("log_max_mb", 1))
        ld = P.log_dir(sid)
        os.makedirs(ld, exist_ok=True)
        lines = b"".join(b"%09d\n" % n for n in range(700000))    # 7 MB
        for f in ("worker-1.log", "schedule.log", "notes.txt"):
            testlib.write(ld + "/" + f, lines)
        testlib.write(ld + "/small.log", b"a\n")
        K._run()
        for f in ("worker-1.log", "schedule.log"):
            out = testlib.read(ld + "/" + f, binary=True)
            self.assertTrue(out.startswith(b"[log cut by Quillmoor: older lines removed]\n"), f)
            self.assertTrue(out.endswith(b"000699999\n"))
            self.assertLess(len(out), 5 * MB + 100)
        self.assertEqual(os.path.getsize(ld + "/notes.txt"), len(lines))
        self.assertEqual(testlib.read(ld + "/small.log"), "a\n")
        shutil.rmtree(ld)
        K._run()   # no log folder: nothing to cut, no error

    def test_one_apps_error_stays_with_it(self):
        asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
        lines = b"".join(b"%09d\n" % n for n in range(700000))    # 7 MB

        def bad_key():
            C.update_state(lambda st: st["apps"].__setitem__("abc", {"dir": "/nowhere", "workers": {}}))
            return "site abc: upkeep failed: invalid literal for int() with base 10: 'abc'"

        def counters_folder():
            _, name, _ = self.app(workers={"1": worker(autoscale=asc)})
            os.makedirs(COUNTERS)
            self.addCleanup(shutil.rmtree, COUNTERS, True)
            return name + ": upkeep failed: [Errno 21] Is a directory: "

        def log_folder_a_fifo():
            sid, _, _ = self.app()
            os.makedirs(os.path.dirname(P.log_dir(sid)), exist_ok=True)
            os.mkfifo(P.log_dir(sid))
            return None                                             # nothing to cut there, and no error

        for first in (bad_key, counters_folder, log_folder_a_fifo):
            with self.subTest(first=first.__name__):
                self.setUp()
                C.update_state(lambda st: st["settings"].__setitem__("log_max_mb", 1))
                want = first()
                sid, name, d = self.app()                           # the app after it
                os.makedirs(P.log_dir(sid), exist_ok=True)
                testlib.write(P.log_dir(sid) + "/worker-1.log", lines)
                K._run()
                if os.path.isdir(COUNTERS):
                    shutil.rmtree(COUNTERS)
                out = testlib.read(P.log_dir(sid) + "/worker-1.log", binary=True)
                self.assertTrue(out.startswith(b"[log cut by Quillmoor: older lines removed]\n"))
                self.assertEqual(self.rec(sid)["php_seen"], "83")   # its units step reached the state file
                self.assertIn(name + ": PHP 83, user www -> workers/scheduler updated", log_lines())
                failed = [l for l in log_lines() if ": upkeep failed: " in l]
                if want is None:
                    self.assertEqual(failed, [])
                else:
                    self.assertEqual(len(failed), 1, failed)
                    self.assertTrue(failed[0].startswith(want), failed[0])

    def test_log_limit(self):
        sid, name, d = self.app(php_seen="83", user_seen="www", units_v=P.UNITS_V)
        ld = P.log_dir(sid)
        os.makedirs(ld, exist_ok=True)

        def sparse(path, size):
            with open(path, "wb") as f:
                f.truncate(size - 11)
                f.seek(size - 11)
                f.write(b"\n123456789\n")
            return path
        for value, mb in (("missing", 50), (None, 50), (0, 50), (20, 20)):
            def put(st):
                st["settings"].pop("log_max_mb", None)
                if value != "missing":
                    st["settings"]["log_max_mb"] = value
            C.update_state(put)
            at = sparse(ld + "/at.log", mb * MB)
            over = sparse(ld + "/over.log", mb * MB + 1)
            K._run()
            self.assertEqual(os.path.getsize(at), mb * MB, value)
            self.assertEqual(testlib.read(over, binary=True),
                             b"[log cut by Quillmoor: older lines removed]\n123456789\n", value)

    @unittest.skipUnless(os.path.exists(FAKETIME), "libfaketime is not installed")
    def test_cleanup_in_the_hours_first_minute(self):
        os.makedirs(C.JOBS, exist_ok=True)
        old = time.time() - 31 * 86400
        now = time.time()
        for at, start in (("%Y-%m-%d %H:30:00", False), ("%Y-%m-%d %H:00:01", True)):
            f = testlib.write(C.JOBS + "/20261101-000000-aaaaaa.log", "old")
            os.utime(f, (old, old))
            fake = "@" + time.strftime(at, time.gmtime(now))
            testlib.python("import qm_tick; qm_tick._run()", env={"LD_PRELOAD": FAKETIME, "FAKETIME": fake, "TZ": "UTC"})
            self.assertEqual(os.path.exists(f), not start, at)

    def test_main_skips_while_another_pass_runs(self):
        sid, name, d = self.app(workers={"1": worker()})
        holder = testlib.hold_lock("tick", 60)
        try:
            t0 = time.monotonic()
            K.main()
            took = time.monotonic() - t0
        finally:
            holder.kill()
            holder.communicate()
        self.assertTrue(4.5 < took < 8, took)
        self.assertNotIn("php_seen", self.rec(sid))
        self.assertEqual(log_lines(), [])
        K.main()
        self.assertEqual(self.rec(sid)["php_seen"], "83")

    @unittest.skipUnless(os.path.exists(FAKETIME), "libfaketime is not installed")
    def test_main_returns_quietly_when_the_state_stays_locked(self):
        sid, name, d = self.app()
        holder = testlib.hold_lock("state", 60)
        try:
            before = testlib.read(C.STATE_FILE)
            # time runs 30 times faster in the pass: the state lock's minute is two seconds
            r = testlib.python("import qm_tick; qm_tick.main(); print('back')",
                               env={"LD_PRELOAD": FAKETIME, "FAKETIME": "+0 x30"}, timeout=60)
        finally:
            holder.kill()
            holder.communicate()
        self.assertEqual((r.stdout, r.stderr), ("back\n", ""))
        self.assertEqual(testlib.read(C.STATE_FILE), before)


if __name__ == "__main__":
    unittest.main()
