"""The push listener as a real process on 127.0.0.1:47817: every answer's
exact bytes, its own answers (404, 405, 413, 500) and the HTTP layer's
refusals, header names in any case, bounds on request lines, headers,
lengths, slow and idle connections, answers reaching a sender that writes
its whole 5 MiB body before it reads, a push through the real nginx location
starting a job end to end, handle looked up in the module for every request,
a token refused before the body is read as the state was at its last read,
read again once the file changed (regenerated, switched off, replaced or
rewritten in place), and the service unit as systemd reads it. Under hostile load: a thousand
connections that send nothing, a byte now and then, large headers, bodies
declared and never sent, 5 MiB bodies all at once, or never read their
answers, with signed pushes (direct and through nginx) still answered in
2 seconds and the listener's memory read from /proc; values from requests
cut in answers and log lines; the token kept out of nginx's logs when the
listener is down."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import hmac
import fcntl
import http.client
import json
import os
import re
import resource
import select
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import termios
import threading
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
    if sid == "81":
        return (200, {"ok": True, "k": "x" * 20000})
    return own(sid, token, headers, body)
qm_hook.handle = handle
qm_hook.serve()
"""


def listener(code=None, read_seconds=READ_SECONDS):
    argv = [sys.executable, "-c", code] if code else [sys.executable, PLUGIN_SRC + "/hook.py"]
    return hook_listener.Listener(argv, env={"QM_HOOK_READ_SECONDS": read_seconds} if read_seconds else {})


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


def more_files(n=20000):
    """Descriptors enough for n connections of this process (root may raise the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= n:
        return
    if hard != resource.RLIM_INFINITY and hard < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, hard))


def memory(pid):
    """(resident, peak resident) of a process in MiB, from /proc."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
    return int(fields["VmRSS"].split()[0]) / 1024.0, int(fields["VmHWM"].split()[0]) / 1024.0


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def holds(pid, s):
    """Whether the listener pid still has its end of the client socket s open:
    the kernel's socket of that connection's server side among its descriptors
    (a count of them would also see the listener's own reads of its files)."""
    mine, theirs = s.getsockname()[1], s.getpeername()[1]
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                local, remote = cols[1].split(":")[-1], cols[2].split(":")[-1]
                if int(local, 16) == theirs and int(remote, 16) == mine and cols[9] != "0":
                    inodes.add("socket:[%s]" % cols[9])
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in inodes:
                return True
        except OSError:
            pass
    return False


class Crowd(object):
    """n connections to the listener, held until close(). feed() sends bytes
    on each as far as the listener takes them; trickle() sends a byte on each
    now and then from a thread of its own."""

    def __init__(self, n, first=b""):
        more_files(n + 1000)
        self.socks, self.stop = [], threading.Event()
        self.thread = None
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", H.PORT), timeout=10)
                s.setblocking(False)
                self.socks.append(s)
            if first:
                self.feed(first)
        except BaseException:
            self.close()
            raise

    def feed(self, data, seconds=20):
        """data on every connection, as far as it goes within seconds; how many took all of it."""
        left = {s: memoryview(data) for s in self.socks}
        sel = selectors.DefaultSelector()
        for s in left:
            sel.register(s, selectors.EVENT_WRITE)
        done, deadline = 0, time.time() + seconds
        try:
            while left and time.time() < deadline:
                for key, _ in sel.select(0.5):
                    s = key.fileobj
                    try:
                        n = s.send(left[s][:1048576])
                    except BlockingIOError:
                        continue
                    except OSError:
                        n = None
                    if n is not None:
                        left[s] = left[s][n:]
                    if n is None or not left[s]:
                        done += n is not None
                        sel.unregister(s)
                        del left[s]
        finally:
            sel.close()
        return done

    def trickle(self, every=0.3):
        def run():
            while not self.stop.wait(every):
                for s in self.socks:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def unread(self):
        """Bytes sent that the listener has not read yet, on all of them."""
        n = 0
        for s in self.socks:
            try:
                n += struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0\0\0\0"))[0]
            except OSError:
                pass
        return n

    def open(self):
        """How many the listener neither answered nor closed."""
        n = 0
        for s in self.socks:
            try:
                s.recv(1, socket.MSG_PEEK)
            except BlockingIOError:
                n += 1
            except OSError:
                pass
        return n

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(10)
        for s in self.socks:
            s.close()


class Case(unittest.TestCase):
    code = None
    read_seconds = READ_SECONDS
    _n = 0

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        testlib.jobs_stay_queued()
        cls.port = ports.hook_port()
        cls.port.__enter__()
        try:
            cls.listener = listener(cls.code, cls.read_seconds)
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

    def test_bounds_of_reading_and_writing(self):
        pid = self.listener.proc.pid
        files = open_files(pid)
        hook = self.path("1", "a" * 32).encode()
        slow = [
            b"POST " + hook + b" HTTP/1.1\r\nContent-Length: 10\r\n\r\n12",   # a body that never comes
            b"POST " + hook + b" HTTP/1.1\r\nX-Slow: ",                        # a header a byte at a time
            b"POST " + hook + b" HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",  # a body a byte at a time
            # answered before the body, which then never comes: the answer's bound closes it
            b"POST /nope HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n" + b"x" * 1048576,
        ]
        t0 = time.time()
        crowd = Crowd(len(slow))
        try:
            for c, data in zip(crowd.socks, slow):
                c.setblocking(True)
                c.sendall(data)
                c.setblocking(False)
            crowd.trickle(0.2)
            # the bound covers the whole request: bytes now and then do not stretch it
            testlib.wait_for(lambda: open_files(pid) <= files, int(READ_SECONDS) + 5)
            self.assertLess(time.time() - t0, int(READ_SECONDS) + 3)
        finally:
            crowd.close()
        self.assertRegex(post("/x"), json_answer(404, {"ok": False, "error": "not found"}))

    def test_header_bytes_in_all(self):
        lines = b"".join(b"X-H%02d: %s\r\n" % (i, b"v" * 1300) for i in range(50))
        self.assertEqual(len(lines), 65450)
        nf = json_answer(404, {"ok": False, "error": "not found"})
        # header lines of 65536 bytes in all pass; one more is too many
        self.assertRegex(raw(b"POST / HTTP/1.1\r\n" + lines + b"X-End: " + b"e" * 77 + b"\r\n\r\n"), nf)
        over = raw(b"POST / HTTP/1.1\r\n" + lines + b"X-End: " + b"e" * 78 + b"\r\n\r\n")
        self.assertTrue(over.startswith(b"HTTP/1.0 431 Request Header Fields Too Large\r\n"), over[:100])
        # refused as soon as the bytes are there, without waiting for the end of the headers
        s = socket.create_connection(("127.0.0.1", H.PORT), timeout=10)
        try:
            s.sendall(b"POST / HTTP/1.1\r\n" + lines * 2)
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 431 "))
        finally:
            s.close()

    def test_any_length_over_the_limit(self):
        hook = self.path("1", "a" * 32).encode()
        big = json_answer(413, {"ok": False, "error": "too large"})
        for cl in (b"5242881", b"9223372036854775807", b"9223372036854775808", b"18446744073709551616",
                   b"1" + b"0" * 30, b" +1_000_000_000_000_000_000_000 ", b"9" * 60000):
            with self.subTest(cl=cl[:30]):
                self.assertRegex(raw(b"POST " + hook + b" HTTP/1.1\r\nContent-Length: " + cl + b"\r\n\r\n"), big)
                self.assertRegex(raw(b"POST /nope HTTP/1.1\r\nContent-Length: " + cl + b"\r\n\r\n"),
                                 json_answer(404, {"ok": False, "error": "not found"}))
        err = len(self.listener.stderr())
        self.assertEqual(raw(b"POST " + hook + b" HTTP/1.1\r\nContent-Length: -" + b"9" * 60000 + b"\r\n\r\n"), b"")
        self.assertEqual(raw(b"POST " + hook + b" HTTP/1.1\r\nContent-Length: 9x" + b"9" * 65000 + b"\r\n\r\n"), b"")
        # two lines on standard error, each with at most 200 characters of the value
        testlib.wait_for(lambda: self.listener.stderr().count("\n", err) == 2, 5)
        lines = self.listener.stderr()[err:].splitlines()
        self.assertEqual([l.rsplit(": ", 1)[1].count("9") for l in lines], [199, 198], lines)
        self.assertTrue(lines[0].endswith(": negative Content-Length: '-" + "9" * 199 + "'"), lines[0][-60:])
        self.assertTrue(lines[1].endswith(": invalid literal for int() with base 10: '9x" + "9" * 197), lines[1][-60:])

    def test_values_cut_in_answers(self):
        method = b"&" * 60000
        out = raw(method + b" / HTTP/1.1\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.0 501 Unsupported method ('" + method[:200] + b"')\r\n"), out[:300])
        self.assertIn(b"<p>Message: Unsupported method ('" + b"&amp;" * 200 + b"').</p>", out)
        line = b"POST /" + b"p" * 60000 + b" x HTTP/1.1"
        out = raw(line + b"\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.0 400 Bad request syntax ('" + line[:200] + b"')\r\n"), out[:300])
        out = raw(b"POST / HTTP/" + b"1" * 60000 + b"\r\n\r\n")
        self.assertTrue(out.startswith(b"<!DOCTYPE HTML>"), out[:100])
        self.assertIn(b"Bad request version ('HTTP/" + b"1" * 195 + b"')", out)
        for answer in (out, raw(method + b" / HTTP/1.1\r\n\r\n")):
            self.assertLess(len(answer), 16384)
        # the ref of an ignored push
        sid, token, _ = self.app()
        ref = "refs/heads/" + "r" * 5242000
        out = post(self.path(sid, token), json.dumps({"ref": ref}).encode())
        self.assertRegex(out, json_answer(200, {"ok": True, "ignored": "push to %s, deploying main only" % ref[:200]}))

    def test_one_log_line_for_one_failure(self):
        sid, token, _ = self.app()
        path = self.path(sid, token)
        saved = testlib.read(C.STATE_FILE)
        before = testlib.action_log()
        try:
            testlib.write(C.STATE_FILE, json.dumps(dict(json.loads(saved), settings=[])))
            for _ in range(20):
                self.assertRegex(post(path), json_answer(500, {"ok": False, "error": "server error"}))
        finally:
            testlib.write(C.STATE_FILE, saved)
        lines = [l[20:] for l in testlib.action_log()[len(before):].splitlines()]
        self.assertEqual(lines, ["webhook error: 'list' object has no attribute 'setdefault'"])


class Admission(Case):
    """Whether a POST with a body is refused before the body is read: from
    the hook switches and tokens kept since the listener last read the state,
    which it reads again once the file has changed. A ping with a body
    answers pong where the token is let through, 404 where it is not."""

    def ping(self, sid, token):
        out = post(self.path(sid, token), b'{"zen": "keep it simple"}', [("X-GitHub-Event", "ping")])
        for name, answer in (("pong", json_answer(200, {"ok": True, "pong": True})),
                             ("not found", json_answer(404, {"ok": False, "error": "not found"})),
                             ("server error", json_answer(500, {"ok": False, "error": "server error"}))):
            if answer.match(out):
                return name
        return out

    def hook(self, sid, **values):
        C.update_state(lambda st: st["apps"][sid]["deploy"]["webhook"].update(values))

    def test_switched_off_and_regenerated(self):
        sid, token, _ = self.app()
        other, other_token, _ = self.app()
        new = H.new_token()
        for change, values, answers in (
                ("as set up", {}, ("pong", "not found")),
                ("regenerated", {"token": new}, ("not found", "pong")),
                ("switched off", {"enabled": False}, ("not found", "not found")),
                ("switched on", {"enabled": True}, ("not found", "pong")),
                ("token emptied", {"token": ""}, ("not found", "not found")),
                ("given back", {"token": token}, ("pong", "not found"))):
            with self.subTest(change=change):
                self.hook(sid, **values)
                self.assertEqual((self.ping(sid, token), self.ping(sid, new)), answers)
                self.assertEqual(self.ping(other, other_token), "pong")
                self.assertEqual(self.ping(other, token), "not found")

    def test_read_again_once_changed(self):
        # the file's times set back an hour, as a state left alone for a while
        sid, _, _ = self.app()
        path, old = C.STATE_FILE, time.time_ns() - 3600 * 10 ** 9

        def times(ns):
            os.utime(path, ns=(ns, ns))

        def in_place(data):
            with open(path, "r+b") as f:
                f.write(data)
                f.truncate()

        def replaced(a, b):
            self.hook(sid, token=b)
            times(old)

        def same_size(a, b, ns=old + 1):
            in_place(testlib.read(path, True).replace(a.encode(), b.encode()))
            times(ns)

        def longer(a, b):
            in_place(testlib.read(path, True).replace(a.encode(), b.encode()) + b"\n")
            times(old)

        # each way a file can change, the new token and the old one asked at the next request
        for change, rewrite, answers in (
                ("replaced by rename, same size and time (a new inode)", replaced, ("pong", "not found")),
                ("rewritten in place, same size, 1 ns later", same_size, ("pong", "not found")),
                ("rewritten in place, one byte longer, same time", longer, ("pong", "not found")),
                # the same four as the file that was read: not read again, the old answers stand
                ("rewritten in place, same size, same time", lambda a, b: same_size(a, b, old),
                 ("not found", "not found")),
                # a file whose time is not well behind the listener's read is read again all the same
                ("ahead of the clock, rewritten in place, same size, same time",
                 lambda a, b: same_size(a, b, ahead), ("pong", "not found"))):
            with self.subTest(change=change):
                a, b = H.new_token(), H.new_token()
                ahead = time.time_ns() + 60 * 10 ** 9
                self.hook(sid, token=a)
                times(ahead if change.startswith("ahead") else old)
                self.assertEqual(self.ping(sid, a), "pong")
                size, inode = os.stat(path).st_size, os.stat(path).st_ino
                rewrite(a, b)
                st = os.stat(path)
                self.assertEqual(st.st_size == size, "longer" not in change)
                self.assertEqual(st.st_ino == inode, "rename" not in change)
                self.assertEqual((self.ping(sid, b), self.ping(sid, a)), answers)
                if answers[0] != "pong":
                    times(old + 2)   # once its time moves on, it is read again
                    self.assertEqual(self.ping(sid, b), "pong")

    def test_a_state_that_is_no_file_never_holds_the_listener(self):
        # a FIFO would wait for a writer, and the event thread with it
        sid, token, _ = self.app()
        path = C.STATE_FILE
        os.rename(path, path + ".keep")
        try:
            os.mkfifo(path)
            self.assertEqual(self.ping(sid, token), "not found")
            self.assertRegex(post(self.path(sid, "W" * 32), None), json_answer(404, {"ok": False, "error": "not found"}))
        finally:
            os.unlink(path)
            os.rename(path + ".keep", path)
        self.assertEqual(self.ping(sid, token), "pong")

    def test_a_failing_state_is_no_refusal(self):
        # settings of another kind fail the read: handle meets it at every request and reports it
        sid, token, _ = self.app()
        saved = testlib.read(C.STATE_FILE)
        self.assertEqual(self.ping(sid, token), "pong")
        before = testlib.action_log()
        try:
            testlib.write(C.STATE_FILE, json.dumps(dict(json.loads(saved), settings=[])))
            for t in (token, token, "W" * 32):
                self.assertEqual(self.ping(sid, t), "server error")
        finally:
            testlib.write(C.STATE_FILE, saved)
        lines = [l[20:] for l in testlib.action_log()[len(before):].splitlines()]
        self.assertEqual(set(lines), {"webhook error: 'list' object has no attribute 'setdefault'"})
        self.assertEqual((self.ping(sid, token), self.ping(sid, "W" * 32)), ("pong", "not found"))


class Hostile(Case):
    """A thousand connections at a time against the listener with its own
    30-second bounds, signed pushes (direct and through nginx) answered
    meanwhile."""
    read_seconds = None
    BODY = b'{"ref": "refs/heads/main"}'

    @classmethod
    def setUpClass(cls):
        super(Hostile, cls).setUpClass()
        cls.ngx = None
        try:
            if nginx.available():
                testlib.managed_site(cls.p, "hostile0.test")   # a vhost for nginx to listen on
                cls.ngx = nginx.Nginx()
                cls.ngx.start()
            cls.rss0 = memory(cls.listener.proc.pid)[0]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.ngx:
            cls.ngx.stop()
        super(Hostile, cls).tearDownClass()

    def setUp(self):
        self.pid = self.listener.proc.pid
        reset_peak(self.pid)

    def nginx_app(self):
        """(website name, hook path, secret) of a new app whose hook nginx serves; None without nginx."""
        if not self.ngx:
            return None
        sid, _, _ = self.app()
        r = API.Api().webhook_set({"site_id": sid, "on": "1"})
        self.assertTrue(r["status"], r)
        self.ngx.settled()
        name = C.aa_site(sid)["name"]
        return name, r["data"]["url"][len("http://" + name):], r["data"]["secret"]

    def signature(self, secret):
        return {"X-Hub-Signature-256": "sha256=" + hmac.new(secret.encode(), self.BODY, hashlib.sha256).hexdigest(),
                "X-GitHub-Event": "push"}

    def pushes_answered(self, direct, through):
        """A signed push of one app sent directly, and of another through nginx: each starts its job within 2 s."""
        sid, token, secret = direct
        t0 = time.time()
        out = post(self.path(sid, token), self.BODY, list(self.signature(secret).items()))
        self.assertTrue(out.startswith(b"HTTP/1.0 202 Accepted\r\n"), out[:300])
        self.assertLess(time.time() - t0, 2)
        if through:
            name, path, secret = through
            t0 = time.time()
            c = http.client.HTTPConnection(self.ngx.host, self.ngx.port, timeout=10)
            try:
                c.request("POST", path, body=self.BODY, headers=dict(self.signature(secret), Host=name))
                r = c.getresponse()
                status, answer = r.status, r.read()
            finally:
                c.close()
            self.assertEqual(status, 202, answer)
            self.assertLess(time.time() - t0, 2)

    def assert_memory_bounded(self):
        rss, peak = memory(self.pid)
        self.assertLess(peak, 256, (rss, peak))
        # and the buffers go back afterwards
        testlib.wait_for(lambda: memory(self.pid)[0] < self.rss0 + 48, 20)

    def test_idle_and_trickling_connections(self):
        first, second = (self.app(), self.nginx_app()), (self.app(), self.nginx_app())
        idle = Crowd(1000)
        try:
            self.pushes_answered(*first)
            slow = Crowd(1000, b"POST /_quillmoor/hook/1/" + b"a" * 32 + b" HTTP/1.1\r\nX-Slow: ")
            try:
                slow.trickle()
                time.sleep(1)
                self.pushes_answered(*second)
                self.assertEqual((idle.open(), slow.open()), (1000, 1000))
            finally:
                slow.close()
        finally:
            idle.close()
        self.assert_memory_bounded()

    def test_large_headers(self):
        apps = self.app(), self.nginx_app()
        head = b"POST /" + b"p" * 65000 + b" HTTP/1.1\r\n" + b"".join(b"X-%02d: %s\r\n" % (i, b"v" * 1000) for i in range(64))
        crowd = Crowd(1000)
        try:
            crowd.feed(head, seconds=60)
            testlib.wait_for(lambda: crowd.unread() == 0, 60)   # every head taken in, or given way
            self.pushes_answered(*apps)
        finally:
            crowd.close()
        self.assert_memory_bounded()

    def test_declared_bodies_never_sent(self):
        sid, token, _ = self.app()
        apps = self.app(), self.nginx_app()
        crowd = Crowd(1000, ("POST %s HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n{" % self.path(sid, token)).encode())
        try:
            time.sleep(1)   # every head read and its token checked
            self.pushes_answered(*apps)
            self.assertLess(memory(self.pid)[1], self.rss0 + 48)
        finally:
            crowd.close()
        self.assert_memory_bounded()

    def all_at_once(self, n, data, seconds=240):
        """n connections each sending data whole, all at once, each from a
        thread of its own; how each ended: ("answer", bytes) when bytes came
        back, ("closed", b"") when the listener closed it without a word (an
        end of input or a reset), ("stuck", what came) when it was still open
        after seconds, far past every bound of the listener's, or
        ("no connection", why)."""
        more_files(n + 1000)
        ends = [("stuck", b"")] * n
        deadline = time.time() + seconds

        def one(i):
            try:
                s = socket.create_connection(("127.0.0.1", H.PORT), timeout=seconds)
            except OSError as e:
                ends[i] = ("no connection", repr(e).encode())
                return
            got = b""
            with s:
                try:
                    try:
                        s.sendall(data)
                    except (ConnectionResetError, BrokenPipeError):
                        pass   # closed while sending: what it had answered is still to be read
                    while True:
                        s.settimeout(max(0.1, deadline - time.time()))
                        b = s.recv(65536)
                        if not b:
                            break
                        got += b
                except ConnectionResetError:
                    pass
                except OSError:   # a time-out: neither answered nor closed
                    ends[i] = ("stuck", got)
                    return
            ends[i] = ("answer", got) if got else ("closed", b"")
        size = threading.stack_size(256 * 1024)
        try:
            threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
        finally:
            threading.stack_size(size)
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0, deadline - time.time()))
        return ends

    def assert_answered_or_closed(self, ends, answer):
        """Each connection got answer, or was closed unanswered as the
        listener closes one that waited past its bounds or made poor use of
        its share of the buffers while others waited (a loaded machine's
        senders may stall): nothing else. A tenth at least was answered: the
        bodies do get through, whatever the budget holds at once."""
        self.assertEqual([(kind, got[:200]) for kind, got in ends
                          if not (kind == "closed" or (kind == "answer" and answer(got)))], [])
        self.assertGreaterEqual(sum(1 for kind, _ in ends if kind == "answer"), len(ends) // 10)

    def test_large_bodies_at_once(self):
        sid, token, _ = self.app()
        head = "POST %s HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n" % self.path(sid, token)
        ignored = json_answer(200, {"ok": True, "ignored": "push to refs/heads/other, deploying main only"})
        start = b'{"ref": "refs/heads/other", "pad": "'
        body = start + b"x" * (5242880 - len(start) - 2) + b'"}'
        self.assert_answered_or_closed(self.all_at_once(1000, head.encode() + body), ignored.match)
        self.assertLess(memory(self.pid)[1], 256)
        # bodies of tiny values: what the checks keep of them is small too
        for body in (b'{"ref": [' + b"0," * 2621430 + b'0]}', b'{"ref": "refs/heads/main", "a": [' + b"[]," * 1747620 + b'[]]}'):
            ends = self.all_at_once(100, ("POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (
                self.path(sid, token), len(body))).encode() + body)
            self.assert_answered_or_closed(ends, lambda a: a.startswith(b"HTTP/1.0 "))
        self.assert_memory_bounded()

    def test_clients_that_never_read(self):
        files = open_files(self.pid)
        apps = self.app(), self.nginx_app()
        more_files(3000)
        socks = []
        try:
            for _ in range(1000):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.settimeout(10)
                s.connect(("127.0.0.1", H.PORT))
                s.sendall(b"&" * 60000 + b" / HTTP/1.1\r\n\r\n")   # the largest answer of the listener's own
                socks.append(s)
            self.pushes_answered(*apps)
            # every answer went out and its connection closed: nothing waits on them
            testlib.wait_for(lambda: open_files(self.pid) <= files, 20)
        finally:
            for s in socks:
                s.close()
        self.assert_memory_bounded()

    def test_past_the_cap(self):
        with open("/proc/%d/limits" % self.pid) as f:
            soft = int(re.search(r"^Max open files\s+(\d+)", f.read(), re.M).group(1))
        cap = min(4096, soft - 128)
        apps = self.app(), self.nginx_app()
        oldest = Crowd(500)
        try:
            newer = Crowd(cap - 300)
            try:
                # the ones that waited longest without a request gave way
                testlib.wait_for(lambda: oldest.open() <= 300, 10)
                self.pushes_answered(*apps)
                self.assertEqual(newer.open(), cap - 300)
            finally:
                newer.close()
        finally:
            oldest.close()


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
        # no answer goes out over 16 KiB
        before = testlib.action_log()
        self.assertRegex(post(self.path("81", tok)), json_answer(500, {"ok": False, "error": "server error"}))
        self.assertEqual([l[20:] for l in testlib.action_log()[len(before):].splitlines()],
                         ["webhook error: an answer of 20159 bytes (status 200) is too large to send"])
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


@unittest.skipUnless(nginx.available(), "nginx is not installed")
class NginxLogs(unittest.TestCase):
    """With the listener down, nginx answers pushes itself (502, 413): neither
    the website's error log nor nginx's own holds the URL token, while an
    error elsewhere on the website is logged as ever."""

    def test_token_kept_out_of_logs(self):
        p = panel.Panel()
        with ports.hook_port():   # nothing listens on the port meanwhile
            sid = testlib.managed_site(p, "logs.test")
            name = C.aa_site(sid)["name"]
            site_log = ROOT + "/www/wwwlogs/%s.error.log" % name
            os.makedirs(os.path.dirname(site_log), exist_ok=True)
            vhost = testlib.read(p.vhost_path(name))
            p.write_vhost(name, vhost.replace("    access_log off;\n}", "    access_log off;\n    error_log %s;\n}" % site_log))
            ngx = nginx.Nginx()
            ngx.start()
            try:
                ngx.clear_calls()
                r = API.Api().webhook_set({"site_id": sid, "on": "1"})
                self.assertTrue(r["status"], r)   # nginx -t passed, and nginx reloaded
                self.assertEqual(ngx.calls(), [["-t"], ["-s", "reload"]])
                ngx.settled()
                path = r["data"]["url"][len("http://" + name):]
                token = path.rsplit("/", 1)[1]
                logs = [ngx.prefix + "/logs/error.log", site_log]
                before = {f: os.path.getsize(f) if os.path.exists(f) else 0 for f in logs}

                def logged():   # what this test's requests added
                    return "".join(testlib.read(f, binary=True)[before[f]:].decode("utf-8", "replace")
                                   for f in logs if os.path.exists(f))
                for head, status in (("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 2\r\n\r\n{}", 502),
                                     ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 5242881\r\n\r\n", 413)):
                    s = socket.create_connection((ngx.host, ngx.port), timeout=10)
                    try:
                        s.sendall((head % (path + "?t=" + token, name)).encode())
                        self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 %d " % status))
                    finally:
                        s.close()
                # PHP through a socket nobody serves: a 502 of the website's other location
                self.assertEqual(ngx.get(name, "/missing.php?q=" + token[::-1])[0], 502)
                testlib.wait_for(lambda: token[::-1] in logged(), 10)
                self.assertNotIn(token, logged())
                self.assertNotIn("_quillmoor", logged())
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
