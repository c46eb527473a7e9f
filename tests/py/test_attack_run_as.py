"""A site user's program started by root keeps nothing of root's: no
controlling terminal (TIOCSTI would type into root's shell), not root's
stdin, not root's session keyring, no inherited descriptor."""
import testlib  # noqa: F401  (first: sets the test root)

import ctypes
import fcntl
import os
import pickle
import pty
import termios
import threading
import time
import unittest

import accounts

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


class Descriptors(unittest.TestCase):

    def test_a_users_sleep_holds_only_its_streams(self):
        leak = os.open(testlib.ROOT, os.O_RDONLY)
        os.set_inheritable(leak, True)
        self.addCleanup(os.close, leak)
        uid = accounts.ids("www")[0]
        marker = "1.%d" % os.getpid()
        t = threading.Thread(target=C.run_as, args=("www", ["sleep", marker], "/", ""))
        t.start()
        fds = None
        deadline = time.time() + 10
        while fds is None and time.time() < deadline:
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if f.read().split(b"\0")[:2] != [b"sleep", marker.encode()]:
                            continue
                    if os.stat("/proc/" + pid).st_uid != uid:
                        continue
                    fds = sorted(int(x) for x in os.listdir("/proc/%s/fd" % pid))
                except OSError:
                    continue
            time.sleep(0.01)
        t.join()
        self.assertEqual(fds, [0, 1, 2])


if __name__ == "__main__":
    unittest.main()
