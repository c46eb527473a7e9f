"""Alert delivery: the panel's message channels through the stand-in
panelPush, the webhook against local HTTP and HTTPS receivers, the action
log, once-only alerts of standing problems, and the deploy alert, also as a
failed deploy and release job send it through the installed job.py."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import socket
import subprocess
import time
import unittest

import panel
import webhook

import qm_common as C
import qm_jobs as J
import qm_monitor as M

ROOT = testlib.ROOT
HOST = C.hostname()


def log_lines():
    try:
        return testlib.read(C.LOG_FILE).splitlines()
    except OSError:
        return []


def state(channels=(), url="", events=None):
    return {"apps": {}, "settings": {"alerts": {"channels": list(channels), "webhook": url,
                                                "events": events or {}}}}


def save_alerts(channels=(), url="", events=None):
    def upd(st):
        st["settings"]["alerts"] = state(channels, url, events)["settings"]["alerts"]
    C.update_state(upd)


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.ca = webhook.CA(ROOT)
        os.environ["QM_WEBHOOK_CA"] = cls.ca.file

    def setUp(self):
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.hooks = []

    def tearDown(self):
        for h in self.hooks:
            h.stop()

    def hook(self, tls=False, san="IP:127.0.0.1"):
        h = webhook.start(self.ca if tls else None, san)
        self.hooks.append(h)
        return h

    def pushes(self):
        return self.p.calls("panelPush.push_message_immediately")


class Send(Base):

    def test_title_server_line_and_log(self):
        h = self.hook()
        st = state(["mail", "dingding"], h.url + "/x")
        n = len(log_lines())
        self.assertEqual(M.send(st, "Test alert", "one\ntwo"), [])
        self.assertEqual(log_lines()[n:][-1][20:], "alert: [Quillmoor] Test alert")
        push = self.pushes()[-1]
        self.assertEqual(list(push), ["mail", "dingding"])
        self.assertEqual(push["mail"], {"title": "[Quillmoor] Test alert",
                                        "msg": "one<br/>two<br/>(server %s)" % HOST})
        self.assertEqual(push["dingding"], {"title": "[Quillmoor] Test alert",
                                            "msg": "[Quillmoor] Test alert\none\ntwo\n(server %s)" % HOST})
        body = h.bodies()[-1]
        self.assertEqual(list(body), ["text", "content", "title", "message"])
        self.assertEqual(body["message"], "one\ntwo\n(server %s)" % HOST)
        self.assertEqual(body["text"], "[Quillmoor] Test alert\none\ntwo\n(server %s)" % HOST)
        self.assertEqual(h.requests[-1]["headers"].get("Content-Type"), "application/json")

    def test_mail_is_escaped_others_are_not(self):
        h = self.hook()
        st = state(["mail", "wx"], h.url)
        M.send(st, "A & <b>", 'x < y & "z" > w\nnext')
        push = self.pushes()[-1]
        self.assertEqual(push["mail"]["msg"],
                         "x &lt; y &amp; &quot;z&quot; &gt; w<br/>next<br/>(server %s)" % HOST)
        self.assertEqual(push["mail"]["title"], "[Quillmoor] A & <b>")
        self.assertTrue(push["wx"]["msg"].startswith('[Quillmoor] A & <b>\nx < y & "z" > w\nnext'))
        self.assertEqual(h.bodies()[-1]["message"], 'x < y & "z" > w\nnext\n(server %s)' % HOST)

    def test_event_switches(self):
        events = {k: False for k, _ in M.EVENTS}
        st = state(["mail"], "", events)
        n = len(log_lines())
        self.assertEqual(M.send(st, "t", "m", "down"), [])
        self.assertEqual(self.pushes(), [])
        self.assertEqual(len(log_lines()), n)
        M.send(st, "no event", "m")
        M.send(st, "unknown event", "m", "brand_new")
        self.assertEqual([c["mail"]["title"] for c in self.pushes()], ["[Quillmoor] no event", "[Quillmoor] unknown event"])

    def test_nothing_set_up(self):
        st = {"apps": {}, "settings": {}}
        n = len(log_lines())
        self.assertEqual(M.send(st, "t", "m", "down"), [])
        self.assertEqual(log_lines()[n:][-1][20:], "alert: [Quillmoor] t")
        self.assertEqual(st["settings"]["alerts"]["channels"], [])    # completed in the caller's state
        self.assertEqual(self.pushes(), [])

    def test_route_errors(self):
        h = self.hook()
        h.answer = (500, {})
        self.p.plan("panelPush.push_message_immediately", refuse="Mail server down")
        n = len(log_lines())
        errs = M.send(state(["mail"], h.url + "/hook"), "t", "m")
        self.assertEqual(errs, ["aaPanel channels: Mail server down", "webhook: webhook answered HTTP 500"])
        self.assertEqual(log_lines()[n:][-1][20:], "alert: [Quillmoor] t (failed: aaPanel channels: Mail server down; "
                                                    "webhook: webhook answered HTTP 500)")
        self.p.plan("panelPush.push_message_immediately", raise_="push exploded")
        h.answer = (204, {})
        self.assertEqual(M.send(state(["mail"], h.url), "t", "m"), ["aaPanel channels: push exploded"])

    def test_push_answers(self):
        # A refusal without msg names None; other answers count as delivered.
        mod = self.p.panel + "/class/panelPush.py"
        original = testlib.read(mod)
        try:
            for answer, want in (("{'status': False}", ["aaPanel channels: None"]), ("{'status': 0, 'msg': 7}", ["aaPanel channels: 7"]),
                                 ("'sent'", []), ("{'msg': 'x'}", []), ("None", [])):
                testlib.write(mod, "class panelPush(object):\n"
                                   "    def push_message_immediately(self, data):\n        return %s\n" % answer)
                testlib.python("import sys, qm_monitor as M\n"
                               "r = M.send({'settings': {'alerts': {'channels': ['mail']}}}, 't', 'm')\n"
                               "assert r == %r, r\nassert M._push_aapanel([], 't', 'm') is None\n" % want)
        finally:
            testlib.write(mod, original)

    def test_empty_channels_leave_the_folder(self):
        r = testlib.python("import os, qm_monitor as M\nos.chdir('/')\nimport sys\n"
                           "M._push_aapanel([], 't', 'm')\nM.send({'settings': {}}, 't', 'm')\n"
                           "print(os.getcwd(), 'panelPush' in sys.modules)")
        self.assertEqual(r.stdout.strip(), "/ False")
        r = testlib.python("import os, qm_monitor as M\nos.chdir('/')\n"
                           "M._push_aapanel(['mail'], 't', 'm')\nprint(os.getcwd())")
        self.assertEqual(r.stdout.strip(), self.p.panel)

    def test_has_channels(self):
        self.assertFalse(M.has_channels({"settings": {}}))
        self.assertFalse(M.has_channels(state()))
        self.assertTrue(M.has_channels(state(url="https://x.test/h")))
        self.assertTrue(M.has_channels(state(["mail"])))


class Webhook(Base):

    def test_status_decides(self):
        h = self.hook()
        for status, err in ((200, None), (204, None), (299, None), (404, "webhook answered HTTP 404"),
                            (300, "webhook answered HTTP 300")):
            h.answer = (status, {})
            if err is None:
                self.assertIsNone(M._post_webhook(h.url + "/a", "T", "M"))
            else:
                with self.assertRaisesRegex(RuntimeError, "^%s$" % err):
                    M._post_webhook(h.url + "/a", "T", "M")

    def test_body_and_cut(self):
        h = self.hook()
        msg = "ü" * 2500
        M._post_webhook(h.url + "/path?q=1", "Title", msg)
        r = h.requests[-1]
        self.assertEqual(r["method"], "POST")
        self.assertEqual(r["path"], "/path?q=1")
        body = json.loads(r["body"].decode("utf-8"))
        text = "Title\n" + msg
        self.assertEqual(body, {"text": text, "content": text[:1900], "title": "Title", "message": msg})
        self.assertEqual(len(body["content"]), 1900)
        self.assertIn(b"\\u00fc", r["body"])          # json.dumps' ASCII escapes

    def test_chat_bot_url_gets_text_only(self):
        h = self.hook()
        M._post_webhook(h.url + "/send?via=api.telegram.org", "T", "M")
        self.assertEqual(h.bodies()[-1], {"text": "T\nM"})

    def test_https_trusted_through_the_suite_ca(self):
        h = self.hook(tls=True)
        M._post_webhook(h.url + "/bot123:SECRET/send", "T", "M")
        self.assertEqual(h.bodies()[-1]["title"], "T")
        r = testlib.python("import qm_monitor as M\ntry:\n    M._post_webhook(%r, 'T', 'M')\n"
                           "except Exception as e:\n    print(e)\n" % (h.url + "/bot123:SECRET/send"),
                           env={"QM_WEBHOOK_CA": ""})
        err = r.stdout.strip()
        self.assertIn("127.0.0.1", err)
        self.assertNotIn("SECRET", err)
        self.assertNotIn("bot123", err)

    def test_tls_refusals_name_no_path(self):
        wrong = self.hook(tls=True, san="DNS:other.test")
        for url in (wrong.url + "/tok/SECRET?key=SECRET", "https://127.0.0.1:%d/SECRET" % self.hook().server.server_address[1]):
            with self.assertRaises(RuntimeError) as cm:
                M._post_webhook(url, "T", "M")
            self.assertNotIn("SECRET", str(cm.exception))
            self.assertIn("127.0.0.1", str(cm.exception))
        self.assertEqual(wrong.requests, [])

    def test_redirects_only_to_https(self):
        target = self.hook(tls=True)
        target.answer = (204, {})
        first = self.hook()
        first.answer = (307, {"Location": target.url + "/next"})
        M._post_webhook(first.url + "/start", "T", "M")
        self.assertEqual(target.requests[-1]["path"], "/next")
        self.assertEqual(target.bodies()[-1]["title"], "T")
        plain = self.hook()
        first.answer = (307, {"Location": plain.url + "/SECRET"})
        with self.assertRaises(RuntimeError) as cm:
            M._post_webhook(first.url + "/start", "T", "M")
        self.assertNotIn("SECRET", str(cm.exception))
        self.assertEqual(plain.requests, [])

    def test_connection_errors(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        with self.assertRaisesRegex(RuntimeError, r"\(127\.0\.0\.1\)$"):
            M._post_webhook("http://127.0.0.1:%d/SECRET" % port, "T", "M")
        with self.assertRaises(ValueError):
            M._post_webhook("not a url", "T", "M")
        errs = M.send(state([], "http://127.0.0.1:%d/SECRET" % port), "t", "m")
        self.assertEqual(len(errs), 1)
        self.assertTrue(errs[0].startswith("webhook: "))
        self.assertNotIn("SECRET", errs[0])

    def test_hanging_receiver_times_out(self):
        h = self.hook()
        h.hang = True
        t0 = time.time()
        with self.assertRaisesRegex(RuntimeError, r"\(127\.0\.0\.1\)$"):
            M._post_webhook(h.url + "/slow", "T", "M")
        self.assertLess(time.time() - t0, 15)


class Once(Base):

    def setUp(self):
        super().setUp()
        shutil.rmtree(M.MON, ignore_errors=True)

    def sent(self):
        return C.read_json(M.MON + "/alerts_sent.json", {})

    def test_problem_then_fixed(self):
        st = state(["mail"])
        for _ in range(2):
            M.alert_once(st, "12", "down", "down", "shop is down", "m")
        self.assertEqual(len(self.pushes()), 1)
        marks = self.sent()
        self.assertEqual(list(marks), ["12:down"])
        self.assertAlmostEqual(marks["12:down"], time.time(), delta=5)
        self.assertIsInstance(marks["12:down"], int)
        M.alert_once(st, 13, "down", "down", "other is down", "m")
        self.assertEqual(len(self.pushes()), 2)
        for _ in range(2):
            M.alert_once(st, "12", "down", "down", "shop is back up", "m", problem=False)
        self.assertEqual([c["mail"]["title"] for c in self.pushes()],
                         ["[Quillmoor] shop is down", "[Quillmoor] other is down", "[Quillmoor] shop is back up"])
        self.assertEqual(list(self.sent()), ["13:down"])

    def test_mark_written_before_sending(self):
        self.p.plan("panelPush.push_message_immediately", raise_="down")
        st = state(["mail"], "", {"down": False})
        M.alert_once(st, "12", "down", "down", "t", "m")
        self.assertEqual(self.pushes(), [])
        self.assertIn("12:down", self.sent())
        st["settings"]["alerts"]["events"]["down"] = True
        M.alert_once(st, "12", "down", "down", "t", "m")
        self.assertEqual(self.pushes(), [])
        M.alert_once(st, "12", "down", "down", "fixed", "m", False)
        self.assertEqual(len(self.pushes()), 1)       # tried once, though the push failed
        self.assertEqual(self.sent(), {})

    def test_unwritable_mark_sends_nothing(self):
        os.makedirs(M.MON + "/alerts_sent.json/blocked")     # no file can be renamed over it
        try:
            with self.assertRaises(OSError):
                M.alert_once(state(["mail"]), "12", "ssl", "ssl", "t", "m")
        finally:
            shutil.rmtree(M.MON + "/alerts_sent.json")
        self.assertEqual(self.pushes(), [])
        testlib.write(M.MON + "/alerts_sent.json", "{bad")
        M.alert_once(state(["mail"]), "12", "ssl", "ssl", "t", "m")
        self.assertEqual(len(self.pushes()), 1)


class DeployFailed(Base):

    def setUp(self):
        super().setUp()
        self.sid = self.p.add_site("deploy%d.test" % int(time.time() * 1000))
        self.name = C.aa_site(self.sid)["name"]
        save_alerts(["mail"])

    def titles(self):
        return [(c["mail"]["title"], c["mail"]["msg"]) for c in self.pushes()]

    def test_texts(self):
        M.deploy_failed(str(self.sid), "Deploy main", "boom " * 200, "20240501-120000")
        M.deploy_failed(self.sid, "Deploy main", None)
        M.deploy_failed("999999", "Deploy x", "")
        got = self.titles()
        self.assertEqual(got[0][0], "[Quillmoor] %s: deploy failed, rolled back to 20240501-120000" % self.name)
        self.assertEqual(got[0][1], "Deploy main<br/>" + ("boom " * 200)[:500] + "<br/>(server %s)" % HOST)
        self.assertEqual(got[1], ("[Quillmoor] %s: deploy failed" % self.name, "Deploy main<br/><br/>(server %s)" % HOST))
        self.assertEqual(got[2][0], "[Quillmoor] 999999: deploy failed")

    def test_switched_off_and_never_raises(self):
        save_alerts(["mail"], "", {"deploy": False})
        self.assertIsNone(M.deploy_failed(str(self.sid), "T", "e"))
        self.assertEqual(self.pushes(), [])
        C.update_state(lambda st: st["settings"].update({"alerts": {"events": "broken"}}))
        self.assertIsNone(M.deploy_failed(str(self.sid), "T", "e"))
        self.assertEqual(self.pushes(), [])


class FailedDeployJobs(Base):
    """A deploy or release job that fails sends its alert from the runner."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        testlib.install_plugin()

    def run_job(self, kind, jid, sid, error=None):
        rec = {"id": jid, "type": kind, "site_id": str(sid), "params": {}, "title": "Deploy on push (main)",
               "status": "queued", "created": int(time.time()), "result": None, "error": ""}
        C.ensure_dirs()
        J._save(rec)
        p = subprocess.run([C.PY, C.PLUGIN + "/job.py", jid], cwd=C.PANEL, timeout=60,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return J.get(jid)

    def test_deploy_and_release_alert(self):
        sid = self.p.add_site("jobs%d.test" % int(time.time() * 1000))
        name = C.aa_site(sid)["name"]
        save_alerts(["mail"])
        n = len(log_lines())
        for i, kind in enumerate(("deploy", "release", "artisan_x")):
            rec = self.run_job(kind, "20250101-12000%d-abcdef" % i, sid)
            self.assertEqual(rec["status"], "failed")
        got = [(c["mail"]["title"], c["mail"]["msg"]) for c in self.pushes()]
        self.assertEqual([t for t, _ in got], ["[Quillmoor] %s: deploy failed" % name] * 2)
        # the website is no managed app: both bodies fail on that at once
        for _, msg in got:
            self.assertTrue(msg.startswith("Deploy on push (main)<br/>That app is not managed by Quillmoor."), msg)
        lines = [l[20:] for l in log_lines()[n:]]
        self.assertEqual(lines.count("alert: [Quillmoor] %s: deploy failed" % name), 2)
        # the alert goes out before the record's final write
        self.assertLess(lines.index("alert: [Quillmoor] %s: deploy failed" % name),
                        [i for i, l in enumerate(lines) if l.startswith("job 20250101-120000-abcdef deploy failed")][0])


if __name__ == "__main__":
    unittest.main()
