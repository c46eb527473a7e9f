"""The push listener's connection slots, with the real listener under a
descriptor limit of its own: connections that have had their answer and
read away a body that never comes, bodies that never come, refused bodies
and idle ones, each filling the cap (more of them than the listener has
descriptors) while a signed push is still answered within 2 seconds; a body
read away after its answer is closed after a short silence. And the pool:
a request whose thread cannot start is never handled once its connection
is closed, and waits for a running thread when there is one."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import hmac
import os
import socket
import threading
import time
import unittest

import test_hook_listener as lis

import qm_common as C
import qm_hook as H
import qm_jobs as J

FILES = 600
CAP = FILES - 128
LIMITED = r"""
import resource, qm_hook
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))
qm_hook.serve()
""" % (FILES, FILES)
BODY = b'{"ref": "refs/heads/main"}'


def signed(secret):
    return [("X-Hub-Signature-256", "sha256=" + hmac.new(secret.encode(), BODY, hashlib.sha256).hexdigest()),
            ("X-GitHub-Event", "push")]


def still_open(s):
    """Neither answered nor closed by the listener."""
    try:
        s.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        pass
    return False


class Slots(lis.Case):
    code = LIMITED
    read_seconds = None   # the listener's own 30-second bounds

    def push_answered(self):
        sid, token, secret = self.app()
        t0 = time.time()
        out = lis.post(self.path(sid, token), BODY, signed(secret))
        self.assertTrue(out.startswith(b"HTTP/1.0 202 Accepted\r\n"), out[:300])
        self.assertLess(time.time() - t0, 2)

    def kinds(self):
        sid, token, _ = self.app()
        hook = self.path(sid, token)
        return [
            ("idle", b""),
            ("body never sent", ("POST %s HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n{" % hook).encode()),
            ("refused body never sent", ("POST %s HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n{" % self.path(
                sid, "W" * 32)).encode()),
            ("answered 404, body never sent", b"POST /nope HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n"),
            ("answered 413, body never sent", ("POST %s HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n" % hook).encode()),
        ]

    def test_the_cap_filled_with_each_kind(self):
        pid = self.listener.proc.pid
        for name, first in self.kinds():
            with self.subTest(kind=name):
                crowd = lis.Crowd(FILES + 100, first)
                try:
                    crowd.trickle(0.5)   # not silent: only the cap makes them give way
                    time.sleep(1)
                    self.push_answered()
                    self.assertLessEqual(lis.open_files(pid), FILES)
                    if name == "idle":
                        # the ones that waited longest gave way, the newest are held
                        time.sleep(0.5)
                        held = [s for s in crowd.socks if still_open(s)]
                        self.assertLessEqual(len(held), CAP)
                        self.assertGreater(len(held), CAP - 50)
                        self.assertEqual(held, crowd.socks[-len(held):])
                finally:
                    crowd.close()
                testlib.wait_for(lambda: lis.open_files(pid) < 64, 20)
        # all kinds at once
        crowds = []
        try:
            for _, first in self.kinds():
                crowds.append(lis.Crowd(200, first))
            for c in crowds:
                c.trickle(0.5)
            time.sleep(1)
            self.push_answered()
        finally:
            for c in crowds:
                c.close()

    def test_a_body_read_away_after_its_answer_closes_after_a_short_silence(self):
        pid = self.listener.proc.pid
        for head in (b"POST /nope HTTP/1.1\r\nContent-Length: 5242880\r\n\r\nxx",
                     ("POST %s HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n" % self.path("1", "a" * 32)).encode()):
            with self.subTest(head=head[:40]):
                s = socket.create_connection(("127.0.0.1", H.PORT), timeout=20)
                try:
                    s.sendall(head)
                    self.assertTrue(s.recv(100).startswith(b"HTTP/1.0 4"))
                    t0 = time.time()
                    s.sendall(b"x" * 1000)   # a byte now and then keeps it
                    time.sleep(1)
                    s.sendall(b"x" * 1000)
                    self.assertTrue(lis.holds(pid, s))
                    testlib.wait_for(lambda: not lis.holds(pid, s), 10)
                    self.assertLess(time.time() - t0, 1 + 4)
                finally:
                    s.close()


class WrongTokens(lis.Case):
    """Bodiless POSTs with a wrong token, more than the cap, at a state of
    thousands of apps: each is refused on the spot, so none waits for the
    pool's read of the state and the cap never fills with them."""
    code = LIMITED
    read_seconds = None

    def test_bodiless_wrong_tokens_past_the_cap(self):
        sid, token, secret = self.app()
        others = ["%d" % (900000 + i) for i in range(4000)]

        def record(i):
            return {"site_id": i, "dir": "/www/wwwroot/many%d" % i, "git": {"branch": "main", "script": "x" * 600},
                    "deploy": {"webhook": {"enabled": True, "token": "T%031d" % i, "secret": "S" * 32},
                               "history": [{"commit": "%040x" % k, "ok": True} for k in range(8)]}}
        C.update_state(lambda st: st["apps"].update((k, record(int(k))) for k in others))
        try:
            time.sleep(2.5)   # the state settled, as between its changes
            crowd = lis.Crowd(FILES + 100, ("POST %s HTTP/1.1\r\n\r\n" % self.path(sid, "W" * 32)).encode())
            try:
                t0 = time.time()
                out = lis.post(self.path(sid, token), BODY, signed(secret))
                self.assertTrue(out.startswith(b"HTTP/1.0 202 Accepted\r\n"), out[:300])
                self.assertLess(time.time() - t0, 2)
            finally:
                crowd.close()
        finally:
            C.update_state(lambda st: [st["apps"].pop(k) for k in others])


CGROUPS = "/sys/fs/cgroup/pids"
SLOW = r"""
import time, qm_hook
own = qm_hook.handle
def handle(sid, token, headers, body):
    if sid == "90":
        time.sleep(2)
        return (200, {"ok": True})
    return own(sid, token, headers, body)
qm_hook.handle = handle
qm_hook.serve()
"""


def put(path, value):
    """A cgroup file is written in place, in one write."""
    with open(path, "w") as f:
        f.write(str(value))


def cgroup_usable():
    try:
        d = os.path.join(CGROUPS, "qm-probe-%d" % os.getpid())
        os.mkdir(d)
        os.rmdir(d)
        return True
    except OSError:
        return False


@unittest.skipUnless(cgroup_usable(), "no pids cgroup to limit the listener's threads")
class PoolStart(lis.Case):
    """The listener in a pids cgroup, so that its pool can be kept from
    starting threads."""
    code = SLOW

    def setUp(self):
        self.group = os.path.join(CGROUPS, "qm-listener-%d-%s" % (os.getpid(), self._testMethodName))
        os.mkdir(self.group)
        put(self.group + "/cgroup.procs", self.listener.proc.pid)

    def tearDown(self):
        self.limit("max")
        # the listener, and the jobs' processes it started, back where they
        # were; a process forked meanwhile is moved on the next turn
        deadline = time.time() + 10
        while True:
            for pid in testlib.read(self.group + "/cgroup.procs").split():
                try:
                    put(CGROUPS + "/cgroup.procs", pid)
                except OSError:
                    pass   # ended meanwhile
            try:
                os.rmdir(self.group)
                return
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def limit(self, n):
        put(self.group + "/pids.max", n)

    def tasks(self):
        return int(testlib.read(self.group + "/pids.current"))

    def jobs_of(self, sid):
        return J.listing(1000, sid)

    def test_a_closed_connections_request_is_never_handled(self):
        first = self.app()
        self.limit(self.tasks())   # no thread of the pool can start
        sid, token, secret = first
        self.assertEqual(lis.post(self.path(sid, token), BODY, signed(secret)), b"")
        self.limit("max")
        sid2, token2, secret2 = self.app()
        self.assertTrue(lis.post(self.path(sid2, token2), BODY, signed(secret2)).startswith(b"HTTP/1.0 202 "))
        time.sleep(0.5)
        self.assertEqual(self.jobs_of(sid), [])
        # nothing of the dropped request stays: not even its rate-limit stamp
        self.assertTrue(lis.post(self.path(sid, token), BODY, signed(secret)).startswith(b"HTTP/1.0 202 "))
        self.assertEqual(len(self.jobs_of(sid)), 1)

    def test_a_request_waits_for_a_running_thread(self):
        self.assertRegex(lis.post(self.path("1", "a" * 32)), lis.json_answer(404, {"ok": False, "error": "not found"}))
        self.limit(self.tasks())   # one thread runs; no other can start
        sid, token, secret = self.app()
        answers = {}

        def send(key, path, body, headers):
            answers[key] = lis.post(path, body, headers)
        slow = threading.Thread(target=send, args=("slow", self.path("90", "a" * 32), b"", []))
        slow.start()
        time.sleep(0.5)   # the one thread is busy
        push = threading.Thread(target=send, args=("push", self.path(sid, token), BODY, signed(secret)))
        push.start()
        time.sleep(0.5)
        self.limit("max")   # the job the push starts needs a process of its own
        slow.join(10)
        push.join(10)
        self.assertTrue(answers["slow"].startswith(b"HTTP/1.0 200 "), answers)
        self.assertTrue(answers["push"].startswith(b"HTTP/1.0 202 "), answers)


if __name__ == "__main__":
    unittest.main()
