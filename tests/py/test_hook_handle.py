"""The push checks of qm_hook.handle, called in process: every answer of its
table in the order of its checks, the job it starts (kind, site, params,
title) through the systemd-run stand-in with a runner that cannot start, so
the job stays queued, signatures and tokens of the git hosts computed here,
Bitbucket refs, the 10-second limit in _last, and what is logged."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import hmac
import json
import os
import time
import unittest

import panel

import qm_common as C
import qm_hook as H
import qm_jobs as J

ROOT = testlib.ROOT
NOT_FOUND = (404, {"ok": False, "error": "not found"})


def sign(secret, body):
    return "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()


class Handle(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        testlib.jobs_stay_queued()

    def setUp(self):
        H._last.clear()
        self.sid, self.token, self.secret = self.app()

    def app(self, branch="main", mode=None, hook=None):
        """A managed app with deploy on push switched on; (sid, token, secret)."""
        Handle._n += 1
        token, secret = H.new_token(), H.new_token()

        def record(rec):
            rec["git"]["branch"] = branch
            rec["deploy"] = {"webhook": {"enabled": True, "token": token, "secret": secret} if hook is None else hook}
            if mode is not None:
                rec["deploy"]["mode"] = mode
        return testlib.managed_site(self.p, "push%d.test" % Handle._n, record), token, secret

    def push(self, headers=None, body=b"", sid=None, token=None):
        return H.handle(self.sid if sid is None else sid, self.token if token is None else token,
                        headers or {}, body)

    def started(self, answer, sid=None, kind="deploy", branch="main"):
        status, reply = answer
        self.assertEqual((status, list(reply)), (202, ["ok", "job"]), answer)
        self.assertIs(reply["ok"], True)
        rec = J.get(reply["job"])
        self.assertEqual((rec["type"], rec["site_id"], rec["params"], rec["title"], rec["status"]),
                         (kind, sid or self.sid, {"trigger": "webhook", "pull": True},
                          "Deploy on push (%s)" % branch, "queued"))
        return rec

    def test_deploys_and_logs(self):
        before = testlib.action_log()
        rec = self.started(self.push())
        line = "webhook deploy started for site %s (job %s)" % (self.sid, rec["id"])
        self.assertEqual(testlib.action_log()[len(before):].splitlines()[0][20:], line)
        for v in (self.token, self.secret):
            self.assertNotIn(v, testlib.action_log())
        self.assertEqual(set(H._last.keys()), {self.sid})

    def test_not_found_uniformly(self):
        off = self.app(hook={"enabled": False, "token": "t" * 32, "secret": "s" * 32})
        no_token = self.app(hook={"enabled": True, "token": "", "secret": "s" * 32})
        no_hook = self.app(hook={})
        odd = self.app(hook=["x"])
        cases = [
            ("999", self.token), (off[0], "t" * 32), (no_token[0], ""), (no_hook[0], "x" * 32), (odd[0], "x" * 32),
            (self.sid, self.token[:-1] + ("A" if self.token[-1] != "A" else "B")), (self.sid, self.token + "x"),
            ("0" + self.sid, self.token), (self.sid, self.token.lower() if self.token.lower() != self.token else "q" * 32),
            (self.sid, "\u00e9" * 32),
        ]
        before = testlib.action_log()
        for sid, token in cases:
            with self.subTest(sid=sid, token=token):
                self.assertEqual(self.push(sid=sid, token=token, body=b'{"ref": "refs/heads/main"}'), NOT_FOUND)
        self.assertEqual(testlib.action_log(), before)
        self.assertEqual(H._last.keys(), [])
        self.assertIsNone(J.running_for(self.sid))

    def test_signatures_and_tokens(self):
        body = b'{"ref": "refs/heads/main", "x": "\xc3\xa9"}'
        good = sign(self.secret, body)
        refused = [
            ({"x-hub-signature-256": sign(self.secret, body + b" ")}, "bad signature"),
            ({"x-hub-signature-256": good.upper()}, "bad signature"),
            ({"x-hub-signature-256": "sha256=" + good[7:].upper()}, "bad signature"),
            ({"x-hub-signature-256": good[7:]}, "bad signature"),
            ({"x-hub-signature-256": good + "\u00e9"}, "bad signature"),
            ({"x-hub-signature-256": "\u0660" * 71}, "bad signature"),
            ({"x-hub-signature-256": sign(self.secret, body), "x-github-event": "ping"}, None),
            ({"x-hub-signature-256": "sha256=00", "x-github-event": "ping"}, "bad signature"),
            ({"x-gitlab-token": ""}, "bad token"),
            ({"x-gitlab-token": self.secret + " "}, "bad token"),
            ({"x-gitlab-token": " " + self.secret}, "bad token"),
            ({"x-gitlab-token": self.secret[:-1] + "\u00e9"}, "bad token"),
            ({"x-hub-signature-256": "", "x-gitlab-token": "wrong"}, "bad token"),
        ]
        for headers, error in refused:
            with self.subTest(headers=headers):
                got = self.push(headers, body)
                if error is None:
                    self.assertEqual(got, (200, {"ok": True, "pong": True}))
                else:
                    self.assertEqual(got, (403, {"ok": False, "error": error}))
        self.assertEqual(H._last.keys(), [])
        # accepted: blanks around a right signature; a right signature beats a wrong GitLab token
        self.started(self.push({"x-hub-signature-256": " \t" + good + "\n "}, body))
        sid2, tok2, sec2 = self.app()
        self.started(self.push({"x-hub-signature-256": sign(sec2, body), "x-gitlab-token": "wrong"}, body,
                               sid2, tok2), sid2)
        sid3, tok3, sec3 = self.app()
        self.started(self.push({"x-gitlab-token": sec3, "x-gitlab-event": "Push Hook"}, body, sid3, tok3), sid3)
        # an app without a secret: an empty GitLab token passes, a signature keyed with nothing too
        sid4, tok4, _ = self.app(hook={"enabled": True, "token": "k" * 32})
        self.started(self.push({"x-gitlab-token": ""}, b"", sid4, "k" * 32), sid4)
        sid5, _, _ = self.app(hook={"enabled": True, "token": "m" * 32, "secret": None})
        self.started(self.push({"x-hub-signature-256": sign("", body)}, body, sid5, "m" * 32), sid5)

    def test_events(self):
        pong = (200, {"ok": True, "pong": True})
        for headers in ({"x-github-event": "ping"}, {"x-github-event": "", "x-gitlab-event": "ping"},
                        {"x-event-key": "ping"}):
            self.assertEqual(self.push(headers), pong)
        self.assertEqual(H._last.keys(), [])
        self.started(self.push({"x-github-event": "Ping"}))
        sid2, tok2, _ = self.app()
        self.started(self.push({"x-github-event": "release", "x-event-key": "ping"}, sid=sid2, token=tok2), sid2)

    def test_refs(self):
        def ignored(ref, branch="main"):
            return (200, {"ok": True, "ignored": "push to %s, deploying %s only" % (ref, branch)})
        cases = [
            (b'{"ref": "refs/heads/dev"}', ignored("refs/heads/dev")),
            (b'{"ref": "refs/tags/1.2.0"}', ignored("refs/tags/1.2.0")),
            (b'{"ref": "refs/heads/main2"}', ignored("refs/heads/main2")),
            (b'{"ref": 5}', ignored("5")),
            (b'{"ref": true}', ignored("True")),
            (b'{"push": {"changes": [{"new": {"name": "dev"}}]}}', ignored("refs/heads/dev")),
            (b'{"ref": "", "push": {"changes": [{"new": null}]}}', ignored("refs/heads/")),
            (b'{"push": {}}', ignored("refs/heads/")),
            (b'{"push": {"changes": []}}', ignored("refs/heads/")),
            (b'{"push": {"changes": [{"new": {}}, {"new": {"name": "main"}}]}}', ignored("refs/heads/")),
        ]
        for body, answer in cases:
            with self.subTest(body=body):
                self.assertEqual(self.push(body=body), answer)
        self.assertEqual(H._last.keys(), [])
        deploying = [
            b"", b"payload=%7B%22ref%22%3A%22refs%2Fheads%2Fdev%22%7D", b'{"ref": "refs/heads/main"}',
            b'{"push": {"changes": [{"new": {"name": "main"}}]}}', b'{"push": null, "ref": null}', b'{"push": "x"}',
            b'["refs/heads/dev"]', b'{"ref": "refs/heads/dev"', b'\xef\xbb\xbf{"ref": "refs/heads/dev"}',
            b'{"ref": "refs/heads/d\xffev"}', b'{"push": {"changes": "abc"}}', b'{"push": {"changes": {"a": 1}}}',
            b'{"push": {"changes": [5]}}', b'{"push": {"changes": [{"new": "dev"}]}}',
            b'{"push": {"changes": [{"new": {"name": 7}}]}}',
            b'[' * 100000 + b']' * 100000, b'{"a":' * 50000 + b'1' + b'}' * 50000,
        ]
        for body in deploying:
            with self.subTest(body=body[:40]):
                sid, tok, _ = self.app()
                self.started(self.push(body=body, sid=sid, token=tok), sid)

    def test_deletions_start_nothing(self):
        zeros = "0" * 40
        ignored = (200, {"ok": True, "ignored": "push to refs/heads/main, deploying main only"})
        cases = [
            # GitHub
            {"ref": "refs/heads/main", "before": "a" * 40, "after": zeros, "deleted": True, "created": False},
            {"ref": "refs/heads/main", "deleted": True},
            # GitLab and Gitea
            {"object_kind": "push", "ref": "refs/heads/main", "before": "b" * 40, "after": zeros,
             "checkout_sha": None},
            {"ref": "refs/heads/main", "after": "0" * 64},
        ]
        for body in cases:
            with self.subTest(body=body):
                self.assertEqual(self.push(body=json.dumps(body).encode()), ignored)
        # Bitbucket: the change's new side is null
        bb = {"push": {"changes": [{"new": None, "old": {"name": "main", "type": "branch"}, "closed": True}]}}
        self.assertEqual(self.push(body=json.dumps(bb).encode()),
                         (200, {"ok": True, "ignored": "push to refs/heads/, deploying main only"}))
        self.assertEqual(H._last.keys(), [])
        self.assertIsNone(J.running_for(self.sid))
        # what is no deletion deploys
        for body in ({"ref": "refs/heads/main", "after": "0" * 39 + "1", "deleted": False},
                     {"ref": "refs/heads/main", "deleted": "true"}, {"ref": "refs/heads/main", "after": "0" * 41},
                     {"ref": "refs/heads/main", "after": 0}):
            with self.subTest(body=body):
                sid, tok, _ = self.app()
                self.started(self.push(body=json.dumps(body).encode(), sid=sid, token=tok), sid)

    def test_body_read_in_part(self):
        """What the checks take from a body is what json.loads would give,
        however much else it holds."""
        def ignored(ref):
            return (200, {"ok": True, "ignored": "push to %s, deploying main only" % ref})
        pad = json.dumps({"commits": [{"id": i, "msg": "x" * 50, "files": [[], {}, [1, [2]]]} for i in range(2000)]})
        cases = [
            (b'{"ref": "refs/heads/main", "ref": "refs/heads/dev"}', ignored("refs/heads/dev")),
            (b'{"ref": ["a", {"b": [1, 2.5, null, true]}], "x": 1}', ignored("['a', {'b': [1, 2.5, None, True]}]")),
            (b'{"ref": {"k": 1, "j": 2, "k": 3}}', ignored("{'k': 3, 'j': 2}")),
            (b'{"ref": "\\ud800x"}', ignored("\ufffdx")),
            (b'{"ref": 1e400}', ignored("inf")),
            # numbers as the state's reader makes them (beyond 64 bits, the nearest float)
            (b'{"ref": [-9223372036854775808, 9223372036854775808, 18446744073709551615, '
             b'123456789012345678901234567890, 1.5e3, -1e-400, 5e-324, 0.1, "a\\udfffb"]}',
             ignored("[-9223372036854775808, 9223372036854775808, 18446744073709551615, 1.2345678901234568e+29, "
                     "1500.0, -0.0, 5e-324, 0.1, 'a\ufffdb']")),
            (('{"a": %s, "push": {"x": [1], "changes": [{"old": {}, "new": {"type": "branch", "name": "dev", '
              '"target": %s}}, {"new": {"name": "main"}}]}, "z": {"deep": [[[]]]}}' % (pad, pad)).encode(),
             ignored("refs/heads/dev")),
            (b'{"push": {"changes": [{"new": []}]}}', ignored("refs/heads/")),
            (b'{"push": {"changes": {}}}', ignored("refs/heads/")),
            (b'{"push": {"changes": [{"new": {"other": 1}}]}}', ignored("refs/heads/")),
        ]
        for body, answer in cases:
            with self.subTest(body=body[:60]):
                self.assertEqual(self.push(body=body), answer)
        for body in (b'{"x": "\xff", "ref": "refs/heads/dev"}', b'{"ref": "refs/heads/dev", "x": ["\xc3"]}',
                     b'{"ref": "refs/heads/dev", "x": [' + b'[' * 1000 + b']' * 1000 + b']}',
                     b'{"push": {"changes": [{"new": [1]}]}}', b'{"push": []}',
                     b'{"ref": "refs/heads/main", "ref": "refs/heads/dev", "ref": "refs/heads/main"}'):
            with self.subTest(body=body[:60]):
                sid, tok, _ = self.app()
                self.started(self.push(body=body, sid=sid, token=tok), sid)

    def test_values_shown_cut(self):
        long_ref = "refs/heads/" + "\u00e9" * 2000000
        status, reply = self.push(body=json.dumps({"ref": long_ref}, ensure_ascii=False).encode())
        self.assertEqual((status, reply), (200, {"ok": True, "ignored": "push to %s, deploying main only"
                                                 % long_ref[:200]}))
        # a ref of a million values: its text begins as the whole one's would
        status, reply = self.push(body=b'{"ref": [' + b"0," * 1000000 + b'0]}')
        self.assertEqual(reply["ignored"], "push to %s, deploying main only" % ("[" + "0, " * 100)[:200])

    def test_branch_and_kind(self):
        sid, tok, _ = self.app(branch="release/2", mode="releases")
        self.started(self.push(body=b'{"ref": "refs/heads/release/2"}', sid=sid, token=tok), sid, "release",
                     "release/2")
        for mode in ("inplace", "Releases", ""):
            sid, tok, _ = self.app(mode=mode)
            self.started(self.push(sid=sid, token=tok), sid, "deploy")
        # no git settings, or an empty branch: main
        sid, tok, _ = self.app(branch="")
        self.assertEqual(self.push(body=b'{"ref": "refs/heads/x"}', sid=sid, token=tok),
                         (200, {"ok": True, "ignored": "push to refs/heads/x, deploying main only"}))
        C.update_state(lambda st: st["apps"][sid].pop("git"))
        self.started(self.push(body=b'{"ref": "refs/heads/main"}', sid=sid, token=tok), sid)

    def test_rate_limit_and_refusal(self):
        self.started(self.push())
        stamp = H._last[self.sid]
        self.assertAlmostEqual(stamp, time.time(), delta=5)
        # within 10 seconds: 429, the stamp unchanged
        self.assertEqual(self.push(), (429, {"ok": False, "error": "too many requests"}))
        self.assertEqual(H._last[self.sid], stamp)
        H._last[self.sid] = time.time() - 9.9
        self.assertEqual(self.push(), (429, {"ok": False, "error": "too many requests"}))
        # 10 seconds on: the limit passes, the live job refuses (409), the stamp stays
        H._last[self.sid] = time.time() - 10
        before = testlib.action_log()
        status, reply = self.push()
        self.assertEqual((status, reply), (409, {"ok": False, "error": '"Deploy on push (main)" is still running for '
                                                                         'this app. Wait for it to finish.'}))
        self.assertAlmostEqual(H._last[self.sid], time.time(), delta=5)
        self.assertEqual(testlib.action_log(), before)
        self.assertEqual(self.push()[0], 429)
        # a listener that starts again has forgotten every stamp
        H._last.clear()
        self.assertEqual(len(H._last), 0)
        self.assertEqual(self.push()[0], 409)
        # pings, ignored pushes and refusals store no stamp
        sid2, tok2, _ = self.app()
        self.push({"x-github-event": "ping"}, sid=sid2, token=tok2)
        self.push(body=b'{"ref": "refs/heads/x"}', sid=sid2, token=tok2)
        self.push({"x-gitlab-token": "no"}, sid=sid2, token=tok2)
        self.assertNotIn(sid2, H._last)
        self.started(self.push(sid=sid2, token=tok2), sid2)

    def test_stamps_mapping(self):
        H._last["5"] = 1.5
        self.assertEqual((H._last["5"], H._last.get("5"), H._last.get("6"), "5" in H._last, 5 in H._last),
                         (1.5, 1.5, None, True, False))
        self.assertEqual(H._last.items(), [("5", 1.5)])
        self.assertEqual(list(H._last), ["5"])
        del H._last["5"]
        with self.assertRaises(KeyError):
            H._last["5"]
        with self.assertRaises(KeyError):
            del H._last["5"]

    def test_errors_propagate(self):
        # a job record that cannot be written is no refusal: it passes to the listener
        jobs = C.JOBS
        os.rename(jobs, jobs + ".away")
        testlib.write(jobs, "not a folder")
        try:
            with self.assertRaises(OSError):
                self.push()
        finally:
            os.unlink(jobs)
            os.rename(jobs + ".away", jobs)
        self.assertIn(self.sid, H._last)


if __name__ == "__main__":
    unittest.main()
