"""The Composer audit run as the real site user through the Composer wrapper,
against a Composer stand-in at the tools folder that prints fixture audit
JSON, and the audit check that stores it and alerts new advisories."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import shutil
import time
import unittest

import accounts
import panel
import php as php_fixture

import qm_common as C
import qm_monitor as M

ROOT = testlib.ROOT
FIX = ROOT + "/composer-fixture"
PHAR = """<?php
$d = '%s';
file_put_contents("$d/call.json", json_encode(['argv' => array_slice($argv, 1), 'cwd' => getcwd(),
    'user' => trim(shell_exec('id -un'))]));
echo (string)@file_get_contents("$d/out.txt");
fwrite(STDERR, (string)@file_get_contents("$d/err.txt"));
exit((int)@file_get_contents("$d/code.txt"));
""" % FIX


def adv(aid, title="T", cve="", **kw):
    a = {"advisoryId": aid, "packageName": "x", "title": title, "cve": cve, "link": "https://l/" + aid,
         "affectedVersions": ">=1,<2", "severity": "high"}
    a.update(kw)
    return a


def setUpModule():
    accounts.ensure()
    accounts.open_to_users(ROOT)
    php_fixture.link_php(ROOT, "83")
    os.makedirs(FIX, exist_ok=True)
    os.chmod(FIX, 0o777)


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        cls.sid = str(cls.p.add_site("audit.test"))
        cls.site = C.aa_site(cls.sid)
        cls.dir = cls.site["path"]
        cls.a = {"dir": cls.dir}

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        for n in ("call.json", "out.txt", "err.txt", "code.txt"):
            if os.path.exists(FIX + "/" + n):
                os.unlink(FIX + "/" + n)
        os.makedirs(C.BIN, exist_ok=True)
        testlib.write(C.COMPOSER_PHAR, PHAR + "/*" + "x" * 500001 + "*/\n", 0o755)
        testlib.write(self.dir + "/composer.lock", "{}")

    def answer(self, out, err="", code=0):
        if not isinstance(out, str):
            out = json.dumps(out)
        testlib.write(FIX + "/out.txt", out)
        testlib.write(FIX + "/err.txt", err)
        testlib.write(FIX + "/code.txt", str(code))

    def call(self):
        try:
            return json.loads(testlib.read(FIX + "/call.json"))
        except OSError:
            return None


class Run(Base):

    def test_command_as_the_site_user_in_the_app_folder(self):
        self.answer({"advisories": [], "abandoned": []})
        res = M.run_audit(self.site, self.a, "www", "83")
        self.assertEqual(list(res), ["at", "advisories", "abandoned"])
        self.assertEqual((res["advisories"], res["abandoned"]), ([], []))
        self.assertEqual(self.call(), {"argv": ["audit", "--format=json", "--locked", "--no-interaction", "--no-ansi"],
                                       "cwd": self.dir, "user": "www"})
        self.assertTrue(os.path.exists(C.BIN + "/php83/composer"))

    def test_nothing_to_audit(self):
        os.unlink(self.dir + "/composer.lock")
        self.assertIsNone(M.run_audit(self.site, self.a, "www", "83"))
        os.mkdir(self.dir + "/composer.lock")
        self.assertIsNone(M.run_audit(self.site, self.a, "www", "83"))
        os.rmdir(self.dir + "/composer.lock")
        testlib.write(self.dir + "/real.lock", "{}")
        os.symlink("real.lock", self.dir + "/composer.lock")          # a link to a file counts
        self.answer({})
        self.assertIsNotNone(M.run_audit(self.site, self.a, "www", "83"))
        os.unlink(self.dir + "/composer.lock")
        testlib.write(self.dir + "/composer.lock", "{}")
        os.unlink(FIX + "/call.json")
        testlib.write(C.COMPOSER_PHAR, "<?php small", 0o755)           # not a usable tool copy
        self.assertIsNone(M.run_audit(self.site, self.a, "www", "83"))
        self.assertIsNone(self.call())

    def test_report_form(self):
        self.answer("PHP Notice: something\n" + json.dumps({
            "advisories": {
                "vendor/b": [adv("PKSA-1", "t" * 250, "CVE-2024-1"), adv("", "no id", "CVE-2024-2")],
                "vendor/a": {"3": adv("PKSA-3", None, None, link=None, severity=""), "1": {"title": "bare"}},
                "vendor/c": [],
            },
            "abandoned": {"z/z": None, "a/a": "b/b", "É/e": None},
        }), code=1)
        res = M.run_audit(self.site, self.a, "www", "83")
        self.assertEqual([(x["package"], x["id"]) for x in res["advisories"]],
                         [("vendor/b", "PKSA-1"), ("vendor/b", "CVE-2024-2"), ("vendor/a", "PKSA-3"),
                          ("vendor/a", "")])
        self.assertEqual(list(res["advisories"][0]), ["package", "id", "title", "cve", "link", "versions", "severity"])
        self.assertEqual(res["advisories"][0]["title"], "t" * 200)
        self.assertEqual(res["advisories"][0]["versions"], ">=1,<2")
        self.assertEqual(res["advisories"][2], {"package": "vendor/a", "id": "PKSA-3", "title": "", "cve": "",
                                                "link": "", "versions": ">=1,<2", "severity": ""})
        self.assertEqual(res["abandoned"], ["a/a", "z/z", "É/e"])

    def test_error_form(self):
        cases = [
            ("no json at all", "", "no json at all"),
            ('{"advisories": {}} trailing', "  boom\n", "boom"),
            ("{broken", " \n\t", ""),
            ("", "e" * 400 + "END", ("e" * 400 + "END")[-300:]),
        ]
        for out, err, want in cases:
            self.answer(out, err)
            res = M.run_audit(self.site, self.a, "www", "83")
            self.assertEqual(list(res), ["error", "at"], out)
            self.assertEqual(res["error"], want, out)

    def test_reports_of_unknown_form_fail(self):
        for rep in ({"advisories": ["x"]}, {"advisories": {"p": ["x"]}}, {"abandoned": ["a"]},
                    {"advisories": {"p": "text"}}):
            self.answer(rep)
            with self.assertRaises(ValueError, msg=rep):
                M.run_audit(self.site, self.a, "www", "83")

    def test_bounds_of_what_is_kept(self):
        many = [adv("A%d" % i) for i in range(1001)]
        small = [adv("S1"), adv("S2")]
        huge = adv("H", link="l" * (600 << 10))
        cases = [
            # (Composer's output, advisory ids kept, advisories_left, abandoned kept, abandoned_left)
            (json.dumps({"advisories": {"v/a": many[:600], "v/b": many[600:]}}),
             ["A%d" % i for i in range(1000)], 1, [], None),
            (json.dumps({"advisories": {"v/a": [small[0], huge, small[1]]}}), ["S1", "S2"], 1, [], None),
            (json.dumps({"advisories": {}, "abandoned": {"p/%04d" % i: None for i in range(1001, 0, -1)}}),
             [], None, ["p/%04d" % i for i in range(2, 1002)], 1),
            ('{"advisories": {"v/a": [%s]}, "advisories": {"v/b": [%s]}}'
             % (json.dumps(small[0]), json.dumps(small[1])), ["S2"], None, [], None),
            ('{"advisories": {"v/a": [{}]}, "advisories": false}', [], None, [], None),
            ('{"advisories": {}}' + " " * ((2 << 20) - 18), [], None, [], None),     # 2 MiB exactly
        ]
        for out, ids, left, names, ab_left in cases:
            self.answer(out)
            res = M.run_audit(self.site, self.a, "www", "83")
            self.assertEqual([x["id"] for x in res["advisories"]], ids, out[:80])
            self.assertEqual((res.get("advisories_left"), res["abandoned"], res.get("abandoned_left")),
                             (left, names, ab_left), out[:80])
            self.assertEqual([k for k in res if k.endswith("_left")],
                             [k for k, v in (("advisories_left", left), ("abandoned_left", ab_left)) if v])
        self.answer('{"advisories": {}}' + " " * ((2 << 20) - 17))                  # one byte more
        self.assertEqual(M.run_audit(self.site, self.a, "www", "83")["error"],
                         "Composer's audit report is larger than 2 MiB.")
        self.answer('{"advisories": {"v/a": [%s"x"]}}' % ("{}," * 1500))            # past the kept ones too
        with self.assertRaisesRegex(ValueError, "no object"):
            M.run_audit(self.site, self.a, "www", "83")

    def test_command_that_cannot_start(self):
        self.answer({})
        with self.assertRaises(Exception):
            M.run_audit(self.site, self.a, "no-such-user-qm", "83")
        with self.assertRaises(RuntimeError):
            M.run_audit(self.site, self.a, "www", "99")               # no such PHP


class Check(Base):

    def setUp(self):
        super().setUp()
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.st = {"apps": {}, "settings": {"alerts": {"channels": ["mail"], "webhook": "", "events": {}}}}

    def tick(self):
        return M.audit_tick(self.st, self.site, self.a, "www", "83")

    def alerts(self):
        return [(c["mail"]["title"], c["mail"]["msg"].split("<br/>(server")[0])
                for c in self.p.calls("panelPush.push_message_immediately")]

    def report(self, ids):
        self.answer({"advisories": {"v/p": [adv(i, "Title " + i, "CVE-" + i) for i in ids]}})

    def stored(self):
        return C.read_json(M.MON + "/" + self.sid + "/audit.json")

    def test_new_advisories_only(self):
        self.report(["1", "2"])
        res = self.tick()
        self.assertEqual(self.stored(), res)
        self.assertEqual(self.alerts(), [("[Quillmoor] audit.test: 2 vulnerable packages",
                                          "v/p: Title 1 CVE-1<br/>v/p: Title 2 CVE-2")])
        self.tick()
        self.report(["1"])
        self.tick()
        self.assertEqual(len(self.alerts()), 1)                 # the same, then fewer: nothing
        self.report(["1", "3"])
        self.tick()
        self.assertEqual(self.alerts()[1], ("[Quillmoor] audit.test: 1 vulnerable package", "v/p: Title 3 CVE-3"))

    def test_audit_json_within_its_budget(self):
        # advisories without an advisoryId (the id is the cve, written twice),
        # and a package name of half a MiB, each advisory of which costs a count
        without_id = [adv("", "T", "CVE-%04d-" % i + "c" * 1000) for i in range(1000)]
        cases = [(json.dumps({"advisories": {"v/p": without_id}}), 1000, 200),
                 ('{"advisories": {"v/%s": [%s]}}' % ("n" * (1 << 19), ",".join(["{}"] * 170000)), 170000, 0)]
        for out, count, kept in cases:
            self.answer(out)
            t0 = time.monotonic()
            res = self.tick()
            self.assertLess(time.monotonic() - t0, 30)     # a stall bound: the tick bench has the ratio
            self.assertLessEqual(os.path.getsize(M.MON + "/" + self.sid + "/audit.json"), M.AUDIT_KEEP_BYTES)
            self.assertEqual(M.advisory_count(res), count)
            self.assertGreaterEqual(len(res["advisories"]), kept)
            for x in res["advisories"]:
                self.assertEqual(x["id"], x["cve"])

    def test_twelve_give_ten_lines(self):
        self.answer({"advisories": {"v/p": [adv(str(i), "T%d" % i) for i in range(12)]}})
        self.tick()
        (title, msg), = self.alerts()
        self.assertEqual(title, "[Quillmoor] audit.test: 12 vulnerable packages")
        self.assertEqual(msg.split("<br/>"), ["v/p: T%d " % i for i in range(10)])

    def test_failure_stored_without_alert(self):
        self.report(["1"])
        good = self.tick()
        self.answer("not json", "composer broke")
        res = self.tick()
        self.assertEqual(res["error"], "composer broke")
        self.assertEqual(self.stored(), res)
        self.answer("not json", "broke again")
        self.tick()
        self.assertEqual(C.read_json(M.MON + "/" + self.sid + "/" + M.AUDIT_GOOD), good)
        self.report(["1", "2"])
        self.tick()                                              # compared with the last good report
        self.assertEqual(self.alerts(), [("[Quillmoor] audit.test: 1 vulnerable package", "v/p: Title 1 CVE-1"),
                                         ("[Quillmoor] audit.test: 1 vulnerable package", "v/p: Title 2 CVE-2")])
        self.assertFalse(os.path.exists(M.MON + "/" + self.sid + "/" + M.AUDIT_GOOD))

    def test_nothing_to_audit_keeps_the_result(self):
        self.report(["1"])
        kept = self.tick()
        os.unlink(self.dir + "/composer.lock")
        self.assertIsNone(self.tick())
        self.assertEqual(self.stored(), kept)
        self.assertEqual(M.audit_result(self.sid), kept)

    def test_event_switch(self):
        self.st["settings"]["alerts"]["events"]["audit"] = False
        self.report(["1"])
        self.tick()
        self.st["settings"]["alerts"]["events"]["audit"] = True
        self.tick()
        self.assertEqual(self.alerts(), [])
        self.assertEqual(len(self.stored()["advisories"]), 1)


if __name__ == "__main__":
    unittest.main()
