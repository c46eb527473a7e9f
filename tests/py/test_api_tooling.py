"""The tooling actions through Api: the job each starts (kind, site, params,
title), through the systemd-run stand-in with a runner that cannot start, so
every job stays queued; the extension filter and its refusals, the Composer
actions table, the Octane server choice, the one-job-per-app refusal, and the
readiness report without an app."""
import testlib  # noqa: F401  (first: sets the test root)

import unittest

import panel
import php as php_fixture

import qm_api as API
import qm_apps as A
import qm_jobs as J

ROOT = testlib.ROOT
php_fixture.link_php(ROOT, "83")
php_fixture.link_php(ROOT, "74")


class Tooling(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        testlib.jobs_stay_queued()
        cls.api = API.Api()

    def setUp(self):
        Tooling._n += 1
        self.sid = testlib.managed_site(self.p, "tool%d.test" % Tooling._n)

    def call(self, action, **fields):
        return getattr(self.api, action)(fields)

    def job(self, r):
        self.assertEqual((r["status"], r["msg"], list(r["data"])), (True, "", ["job"]), r)
        rec = J.get(r["data"]["job"])
        self.assertEqual(rec["status"], "queued")
        return rec["type"], rec["site_id"], rec["params"], rec["title"]

    def test_composer_actions(self):
        table = [
            ("install", ["install", "--no-dev", "--prefer-dist", "--optimize-autoloader"]),
            ("install_dev", ["install", "--prefer-dist"]),
            ("dump", ["dump-autoload", "--optimize"]),
            ("audit", ["audit"]),
            ("outdated", ["outdated", "--direct"]),
        ]
        for act, args in table:
            with self.subTest(act):
                self.setUp()   # a fresh app: one live job per app
                self.assertEqual(self.job(self.call("composer", site_id=self.sid, act=act)),
                                 ("composer", self.sid, {"args": args}, "composer " + " ".join(args)))
        # a second job of the same app is refused while the first is alive
        r = self.call("composer", site_id=self.sid, act="audit")
        self.assertEqual(r, {"status": False, "msg": '"composer outdated --direct" is still running for this app. '
                                                     'Wait for it to finish.'})
        # no app record is needed: the job finds that out
        self.assertEqual(self.job(self.call("composer", site_id="4242", act="dump"))[:2], ("composer", "4242"))

    def test_composer_refusals(self):
        for fields, msg in (({"site_id": self.sid}, "Unknown action."), ({"site_id": self.sid, "act": "Install"},
                                                                          "Unknown action."),
                            ({"site_id": self.sid, "act": "require"}, "Unknown action."),
                            ({"site_id": "", "act": "install"}, "Pick an app."),
                            ({"act": "bogus"}, "Pick an app."),
                            ({"site_id": "1.5", "act": "install"}, "Pick an app.")):
            with self.subTest(fields=fields):
                self.assertEqual(self.call("composer", **fields), {"status": False, "msg": msg})
        self.assertIsNone(J.running_for(self.sid))

    def test_octane(self):
        self.assertEqual(self.job(self.call("octane_install", site_id=self.sid)),
                         ("octane_install", self.sid, {"server": "frankenphp"}, "Install Octane (frankenphp)"))
        for server in ("swoole", "roadrunner"):
            self.setUp()
            self.assertEqual(self.job(self.call("octane_install", site_id=self.sid, server=server)),
                             ("octane_install", self.sid, {"server": server}, "Install Octane (%s)" % server))
        self.setUp()
        for fields, msg in (({"server": "Swoole"}, "Pick frankenphp, swoole or roadrunner."),
                            ({"server": "frankenphp "}, "Pick frankenphp, swoole or roadrunner."),
                            ({"server": "nginx"}, "Pick frankenphp, swoole or roadrunner."),
                            ({"site_id": "", "server": "nginx"}, "Pick an app.")):
            fields.setdefault("site_id", self.sid)
            self.assertEqual(self.call("octane_install", **fields), {"status": False, "msg": msg})
        self.assertIsNone(J.running_for(self.sid))

    def test_install_exts(self):
        cases = [
            ({"php": "83", "exts": ["imagick", "gd", "redis"]}, ["imagick", "redis"], "Install PHP 8.3 extensions: imagick, redis"),
            ({"php": "74", "exts": '["intl", "intl", 5, null, ["redis"], {"a": 1}, "apcu"]'}, ["intl", "intl", "apcu"],
             "Install PHP 7.4 extensions: intl, intl, apcu"),
        ]
        for fields, exts, title in cases:
            self.assertEqual(self.job(self.call("install_exts", **fields)),
                             ("exts", None, {"php": fields["php"], "exts": exts}, title))
        nothing = [
            {"php": "83", "exts": ["gd"]}, {"php": "83", "exts": []}, {"php": "83"}, {"php": "83", "exts": "not json"},
            {"php": "83", "exts": '{"redis": 1}'}, {"php": "83", "exts": {"redis": 1}}, {"php": "83", "exts": "5"},
            {"php": "83", "exts": "null"}, {"php": "83", "exts": '"redis"'}, {"php": "83", "exts": [1, None, True]},
            {"php": "82", "exts": ["redis"]}, {"php": "", "exts": ["redis"]}, {"exts": ["redis"]},
            {"php": "8.3", "exts": ["redis"]}, {"php": "83 ", "exts": ["redis"]},
        ]
        for fields in nothing:
            with self.subTest(fields=fields):
                self.assertEqual(self.call("install_exts", **fields), {"status": False, "msg": "Nothing to install."})

    def test_install_composer_twice(self):
        a, b = self.call("install_composer"), self.call("install_composer", site_id="x")
        self.assertEqual(self.job(a), ("composer_setup", None, {}, "Install Composer"))
        self.assertEqual(self.job(b), ("composer_setup", None, {}, "Install Composer"))
        self.assertNotEqual(a["data"]["job"], b["data"]["job"])

    def test_requirements_new(self):
        for fields in ({}, {"php": "83"}, {"php": "00"}, {"php": "99"}):
            with self.subTest(fields=fields):
                r = self.call("requirements_new", **fields)
                self.assertEqual((r["status"], r["msg"]), (True, "ok"))
                self.assertEqual(r["data"], A.requirements("", fields.get("php", "")))
                self.assertEqual(list(r["data"]), ["checks", "why", "php_min", "ok"])


if __name__ == "__main__":
    unittest.main()
