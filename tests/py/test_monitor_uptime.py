"""The uptime probe against a local web server on 127.0.0.1:80 and :443,
the uptime record it feeds with its down and back-up alerts, and the uptime
summary the panel shows."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import re
import shutil
import threading
import time
import unittest

import certs
import local_web
import panel

import qm_common as C
import qm_monitor as M

ROOT = testlib.ROOT


def alert_state():
    return {"apps": {}, "settings": {"alerts": {"channels": ["mail"], "webhook": "", "events": {}}}}


class Probe(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("up.test", domains=["up.test", "www.up.test"])
        cls.bare = cls.p.add_site("bare.test", domains=[])
        cls.site = C.aa_site(cls.sid)
        d = ROOT + "/probe-certs"
        # The server's certificate ran out yesterday: the probe must not care.
        cls.cert, cls.key = certs.make(d, name="expired", subj="/CN=up.test",
                                       not_before=time.time() - 10 * 86400, not_after=time.time() - 86400)
        cls.web = local_web.start(cls.cert, cls.key)
        # the sites of this suite: another suite's upkeep pass may probe the port meanwhile
        cls.web.hosts = {"up.test", "www.up.test", "bare.test", "crlf.test"}

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        del self.web.requests[:]
        self.web.routes.clear()
        shutil.rmtree(self.p.panel + "/vhost/cert/up.test", ignore_errors=True)

    def test_path_host_and_agent(self):
        ok, why, ms = M.check_once(self.site, "up", "")
        self.assertEqual((ok, why), (True, "HTTP 200"))
        self.assertIsInstance(ms, int)
        M.check_once(self.site, "", None)
        M.check_once(C.aa_site(self.bare), "/x?y=1", "200")
        self.assertEqual([(r["path"], r["host"], r["agent"], r["port"]) for r in self.web.requests],
                         [("/up", "up.test", "Quillmoor-Uptime", 80), ("/", "up.test", "Quillmoor-Uptime", 80),
                          ("/x?y=1", "bare.test", "Quillmoor-Uptime", 80)])
        self.assertIsNone(self.web.requests[0]["accept"])

    def test_status_ranges(self):
        cases = [("200", 200, True), ("200", 204, False), ("200-399", 301, True), ("", 302, True),
                 (None, 399, True), (None, 400, False), ("200-399", 503, False), ("500-599", 503, True),
                 ("399-200", 200, False), ("399-200", 399, False), ("204-", 204, True), ("204-", 205, False)]
        for want, code, ok in cases:
            self.assertEqual(M.check_once(self.site, "/s/%d" % code, want)[:2], (ok, "HTTP %d" % code),
                             (want, code))

    def test_redirect_not_followed(self):
        self.web.routes["/moved"] = (301, {"Location": "http://127.0.0.1/elsewhere"})
        self.assertEqual(M.check_once(self.site, "/moved", "200-399")[:2], (True, "HTTP 301"))
        self.assertEqual(M.check_once(self.site, "/moved", "200")[:2], (False, "HTTP 301"))
        self.assertEqual([r["path"] for r in self.web.requests], ["/moved", "/moved"])

    def test_malformed_status_sends_nothing(self):
        for want in ("abc", "-200", "200-x", "2 00", "200-399-500"):
            with self.assertRaises(ValueError, msg=want) as cm:
                M.check_once(self.site, "/", want)
            self.assertIn("invalid literal for int() with base 10", str(cm.exception))
        self.assertEqual(self.web.requests, [])

    def test_domain_with_a_line_break_sends_nothing(self):
        site = C.aa_site(self.p.add_site("crlf.test", domains=["crlf.test\r\nX-Injected: 1"]))
        with self.assertRaises(ValueError):
            M.check_once(site, "/", "")
        self.assertEqual(self.web.requests, [])

    def test_time_taken(self):
        self.web.routes["/slow"] = ("sleep", 0.4)
        ok, why, ms = M.check_once(self.site, "/slow", "")
        self.assertTrue(ok)
        self.assertGreaterEqual(ms, 400)
        self.assertLess(ms, 5000)

    def test_https_with_an_expired_certificate(self):
        certs.fullchain(self.p.panel, "up.test", self.cert)
        self.web.routes["/s/503"] = (503, {})
        self.assertEqual(M.check_once(self.site, "/", "")[:2], (True, "HTTP 200"))
        self.assertEqual(M.check_once(self.site, "/s/503", "")[:2], (False, "HTTP 503"))
        self.assertEqual([(r["port"], r["host"]) for r in self.web.requests], [(443, "up.test")] * 2)

    def test_silent_and_trickling_sites_cost_ten_seconds(self):
        # Side by side: the status line and then a byte every 9 s is given up
        # like a site that says nothing.
        self.web.routes["/hang"] = "hang"
        self.web.routes["/trickle"] = ("trickle", 9)
        out = {}

        def probe(path):
            t0 = time.time()
            out[path] = M.check_once(self.site, path, ""), time.time() - t0
        threads = [threading.Thread(target=probe, args=(path,)) for path in ("/hang", "/trickle")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for path, ((ok, why, ms), took) in out.items():
            self.assertFalse(ok, path)
            self.assertTrue(why and not why.startswith("HTTP") and len(why) <= 120, why)
            self.assertGreaterEqual(took, 9.5, path)
            self.assertLess(took, 12.5, path)
            self.assertAlmostEqual(ms, took * 1000, delta=500)
        kind = [re.sub(r"\d+", "#", out[path][0][1]) for path in ("/hang", "/trickle")]
        self.assertEqual(kind[0], kind[1])

    def test_an_answer_within_the_limit_counts(self):
        # Three body bytes two seconds apart: 6 s in all, under the 10 s.
        self.web.routes["/drip"] = ("drip", 3, 2.0)
        ok, why, ms = M.check_once(self.site, "/drip", "")
        self.assertEqual((ok, why), (True, "HTTP 200"))
        self.assertGreaterEqual(ms, 5500)

    def test_a_chunked_answer_ends_at_its_last_chunk(self):
        # its extensions and trailers read as the answer's bytes; the server keeps the connection open
        self.web.routes["/chunked"] = ("raw", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              b"5;x=y\r\nhello\r\n3\r\nabc\r\n0\r\nT: v\r\n\r\n")
        ok, why, ms = M.check_once(self.site, "/chunked", "")
        self.assertEqual((ok, why), (True, "HTTP 200"))
        self.assertLess(ms, 2000)

    def test_an_answer_over_16_mib_is_given_up(self):
        self.web.routes["/big"] = ("big", 17 << 20)
        ok, why, ms = M.check_once(self.site, "/big", "")
        self.assertEqual((ok, why), (False, "the answer is larger than 16 MiB"))
        self.assertLess(ms, 9000)


class Refused(unittest.TestCase):

    def test_refused_port(self):
        p = panel.Panel()
        site = C.aa_site(p.add_site("refused.test"))
        web = local_web.start()
        try:
            web.close()
            ok, why, ms = M.check_once(site, "/", "")
        finally:
            web.stop()
        self.assertFalse(ok)
        self.assertTrue(why and not why.startswith("HTTP") and len(why) <= 120, why)
        self.assertLess(ms, 2000)


class Record(unittest.TestCase):
    """uptime_tick against the local server; answers chosen per test."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = str(cls.p.add_site("rec.test"))
        cls.site = C.aa_site(cls.sid)
        cls.web = local_web.start()
        cls.web.hosts = {"rec.test"}

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.st = alert_state()
        self.answer(200)

    def answer(self, code):
        self.web.routes["/"] = (code, {})

    def tick(self, a=None):
        return M.uptime_tick(self.st, self.site, a or {"monitor": {}})

    def alerts(self):
        return [(c["mail"]["title"], c["mail"]["msg"].split("<br/>")[0])
                for c in self.p.calls("panelPush.push_message_immediately")]

    def stored(self):
        return C.read_json(M.MON + "/" + self.sid + "/uptime.json")

    def test_first_probes_and_the_states(self):
        self.answer(503)
        u = self.tick()
        self.assertEqual((u["state"], u["since"], u["fails"]), ("unknown", 0, 1))
        self.assertEqual(list(u), ["checks", "state", "since", "fails", "last"])
        self.assertEqual(u["last"]["why"], "HTTP 503")
        self.assertIs(u["last"]["ok"], False)
        u = self.tick()
        self.assertEqual((u["state"], u["fails"]), ("down", 2))
        self.assertAlmostEqual(u["since"], time.time(), delta=5)
        self.assertEqual(self.alerts(), [("[Quillmoor] rec.test is down",
                                          "Checking rec.test/: HTTP 503 (twice in a row).")])
        for n in (3, 4):
            u = self.tick()
            self.assertEqual(u["fails"], n)
        self.assertEqual(len(self.alerts()), 1)
        self.assertEqual([c[1] for c in self.stored()["checks"]], [0, 0, 0, 0])
        self.assertEqual(self.stored(), u)

    def test_back_up_with_minutes_down(self):
        for since_ago, minutes in ((30, 1), (150, 2)):
            shutil.rmtree(M.MON, ignore_errors=True)
            self.p.clear_calls()
            M.alert_once(self.st, self.sid, "down", "down", "t", "m")     # the down alert's mark
            self.p.clear_calls()
            now = int(time.time())
            M._wj(self.sid, "uptime.json", {"checks": [], "state": "down", "since": now - since_ago, "fails": 5})
            u = self.tick()
            self.assertEqual((u["state"], u["fails"]), ("up", 0))
            (title, msg), = self.alerts()
            self.assertEqual(title, "[Quillmoor] rec.test is back up")
            self.assertRegex(msg, r"^Answered HTTP 200 in \d+ ms after %d minutes down\.$" % minutes)
            self.assertIn("%d ms" % u["last"]["ms"], msg)
        # without the mark (the sent-alerts file was cleared) it comes up silently
        os.unlink(M.MON + "/alerts_sent.json")
        M._wj(self.sid, "uptime.json", {"checks": [], "state": "down", "since": 1, "fails": 2})
        self.p.clear_calls()
        self.assertEqual(self.tick()["state"], "up")
        self.assertEqual(self.alerts(), [])

    def test_single_failure_between_successes(self):
        self.tick()
        self.answer(500)
        u = self.tick()
        self.assertEqual((u["state"], u["fails"]), ("up", 1))
        self.answer(200)
        u = self.tick()
        self.assertEqual((u["state"], u["fails"]), ("up", 0))
        self.assertEqual(self.alerts(), [])

    def test_window_and_cap(self):
        now = int(time.time())
        old = [[now - 86410, 1, 5], [now - 86380, 0, 6]]
        M._wj(self.sid, "uptime.json", {"checks": old, "state": "up", "since": 1, "fails": 0})
        checks = self.tick()["checks"]
        self.assertEqual(checks[0], [now - 86380, 0, 6])
        self.assertEqual(len(checks), 2)
        many = [[now - 100 + i // 20, 1, i] for i in range(1501)]
        M._wj(self.sid, "uptime.json", {"checks": many, "state": "up", "since": 1, "fails": 0})
        checks = self.tick()["checks"]
        self.assertEqual(len(checks), 1500)
        self.assertEqual(checks[0], many[2])

    def test_damaged_and_partial_records(self):
        path = M.MON + "/" + self.sid + "/uptime.json"
        for text in ("{bad", "[1, 2]", "null", '"x"', '{"checks": 5, "state": 3, "since": "x", "fails": null}',
                     '{"checks": [[1, 1], "x", null]}'):
            testlib.write(path, text)
            u = self.tick()
            self.assertEqual((u["state"], len(u["checks"])), ("up", 1), text)
        testlib.write(path, json.dumps({"state": "down", "since": int(time.time()) - 600, "keep": 1}))
        u = self.tick()
        self.assertEqual((u["state"], u["fails"], u["keep"]), ("up", 0, 1))
        testlib.write(path, json.dumps({"checks": [], "fails": 1}))
        self.answer(500)
        u = self.tick()
        self.assertEqual((u["state"], u["fails"]), ("down", 2))

    def test_bad_status_setting_writes_nothing(self):
        M._wj(self.sid, "uptime.json", {"checks": [[1, 1, 1]], "state": "up", "since": 1, "fails": 0})
        with self.assertRaises(ValueError):
            self.tick({"monitor": {"uptime_status": "ok"}})
        self.assertEqual(self.stored()["checks"], [[1, 1, 1]])

    def test_path_and_status_from_the_settings(self):
        self.web.routes["/health"] = (418, {})
        del self.web.requests[:]
        u = self.tick({"monitor": {"uptime_path": "health", "uptime_status": "418"}})
        self.assertEqual((u["state"], u["last"]["why"]), ("up", "HTTP 418"))
        self.assertEqual(self.web.requests[-1]["path"], "/health")


class Summary(unittest.TestCase):

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)

    def summary(self, checks, **rest):
        rec = {"checks": checks}
        rec.update(rest)
        M._wj("5", "uptime.json", rec)
        return M.uptime_summary("5")

    def test_figures(self):
        s = self.summary([[1, 1, 80], [2, 0, 10000], [3, 1, 120], [4, 1, 90]])
        self.assertEqual(s["percent_24h"], 75.0)
        self.assertIsInstance(s["percent_24h"], float)
        self.assertEqual(s["avg_ms"], 96)
        self.assertEqual(self.summary([[1, 0, 5], [2, 0, 6]])["percent_24h"], 0.0)
        self.assertIsNone(self.summary([[1, 0, 5]])["avg_ms"])
        self.assertEqual(self.summary([[1, 1, 5], [2, 0, 6], [3, 0, 7]])["percent_24h"], 33.33)
        self.assertEqual(self.summary([[1, 1, 100], [2, 1, 101]])["avg_ms"], 100)

    def test_never_probed_and_partial(self):
        self.assertEqual(M.uptime_summary(9), {"state": "unknown", "since": 0, "last": None, "percent_24h": None,
                                               "avg_ms": None, "checks": []})
        s = self.summary([[1, 1, 5]] * 130, last={"at": 1})
        self.assertEqual((s["state"], s["since"], s["last"], len(s["checks"])), ("unknown", 0, {"at": 1}, 120))
        testlib.write(M.MON + "/5/uptime.json", "[1]")
        self.assertEqual(M.uptime_summary("5")["state"], "unknown")


if __name__ == "__main__":
    unittest.main()
