"""Workers and the scheduler on the real Laravel app (Debian's packaged
framework): a queue worker's unit command line processes a dispatched job,
queue:monitor's answer is read as the backlog, and the cron line runs
schedule:run, whose scheduled callback leaves its mark."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shlex
import subprocess
import unittest

import accounts
import cron
import laravel
import php as php_fixture

import qm_apps as A
import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
accounts.ensure()
ISO = accounts.ISOLATED


def unit_command(text):
    """The unit's ExecStart, as systemd hands it to exec: "$$" and "%%" read back."""
    line = [l for l in text.split("\n") if l.startswith("ExecStart=")][0][len("ExecStart="):]
    return [a.replace("$$", "$").replace("%%", "%") for a in shlex.split(line)]


def unit_env(text):
    env = {}
    for l in text.split("\n"):
        if l.startswith("Environment="):
            k, v = l[len("Environment="):].split("=", 1)
            env[k] = v
    return env


@unittest.skipUnless(laravel.available(), "the packaged Laravel framework is not installed")
class RealApp(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        php_fixture.link_php(ROOT, "83")
        os.makedirs(P.CRON_DIR, exist_ok=True)
        cls.apps = {}
        for sid, user in ((51, "www"), (52, ISO)):
            d = laravel.install(ROOT + "/www/wwwroot/app%d" % sid, user=user, migrate=True)
            cls.apps[user] = ({"id": sid, "name": "app%d.test" % sid}, d)

    def test_worker_command_line_processes_a_job(self):
        for user in ("www", ISO):
            site, d = self.apps[user]
            laravel.artisan(d, user, "app:dispatch", "mark-" + user, "hello", "--queue=marks", check=True)
            w = P.clean_worker({"name": "mail", "queue": "marks", "max_jobs": 1, "sleep": 0})
            text = P.worker_unit_text(site, d, user, "83", "1", w)
            A.ensure_log_dir(site["id"], user)
            argv = unit_command(text)
            self.assertEqual(argv[:2], ["/bin/sh", "-c"])
            env = unit_env(text)
            uid, gid = C.user_ids(user)
            umask = C.user_umask(user)

            def demote():
                os.setgroups([gid])
                os.setgid(gid)
                os.setuid(uid)
                os.umask(umask)
            p = subprocess.run(argv, cwd=d, env=env, preexec_fn=demote, timeout=120,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(testlib.read(d + "/storage/app/mark-" + user), "hello\n")
            log = testlib.read(P.worker_log(site["id"], "1"))
            self.assertIn("Processed", log)
            self.assertIn("App\\Jobs\\WriteMark", log)

    def test_backlog_from_queue_monitor(self):
        site, d = self.apps[ISO]
        w = P.clean_worker({"queue": "high,default"})
        base = P.queue_size(site, d, ISO, "83", w)
        for _ in range(3):
            laravel.artisan(d, ISO, "app:dispatch", "backlog", check=True)
        laravel.artisan(d, ISO, "app:dispatch", "backlog", "--queue=high", check=True)
        self.assertEqual(P.queue_size(site, d, ISO, "83", w), base + 4)
        self.assertEqual(P.queue_size(site, d, ISO, "83", P.clean_worker({"queue": "high"})), 1)

    def test_cron_line_runs_the_scheduler(self):
        for user in ("www", ISO):
            site, d = self.apps[user]
            P.apply_scheduler(site, d, user, "83", True)
            mark = d + "/storage/app/schedule-mark"
            if os.path.exists(mark):
                os.unlink(mark)
            entry_user, p = cron.run_entry(P.cron_file(site["id"]))
            self.assertEqual((entry_user, p.returncode), (user, 0), p.stderr)
            self.assertEqual(len(testlib.read(mark).splitlines()), 1)
            self.assertIn("Running scheduled command: mark", testlib.read(P.schedule_log(site["id"])))
            self.assertEqual(P.scheduler_status(site["id"], True)["status"], "ok")


if __name__ == "__main__":
    unittest.main()
