"""The uptime probe against a hostile website: the site user's own PHP, or a
server it runs behind the local nginx, answers root's probe. Whatever it
sends (header lines, interim answers, trailers or a body without end, a
line that never ends, a handshake that never completes, an answer after the
time-out, a reset), the probe ends within its 10 s with a failure saying
why, and root's memory stays small while it runs."""
import testlib  # noqa: F401  (first: sets the test root)

import shutil
import threading
import time
import unittest

import local_web
import panel

import qm_common as C
import qm_monitor as M

HEADERS = "the answer's headers are larger than 64 KiB or 1000 lines"
STATUS = b"HTTP/1.1 200 OK\r\n"
CHUNKED = STATUS + b"Transfer-Encoding: chunked\r\n\r\n"


class Floods(unittest.TestCase):
    """Answers that go on for ever, each probed in a fresh interpreter whose
    address space is capped: a build that keeps what they send fails."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = str(cls.p.add_site("flood.test"))
        cls.web = local_web.start()

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()

    def test_answers_without_end(self):
        cases = [
            # (what comes after the request, the why wanted: None for the client's own words)
            ("header lines", STATUS, b"X-Filler: " + b"y" * 40 + b"\r\n", HEADERS),
            ("tiny header lines", STATUS, b"X: y\r\n", HEADERS),
            ("interim answers", b"", b"HTTP/1.1 100 Continue\r\n\r\n", HEADERS),
            ("interim answers with headers", b"", b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", HEADERS),
            # the client's own header limit leaves trailers out (1.5 GB in 10 s
            # here); the probe counts them as the answer's bytes
            ("trailers", STATUS + b"Transfer-Encoding: chunked\r\nTrailer: T\r\n\r\n0\r\n", b"T: v\r\n",
             "the answer is larger than 16 MiB"),
            ("one header line", STATUS + b"X-Long: ", b"y", None),
            ("a status line", b"HTTP/1.1 200 ", b"A", None),
            ("a chunked body", CHUNKED, b"1\r\nx\r\n", "the answer is larger than 16 MiB"),
            # no byte of the body: 10 s of a core in the probes' thread, counted as nothing
            ("chunk extensions", CHUNKED + b"1;", b"a", "the answer is larger than 16 MiB"),
        ]
        for n, (kind, head, unit, want) in enumerate(cases):
            with self.subTest(kind):
                path = "/flood/%d" % n
                self.web.routes[path] = ("flood", head, unit)
                t0 = time.time()
                (ok, why, ms), grew = testlib.peak_growth(
                    "import qm_common as C, qm_monitor as M\nsite = C.aa_site(%r)" % self.sid,
                    "list(M.check_once(site, %r, ''))" % path, cap_mib=512)
                self.assertLess(time.time() - t0, 15)
                self.assertFalse(ok)
                self.assertFalse(why.startswith("HTTP"), why)
                if want:
                    self.assertEqual(why, want)
                self.assertLess(ms, 10500)
                self.assertLess(grew, 64, kind)


class Ends(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.site = C.aa_site(cls.p.add_site("ends.test"))

    def test_reset_and_closed_without_a_word(self):
        web = local_web.start()
        self.addCleanup(web.stop)
        web.routes["/reset"] = "reset"
        web.routes["/close"] = "close"
        for path, words in (("/reset", "reset"), ("/close", "Empty reply")):
            ok, why, ms = M.check_once(self.site, path, "")
            self.assertFalse(ok)
            self.assertIn(words, why)
            self.assertLess(ms, 2000)

    def test_stalls_cost_ten_seconds(self):
        # Side by side: an answer that comes 11 s late, and over https a
        # handshake record trickled a byte every 3 s.
        web = local_web.start(stall_tls=True)
        self.addCleanup(web.stop)
        web.routes["/late"] = ("sleep", 11)
        tls = C.aa_site(self.p.add_site("stall.test"))
        cert = self.p.panel + "/vhost/cert/stall.test"
        testlib.write(cert + "/fullchain.pem", "not read by the probe")
        self.addCleanup(shutil.rmtree, cert, True)
        out = {}

        def probe(key, site, path):
            t0 = time.time()
            out[key] = M.check_once(site, path, ""), time.time() - t0
        threads = [threading.Thread(target=probe, args=a) for a in (("late", self.site, "/late"), ("tls", tls, "/"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for key, ((ok, why, ms), took) in out.items():
            self.assertFalse(ok, key)
            self.assertIn("timed out", why, key)
            self.assertTrue(9500 <= ms < 11000, (key, ms))
            self.assertLess(took, 12.5, key)


if __name__ == "__main__":
    unittest.main()
