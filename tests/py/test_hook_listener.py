"""The push listener as a real process on 127.0.0.1:47817: every answer's
exact bytes, its own answers (404, 405, 413, 500) and the HTTP layer's
refusals, header names in any case, bounds on request lines, headers,
lengths, slow and idle connections, answers reaching a sender that writes
its whole 5 MiB body before it reads, a push through the real nginx location
starting a job end to end, handle looked up in the module for every request,
and the service unit as systemd reads it."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import hmac
import http.client
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import unittest

import hook_listener
import nginx
import panel
import ports

import qm_api as API
import qm_common as C
import qm_hook as H
import qm_jobs as J

ROOT = testlib.ROOT
PLUGIN_SRC = os.path.join(testlib.SRC, "plugin")
DATE = rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"
READ_SECONDS = "2"
# handle as a test may replace it in the listener's module.
WRAPPED = r"""
import sys, qm_hook
own = qm_hook.handle
def handle(sid, token, headers, body):
    if sid == "77":
        return 5
    if sid == "78":
        raise ValueError("boom \u00e9")
    if sid == "79":
        return (201, {"ok": True, "k": "\u00e9"})
    return own(sid, token, headers, body)
qm_hook.handle = handle
qm_hook.serve()
"""


def listener(code=None):
    argv = [sys.executable, "-c", code] if code else [sys.executable, PLUGIN_SRC + "/hook.py"]
    return hook_listener.Listener(argv, env={"QM_HOOK_READ_SECONDS": READ_SECONDS})


def exchange(data, timeout=10):
    """Sends all of data before reading, as a sender that writes its whole
    body first; (the error of sending or None, everything read until close)."""
    s = socket.create_connection(("127.0.0.1", H.PORT), timeout=timeout)
    try:
        err = None
        try:
            s.sendall(data)
        except OSError as e:
            err = e
        out = b""
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            out += b
        return err, out
    finally:
        s.close()


def raw(data, timeout=10, wait_close=True):
    """Sends data on a new connection; everything that comes back until close."""
    err, out = exchange(data, timeout)
    if err:
        raise err
    return out


def json_answer(status, obj):
    body = json.dumps(obj).encode()
    return re.compile(rb"\AHTTP/1\.0 " + str(status).encode() + b" " + re.escape(
        http.client.responses[status].encode()) + rb"\r\nServer: QuillmoorHook[^\r\n]*\r\nDate: " + DATE +
        rb"\r\nContent-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + rb"\r\n\r\n" +
        re.escape(body) + rb"\Z")


def post(path, body=b"", headers=()):
    head = "POST %s HTTP/1.1\r\nHost: x\r\n" % path
    for k, v in headers:
        head += "%s: %s\r\n" % (k, v)
    if body is not None:
        head += "Content-Length: %d\r\n" % len(body)
    return raw(head.encode("latin-1") + b"\r\n" + (body or b""))


class Case(unittest.TestCase):
    code = None
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        testlib.jobs_stay_queued()
        cls.port = ports.hook_port()
        cls.port.__enter__()
        try:
            cls.listener = listener(cls.code)
        except BaseException:
            cls.port.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.listener.stop()
        cls.port.__exit__(None, None, None)

    def app(self):
        Case._n += 1
        token, secret = H.new_token(), H.new_token()
        sid = testlib.managed_site(self.p, "lis%d.test" % Case._n, lambda rec: rec.__setitem__(
            "deploy", {"webhook": {"enabled": True, "token": token, "secret": secret}}))
        return sid, token, secret

    def path(self, sid, token):
        return "/_quillmoor/hook/%s/%s" % (sid, token)


class Wire(Case):
    def test_get_any_path(self):
        for path in ("/", "/_quillmoor/hook/1/" + "a" * 32, "/x?y"):
            self.assertRegex(raw(b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % path.encode()),
                             json_answer(405, {"ok": False, "error": "POST only"}))
        # an HTTP/0.9 request gets the body alone
        self.assertEqual(raw(b"GET /\r\n\r\n"), b'{"ok": false, "error": "POST only"}')

    def test_not_found_and_too_large(self):
        nf = json_answer(404, {"ok": False, "error": "not found"})
        for path in ("/", "/_quillmoor/hook/1/short", "/_quillmoor/hook/x/" + "a" * 32, "/_quillmoor/hook/1/" + "a" * 81,
                     "/_quillmoor/hook/1/" + "a" * 32 + "//", "/_quillmoor/hook/%D9%A0/" + "a" * 32):
            with self.subTest(path=path):
                self.assertRegex(post(path), nf)
        # not matching: 404 even with a huge length, the body unread
        self.assertRegex(raw(b"POST /nope HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n"), nf)
        hook = self.path("1", "a" * 32)
        self.assertRegex(raw(("POST %s HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n" % hook).encode()),
                         json_answer(413, {"ok": False, "error": "too large"}))
        # the whole 5 MiB is read and handled (no such app: 404 from handle)
        self.assertRegex(post(hook + "/", b"x" * 5242880), nf)
        # the query string is not part of the path; a doubled leading slash folds
        self.assertRegex(post("//_quillmoor/hook/1/%s?a=b/c" % ("a" * 32)), nf)

    def test_answer_reaches_a_sender_that_writes_all_first(self):
        sid, token, _ = self.app()
        nf, big = json_answer(404, {"ok": False, "error": "not found"}), json_answer(413, {"ok": False, "error": "too large"})
        for path, length, sent, answer in (
                ("/nope", 5242880, 5242880, nf),
                (self.path(sid, "W" * 32), 5242880, 5242880, nf),
                (self.path(sid, token) + "x", 5242880, 5242880, nf),
                (self.path(sid, token), 5242881, 5242880, big),
                (self.path(sid, token), 5242881, 5242881, big)):
            with self.subTest(path=path, length=length, sent=sent):
                head = "POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (path, length)
                err, out = exchange(head.encode() + b"x" * sent, timeout=20)
                self.assertIsNone(err)
                self.assertRegex(out, answer)

    def test_push_answers(self):
        sid, token, secret = self.app()
        path = self.path(sid, token)
        pong = json_answer(200, {"ok": True, "pong": True})
        body = b'{"ref": "refs/heads/main"}'
        sig = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
        self.assertRegex(post(path + "?x", body, [("X-GitHub-Event", "ping"), ("X-HUB-SIGNATURE-256", sig)]), pong)
        self.assertRegex(post(path, body, [("x-hub-signature-256", sig + "0")]),
                         json_answer(403, {"ok": False, "error": "bad signature"}))
        self.assertRegex(post(path, b"", [("X-Gitlab-Token", secret), ("X-Gitlab-Token", "wrong")]),
                         json_answer(403, {"ok": False, "error": "bad token"}))
        self.assertRegex(post(path, b'{"ref": "refs/heads/d\xc3\xa9v"}'),
                         json_answer(200, {"ok": True, "ignored": "push to refs/heads/d\u00e9v, deploying main only"}))
        # the last of a repeated header counts; no Content-Length is an empty body
        out = post(path + "/", None, [("X-Gitlab-Token", "wrong"), ("x-gitlab-token", secret)])
        m = re.search(rb'\{"ok": true, "job": "([0-9a-f-]+)"\}\Z', out)
        self.assertTrue(m, out)
        self.assertTrue(out.startswith(b"HTTP/1.0 202 Accepted\r\n"), out)
        rec = J.get(m.group(1).decode())
        self.assertEqual((rec["type"], rec["site_id"], rec["params"]), ("deploy", sid, {"trigger": "webhook", "pull": True}))
        self.assertRegex(post(path, b""), json_answer(429, {"ok": False, "error": "too many requests"}))
        for v in (token, secret):
            self.assertNotIn(v, testlib.action_log())
            self.assertNotIn(v, self.listener.stderr())

    def test_handler_failure(self):
        sid, token, _ = self.app()
        jobs = C.JOBS
        os.rename(jobs, jobs + ".away")
        testlib.write(jobs, "not a folder")
        try:
            before = testlib.action_log()
            self.assertRegex(post(self.path(sid, token)), json_answer(500, {"ok": False, "error": "server error"}))
            lines = testlib.action_log()[len(before):].splitlines()
            self.assertEqual(len(lines), 1)
            self.assertTrue(lines[0][20:].startswith("webhook error: "), lines)
        finally:
            os.unlink(jobs)
            os.rename(jobs + ".away", jobs)

    def test_http_layer_refusals(self):
        put = raw(b"PUT / HTTP/1.1\r\nHost: a\r\n\r\n")
        self.assertTrue(put.startswith(b"HTTP/1.0 501 Unsupported method ('PUT')\r\nServer: QuillmoorHook"), put)
        self.assertIn(b"\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8\r\n", put)
        head, _, body = put.partition(b"\r\n\r\n")
        self.assertIn(b"Content-Length: %d\r\n" % len(body), head + b"\r\n")
        self.assertNotIn(b'"ok"', body)
        head_req = raw(b"HEAD / HTTP/1.1\r\n\r\n")
        self.assertTrue(head_req.startswith(b"HTTP/1.0 501 "), head_req)
        self.assertTrue(head_req.endswith(b"\r\n\r\n"), head_req)   # no body for HEAD
        self.assertTrue(raw(b"post / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.0 501 "))
        self.assertTrue(raw(b"POST / HTTP/2.0\r\n\r\n").startswith(b"<!DOCTYPE HTML>"))   # no status line: 0.9 form
        self.assertTrue(raw(b"POST / x HTTP/1.1\r\n\r\n").startswith(
            b"HTTP/1.0 400 Bad request syntax ('POST / x HTTP/1.1')\r\n"))
        self.assertTrue(raw(b"POST / HTTP/1.1 x\r\n\r\n").startswith(b"<!DOCTYPE HTML>"))   # a bad version: 0.9 form
        self.assertEqual(raw(b"\r\n"), b"")
        # a request line over 65536 bytes: 414
        long_line = b"POST /" + b"a" * 65536 + b" HTTP/1.1\r\n\r\n"
        self.assertTrue(raw(long_line).startswith(b"HTTP/1.0 414 Request-URI Too Long\r\n"))
        # header lines: 99 and the blank line pass, 100 are too many; one over 65536 bytes is too long
        many = b"".join(b"X-H%d: v\r\n" % i for i in range(99))
        self.assertRegex(raw(b"POST / HTTP/1.1\r\n" + many + b"\r\n"), json_answer(404, {"ok": False, "error": "not found"}))
        self.assertTrue(raw(b"POST / HTTP/1.1\r\n" + many + b"X-Last: v\r\n\r\n").startswith(
            b"HTTP/1.0 431 Too many headers\r\n"))
        self.assertTrue(raw(b"POST / HTTP/1.1\r\nX-A: " + b"v" * 65536 + b"\r\n\r\n").startswith(
            b"HTTP/1.0 431 Line too long\r\n"))

    def test_bad_lengths_close_without_answer(self):
        hook = self.path("1", "a" * 32)
        for cl in (b"-1", b"abc", b"1e3", b"0x10"):
            with self.subTest(cl=cl):
                self.assertEqual(raw(b"POST " + hook.encode() + b" HTTP/1.1\r\nContent-Length: " + cl + b"\r\n\r\n"), b"")
        self.assertIn("Exception occurred during processing of request", self.listener.stderr())
        # blanks and underscores read as the interpreter's int() reads them
        self.assertRegex(raw(b"POST " + hook.encode() + b" HTTP/1.1\r\nContent-Length:  1_0 \r\n\r\n0123456789"),
                         json_answer(404, {"ok": False, "error": "not found"}))

    def test_slow_and_idle_connections(self):
        # a request that never finishes is dropped after the read bound
        t0 = time.time()
        s = socket.create_connection(("127.0.0.1", H.PORT), timeout=10)
        s.sendall(b"POST " + self.path("1", "a" * 32).encode() + b" HTTP/1.1\r\nContent-Length: 10\r\n\r\n12")
        self.assertEqual(s.recv(100), b"")
        s.close()
        self.assertLess(time.time() - t0, int(READ_SECONDS) + 3)
        # many idle connections below the cap do not stop a request
        idle = [socket.create_connection(("127.0.0.1", H.PORT), timeout=10) for _ in range(100)]
        try:
            self.assertRegex(post("/x"), json_answer(404, {"ok": False, "error": "not found"}))
            # past the cap, a new connection is closed at once
            more = [socket.create_connection(("127.0.0.1", H.PORT), timeout=10) for _ in range(40)]
            closed = []
            deadline = time.time() + 10   # a loaded machine accepts them slowly
            while len(closed) < 10 and time.time() < deadline:
                closed = select.select(more, [], [], 0.2)[0]
            self.assertGreaterEqual(len(closed), 10)
            for c in closed:
                self.assertEqual(c.recv(1), b"")
            for c in more:
                c.close()
        finally:
            for c in idle:
                c.close()
        # once the idle ones are gone, requests pass again
        testlib.wait_for(lambda: json_answer(404, {"ok": False, "error": "not found"}).match(post("/x")) is not None, 10)


class Replaced(Case):
    """A listener whose module's handle was replaced before it served."""
    code = WRAPPED

    def test_looked_up_in_the_module(self):
        tok = "a" * 32
        before = testlib.action_log()
        self.assertRegex(post(self.path("77", tok)), json_answer(500, {"ok": False, "error": "server error"}))
        self.assertRegex(post(self.path("78", tok)), json_answer(500, {"ok": False, "error": "server error"}))
        lines = [l[20:] for l in testlib.action_log()[len(before):].splitlines()]
        self.assertEqual(lines, ["webhook error: cannot unpack non-iterable int object", "webhook error: boom \u00e9"])
        self.assertRegex(post(self.path("79", tok)), json_answer(201, {"ok": True, "k": "\u00e9"}))
        # a handle of its own gets every body, whatever the token
        self.assertRegex(post(self.path("79", tok), b"x" * 100000), json_answer(201, {"ok": True, "k": "\u00e9"}))
        self.assertRegex(post(self.path("80", tok)), json_answer(404, {"ok": False, "error": "not found"}))
        sid, token, _ = self.app()
        self.assertTrue(post(self.path(sid, token)).startswith(b"HTTP/1.0 202 Accepted\r\n"))


@unittest.skipUnless(nginx.available(), "nginx is not installed")
class EndToEnd(Case):
    """A push through the website's nginx location to the listener."""

    def test_push_through_nginx(self):
        sid, _, _ = self.app()   # a vhost for nginx to listen on
        ngx = nginx.Nginx()
        ngx.start()
        try:
            r = API.Api().webhook_set({"site_id": sid, "on": "1"})
            self.assertTrue(r["status"], r)
            name = C.aa_site(sid)["name"]
            path = r["data"]["url"][len("http://" + name):]
            body = b'{"ref": "refs/heads/main"}'
            sig = "sha256=" + hmac.new(r["data"]["secret"].encode(), body, hashlib.sha256).hexdigest()
            status, answer = None, None
            for _ in range(50):   # a reload replaces workers gradually
                c = http.client.HTTPConnection(ngx.host, ngx.port, timeout=10)
                c.request("POST", path, body=body, headers={"Host": name, "X-Hub-Signature-256": sig,
                                                            "X-GitHub-Event": "push"})
                resp = c.getresponse()
                status, answer = resp.status, resp.read()
                c.close()
                if status != 404:
                    break
                time.sleep(0.1)
            self.assertEqual(status, 202, answer)
            rec = J.get(json.loads(answer)["job"])
            self.assertEqual((rec["type"], rec["site_id"], rec["params"], rec["title"]),
                             ("deploy", sid, {"trigger": "webhook", "pull": True}, "Deploy on push (main)"))
        finally:
            ngx.stop()


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class Unit(unittest.TestCase):
    def test_installed_and_verified(self):
        plugin = testlib.install_plugin()
        # installed into a test root, the unit names the root's panel paths
        source = testlib.read(PLUGIN_SRC + "/quillmoor-hook.service")
        text = testlib.read(plugin + "/quillmoor-hook.service")
        self.assertEqual(text, source.replace("/www/", ROOT + "/www/"))
        self.assertTrue(os.path.exists(plugin + "/hook.py"))
        self.assertIn("\nType=simple\n", source)
        self.assertIn("\nExecStart=/www/server/panel/pyenv/bin/python3 /www/server/panel/plugin/quillmoor/hook.py\n",
                      source)
        folder = testlib.rooted("/unit-check")
        os.makedirs(folder, exist_ok=True)
        testlib.write(folder + "/quillmoor-hook.service", text)
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", folder + "/quillmoor-hook.service"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
