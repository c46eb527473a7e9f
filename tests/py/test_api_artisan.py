"""Artisan, the failed queue jobs and maintenance mode through Api: one-click
and custom commands as jobs run by the installed job runner, report-only
commands while the panel waits, retrying and forgetting failed jobs and
switching maintenance mode on the real Laravel app as the site user, and
the texts of failing commands from a scripted artisan."""
import testlib

import json
import os
import re
import sqlite3
import time
import unittest

import accounts
import artisan_app
import laravel
import panel
import php as php_fixture
import qm_api as API
import qm_apps as A
import qm_common as C
import qm_jobs as J

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
LONG = ("tinker", "serve", "queue:work", "queue:listen", "schedule:work", "horizon", "reverb:start",
        "octane:start", "pail")
ENTER = "Enter an Artisan command, e.g. cache:clear or migrate:rollback --step=1"
REAL = {}

# An artisan whose answers a test sets: the file "answer" in the app folder
# holds {"code": n, "out": text, "err": text}; every call's arguments and
# user are appended to "calls".
SCRIPTED = r"""#!/usr/bin/env php
<?php
$d = __DIR__;
file_put_contents("$d/calls", json_encode(['args' => array_slice($argv, 1), 'user' => trim(shell_exec('id -un'))]) . "\n", FILE_APPEND);
$a = json_decode(@file_get_contents("$d/answer") ?: '{}', true);
fwrite(STDOUT, $a['out'] ?? '');
fwrite(STDERR, $a['err'] ?? '');
exit($a['code'] ?? 0);
"""


def setUpModule():
    accounts.ensure()
    php_fixture.link_php(ROOT, "83")
    testlib.install_plugin()


def real_app(name, user="www", migrate=True):
    """The real Laravel app in a managed website."""
    key = (name, user)
    if key not in REAL:
        sid, d = laravel.add_site(panel.Panel(), name, user=user, migrate=migrate)
        site = C.aa_site(sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), A.new_record(site, d, "adopt")))
        REAL[key] = (str(sid), d)
    return REAL[key]


class Scripted(unittest.TestCase):
    _n = 0
    user = "www"

    def setUp(self):
        Scripted._n += 1
        self.app = artisan_app.make("art%d.test" % Scripted._n, user=self.user)
        self.sid, self.d = str(self.app.sid), self.app.dir
        testlib.write(self.d + "/artisan", SCRIPTED, 0o755)
        self.api = API.Api()

    def answer(self, code=0, out="", err=""):
        testlib.write(self.d + "/answer", json.dumps({"code": code, "out": out, "err": err}), 0o644)

    def calls(self):
        if not os.path.exists(self.d + "/calls"):
            return []
        return [json.loads(l) for l in testlib.read(self.d + "/calls").splitlines()]

    def call(self, action, **fields):
        fields.setdefault("site_id", self.sid)
        return getattr(self.api, action)(fields)


class Jobs(Scripted):
    def start(self, **fields):
        r = self.call("artisan", **fields)
        self.assertTrue(r["status"], r)
        self.assertEqual((r["msg"], list(r["data"])), ("", ["job"]))
        rec = testlib.wait_job(r["data"]["job"])
        return rec

    def test_one_click_actions(self):
        for act, (args, title) in (("cache_clear", (["cache:clear"], "Clear application cache")),
                                   ("key_generate", (["key:generate", "--force"], "Generate APP_KEY")),
                                   ("queue_retry_all", (["queue:retry", "all"], "Retry all failed jobs"))):
            with self.subTest(act):
                rec = self.start(act=act)
                self.assertEqual((rec["type"], rec["title"], rec["params"], rec["status"]),
                                 ("artisan", title, {"args": args}, "done"))
                self.assertEqual(self.calls()[-1], {"args": args + ["--no-interaction"], "user": "www"})
        # The table itself is not handed out: its rows stay as they were.
        self.assertEqual(API.ARTISAN_ACTIONS["cache_clear"], (["cache:clear"], "Clear application cache"))

    def test_custom_commands(self):
        cases = (
            ("  php \t artisan   migrate:rollback --step=1 ", ["migrate:rollback", "--step=1"],
             "php artisan migrate:rollback --step=1"),
            ("artisan cache:clear", ["cache:clear"], "php artisan cache:clear"),
            ("artisan", ["artisan"], "php artisan artisan"),
            ("php artisan", ["php", "artisan"], "php artisan php artisan"),
            ('make:model "Big Thing" \'a b\' c\\ d', ["make:model", "Big Thing", "a b", "c d"],
             'php artisan make:model "Big Thing" \'a b\' c\\ d'),
            ("cache:clear && rm -rf / ; $(id) | x > y", ["cache:clear", "&&", "rm", "-rf", "/", ";", "$(id)", "|", "x",
                                                       ">", "y"], "php artisan cache:clear && rm -rf / ; $(id) | x > y"),
            ("horizon:status", ["horizon:status"], "php artisan horizon:status"),
            ("queue:restart", ["queue:restart"], "php artisan queue:restart"),
        )
        for command, args, title in cases:
            with self.subTest(command=command):
                rec = self.start(act="custom", command=command)
                self.assertEqual((rec["params"], rec["title"], rec["status"]), ({"args": args}, title, "done"))
                self.assertEqual(self.calls()[-1]["args"], args + ["--no-interaction"])

    def test_custom_refusals(self):
        cases = [("say 'open", "Could not read that command: No closing quotation"),
                 ('say "open', "Could not read that command: No closing quotation"),
                 ("say x\\", "Could not read that command: No escaped character"),
                 ("", ENTER), ("   ", ENTER), ("PHP artisan say", ENTER),
                 ("say;", ENTER), ("--force", ENTER), ("Cache:clear", ENTER), ("1x", ENTER)]
        cases += [(w, '"%s" runs until stopped. Use the Workers tab for long-running processes.' % w) for w in LONG]
        cases += [("php artisan queue:work --once", '"queue:work" runs until stopped. Use the Workers tab for '
                                                     'long-running processes.')]
        for command, msg in cases:
            with self.subTest(command=command):
                self.assertEqual(self.call("artisan", act="custom", command=command), {"status": False, "msg": msg})
        self.assertEqual(self.calls(), [])
        self.assertEqual(J.listing(50, self.sid), [])

    def test_unknown_action_and_app_first(self):
        for act in ("", "custom ", "nope", "Migrate"):
            with self.subTest(act=act):
                self.assertEqual(self.call("artisan", act=act), {"status": False, "msg": "Unknown action."})
        self.assertEqual(self.call("artisan", act="nope", site_id="424242"),
                         {"status": False, "msg": "That app is not managed by Quillmoor."})
        p = panel.Panel()
        name = C.aa_site(int(self.sid))["name"]
        p.write_vhost(name, p._pub.vhost_text(name, self.d, php=""))
        self.assertEqual(self.call("artisan", act="nope")["msg"],
                         "%s has no PHP version set in aaPanel (static site). Pick a PHP version for it first." % name)

    def test_one_job_at_a_time(self):
        testlib.write(self.d + "/artisan", artisan_app.ARTISAN, 0o755)
        first = self.call("artisan", act="custom", command="wait 30")
        try:
            self.assertTrue(first["status"], first)
            testlib.wait_for(lambda: J.get(first["data"]["job"])["status"] == "running")
            self.assertEqual(self.call("artisan", act="cache_clear"), {
                "status": False, "msg": '"php artisan wait 30" is still running for this app. Wait for it to finish.'})
        finally:
            J.cancel(first["data"]["job"])
        self.assertEqual(J.get(first["data"]["job"])["status"], "failed")


class Quick(Scripted):
    def test_runs_as_the_site_user_with_output_and_code(self):
        cases = (({"code": 0, "out": "  line\n", "err": ""}, 0, "line"),
                 ({"code": 3, "out": "out\n", "err": "bad\n"}, 3, "out\n\nbad"),
                 ({"code": 0, "out": "o", "err": " \n\t"}, 0, "o"),
                 ({"code": 0, "out": "", "err": "only err"}, 0, "only err"),
                 ({"code": 0, "out": "x" * 60010 + "END", "err": ""}, 0, "x" * 59997 + "END"))
        for answer, code, output in cases:
            with self.subTest(answer=answer["out"][:10]):
                self.answer(**answer)
                self.assertEqual(self.call("artisan_quick", what="about"),
                                 {"status": True, "msg": "ok", "data": {"code": code, "output": output}})
        self.assertEqual(self.calls()[-1], {"args": ["about", "--no-ansi", "--no-interaction"], "user": "www"})
        self.call("artisan_quick", what="migrate_pretend")
        self.assertEqual(self.calls()[-1]["args"], ["migrate", "--pretend", "--force", "--no-ansi", "--no-interaction"])

    def test_unknown_command_before_the_app(self):
        for what in ("", "tinker", "about ", "Version"):
            with self.subTest(what=what):
                self.assertEqual(self.call("artisan_quick", what=what), {"status": False, "msg": "Unknown command."})
        self.assertEqual(self.call("artisan_quick", what="x", site_id="424242"),
                         {"status": False, "msg": "Unknown command."})
        self.assertEqual(self.calls(), [])


class QuickIsolated(Scripted):
    user = ISO

    def test_dedicated_user(self):
        self.call("artisan_quick", what="version")
        self.assertEqual(self.calls()[-1], {"args": ["--version", "--no-ansi", "--no-interaction"], "user": ISO})


class FailedJobsScripted(Scripted):
    def test_id_and_act_checks(self):
        for act, jid in (("retry", "x" * 65), ("retry", "a_b"), ("forget", "1/2"), ("forget", "1.2"),
                         ("retry", ""), ("", "5"), ("delete", "5"), ("Retry", "5"), ("retry", "5\n5"),
                         # options are not ids
                         ("retry", "--help"), ("forget", "-q"), ("retry", "--queue"), ("forget", " -5"), ("retry", "-")):
            with self.subTest(act=act, id=jid):
                self.assertEqual(self.call("queue_failed_action", act=act, id=jid),
                                 {"status": False, "msg": "Enter a failed job id."})
        self.assertEqual(self.call("queue_failed_action", act="nope", id="1", site_id="424242"),
                         {"status": False, "msg": "Enter a failed job id."})
        self.assertEqual(self.calls(), [])
        self.answer(out="ok\n")
        self.assertEqual(self.call("queue_failed_action", act="retry", id="  " + "a-1" * 21 + "b "),
                         {"status": True, "msg": "ok", "data": None})
        self.assertEqual(self.calls()[-1]["args"], ["queue:retry", "--no-ansi", "--no-interaction", "--",
                                                       "a-1" * 21 + "b"])

    def test_success_and_failure_texts(self):
        cases = (({"out": " \n"}, True, "Done"), ({"out": "y" * 301}, True, "y" * 300),
                 ({"code": 1, "out": "from out\n"}, False, "from out"),
                 ({"code": 1, "out": "from out", "err": " \n"}, False, ""),
                 ({"code": 1}, False, ""),
                 ({"code": 2, "out": "o", "err": "e" * 600}, False, "e" * 500))
        for answer, ok, msg in cases:
            with self.subTest(answer=answer):
                self.answer(**answer)
                r = self.call("queue_failed_action", act="forget", id="7")
                self.assertEqual(r, {"status": True, "msg": msg, "data": None} if ok else {"status": False, "msg": msg})


class MaintenanceScripted(Scripted):
    def secret_of(self, args):
        return [a for a in args if a.startswith("--secret=")][0][len("--secret="):]

    def test_bypass_address_and_new_secret_each_time(self):
        seen = set()
        for value in ("1", "true", "On", "YES", True, 1):
            with self.subTest(on=value):
                r = self.call("maintenance", on=value)
                self.assertEqual((r["status"], r["msg"], list(r["data"])), (True, "Maintenance mode is on", ["bypass"]))
                args = self.calls()[-1]["args"]
                secret = self.secret_of(args)
                self.assertEqual(args, ["down", "--secret=" + secret, "--no-interaction"])
                self.assertRegex(secret, r"\A[A-Za-z0-9_-]{22}\Z")
                self.assertEqual(r["data"]["bypass"], "http://%s/%s" % (C.aa_site(int(self.sid))["name"], secret))
                seen.add(secret)
        self.assertEqual(len(seen), 6)
        for value in ("0", "", "no", " yes", "2", None):
            with self.subTest(off=value):
                fields = {} if value is None else {"on": value}
                self.assertEqual(self.call("maintenance", **fields),
                                 {"status": True, "msg": "The app is live again", "data": None})
                self.assertEqual(self.calls()[-1]["args"], ["up", "--no-interaction"])

    def test_base_address_forms(self):
        p = panel.Panel()
        for domains, cert, base in (([], False, ""), (["shop.example"], True, "https://shop.example")):
            with self.subTest(domains=domains):
                sid = p.add_site("m%d-%d.test" % (int(self.sid), len(domains)), domains=domains)
                d = p.site_path(sid)
                testlib.write(d + "/artisan", SCRIPTED, 0o755)
                if cert:
                    p.add_cert("m%d-%d.test" % (int(self.sid), len(domains)))
                site = C.aa_site(sid)
                C.update_state(lambda st: st["apps"].__setitem__(str(sid), A.new_record(site, d, "adopt")))
                r = self.api.maintenance({"site_id": str(sid), "on": "1"})
                secret = r["data"]["bypass"].rsplit("/", 1)[1]
                self.assertEqual(r["data"]["bypass"], base + "/" + secret)

    def test_failed_command_shows_no_secret(self):
        log_before = testlib.read(C.LOG_FILE) if os.path.exists(C.LOG_FILE) else ""
        for answer in ({"code": 1, "err": "bad option --secret=%s\n"}, {"code": 1, "out": "x %s y"}):
            # The scripted artisan echoes the secret it was given.
            testlib.write(self.d + "/artisan", SCRIPTED.replace(
                "fwrite(STDOUT, $a['out'] ?? '');",
                "$s = substr($argv[2] ?? '', 9);\nfwrite(STDOUT, sprintf($a['out'] ?? '', $s));").replace(
                "fwrite(STDERR, $a['err'] ?? '');", "fwrite(STDERR, sprintf($a['err'] ?? '', $s));"), 0o755)
            self.answer(**answer)
            r = self.call("maintenance", on="1")
            secret = self.secret_of(self.calls()[-1]["args"])
            self.assertFalse(r["status"])
            self.assertNotIn(secret, r["msg"])
            self.assertIn("***", r["msg"])
            self.assertNotIn(secret, testlib.read(C.STATE_FILE))
            now = testlib.read(C.LOG_FILE) if os.path.exists(C.LOG_FILE) else ""
            self.assertNotIn(secret, now[len(log_before):])
        self.answer(code=4, err="down failed\n")
        self.assertEqual(self.call("maintenance", on="1"), {"status": False, "msg": "down failed"})
        self.answer(code=5, out="up failed\n")
        self.assertEqual(self.call("maintenance", on="0"), {"status": False, "msg": "up failed"})


class Refusals(Scripted):
    def test_site_and_app(self):
        p = panel.Panel()
        gone = p.add_site("artgone%s.test" % self.sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(gone), {"site_id": gone, "dir": p.site_path(gone)}))
        p.delete_site(gone)
        for action, extra in (("artisan", {"act": "cache_clear"}), ("artisan_quick", {"what": "about"}),
                              ("queue_failed_action", {"act": "retry", "id": "1"}), ("maintenance", {"on": "1"})):
            for sid, msg in (("", "Pick an app."), ("-1", "Pick an app."),
                             ("424242", "That app is not managed by Quillmoor."),
                             (str(gone), "The aaPanel website of this app was deleted.")):
                with self.subTest(action=action, sid=sid):
                    self.assertEqual(self.call(action, site_id=sid, **extra), {"status": False, "msg": msg})
        self.assertEqual(self.calls(), [])


@unittest.skipUnless(laravel.available(), "needs php-laravel-framework and the PHP CLI")
class RealLaravel(unittest.TestCase):
    """The real app: its own Artisan answers, its database, its down file."""

    @classmethod
    def setUpClass(cls):
        cls.api = API.Api()

    def test_quick_commands(self):
        sid, d = real_app("quick-real.test", user=ISO, migrate=False)
        r = self.api.artisan_quick({"site_id": sid, "what": "version"})
        self.assertEqual(r["data"], {"code": 0, "output": "Laravel Framework " + laravel.version()})
        # Not migrated: the failed-jobs table is missing, a failure told by its code.
        r = self.api.artisan_quick({"site_id": sid, "what": "queue_failed"})
        self.assertTrue(r["status"])
        self.assertNotEqual(r["data"]["code"], 0)
        r = self.api.artisan_quick({"site_id": sid, "what": "migrate_pretend"})
        self.assertEqual(r["data"]["code"], 0, r)
        self.assertIn("create table", r["data"]["output"].lower())
        status = self.api.artisan_quick({"site_id": sid, "what": "migrate_status"})["data"]
        self.assertNotIn("| Yes", status["output"])     # nothing was run

    def test_one_click_job(self):
        sid, d = real_app("job-real.test")
        testlib.write(d + "/storage/framework/views/old.php", "<?php\n")
        r = self.api.artisan({"site_id": sid, "act": "view_clear"})
        rec = testlib.wait_job(r["data"]["job"], timeout=60)
        self.assertEqual(rec["status"], "done", rec)
        self.assertFalse(os.path.exists(d + "/storage/framework/views/old.php"))

    def failed_job(self, d, uuid):
        con = sqlite3.connect(d + "/database/database.sqlite")
        with con:
            con.execute("INSERT INTO failed_jobs (uuid, connection, queue, payload, exception) VALUES (?,?,?,?,?)",
                        (uuid, "database", "default",
                         json.dumps({"uuid": uuid, "displayName": "App\\Jobs\\WriteMark", "attempts": 3,
                                     "job": "Illuminate\\Queue\\CallQueuedHandler@call", "data": {}}), "boom"))
            n = con.execute("SELECT id FROM failed_jobs WHERE uuid=?", (uuid,)).fetchone()[0]
        con.close()
        return n

    def count(self, d, table):
        con = sqlite3.connect(d + "/database/database.sqlite")
        try:
            return con.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]
        finally:
            con.close()

    def test_retry_and_forget(self):
        sid, d = real_app("queue-real.test")
        u1, u2 = "5d0c4b52-0b7f-4c3e-9a53-1d1f0c6a0001", "5d0c4b52-0b7f-4c3e-9a53-1d1f0c6a0002"
        self.failed_job(d, u1)
        self.failed_job(d, u2)
        r = self.api.queue_failed_action({"site_id": sid, "act": "retry", "id": u1})
        self.assertEqual((r["status"], r["data"]), (True, None))
        self.assertIn(u1, r["msg"])
        self.assertEqual((self.count(d, "failed_jobs"), self.count(d, "jobs")), (1, 1))
        r = self.api.queue_failed_action({"site_id": sid, "act": "forget", "id": u2})
        self.assertTrue(r["status"], r)
        self.assertEqual(self.count(d, "failed_jobs"), 0)

    def test_maintenance(self):
        sid, d = real_app("down-real.test")
        r = self.api.maintenance({"site_id": sid, "on": "1"})
        self.assertTrue(r["status"], r)
        secret = r["data"]["bypass"].rsplit("/", 1)[1]
        self.assertEqual(r["data"]["bypass"], "http://down-real.test/" + secret)
        self.assertTrue(A.is_down(d))
        down = json.loads(testlib.read(d + "/storage/framework/down"))
        self.assertEqual(down["secret"], secret)           # the app's own file, as Laravel keeps it
        r2 = self.api.maintenance({"site_id": sid, "on": "1"})
        self.assertNotEqual(r2["data"]["bypass"], r["data"]["bypass"])
        for path in (C.STATE_FILE, C.LOG_FILE):
            if os.path.exists(path):
                self.assertNotIn(secret, testlib.read(path))
        for n in os.listdir(C.JOBS) if os.path.isdir(C.JOBS) else []:
            self.assertNotIn(secret, testlib.read(os.path.join(C.JOBS, n)))
        self.assertEqual(self.api.maintenance({"site_id": sid, "on": "0"}),
                         {"status": True, "msg": "The app is live again", "data": None})
        self.assertFalse(A.is_down(d))
        self.assertTrue(self.api.maintenance({"site_id": sid, "on": "off"})["status"])   # up again, all the same


if __name__ == "__main__":
    unittest.main()
