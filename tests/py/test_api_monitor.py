"""The monitoring page and alert settings through Api: the page with its
issues and counts, issue details and status changes, the monitoring
settings, the Composer audit on demand (a stand-in at the tools folder run
as the site user), the alert settings and the test alert against the
stand-in panelPush and a local HTTPS receiver; and the page through the
installed entry script."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

import accounts
import panel
import php as php_fixture
import webhook

import qm_api as API
import qm_common as C
import qm_monitor as M

ROOT = testlib.ROOT
EVENT_KEYS = ["error_new", "error_spike", "down", "ssl", "audit", "deploy", "worker", "scheduler"]
FIX = ROOT + "/api-composer"
PHAR = """<?php
echo (string)@file_get_contents('%s/out.txt');
fwrite(STDERR, (string)@file_get_contents('%s/err.txt'));
""" % (FIX, FIX)
HOOK_MSG = "Webhook: an https:// URL (Slack, Discord, Telegram bot sendMessage URL with chat_id, or your own)."


class Req(object):
    def __init__(self, **fields):
        for k, v in fields.items():
            setattr(self, k, v)

    def get(self, name, default=None):
        return getattr(self, name, default)


def issue(n, status="open", last=None, trace="t" * 6000):
    iid = "%010x" % n
    return {"id": iid, "class": "E", "message": "m%d" % n, "file": "f", "line": n, "level": "ERROR", "count": 1,
            "first": 1, "last": n if last is None else last, "status": status, "trace": trace}


def put_issues(sid, recs):
    M._wj(sid, "issues.json", {r["id"]: r for r in recs})


def setUpModule():
    accounts.ensure()
    accounts.open_to_users(ROOT)
    php_fixture.link_php(ROOT, "83")


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.api = API.Api()
        cls.sid = str(cls.p.add_site("mon.test"))
        cls.site = C.aa_site(cls.sid)

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        d = self.site["path"]

        def put(st):
            st["apps"][self.sid] = {"site_id": int(self.sid), "dir": d, "workers": {}}
            st["settings"].pop("alerts", None)
        C.update_state(put)

    def call(self, action, **fields):
        return getattr(self.api, action)(Req(**fields))


class Page(Base):

    def test_empty_page(self):
        r = self.call("monitor_info", site_id=self.sid)
        self.assertEqual((r["status"], r["msg"]), (True, "ok"))
        d = r["data"]
        self.assertEqual(list(d), ["summary", "cfg", "issues", "counts", "audit", "alerts_set"])
        self.assertEqual(d["issues"], [])
        self.assertEqual(d["counts"], {"open": 0, "resolved": 0, "ignored": 0})
        self.assertEqual(list(d["counts"]), ["open", "resolved", "ignored"])
        self.assertEqual(d["summary"]["uptime"]["state"], "unknown")
        self.assertEqual(d["summary"]["issues_open"], 0)
        self.assertIsNone(d["summary"]["ssl"])
        self.assertIsNone(d["audit"])
        self.assertEqual(d["cfg"], M.DEFAULT_MON)
        self.assertIs(d["alerts_set"], False)

    def test_cut_filter_counts_and_traces(self):
        recs = [issue(n) for n in range(1, 251)] + [issue(300 + n, "resolved") for n in range(5)] + \
            [issue(400, "ignored")]
        put_issues(self.sid, recs)
        d = self.call("monitor_info", site_id=self.sid)["data"]
        self.assertEqual(len(d["issues"]), 200)
        self.assertEqual([i["line"] for i in d["issues"][:3]], [250, 249, 248])
        self.assertTrue(all("trace" not in i for i in d["issues"]))
        self.assertEqual(d["counts"], {"open": 250, "resolved": 5, "ignored": 1})
        self.assertEqual(d["summary"]["issues_open"], 250)
        for status, n in (("all", 200), ("resolved", 5), ("ignored", 1), ("Open", 0), ("x", 0), ("", 200)):
            d = self.call("monitor_info", site_id=self.sid, status=status)["data"]
            self.assertEqual(len(d["issues"]), n, status)
            self.assertEqual(d["counts"]["open"], 250)
        self.assertEqual(len(C.read_json(M.MON + "/" + self.sid + "/issues.json")["%010x" % 1]["trace"]), 6000)

    def test_refusals(self):
        self.assertEqual(self.call("monitor_info", site_id="x1"), {"status": False, "msg": "Pick an app."})
        self.assertEqual(self.call("monitor_info", site_id="99999")["msg"], "That app is not managed by Quillmoor.")

    def test_detail(self):
        put_issues(self.sid, [issue(1), issue(2, "ignored")])
        r = self.call("issue_detail", site_id=self.sid, id="%010x" % 2)
        self.assertEqual(r["data"], issue(2, "ignored"))
        for bad in ("", "%010x" % 3, "%010x" % 2 + " ", "%09x" % 2):
            self.assertEqual(self.call("issue_detail", site_id=self.sid, id=bad),
                             {"status": False, "msg": "Issue not found."}, bad)
        self.assertEqual(self.call("issue_detail", site_id="99999", id="%010x" % 2)["msg"], "Issue not found.")

    def test_set(self):
        put_issues(self.sid, [issue(1), issue(2, "ignored"), issue(3, "resolved"), issue(4)])
        cases = [("resolved", "*", True, "Marked resolved (it reopens if it happens again)"),
                 ("bogus", "xx", False, "Unknown status."),
                 ("ignored", "%010X" % 10, False, "Unknown issue."),
                 ("ignored", "%010x" % 1 + "\n", False, "Unknown issue."),
                 ("ignored", "%010x" % 9, False, "Issue not found."),
                 ("open", "%010x" % 2, True, "Opened again"),
                 ("ignored", "%010x" % 3, True, "Ignored: no alerts for it")]
        for status, iid, ok, msg in cases:
            r = self.call("issue_set", site_id=self.sid, status=status, id=iid)
            self.assertEqual((r["status"], r["msg"]), (ok, msg), (status, iid))
        got = {i["line"]: i["status"] for i in M.issues(self.sid)}
        self.assertEqual(got, {1: "resolved", 2: "open", 3: "ignored", 4: "resolved"})
        shutil.rmtree(M.MON)
        self.assertTrue(self.call("issue_set", site_id=self.sid, status="open", id="*")["status"])
        self.assertEqual(C.read_json(M.MON + "/" + self.sid + "/issues.json"), {})

    def test_set_waits_for_the_scan_lock(self):
        put_issues(self.sid, [issue(1)])
        held = threading.Event()
        done = threading.Event()

        def hold():
            with C.lock("issues-" + self.sid, 5):
                held.set()
                done.wait(1.5)
        th = threading.Thread(target=hold)
        th.start()
        held.wait(5)
        t0 = time.time()
        r = self.call("issue_set", site_id=self.sid, status="ignored", id="%010x" % 1)
        th.join()
        self.assertTrue(r["status"], r)
        self.assertGreater(time.time() - t0, 1.0)


class Settings(Base):

    def save(self, **fields):
        return self.call("monitor_settings", site_id=self.sid, **fields)

    def stored(self):
        return C.load_state()["apps"][self.sid].get("monitor")

    def test_defaults_and_saved_record(self):
        self.assertEqual(self.save(), {"status": True, "msg": "Monitoring settings saved", "data": None})
        self.assertEqual(self.stored(), {"enabled": False, "uptime_path": "/", "uptime_status": "200-399", "spike": 50})
        self.assertEqual(list(self.stored()), ["enabled", "uptime_path", "uptime_status", "spike"])
        self.save(enabled="On", uptime_path=" /up ", uptime_status=" 500-599 ", spike=" 12 ")
        self.assertEqual(self.stored(), {"enabled": True, "uptime_path": "/up", "uptime_status": "500-599",
                                         "spike": 12})

    def test_validation_table(self):
        path_msg, status_msg = "Uptime path: e.g. / or /up", "Expected status: e.g. 200 or 200-399"
        cases = [
            ({"uptime_path": "up"}, path_msg), ({"uptime_path": "/a b"}, path_msg), ({"uptime_path": "/#x"}, path_msg),
            ({"uptime_path": "   "}, path_msg), ({"uptime_path": "/\u00e9"}, path_msg),
            ({"uptime_status": "600"}, status_msg), ({"uptime_status": "099"}, status_msg),
            ({"uptime_status": "200-"}, status_msg), ({"uptime_status": "200 - 399"}, status_msg),
            ({"uptime_status": "2xx"}, status_msg), ({"uptime_status": "399-200"}, status_msg),
            ({"uptime_status": "\u0662\u0660\u0660"}, status_msg),
            ({"spike": "7.5"}, "invalid literal for int() with base 10: '7.5'"),
            ({"spike": "abc"}, "invalid literal for int() with base 10: 'abc'"),
        ]
        self.save(enabled="1", uptime_path="/keep")
        for fields, msg in cases:
            self.assertEqual(self.save(**fields), {"status": False, "msg": msg}, fields)
        self.assertEqual(self.stored()["uptime_path"], "/keep")
        for fields, key, want in (({"uptime_path": "/health?check=1&x=%20"}, "uptime_path", "/health?check=1&x=%20"),
                                  ({"uptime_status": "200"}, "uptime_status", "200"),
                                  ({"spike": "0"}, "spike", 5), ({"spike": "-10"}, "spike", 5),
                                  ({"spike": "6"}, "spike", 6), ({"enabled": " true"}, "enabled", False),
                                  ({"enabled": "YES"}, "enabled", True)):
            self.assertTrue(self.save(**fields)["status"], fields)
            self.assertEqual(self.stored()[key], want, fields)

    def test_validation_before_the_app(self):
        r = self.call("monitor_settings", site_id="99999", uptime_path="x")
        self.assertEqual(r["msg"], "Uptime path: e.g. / or /up")
        self.assertEqual(self.call("monitor_settings", site_id="99999")["msg"], "That app is not managed by Quillmoor.")


class Audit(Base):

    def setUp(self):
        super().setUp()
        os.makedirs(FIX, exist_ok=True)
        os.chmod(FIX, 0o777)
        os.makedirs(C.BIN, exist_ok=True)
        testlib.write(C.COMPOSER_PHAR, PHAR + "/*" + "x" * 500001 + "*/\n", 0o755)
        testlib.write(self.site["path"] + "/composer.lock", "{}")
        testlib.write(FIX + "/err.txt", "")
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        C.update_state(lambda st: st["settings"].__setitem__("alerts", {"channels": ["mail"]}))

    def answer(self, rep, err=""):
        testlib.write(FIX + "/out.txt", rep if isinstance(rep, str) else json.dumps(rep))
        testlib.write(FIX + "/err.txt", err)

    def report(self, n, abandoned=None):
        return {"advisories": {"v/p": [{"advisoryId": "A%d" % i, "title": "T", "cve": ""} for i in range(n)]},
                "abandoned": abandoned or {}}

    def test_count_messages(self):
        for n, msg in ((0, "No known vulnerable packages"), (1, "1 known vulnerable package"),
                       (2, "2 known vulnerable packages")):
            self.answer(self.report(n))
            r = self.call("audit_now", site_id=self.sid)
            self.assertEqual((r["status"], r["msg"]), (True, msg))
            self.assertEqual(len(r["data"]["advisories"]), n)
        self.answer(self.report(0, {"old/pkg": None}))
        r = self.call("audit_now", site_id=self.sid)
        self.assertEqual((r["msg"], r["data"]["abandoned"]), ("No known vulnerable packages", ["old/pkg"]))
        self.assertEqual(len(self.p.calls("panelPush.push_message_immediately")), 2)   # 1 new, then 1 more new
        self.assertEqual(M.audit_result(self.sid), r["data"])

    def test_reports_of_a_million_empty_advisories(self):
        # A plugin in the app's vendor/ prints what it likes inside Composer:
        # past 2 MiB the audit fails, and below that root's audit and the page
        # keep a thousand advisories and a count of the rest.
        C.update_state(lambda st: st["settings"].pop("alerts", None))
        child = ("import qm_api as API\n"
                 "class R(object):\n"
                 "    site_id = %r\n"
                 "    def get(self, k, d=None):\n"
                 "        return getattr(self, k, d)\n"
                 "api = API.Api()\n" % self.sid)
        audit = "(lambda r: [r['status'], r['msg'], (r.get('data') or {}).get('advisories_left')])(api.audit_now(R()))"
        page = "(lambda r: [len(json.dumps(r)), r['data']['summary']['audit']])(api.monitor_info(R()))"
        for n, want, count, error in (
                (650000, [True, "650000 known vulnerable packages", 649000], 650000, None),
                (1300000, [False, "composer audit: Composer's audit report is larger than 2 MiB.", None], 0,
                 "Composer's audit report is larger than 2 MiB.")):
            self.answer('{"advisories": {"v/p": [' + ",".join(["{}"] * n) + "]}}")
            got, grew = testlib.peak_growth(child, audit, timeout=120)
            self.assertEqual(got, want)
            self.assertLess(grew, 32, n)
            self.assertLess(os.path.getsize(M.MON + "/%s/audit.json" % self.sid), 300000)
            self.assertEqual(M.summary(self.sid, self.site)["audit"]["count"], count)
            got, grew = testlib.peak_growth(child, page)
            self.assertLess(got[0], 300000)
            self.assertEqual((got[1]["count"], got[1]["error"]), (count, error))
            self.assertLess(grew, 16, n)

    def test_failures(self):
        self.answer("no json", "  ")
        self.assertEqual(self.call("audit_now", site_id=self.sid), {"status": False, "msg": "composer audit: "})
        self.answer("no json", "broken badly")
        self.assertEqual(self.call("audit_now", site_id=self.sid)["msg"], "composer audit: broken badly")
        os.unlink(self.site["path"] + "/composer.lock")
        self.assertEqual(self.call("audit_now", site_id=self.sid),
                         {"status": False, "msg": "No composer.lock in the app, or Composer is not installed."})
        self.assertEqual(self.call("audit_now", site_id="x")["msg"], "Pick an app.")
        static = str(self.p.add_site("static.test", php="00"))
        C.update_state(lambda st: st["apps"].__setitem__(static, {"site_id": int(static), "dir": "/x", "workers": {}}))
        self.assertEqual(self.call("audit_now", site_id=static)["msg"],
                         "static.test has no PHP version set in aaPanel (static site). Pick a PHP version for it first.")


class Alerts(Base):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = webhook.CA(ROOT)
        os.environ["QM_WEBHOOK_CA"] = cls.ca.file

    def setUp(self):
        super().setUp()
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.hooks = []

    def tearDown(self):
        for h in self.hooks:
            h.stop()

    def stored(self):
        return C.load_state()["settings"].get("alerts")

    def test_get(self):
        self.p.set_msg_configs({"mail": {"title": "Email"}, "dingding": {"title": "DingTalk"}})
        before = testlib.read(C.STATE_FILE)
        r = self.call("alerts_get")
        self.assertEqual(list(r["data"]), ["settings", "events", "channels"])
        self.assertEqual(r["data"]["settings"], {"channels": [], "webhook": "", "events": {k: True for k in EVENT_KEYS}})
        self.assertEqual(list(r["data"]["events"]), EVENT_KEYS)
        self.assertEqual(r["data"]["events"]["worker"], "Queue worker down or restarting in a loop")
        self.assertEqual(testlib.read(C.STATE_FILE), before)

    def test_save_rules(self):
        r = self.call("alerts_save")
        self.assertEqual(r, {"status": True, "msg": "Alert settings saved", "data": None})
        self.assertEqual(self.stored(), {"channels": [], "webhook": "", "events": {k: True for k in EVENT_KEYS}})
        self.call("alerts_save", channels=json.dumps(["mail", "Mail", "we-com", "a" * 31, 5, "mail", "a" * 30,
                                                      "tele\ngram"]),
                  webhook="  https://hooks.example/T/abc  ",
                  events={"down": False, "audit": 0, "ssl": None, "worker": "yes", "extra": False})
        s = self.stored()
        self.assertEqual(s["channels"], ["mail", "mail", "a" * 30])
        self.assertEqual(s["webhook"], "https://hooks.example/T/abc")
        self.assertEqual(list(s["events"]), EVENT_KEYS)
        self.assertEqual([k for k in EVENT_KEYS if not s["events"][k]], ["down", "ssl", "audit"])
        for bad in ("http://hooks.example/x", "https://1234567", "https://exa mple.org/x", "https://" + "x" * 501):
            self.assertEqual(self.call("alerts_save", webhook=bad), {"status": False, "msg": HOOK_MSG}, bad)
        self.assertEqual(self.stored()["webhook"], "https://hooks.example/T/abc")
        self.assertTrue(self.call("alerts_save", webhook="https://12345678", channels="not json")["status"])
        self.assertEqual((self.stored()["webhook"], self.stored()["channels"]), ("https://12345678", []))
        self.call("alerts_save", webhook="   ", channels='{"a": 1}', events="[1]")
        self.assertEqual(self.stored()["webhook"], "")
        self.assertTrue(all(self.stored()["events"].values()))

    def test_test_alert(self):
        self.assertEqual(self.call("alerts_test"), {
            "status": False, "msg": "Pick at least one aaPanel channel or enter a webhook, and save, first."})
        ok = webhook.start(self.ca)
        missing = webhook.start(self.ca)
        self.hooks += [ok, missing]
        missing.answer = (404, {})
        self.call("alerts_save", webhook=ok.url + "/secret/path?token=abc",
                  events={k: False for k in EVENT_KEYS})
        self.assertEqual(self.call("alerts_test"), {"status": True, "msg": "Test alert sent", "data": None})
        self.assertEqual(ok.bodies()[0]["title"], "[Quillmoor] Test alert")
        self.call("alerts_save", webhook=missing.url + "/secret/path?token=abc", channels=["mail"])
        self.p.plan("panelPush.push_message_immediately", refuse="channel down")
        r = self.call("alerts_test")
        self.assertEqual(r, {"status": False,
                             "msg": "aaPanel channels: channel down; webhook: webhook answered HTTP 404"})
        log = testlib.read(C.LOG_FILE)
        self.assertNotIn("secret", log)
        self.assertNotIn("token=abc", log)
        missing.stop()
        self.hooks.remove(missing)
        r = self.call("alerts_test")
        self.assertIn("webhook: ", r["msg"])
        self.assertIn("127.0.0.1", r["msg"])
        self.assertNotIn("secret", r["msg"])
        self.assertNotIn("secret", testlib.read(C.LOG_FILE))


class EntryScript(Base):

    def test_page_through_the_installed_plugin(self):
        plugin = testlib.install_plugin()
        put_issues(self.sid, [issue(1)])
        code = (
            "import sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public, quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "get = public.dict_obj()\n"
            "get.site_id = sys.argv[2]\n"
            "r = plugin.monitor_info(get)\n"
            "print(r['status'], len(r['data']['issues']), r['data']['counts']['open'])\n"
            "print(plugin.alerts_get(public.dict_obj())['status'])\n"
        )
        env = dict(os.environ, PYTHONPATH=self.p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, self.sid], cwd=self.p.panel, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), ["True 1 1", "True"])


if __name__ == "__main__":
    unittest.main()
