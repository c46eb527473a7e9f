"""The convert and unconvert jobs through start and the installed runner: a
running app with workers and a scheduler (stand-in systemctl with instances,
real cron files), the fixture panel's SetSiteRunPath, the real nginx, a PHP
artisan stand-in and a health-check server on 127.0.0.1:80."""
import testlib

import http.server
import os
import pwd
import re
import stat
import subprocess
import threading
import time
import unittest

import artisan_app
import meanwhile
import nginx
import ports
import systemd
import tenant
import unconvert_cases as cases
from state_faults import FAULTS, WorkPinned

import qm_api as API
import qm_apps as A
import qm_common as C
import qm_deploy as D
import qm_jobs as J
import qm_procs as P

ROOT = testlib.ROOT
FIRST = "first release (code that was running)"
CUT_SHORT = ("A move to or from the releases layout was cut short; .env was left as it is. Run the conversion "
             "again from the Deploy tab, which puts the app back whole first, then save it.")
LAYOUT_RUNNING = ("A layout change is running for this app (the move to or from the releases layout); "
                  ".env was left as it is. Save it again once the job has finished.")


class Health(object):
    """127.0.0.1:80 answering every GET with `code`, remembering the Host headers."""

    def __init__(self):
        self.code, self.hosts = 200, []
        outer = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hosts.append(self.headers.get("Host"))
                self.send_response(outer.code)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.srv = http.server.HTTPServer(("127.0.0.1", 80), H)
        self.t = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.t.start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def unit_dir_of(sid, wid="1"):
    with open(C.UNIT_DIR + "/quillmoor-%s-w%s@.service" % (sid, wid)) as f:
        return re.search(r"^WorkingDirectory=(.*)$", f.read(), re.M).group(1)


def stops(sid):
    return [c for c in systemd.calls() if c[:1] == ["stop"] and "quillmoor-%s-w1@1.service" % sid in c]


def tree(path):
    """Every entry below path: relative name -> (kind or link text or content, owner)."""
    out = {}
    for d, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(d, n)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                what = "-> " + os.readlink(p)
            elif stat.S_ISDIR(st.st_mode):
                what = "<dir>"
            else:
                what = testlib.read(p, True)
            out[os.path.relpath(p, path)] = (what, st.st_uid, stat.S_IMODE(st.st_mode))
    return out


def immutable(path):
    out = subprocess.run(["lsattr", "-d", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         universal_newlines=True).stdout
    return "i" in out.split(" ")[0] if out else False




class JobCase(nginx.PanelCase):
    """A running app of the kind the convert jobs move, and the job's outcome."""

    @classmethod
    def setUpClass(cls):
        super(JobCase, cls).setUpClass()
        testlib.install_plugin()
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        os.makedirs(P.CRON_DIR, exist_ok=True)
        cls.lock = ports.WebPorts()
        cls.lock.acquire()
        try:
            cls.health = Health()
        except Exception:
            cls.lock.release()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.health.stop()
        cls.lock.release()
        super(JobCase, cls).tearDownClass()

    _n = 0

    def setUp(self):
        self.make_app()

    def make_app(self):
        JobCase._n += 1
        self.health.code = 200
        self.app = artisan_app.make("cj%d.test" % JobCase._n)
        self.sid, self.base = self.app.sid, self.app.dir
        self.site = C.aa_site(self.sid)
        self.p.plan("panelSite.SetSiteRunPath")
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", self.base],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        testlib.write(self.base + "/.env", "APP_KEY=base64:abc\n")
        testlib.write(self.base + "/bootstrap/cache/config.php", "<?php return [];")
        testlib.write(self.base + "/storage/logs/laravel.log", "old\n")
        subprocess.run(["chown", "-R", "www:www", self.base], check=True)

        def rec(st):
            a = st["apps"][str(self.sid)]
            a["workers"] = {"1": P.clean_worker({"processes": 2})}
            a["scheduler"] = {"enabled": True}
            a["git"]["repo"] = "https://example.invalid/app.git"
            a["git"]["script"] = "composer install --no-dev\nphp artisan migrate --force\n"
            a["deploy"] = {"keep": 10, "snapshot": False, "health": {"enabled": False}}
        C.update_state(rec)
        P.apply_app(self.site, self.record(), "www", "83")
        systemd.clear_calls()
        self.p.clear_calls()

    def record(self):
        return C.load_state()["apps"][str(self.sid)]

    def run_job(self, kind, env=None):
        if env:
            # started from an interpreter whose environment the runner inherits
            jid = testlib.python("import qm_jobs as J, sys\nprint(J.start(sys.argv[1], sys.argv[2], {}, sys.argv[1])['id'])",
                                 kind, str(self.sid), env=env).stdout.strip()
        else:
            jid = J.start(kind, str(self.sid), {}, kind)["id"]
        rec = testlib.wait_job(jid, timeout=90)
        return rec, testlib.read(J._lpath(rec["id"]))

    def website(self):
        """The rewrite file's text and the running folders the panel was asked for."""
        rw = C.REWRITE_DIR + "/%s.conf" % self.site["name"]
        return (testlib.read(rw) if os.path.exists(rw) else None,
                [c["runPath"] for c in self.p.calls("panelSite.SetSiteRunPath")])

    def fail_under(self, fault, kind):
        """A job of kind run while fault stands, which fails with fault's error:
        its log, and the folder's tree, the record and the rewrite from before."""
        before = (tree(self.base), self.record(), self.website()[0])
        systemd.clear_calls()
        self.p.clear_calls()
        with fault():
            rec, log = self.run_job(kind, fault.env)
        self.assertEqual(rec["status"], "failed", log)
        self.assertTrue(rec["error"].startswith(fault.why), rec["error"])
        return log, before

    def assert_running_from(self, d):
        self.assertEqual(unit_dir_of(self.sid), d)
        self.assertIn(d + " ", self.cron() + " ")
        u = systemd.units()
        for n in (1, 2):
            self.assertEqual(u["quillmoor-%s-w1@%d.service" % (self.sid, n)]["ActiveState"], "active")

    def cron(self):
        return testlib.read(P.cron_file(self.sid)) if os.path.exists(P.cron_file(self.sid)) else None


class Jobs(JobCase):

    def test_whole_conversion_and_back(self):
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "done", log)
        name = rec["result"]["release"]
        self.assertEqual(rec["result"], {"release": name})
        cur = self.base + "/current"
        rel = self.base + "/releases/" + name
        self.assertRegex(log, (r"^Moved \d+ items into releases/%s; \.env and storage/ now in shared/\.\n"
                               r"Web root: web root /current/public, rewrite rule\n"
                               r"\n\$ php artisan optimize:clear --no-interaction\n[^$]*"
                               r"\n\$ php artisan optimize --no-interaction\n[^$]*"
                               r"Nothing the app wrote meanwhile is left in %s/storage\.\n"
                               r"Workers and the scheduler now use %s\.\n"
                               r"Health check cj%d\.test/: HTTP 200 OK\n\nDone\.\n$")
                         % (name, re.escape(self.base), re.escape(cur), Jobs._n))
        a = self.record()
        self.assertEqual(a["dir"], cur)
        self.assertEqual(a["deploy"]["mode"], "releases")
        self.assertEqual((a["deploy"]["keep"], a["deploy"]["snapshot"], a["deploy"]["health"]),
                         (10, False, {"enabled": False}))
        self.assertEqual(a["deploy"]["meta"][name]["commit"], FIRST)
        self.assertEqual(a["git"]["script"], D.DEFAULT_RELEASE_SCRIPT)
        self.assertEqual(a["runpath_before"], "/")
        self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), [{"id": str(self.sid), "runPath": "/current/public"}])
        self.assertEqual(unit_dir_of(self.sid), cur)
        self.assertIn(cur, self.cron())
        self.assertEqual(len(stops(self.sid)), 1)
        self.assertEqual([u for u in systemd.enabled() if u.startswith("quillmoor-%s-" % self.sid)],
                         ["quillmoor-%s-w1@1.service" % self.sid, "quillmoor-%s-w1@2.service" % self.sid])
        self.assertEqual(self.health.hosts[-1], "cj%d.test" % Jobs._n)
        self.assertEqual(testlib.read(self.base + "/shared/.env"), "APP_KEY=base64:abc\n")
        # the configuration cached with the old folder's paths went with the
        # move (the app's own optimize caches it again; this stand-in does not)
        self.assertFalse(os.path.exists(rel + "/bootstrap/cache/config.php"))
        testlib.write(rel + "/bootstrap/cache/config.php", "<?php return [];")

        systemd.clear_calls()
        self.p.clear_calls()
        rec, log = self.run_job("unconvert")
        self.assertEqual(rec["status"], "done", log)
        self.assertEqual(rec["result"], {"dir": self.base})
        self.assertRegex(log, r"^Back to one app folder: %s\n\n\$ php artisan optimize:clear --no-interaction\n"
                              r"[^$]*\n\$ php artisan optimize --no-interaction\n[^$]*\nDone\.\n$" % re.escape(self.base))
        a = self.record()
        self.assertEqual(a["dir"], self.base)
        self.assertEqual(a["deploy"]["mode"], "inplace")
        self.assertEqual(a["deploy"]["keep"], 10)
        self.assertIn(name, a["deploy"]["meta"])
        self.assertEqual(self.p.calls("panelSite.SetSiteRunPath"), [{"id": str(self.sid), "runPath": "/public"}])
        self.assertEqual(unit_dir_of(self.sid), self.base)
        self.assertIn(self.base + " ", self.cron() + " ")
        self.assertEqual(testlib.read(self.base + "/.env"), "APP_KEY=base64:abc\n")
        self.assertEqual(testlib.read(self.base + "/storage/logs/laravel.log"), "old\n")
        for n in ("current", "releases", "shared"):
            self.assertFalse(os.path.lexists(self.base + "/" + n))

    def test_a_site_that_does_not_answer(self):
        self.health.code = 500
        os.unlink(self.base + "/bootstrap/cache/config.php")
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "done", log)
        self.assertNotIn("$ php artisan optimize --no-interaction", log)
        self.assertIn("Health check cj%d.test/: HTTP 500 (try 3 of 3)\nWarning: the site does not answer as before "
                      "(HTTP 500). Check it, or switch back to one folder in the Deploy tab.\n\nDone.\n" % Jobs._n, log)

    def test_a_refused_conversion_brings_workers_back(self):
        os.makedirs(self.base + "/releases")
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "failed")
        self.assertEqual(rec["error"], "%s already has releases/ or current: this app looks converted already."
                         % self.base)
        self.assertEqual(len(stops(self.sid)), 1)
        self.assertEqual(unit_dir_of(self.sid), self.base)
        self.assertIn(self.base, self.cron())
        u = systemd.units()
        for n in (1, 2):
            self.assertEqual(u["quillmoor-%s-w1@%d.service" % (self.sid, n)]["ActiveState"], "active")
        self.assertEqual(self.record()["dir"], self.base)

    def test_a_refused_web_root_keeps_the_record_in_line(self):
        self.p.plan("panelSite.SetSiteRunPath", refuse="No way")
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "failed", log)
        self.assertEqual(rec["error"], "aaPanel could not set the running directory: No way")
        a = self.record()
        self.assertEqual((a["dir"], a["deploy"]["mode"]), (self.base + "/current", "releases"))
        self.assertEqual(unit_dir_of(self.sid), self.base + "/current")   # the workers follow the record
        self.assertIn(self.base + "/current", self.cron())

        self.p.plan("panelSite.SetSiteRunPath")
        rec, log = self.run_job("convert")                               # already converted on disk
        self.assertEqual(rec["status"], "failed")
        self.p.plan("panelSite.SetSiteRunPath", refuse="Still no")
        rec, log = self.run_job("unconvert")
        self.assertEqual(rec["status"], "failed", log)
        self.assertEqual(rec["error"], "aaPanel could not set the running directory: Still no")
        a = self.record()
        self.assertEqual((a["dir"], a["deploy"]["mode"]), (self.base, "inplace"))
        self.assertFalse(os.path.lexists(self.base + "/current"))

    def test_a_failing_artisan_step_after_the_move(self):
        with open(self.base + "/artisan", "w") as f:
            f.write("#!/usr/bin/env php\n<?php\nif (($argv[1] ?? '') === 'optimize:clear') { echo \"boom\\n\"; "
                    "exit(1); }\n")
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "failed", log)
        self.assertEqual(rec["error"], "\"php artisan optimize:clear\" ended with exit code 1. See the log above.")
        a = self.record()
        self.assertEqual(a["dir"], self.base + "/current")
        self.assertEqual(unit_dir_of(self.sid), self.base + "/current")
        u = systemd.units()
        self.assertEqual(u["quillmoor-%s-w1@1.service" % self.sid]["ActiveState"], "active")

    def test_a_record_that_cannot_be_saved_takes_the_move_back(self):
        for i, fault in enumerate(FAULTS):
            with self.subTest(fault=fault.__name__):
                if i:
                    self.make_app()
                ini = self.base + "/public/.user.ini"           # the panel's, for a run path of /public
                testlib.write(ini, "open_basedir=%s/:/tmp/:/var/tmp/\n" % self.base)
                os.chown(ini, 0, 0)
                subprocess.run(["chattr", "+i", ini], check=True)
                log, (before, rec_before, rewrite) = self.fail_under(fault, "convert")
                self.assertIn("Moved everything back into %s; the app runs from there as before.\n" % self.base, log)
                self.assertNotRegex(log, r"Moved \d+ items")           # no summary of a move that did not stay
                after = tree(self.base)
                for k in [k for k in after if k.startswith("storage/") and k not in before]:
                    self.assertEqual(after.pop(k)[0], "<dir>", k)    # the storage skeleton stays, empty
                self.assertEqual(after, before)
                self.assertTrue(immutable(ini))
                for n in ("current", "releases", "shared"):
                    self.assertFalse(os.path.lexists(self.base + "/" + n), n)
                self.assertEqual(self.record(), rec_before)
                self.assertEqual(self.website(), (rewrite, ["/current/public", "/"] if fault.reaches_panel else []))
                self.assertEqual(len(stops(self.sid)), 1)
                self.assert_running_from(self.base)                 # back where the app is
        rec, log = self.run_job("convert")                          # and a second try goes through
        self.assertEqual(rec["status"], "done", log)
        self.assertEqual(self.record()["dir"], self.base + "/current")

    def test_a_switch_back_that_cannot_be_saved_takes_the_move_back(self):
        for i, fault in enumerate(FAULTS):
            with self.subTest(fault=fault.__name__):
                if i:
                    self.make_app()
                rec, log = self.run_job("convert")
                self.assertEqual(rec["status"], "done", log)
                name = rec["result"]["release"]
                ini = self.base + "/releases/%s/public/.user.ini" % name
                self.assertTrue(immutable(ini))
                log, (before, rec_before, rewrite) = self.fail_under(fault, "unconvert")
                self.assertIn("Moved everything back into %s/releases/%s; the app runs from there as before.\n"
                              % (self.base, name), log)
                self.assertNotIn("Back to one app folder", log)
                self.assertTrue(immutable(ini))                     # flagged again
                self.assertEqual(tree(self.base), before)
                self.assertEqual(self.record(), rec_before)
                self.assertEqual(self.website(), (rewrite, ["/public", "/current/public"] if fault.reaches_panel else []))
                self.assert_running_from(self.base + "/current")
        rec, log = self.run_job("unconvert")
        self.assertEqual(rec["status"], "done", log)
        self.assertEqual(self.record()["dir"], self.base)

    def test_the_apps_own_user_ini_survives_a_conversion_taken_back(self):
        # a .user.ini of the app's own that cannot be copied (a second link, a
        # size over 1 MiB) is the very file again after the record failed
        elsewhere = ROOT + "/ini-kept-%d" % os.getpid()
        os.makedirs(elsewhere, exist_ok=True)

        def hard_linked(ini):
            testlib.write(ini, "memory_limit=256M\n")
            os.link(ini, elsewhere + "/%d.ini" % Jobs._n)

        def over_a_mib(ini):
            testlib.write(ini, "; " + "x" * (1 << 20) + "\nmemory_limit=1G\n")

        for i, prepare in enumerate((hard_linked, over_a_mib)):
            with self.subTest(prepare=prepare.__name__):
                if i:
                    self.make_app()
                ini = self.base + "/public/.user.ini"
                prepare(ini)
                subprocess.run(["chown", "www:www", ini], check=True)
                was = os.lstat(ini)
                log, (before, rec_before, rewrite) = self.fail_under(WorkPinned, "convert")
                self.assertIn("Moved everything back into %s; the app runs from there as before.\n" % self.base, log)
                after = tree(self.base)
                for k in [k for k in after if k.startswith("storage/") and k not in before]:
                    self.assertEqual(after.pop(k)[0], "<dir>", k)
                self.assertEqual(after, before)
                now = os.lstat(ini)
                self.assertEqual((now.st_dev, now.st_ino, now.st_nlink), (was.st_dev, was.st_ino, was.st_nlink))
                self.assertEqual(self.record(), rec_before)
                self.assert_running_from(self.base)

    def test_a_switch_back_whose_move_fails_takes_everything_back(self):
        for i, prepare in enumerate((cases.pinned_in_the_way, cases.created_meanwhile)):
            with self.subTest(prepare=prepare.__name__):
                if i:
                    self.make_app()
                rec, log = self.run_job("convert")
                self.assertEqual(rec["status"], "done", log)
                rel = self.base + "/releases/" + rec["result"]["release"]
                ini = rel + "/public/.user.ini"
                created, text = prepare(self.base, rel)
                before, rec_before, rewrite = tree(self.base), self.record(), self.website()[0]
                ini_was = os.lstat(ini)
                systemd.clear_calls()
                self.p.clear_calls()
                rec, log = self.run_job("unconvert", meanwhile.env(created) if created else None)
                self.assertEqual(rec["status"], "failed", log)
                self.assertRegex(rec["error"], cases.error_pattern(text, self.base, rel))
                self.assertIn("\nFAILED: %s\n" % rec["error"], log)          # the log names the entry
                self.assertNotIn("Traceback", log)
                self.assertNotIn("Back to one app folder", log)
                after = tree(self.base)
                for p in created:
                    self.assertEqual(after.pop(os.path.relpath(p, self.base))[0], b"")
                self.assertEqual(after, before)
                self.assertEqual(os.lstat(ini).st_ino, ini_was.st_ino)
                self.assertTrue(immutable(ini))
                self.assertEqual([n for n in os.listdir(self.base) if n.startswith(".qm-old-")], [])
                self.assertEqual(self.record(), rec_before)
                self.assertEqual(self.website(), (rewrite, []))
                calls = systemd.calls()
                unit = "quillmoor-%s-w1@1.service" % self.sid
                stopped = [k for k, c in enumerate(calls) if c[:1] == ["stop"] and unit in c]
                started = [k for k, c in enumerate(calls)
                           if unit in c and (c[:1] in (["start"], ["restart"]) or c[:2] == ["enable", "--now"])]
                self.assertEqual(len(stopped), 1, calls)
                self.assertTrue(started and started[-1] > stopped[0], calls)
                self.assert_running_from(self.base + "/current")
                subprocess.run(["chattr", "-i", self.base + "/artisan"], check=True)
        rec, log = self.run_job("unconvert")                        # a second try goes through
        self.assertEqual(rec["status"], "done", log)
        self.assertEqual(self.record()["dir"], self.base)


if __name__ == "__main__":
    unittest.main()


class WhileItMoves(JobCase):
    """What the panel and the app do while the convert job moves the app,
    its renames slowed: the runner run under strace from a queued record."""

    _j = 0

    def slowed_job(self, delay, kind="convert"):
        """The job's runner started with its renames slowed: (id, process)."""
        WhileItMoves._j += 1
        jid = time.strftime("%Y%m%d-%H%M%S") + "-%06x" % (os.getpid() * 64 + WhileItMoves._j & 0xffffff)
        J._save({"id": jid, "type": kind, "site_id": str(self.sid), "params": {}, "title": kind,
                 "status": "queued", "created": int(time.time()), "result": None, "error": ""})
        testlib.write(J._lpath(jid), "")
        argv = tenant.slowed_renames([C.PY, C.PLUGIN + "/job.py", jid], len(os.listdir(self.base)) + 3, delay)
        p = subprocess.Popen(argv, cwd=C.PANEL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.addCleanup(self.kill, jid, p)
        return jid, p

    @staticmethod
    def kill(jid, p):
        """The runner (in a process group of its own) and strace, at once."""
        pid = (J.get(jid) or {}).get("pid")
        if pid and p.poll() is None:
            try:
                os.killpg(pid, 9)
            except ProcessLookupError:
                pass
        if p.poll() is None:
            os.killpg(p.pid, 9)
        p.wait()

    def finished(self, jid, p):
        p.wait(timeout=300)
        rec = J.get(jid)
        return rec, testlib.read(J._lpath(jid))

    def save(self, text):
        return API.Api().env_save({"site_id": str(self.sid), "text": text})

    def app_env(self):
        """What the app reads: .env in the folder the record names."""
        return testlib.read(self.record()["dir"] + "/.env")

    def history(self):
        return [A.env_version_text(str(self.sid), v["id"]) for v in A.env_versions(str(self.sid))]

    def test_a_save_half_a_second_into_the_move_is_kept_or_refused(self):
        # (seconds each rename is held, whether the move surely outlasts the
        # save's wait); a save that waits for a short move may land or not
        for delay, outlasts in ((0.3, False), (1.5, True)):
            with self.subTest(delay=delay):
                if delay != 0.3:
                    self.make_app()
                jid, p = self.slowed_job(delay)
                testlib.wait_for(lambda: os.path.isdir(self.base + "/releases"), timeout=60)
                time.sleep(0.5)
                text = "APP_KEY=base64:abc\nSAVED_AT=%s\n" % delay
                r = self.save(text)
                rec, log = self.finished(jid, p)
                self.assertEqual(rec["status"], "done", log)
                if r["status"]:
                    self.assertFalse(outlasts, r)
                    self.assertTrue(r["msg"].startswith(".env saved (previous version kept)"), r)
                    self.assertEqual(self.app_env(), text)
                    self.assertEqual(self.history()[:1], ["APP_KEY=base64:abc\n"])
                else:
                    self.assertEqual(r["msg"], LAYOUT_RUNNING)
                    self.assertEqual(self.app_env(), "APP_KEY=base64:abc\n")
                    self.assertEqual(self.history(), [])
                # nothing of .env stays where the app no longer reads
                self.assertFalse(os.path.lexists(self.base + "/.env"))
                r = self.save(text + "AFTER=1\n")
                self.assertEqual(r["status"], True, r)
                self.assertEqual(self.app_env(), text + "AFTER=1\n")

    def test_a_killed_move_holds_no_save_back(self):
        # The lock goes with the killed runner: the save answers at once, and
        # refuses while the move cut short waits to be put back.
        jid, p = self.slowed_job(1.5)
        testlib.wait_for(lambda: os.path.isdir(self.base + "/releases"), timeout=60)
        self.kill(jid, p)
        t = time.time()
        r = self.save("APP_KEY=base64:after\n")
        self.assertLess(time.time() - t, 4)
        self.assertEqual(r, {"status": False, "msg": CUT_SHORT}, r)

    def test_the_log_names_what_the_move_kept_aside(self):
        # The app appends to laravel.log and writes sessions all along the
        # move; once the move stands, an entry root cannot move (flagged
        # immutable) stays in the old storage/.
        base = self.base
        stop = ROOT + "/writer-stop-%d-%d" % (os.getpid(), JobCase._n)

        def write(n):
            if os.path.exists(stop):
                time.sleep(0.01)
                return
            os.makedirs(base + "/storage/logs", exist_ok=True)
            fd = os.open(base + "/storage/logs/laravel.log", os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            os.write(fd, b"line %d\n" % n)
            os.close(fd)
            os.makedirs(base + "/storage/framework/sessions", exist_ok=True)
            with open(base + "/storage/framework/sessions/s%d" % n, "w") as f:
                f.write("session\n")
            time.sleep(0.002)
        with tenant.Racer("www", write):
            jid, p = self.slowed_job(0.3)
            testlib.wait_for(lambda: "Web root:" in testlib.read(J._lpath(jid)), timeout=120)
            with open(stop, "w"):
                pass
            time.sleep(0.2)
            os.makedirs(base + "/storage/logs", exist_ok=True)
            testlib.write(base + "/storage/logs/stuck.log", "in flight\n")
            subprocess.run(["chattr", "+i", base + "/storage/logs/stuck.log"], check=True)
            rec, log = self.finished(jid, p)
        self.assertEqual(rec["status"], "done", log)
        kept = []
        for d, dirs, files in os.walk(base):
            kept += [os.path.join(d, n) for n in dirs + files if ".kept-" in n]
        self.assertGreater(len(kept), 0, log)
        for k in kept:
            self.assertIn("kept beside a name already taken: %s\n" % k, log)
        self.assertEqual(log.count("kept beside a name already taken: "), len(kept), log)
        left = sum(len(dirs) + len(files) for _, dirs, files in os.walk(base + "/storage"))
        self.assertGreaterEqual(left, 2)
        self.assertIn("\n%d entries the app wrote after the move stay in %s/storage, which it no longer reads "
                      "(it now uses %s/shared/storage).\n" % (left, base, base), log)


class EnvSaveBusy(JobCase):

    def test_a_busy_env_lock_fails_the_move_and_the_app_runs_again(self):
        import fcntl
        for kind in ("convert", "unconvert"):
            with self.subTest(kind=kind):
                self.make_app()
                if kind == "unconvert":
                    rec, log = self.run_job("convert")
                    self.assertEqual(rec["status"], "done", log)
                dir_before = self.record()["dir"]
                fd = os.open(C.LOCK_DIR + "/env-%s.lock" % self.sid, os.O_WRONLY | os.O_CREAT, 0o666)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX)
                    rec, log = self.run_job(kind, env=dict(os.environ, QM_ENV_MOVE_WAIT="1"))
                finally:
                    os.close(fd)
                self.assertEqual((rec["status"], rec["error"]),
                                 ("failed", "A .env save is running for this app; nothing was moved. "
                                            "Try again in a moment."), log)
                self.assertNotIn(".lock", log)
                self.assertEqual(self.record()["dir"], dir_before)
                self.assert_running_from(dir_before)
