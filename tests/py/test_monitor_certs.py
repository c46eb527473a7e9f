"""Reading the panel's website certificate (openssl-made, with chosen expiry
times and names) and the certificate check with its expiry and renewal
alerts."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import time
import unittest

import certs
import panel

import qm_common as C
import qm_monitor as M

ROOT = testlib.ROOT
DAY = 86400
MADE = [0]


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = str(cls.p.add_site("cert.test"))
        cls.site = C.aa_site(cls.sid)
        cls.dir = ROOT + "/made-certs"

    def setUp(self):
        shutil.rmtree(self.p.panel + "/vhost/cert/cert.test", ignore_errors=True)
        shutil.rmtree(M.MON, ignore_errors=True)

    def install(self, not_after, subj="/CN=cert.test", issuer=None, multivalue=False, extra=()):
        MADE[0] += 1
        cert, _ = certs.make(self.dir, name="c%d" % MADE[0], subj=subj, not_after=not_after, issuer=issuer,
                             multivalue=multivalue)
        certs.fullchain(self.p.panel, "cert.test", cert, *extra)
        return cert


class Info(Base):

    def test_days_are_floored(self):
        now = time.time()
        for left, days in ((23 * 3600, 0), (-3600, -1), (30 * DAY + 60, 30), (-DAY - 60, -2), (14 * DAY + 600, 14)):
            self.install(now + left)
            info = M.ssl_info(self.site)
            self.assertEqual(list(info), ["expires", "days", "issuer"])
            self.assertEqual(info["days"], days, left)
            self.assertEqual(info["expires"], int(now + left))

    def test_first_certificate_of_the_chain(self):
        ca = certs.make(self.dir, name="ca", subj="/C=US/O=Chain Root/CN=Root X1")
        inter = certs.make(self.dir, name="inter", subj="/C=US/O=Chain Co/CN=Inter R3",
                           not_after=time.time() + 400 * DAY, issuer=ca)
        t = time.time() + 40 * DAY
        self.install(t, issuer=inter, extra=(inter[0],))
        info = M.ssl_info(self.site)
        self.assertEqual(info["expires"], int(t))
        self.assertEqual(info["issuer"], "CN=Inter R3,O=Chain Co,C=US")

    def test_issuer_text(self):
        cases = [
            ("/C=DE/O=Acme, Inc./CN=Acme CA", False, "CN=Acme CA,O=Acme\\, Inc.,C=DE"),
            ("/CN=a+OU=b/O=x", True, "O=x,CN=a+OU=b"),
            ('/O=#lead/OU= both /CN=q"u;o<t>e\\+x\\\\y', False, 'CN=q\\"u\\;o\\<t\\>e\\+x\\\\y,OU=\\ both\\ ,O=\\#lead'),
            ("/DC=org/DC=example/L=Köln/ST=NRW/CN=Zoë", False, "CN=Zoë,ST=NRW,L=Köln,DC=example,DC=org"),
            ("/CN=mail ca/emailAddress=ca@example.org", False, "1.2.840.113549.1.9.1=ca@example.org,CN=mail ca"),
        ]
        for subj, mv, want in cases:
            self.install(time.time() + 60 * DAY, subj=subj, multivalue=mv)
            self.assertEqual(M.ssl_info(self.site)["issuer"], want, subj)
        self.install(time.time() + 60 * DAY, subj="/O=" + "o" * 60 + "/CN=" + "c" * 60)
        self.assertEqual(M.ssl_info(self.site)["issuer"], ("CN=" + "c" * 60 + ",O=" + "o" * 60)[:120])

    def test_missing_and_unreadable(self):
        self.assertIsNone(M.ssl_info(self.site))
        os.makedirs(self.p.panel + "/vhost/cert/cert.test")
        self.assertIsNone(M.ssl_info(self.site))                 # the folder without fullchain.pem
        path = self.p.panel + "/vhost/cert/cert.test/fullchain.pem"
        key = self.dir + "/only.key"
        certs.make(self.dir, name="only")
        for content in ("", "not a certificate", testlib.read(key)):
            testlib.write(path, content)
            info = M.ssl_info(self.site)
            self.assertEqual(list(info), ["error"], content[:20])
            self.assertTrue(len(info["error"]) <= 200)
        os.unlink(path)
        os.mkdir(path)
        info = M.ssl_info(self.site)
        self.assertEqual(list(info), ["error"])
        self.assertIn("Is a directory", info["error"])


class Check(Base):

    def setUp(self):
        super().setUp()
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.st = {"apps": {}, "settings": {"alerts": {"channels": ["mail"], "webhook": "", "events": {}}}}

    def tick(self):
        return M.ssl_tick(self.st, self.site, {})

    def alerts(self):
        return [(c["mail"]["title"], c["mail"]["msg"].split("<br/>")[0])
                for c in self.p.calls("panelPush.push_message_immediately")]

    def stored(self):
        return C.read_json(M.MON + "/" + self.sid + "/ssl.json")

    def test_fourteen_days_inclusive_once_then_renewal(self):
        now = time.time()
        self.install(now + 15 * DAY + 600)
        self.assertEqual(self.tick()["days"], 15)
        self.assertEqual(self.alerts(), [])                      # valid, and nothing outstanding
        self.install(now + 14 * DAY + 600)
        self.tick()
        self.install(now + 3 * DAY)
        self.tick()
        self.assertEqual(self.alerts(), [(
            "[Quillmoor] cert.test: SSL certificate expires in 14 days",
            "Renew it in aaPanel (Website &gt; SSL); Let's Encrypt certificates normally renew by themselves.")])
        self.install(now + 90 * DAY + 600)
        self.tick()
        self.tick()
        self.assertEqual(self.alerts()[1:], [("[Quillmoor] cert.test: SSL certificate renewed",
                                              "It is valid for 90 more days.")])

    def test_expired_shows_negative_days(self):
        self.install(time.time() - 3600)
        self.tick()
        self.assertEqual(self.alerts()[0][0], "[Quillmoor] cert.test: SSL certificate expires in -1 days")

    def test_stored_record(self):
        self.assertIsNone(self.tick())
        rec = self.stored()
        self.assertEqual(list(rec), ["at", "info"])
        self.assertIsNone(rec["info"])
        self.assertAlmostEqual(rec["at"], time.time(), delta=5)
        testlib.write(self.p.panel + "/vhost/cert/cert.test/fullchain.pem", "junk")
        self.assertEqual(list(self.tick()), ["error"])
        self.assertEqual(list(self.stored()["info"]), ["error"])
        self.assertEqual(self.alerts(), [])

    def test_missing_certificate_keeps_the_outstanding_alert(self):
        self.install(time.time() + 2 * DAY)
        self.tick()
        shutil.rmtree(self.p.panel + "/vhost/cert/cert.test")
        self.tick()
        self.assertIn(self.sid + ":ssl", C.read_json(M.MON + "/alerts_sent.json"))
        self.install(time.time() + 60 * DAY)
        self.tick()
        self.assertEqual(len(self.alerts()), 2)

    def test_record_written_before_the_alert(self):
        self.install(time.time() + DAY + 600)
        os.makedirs(M.MON + "/alerts_sent.json/blocked")       # recording the alert fails
        with self.assertRaises(OSError):
            self.tick()
        self.assertEqual(self.stored()["info"]["days"], 1)
        self.assertEqual(self.alerts(), [])

    def test_event_switched_off(self):
        self.st["settings"]["alerts"]["events"]["ssl"] = False
        self.install(time.time() + DAY)
        self.tick()
        self.assertEqual(self.alerts(), [])
        self.assertIn(self.sid + ":ssl", C.read_json(M.MON + "/alerts_sent.json"))


if __name__ == "__main__":
    unittest.main()
