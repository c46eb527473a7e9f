"""A site user's program started by root keeps nothing of root's: no
controlling terminal (TIOCSTI would type into root's shell), not root's
stdin, not root's session keyring, no inherited descriptor. Nor can it
hold root up: output without end costs root no memory, a launcher
stopped before the program starts ends at the time limit, and at its limit
a command ends with every process of its group, whatever they do."""
import testlib  # noqa: F401  (first: sets the test root)

import ctypes
import fcntl
import os
import pickle
import pty
import signal
import tempfile
import termios
import threading
import time
import unittest

import accounts
import stopped_launch

import qm_common as C

accounts.ensure()
accounts.open_to_users(testlib.ROOT)
PY = "/usr/bin/python3"
_libc = ctypes.CDLL(None, use_errno=True)
SYS_ADD_KEY, SYS_KEYCTL = 248, 250
KEYCTL_JOIN_SESSION_KEYRING, KEYCTL_READ = 1, 11
KEY_SPEC_SESSION_KEYRING = -3


def in_child(fn):
    """fn() in a forked child (its session and keyring changes stay there); its result."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = (True, fn())
        except BaseException as e:  # noqa: B902
            out = (False, repr(e))
        os.write(w, pickle.dumps(out))
        os._exit(0)
    os.close(w)
    data = b""
    while True:
        b = os.read(r, 65536)
        if not b:
            break
        data += b
    os.close(r)
    os.waitpid(pid, 0)
    ok, val = pickle.loads(data)
    if not ok:
        raise AssertionError(val)
    return val


PROBE_TTY = r"""
import fcntl, os, termios
try:
    fd = os.open('/dev/tty', os.O_RDWR)
    fcntl.ioctl(fd, termios.TIOCSTI, b'X')
    print('INJECTED')
except OSError as e:
    print('refused', e.errno)
print('stdin-tty' if os.isatty(0) else 'stdin-other')
"""


class Terminal(unittest.TestCase):

    def test_no_way_into_roots_terminal(self):
        def child():
            os.setsid()
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)   # root's terminal, as in a login shell
            os.dup2(slave, 0)
            code, out, err = C.run_as("www", [PY, "-c", PROBE_TTY], "/", "")
            # nothing may wait to be read as if typed
            os.set_blocking(master, False)
            try:
                typed = os.read(master, 100)
            except BlockingIOError:
                typed = b""
            return code, out, err, typed
        code, out, err, typed = in_child(child)
        self.assertEqual(code, 0, err)
        self.assertNotIn("INJECTED", out)
        self.assertIn("refused", out)
        self.assertIn("stdin-other", out)
        self.assertEqual(typed, b"")

    def test_streamed_program_has_no_terminal_either(self):
        def child():
            os.setsid()
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            os.dup2(slave, 0)
            r, w = os.pipe()
            C.run_as("www", [PY, "-c", PROBE_TTY], "/", "", out=w)
            os.close(w)
            return os.read(r, 4096).decode()
        out = in_child(child)
        self.assertNotIn("INJECTED", out)
        self.assertIn("stdin-other", out)

    def test_reads_no_stdin_of_root(self):
        # root's stdin holds a secret: the user's program reads nothing
        def child():
            r, w = os.pipe()
            os.write(w, b"root-only input\n")
            os.close(w)
            os.dup2(r, 0)
            return C.run_as("www", ["cat"], "/", "", timeout=10)
        code, out, err = in_child(child)
        self.assertEqual((code, out), (0, ""))


class Keyring(unittest.TestCase):

    def test_roots_session_keys_are_out_of_reach(self):
        read = ("import ctypes, sys\n"
                "l = ctypes.CDLL(None, use_errno=True)\n"
                "b = ctypes.create_string_buffer(64)\n"
                "n = l.syscall(250, 11, int(sys.argv[1]), b, 64)\n"
                "print(b.raw[:n].decode() if n > 0 else 'denied %d' % ctypes.get_errno())\n")

        def child():
            if _libc.syscall(SYS_KEYCTL, KEYCTL_JOIN_SESSION_KEYRING, None) < 0:
                return None
            key = _libc.syscall(SYS_ADD_KEY, b"user", b"qm-test-secret", b"hunter2", 7,
                                ctypes.c_int(KEY_SPEC_SESSION_KEYRING))
            if key < 0:
                return None
            return key, C.run_as("www", [PY, "-c", read, str(key)], "/", "")
        got = in_child(child)
        if got is None:
            self.skipTest("no kernel keyrings here")
        key, (code, out, err) = got
        self.assertEqual(code, 0, err)
        self.assertNotIn("hunter2", out)
        self.assertIn("denied", out)


def in_sleep(pid):
    """Whether the process waits in nanosleep or clock_nanosleep (x86_64)."""
    try:
        with open("/proc/%s/syscall" % pid) as f:
            return f.read().split()[0] in ("35", "230")
    except (OSError, IndexError):
        return False


class Descriptors(unittest.TestCase):

    def test_a_users_sleep_holds_only_its_streams(self):
        leak = os.open(testlib.ROOT, os.O_RDONLY)
        os.set_inheritable(leak, True)
        self.addCleanup(os.close, leak)
        uid = accounts.ids("www")[0]
        # Looked at only once it sleeps: before that, the loader may still
        # hold the libraries it opens. It sleeps until then; the time limit
        # is the bound.
        marker = "60.%d" % os.getpid()
        t = threading.Thread(target=C.run_as, args=("www", ["sleep", marker], "/", ""), kwargs={"timeout": 60})
        t.start()
        fds = found = None
        deadline = time.time() + 30
        try:
            while fds is None and time.time() < deadline:
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            if f.read().split(b"\0")[:2] != [b"sleep", marker.encode()]:
                                continue
                        if os.stat("/proc/" + pid).st_uid != uid:
                            continue
                        found = int(pid)
                        testlib.wait_for(lambda: in_sleep(pid), 20)
                        fds = sorted(int(x) for x in os.listdir("/proc/%s/fd" % pid))
                        break
                    except OSError:
                        continue
                time.sleep(0.01)
        finally:
            if found:
                os.kill(found, signal.SIGKILL)
            t.join(90)
        self.assertEqual(fds, [0, 1, 2])


ISO = accounts.ISOLATED
ENDLESS = "import os\nb = b'x' * 65536\nwhile True:\n    os.write(1, b)\n    os.write(2, b)\n"


# 12 MiB of two-byte characters and the last line; the cut never splits a character
TAIL = r"""
import sys
w = sys.stdout.buffer
for _ in range(96):
    w.write('\u00e9'.encode() * 65536)
w.write(b'\nTHE END\n')
w.flush()
e = sys.stderr.buffer
for _ in range(96):
    e.write(b'y' * 131072)
e.write(b'\nERR END\n')
e.flush()
sys.exit(3)
"""


# Collecting fails for want of memory: less than the buffers need is left.
COLLECT_FAILS = r"""
import os, resource, sys
import qm_common as C
user, py, prog = sys.argv[1:]
fds = sorted(os.listdir("/proc/self/fd"))
size = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0]
resource.setrlimit(resource.RLIMIT_AS, ((size + 6 * 1024) * 1024, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    C.run_as(user, [py, "-c", prog], "/", "", timeout=20)
    got = "returned"
except MemoryError:
    got = "MemoryError"
print(got, fds == sorted(os.listdir("/proc/self/fd")))
"""


def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])


def cap_address_space(extra_kib):
    """This process may map only extra_kib more from now on."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, ((status_kib("VmSize") + extra_kib) * 1024, hard))


class Output(unittest.TestCase):

    def test_endless_output_leaves_roots_memory_flat(self):
        for name, call in [
            ("run_as", lambda: C.run_as(ISO, [PY, "-c", ENDLESS], "/", "", timeout=2)),
            ("run", lambda: C.run([PY, "-c", ENDLESS], timeout=2)),
        ]:
            def child():
                cap_address_space(1 << 20)   # a fault fails here instead of eating the machine
                with open("/proc/self/clear_refs", "w") as f:
                    f.write("5")             # the peak starts again from now
                before = status_kib("VmHWM")
                t0 = time.time()
                try:
                    call()
                    got = "returned"
                except TimeoutError as e:
                    got = str(e)
                return got, time.time() - t0, status_kib("VmHWM") - before
            got, took, grew = in_child(child)
            self.assertEqual(got, "Command '['%s', '-c', %r]' timed out after 2 seconds" % (PY, ENDLESS), name)
            self.assertLess(took, 8, name)
            self.assertLess(grew, 48 * 1024, name)

    def test_the_tail_is_kept(self):
        prog = TAIL
        code, out, err = C.run_as(ISO, [PY, "-c", prog], "/", "", timeout=60)
        self.assertEqual(code, 3)
        for text, last in ((out, "\nTHE END\n"), (err, "\nERR END\n")):
            self.assertTrue(text.endswith(last))
            self.assertLessEqual(len(text.encode()), 4 << 20)
            self.assertGreater(len(text.encode()), 3 << 20)
            self.assertNotIn("\ufffd", text)
        with self.assertRaises(RuntimeError) as cm:
            C.run([PY, "-c", prog], timeout=60)
        self.assertTrue(str(cm.exception).endswith("\nERR END"))

    def test_a_failure_while_collecting_ends_the_program(self):
        d = tempfile.mkdtemp(dir=testlib.ROOT)
        os.chmod(d, 0o777)
        prog = "import os\nopen(%r, 'w').write(str(os.getpid()))\n" % (d + "/pid") + ENDLESS
        # A fresh interpreter: no free memory of earlier tests to grow into.
        r = testlib.python(COLLECT_FAILS, ISO, PY, prog, timeout=60)
        got, same_fds = r.stdout.split()
        self.assertEqual(got, "MemoryError")
        self.assertEqual(same_fds, "True")   # its pipes are closed
        self.assertFalse(os.path.exists("/proc/" + testlib.read(d + "/pid")))   # reaped: not even a zombie


class StoppedLauncher(unittest.TestCase):

    def test_captured_command_times_out(self):
        t = stopped_launch.Traced(lambda: C.run_as(ISO, ["true"], "/", "", timeout=1))
        pid = t.launcher(10)
        ok, err, took = t.result(15)
        self.assertFalse(ok)
        self.assertIsInstance(err, TimeoutError)
        self.assertEqual(str(err), "Command '['true']' timed out after 1 seconds")
        self.assertLess(took, 5)
        self.assertTrue(testlib.process_gone(pid))

    def test_streamed_command_stops_with_its_group(self):
        def call():
            r, w = os.pipe()
            C.run_as(ISO, ["true"], "/", "", timeout=1.5, out=w)
        t = stopped_launch.Traced(call)
        pid = t.launcher(10)
        ok, err, took = t.result(15)
        self.assertFalse(ok)
        self.assertEqual(str(err), "Stopped after 0 minutes.")
        self.assertLess(took, 5)
        self.assertTrue(testlib.group_gone(pid))


# A site user's command at its time limit, and what its children do then;
# each line notes the shell's pid and process group first.
# Streamed too, but where the command's own end ends the call (a child left
# holding the output holds up only a captured command).
LIMIT_CASES = (
    ("children that wait", "sleep 300 & sleep 300; wait", True),
    ("children that ignore TERM", "trap '' TERM; sleep 300 & sleep 300; wait", True),
    ("a stopped child", "sleep 300 & kill -STOP $!; sleep 300; wait", True),
    ("a child left holding the output", "sleep 300 & exit 0", False),
    ("a child in a group of its own", "perl -e 'setpgrp(0, 0); sleep 300' & sleep 300; wait", True),
)


def kill_session(sid):
    """SIGKILL to what is left of a session (after a failed check)."""
    for n in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % n) as f:
                if int(f.read().rsplit(") ", 1)[1].split()[3]) == sid:
                    os.kill(int(n), signal.SIGKILL)
        except (OSError, IndexError, ValueError):
            pass


class EndedWholeAtItsLimit(unittest.TestCase):
    """The whole group gets TERM at the limit and KILL after a short grace:
    nothing of the command is left, and none of it ran in the caller's
    group. The time-out's text stays."""

    def run_line(self, line, streamed):
        d = tempfile.mkdtemp(dir=testlib.ROOT)
        os.chmod(d, 0o777)
        argv = ["sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > pid; " + line]
        t0 = time.time()
        if streamed:
            with open(d + "/log", "w") as f, self.assertRaises(RuntimeError) as cm:
                C.run_as("www", argv, d, "83", timeout=1, out=f)
            self.assertEqual(str(cm.exception), "Stopped after 0 minutes.")
        else:
            with self.assertRaises(TimeoutError) as cm:
                C.run_as("www", argv, d, "83", timeout=1)
            self.assertEqual(str(cm.exception), "Command '%r' timed out after 1 seconds" % argv)
        took = time.time() - t0
        pid, pg = map(int, testlib.read(d + "/pid").split())
        self.assertEqual(pid, pg)   # it leads a group of its own
        return d, pg, took

    def test_nothing_is_left(self):
        for what, line, also_streamed in LIMIT_CASES:
            for streamed in (False, True)[:1 + also_streamed]:
                with self.subTest(what=what, streamed=streamed):
                    d, pg, took = self.run_line(line, streamed)
                    self.addCleanup(kill_session, pg)
                    self.assertNotEqual(pg, os.getpgrp())
                    self.assertLess(took, 8)   # the limit and the grace, loosely
                    # its session too: what left the group for one of its own is still there
                    testlib.wait_for(lambda: testlib.group_gone(pg) and testlib.session_gone(pg), 3)

    def test_a_child_that_leaves_the_group_holds_the_call_up_no_longer(self):
        # A session of its own takes it out of the group's reach: it runs on
        # as the site user, as any process that user starts itself, but not
        # in root's group or session, and the call still ends at its limit.
        line = "setsid sh -c 'echo $$ > escaped; exec sleep 300' & sleep 300"
        d, pg, took = self.run_line(line, False)
        escaped = int(testlib.read(d + "/escaped"))
        self.addCleanup(lambda: testlib.process_gone(escaped) or os.kill(escaped, signal.SIGKILL))
        self.assertLess(took, 8)
        testlib.wait_for(lambda: testlib.group_gone(pg), 3)
        self.assertNotIn(os.getpgid(escaped), (os.getpgrp(), pg))
        self.assertNotEqual(os.getsid(escaped), os.getsid(0))


if __name__ == "__main__":
    unittest.main()
