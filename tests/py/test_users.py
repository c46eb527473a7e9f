"""Site users and commands run as them: identities, umasks, the private home
folder, the nine-entry environment and run_as in captured and streamed mode,
checked with id, umask and env as the real www and dedicated users."""
import testlib  # noqa: F401  (first: sets the test root)

import grp
import os
import platform
import pty
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import accounts
import php as php_fixture

import qm_common as C

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
ISO_UID, ISO_OWN_GID = accounts.ids(ISO)
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
C.ensure_wrappers("83")
FIXED_PATH = ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin"


def scratch():
    d = tempfile.mkdtemp(dir=ROOT)
    os.chmod(d, 0o777)
    return d


def alive(pid):
    """Running and not a zombie waiting for its reaper."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (IOError, OSError):
        return False


class Identity(unittest.TestCase):
    def test_ids_umask_and_www_gid(self):
        self.assertEqual(C.www_gid(), WWW_GID)
        self.assertEqual(C.user_ids("www"), (WWW_UID, WWW_GID))
        # a dedicated user runs with the group of www, not its own
        self.assertEqual(C.user_ids(ISO), (ISO_UID, WWW_GID))
        self.assertNotEqual(ISO_OWN_GID, WWW_GID)
        self.assertEqual((C.user_umask("www"), C.user_umask(ISO)), (0o022, 0o027))

    def test_unknown_account(self):
        with self.assertRaises(KeyError) as cm:
            C.user_ids("qm-nobody")
        self.assertEqual(cm.exception.args, ("getpwnam(): name not found: 'qm-nobody'",))

    def test_without_a_usable_www_group(self):
        # In a mount namespace of its own, /etc/group lacks www, or gives it id 0.
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no mount namespaces here")
        with open("/etc/group") as f:
            lines = [l for l in f if not l.startswith("www:")]
        code = "import qm_common as C; print(C.www_gid(), C.user_ids(%r)[1], C.user_ids('www')[1])" % ISO
        for extra, want_www in (("", 0), ("www:x:0:\n", 0)):
            fake = testlib.write(os.path.join(scratch(), "group"), "".join(lines) + extra)
            p = subprocess.run(
                ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/group && exec "$1" -c "$2"',
                 fake, sys.executable, code],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=dict(os.environ))
            self.assertEqual(p.returncode, 0, p.stderr)
            www_gid, iso_gid, www_user_gid = map(int, p.stdout.split())
            self.assertEqual((www_gid, iso_gid), (want_www, ISO_OWN_GID))
            self.assertEqual(www_user_gid, pwd.getpwnam("www").pw_gid)


class Home(unittest.TestCase):
    def test_made_and_repaired(self):
        home = C.user_home(ISO)
        self.assertEqual(home, C.HOMES + "/" + ISO)
        os.chown(home, 0, 0)
        os.chmod(home, 0o755)
        C.run_as(ISO, ["true"], None, "83")
        st = os.stat(home)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (ISO_UID, WWW_GID, 0o700))

    def test_unknown_user(self):
        # run_as fails before anything is made; user_home makes its folder, then fails
        with self.assertRaises(KeyError):
            C.run_as("qm-nobody2", ["true"], None, "83")
        self.assertFalse(os.path.exists(C.HOMES + "/qm-nobody2"))
        with self.assertRaises(KeyError):
            C.app_env("qm-nobody2", "83")
        self.assertFalse(os.path.exists(C.HOMES + "/qm-nobody2"))
        with self.assertRaises(KeyError):
            C.user_home("qm-nobody3")
        self.assertEqual(os.stat(C.HOMES + "/qm-nobody3").st_uid, 0)

    def test_names_that_are_not_one_path_component(self):
        for bad in ("../../etc", "a/b", "..", ""):
            with self.assertRaises(KeyError):
                C.user_home(bad)
        self.assertFalse(os.path.exists(C.TOOLS + "/etc"))

    def test_file_in_the_way(self):
        testlib.write(C.HOMES + "/" + "qm-blocked", "x")
        with self.assertRaises(FileExistsError):
            C.user_home("qm-blocked")


class Environment(unittest.TestCase):
    def test_exactly_nine_entries(self):
        os.environ["QM_LEAK"] = "1"
        try:
            code, out, err = C.run_as("www", ["env"], None, "83")
        finally:
            del os.environ["QM_LEAK"]
        home = C.HOMES + "/www"
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(out.splitlines()), sorted([
            "HOME=" + home, "COMPOSER_HOME=" + home + "/.composer", "COMPOSER_NO_INTERACTION=1",
            "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=dumb", "USER=www", "LOGNAME=www",
            "PATH=" + C.wrapper_dir("83") + FIXED_PATH]))
        self.assertEqual(list(C.app_env("www", "83")), [
            "HOME", "COMPOSER_HOME", "COMPOSER_NO_INTERACTION", "LANG", "LC_ALL", "TERM", "USER", "LOGNAME", "PATH"])

    def test_extra_env(self):
        env = lambda extra: dict(l.split("=", 1) for l in C.run_as("www", ["env"], None, "83", extra_env=extra)[1].splitlines())
        base = env(None)
        self.assertEqual(env({}), base)
        got = env({"GIT_TERMINAL_PROMPT": "0", "TERM": "xterm"})
        self.assertEqual((got["GIT_TERMINAL_PROMPT"], got["TERM"], len(got)), ("0", "xterm", 10))
        self.assertEqual(env({"PATH": "/usr/bin:/bin"})["PATH"], "/usr/bin:/bin")

    def test_php_resolves_to_the_wrapper_or_the_system(self):
        out = C.run_as("www", ["sh", "-c", "command -v php; command -v composer; php -r 'echo PHP_BINARY;'"],
                       None, "83")[1]
        self.assertEqual(out.splitlines(), [C.wrapper_dir("83") + "/php", C.wrapper_dir("83") + "/composer",
                                            os.path.realpath(php_fixture.PHP_CLI)])
        # no wrapper folder for 74: a bare php is the first one along the fixed folders
        first = next(p for p in (d + "/php" for d in FIXED_PATH.split(":") if d) if os.access(p, os.X_OK))
        self.assertEqual(C.run_as("www", ["sh", "-c", "command -v php"], None, "74")[1].strip(), first)


class Captured(unittest.TestCase):
    def test_identity_and_umask_per_user_kind(self):
        script = "id -u; id -G; umask; touch f; stat -c %a f"
        for user, uid, umask, mode in (("www", WWW_UID, "0022", "644"), (ISO, ISO_UID, "0027", "640")):
            d = scratch()
            code, out, err = C.run_as(user, ["sh", "-c", script], d, "83")
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(out.splitlines(), [str(uid), str(WWW_GID), umask, mode])
            self.assertEqual(os.stat(d + "/f").st_gid, WWW_GID)

    def test_results_input_and_cwd(self):
        d = scratch()
        self.assertEqual(C.run_as("www", ["sh", "-c", "cat; pwd; echo e >&2; exit 3"], d, "83", input="in\r\n"),
                         (3, "in\n" + d + "\n", "e\n"))
        self.assertEqual(C.run_as("www", ["sh", "-c", "kill -9 $$"], d, "83")[0], -9)

    def test_in_a_session_and_group_of_its_own(self):
        # pgid and sid of the program: its own pid, nothing of the caller's
        out = C.run_as("www", ["sh", "-c", "echo $$; cut -d' ' -f5,6 /proc/$$/stat"], None, "83")[1].split()
        self.assertEqual(out[1:], [out[0], out[0]])
        self.assertNotEqual(int(out[0]), os.getpgrp())

    def test_timeout(self):
        t0 = time.time()
        with self.assertRaises(TimeoutError) as cm:
            C.run_as("www", ["sleep", "5"], None, "83", timeout=0.3)
        self.assertLess(time.time() - t0, 3)
        self.assertEqual(str(cm.exception), "Command '['sleep', '5']' timed out after 0.3 seconds")

    def test_start_failures(self):
        with self.assertRaises(FileNotFoundError):
            C.run_as("www", ["qm-no-such-program"], None, "83")
        with self.assertRaises(FileNotFoundError):
            C.run_as("www", ["true"], ROOT + "/missing", "83")

    def test_no_descriptor_leaks_into_the_program(self):
        r, w = os.pipe()
        os.set_inheritable(w, True)
        try:
            out = C.run_as("www", ["ls", "/proc/self/fd"], None, "83")[1].split()
        finally:
            os.close(r)
            os.close(w)
        self.assertEqual(sorted(out, key=int), ["0", "1", "2", "3"])  # 3: ls's own listing


class Streamed(unittest.TestCase):
    def test_into_the_log(self):
        d = scratch()
        log = os.path.join(d, "job.log")
        with open(log, "w") as f:
            f.write("before\n")  # still in Python's buffer: must come first
            r = C.run_as(ISO, ["sh", "-c", "echo out; echo err >&2; cat; id -u; umask; "
                                           "test $$ = $(cut -d' ' -f6 /proc/$$/stat) && echo leader"],
                         d, "83", out=f, input="ignored")
            f.write("after\n")
        self.assertEqual(r, (0, "", ""))
        self.assertEqual(testlib.read(log).splitlines(),
                         ["before", "out", "err", str(ISO_UID), "0027", "leader", "after"])

    def test_program_writes_into_a_pipe_whatever_the_file(self):
        # added at the file's end, whether it is open in append mode or not
        d = scratch()
        prog = "readlink /proc/self/fd/1 /proc/self/fd/2; head -c 300000 /dev/zero | tr '\\0' x; echo"
        for mode in ("r+b", "ab"):
            with self.subTest(mode=mode):
                path = testlib.write(os.path.join(d, "job.log"), "kept\n")
                with open(path, mode) as f:
                    self.assertEqual(C.run_as("www", ["sh", "-c", prog], None, "83", out=f), (0, "", ""))
                lines = testlib.read(path).split("\n")
                self.assertEqual(lines[0], "kept")
                self.assertRegex(lines[1], r"^pipe:\[\d+\]$")
                self.assertEqual(lines[2:], [lines[1], "x" * 300000, ""])

    def test_exit_code_is_returned(self):
        with tempfile.TemporaryFile() as f:
            self.assertEqual(C.run_as("www", ["sh", "-c", "exit 7"], None, "83", out=f), (7, "", ""))

    def test_time_limit_ends_the_whole_group(self):
        d = scratch()
        log = os.path.join(d, "job.log")
        pidfile = os.path.join(d, "pids")
        # sh starts a grandchild that would outlive it and keep writing
        script = "(while :; do echo tick; sleep 0.05; done) & echo $! > %s; sleep 30" % pidfile
        with open(log, "w") as f:
            t0 = time.time()
            with self.assertRaises(RuntimeError) as cm:
                C.run_as("www", ["sh", "-c", script], d, "83", timeout=1.5, out=f)
            self.assertLess(time.time() - t0, 6)
        self.assertEqual(str(cm.exception), "Stopped after 0 minutes.")
        grandchild = int(testlib.read(pidfile))
        for _ in range(100):
            if not alive(grandchild):
                break
            time.sleep(0.02)
        self.assertFalse(alive(grandchild))
        size = os.path.getsize(log)
        time.sleep(0.2)
        self.assertEqual(os.path.getsize(log), size)


class ReapedElsewhere(unittest.TestCase):
    def test_sigchld_ignored_in_both_modes(self):
        old = signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            self.assertEqual(C.run_as("www", ["sh", "-c", "echo hi"], None, "83"), (0, "hi\n", ""))
            with tempfile.TemporaryFile() as f:
                for timeout in (600, None):
                    self.assertEqual(C.run_as("www", ["sh", "-c", "exit 4"], None, "83", out=f, timeout=timeout),
                                     (0, "", ""))
        finally:
            signal.signal(signal.SIGCHLD, old)


class ArgumentChecks(unittest.TestCase):
    def test_refused_before_anything_is_made_or_started(self):
        mark = scratch() + "/started"
        cmd = ["sh", "-c", "touch " + mark]
        not_a_path = "expected str, bytes or os.PathLike object, not NoneType"
        cases = [
            (dict(argv=cmd + [None]), TypeError, not_a_path),
            (dict(argv=cmd + ["a\0"]), ValueError, "embedded null byte"),
            (dict(argv=cmd, extra_env={"A": None}), TypeError, not_a_path),
            (dict(argv=cmd, extra_env={"A=B": "1"}), ValueError, "illegal environment variable name"),
            (dict(argv=cmd, extra_env={"A": "\0"}), ValueError, "embedded null byte"),
            (dict(argv=cmd, cwd="/\0"), ValueError, "embedded null byte"),
            (dict(argv=cmd, timeout="60"), TypeError, "unsupported operand type(s) for +: 'float' and 'str'"),
        ]
        for kw, exc, text in cases:
            for out in (None, tempfile.TemporaryFile()):
                with self.subTest(kw=kw, streamed=out is not None):
                    args = dict(dict(cwd=None), **kw)
                    with self.assertRaises(exc) as cm:
                        C.run_as("qm-args-user", args.pop("argv"), args.pop("cwd"), "83", out=out, **args)
                    self.assertEqual(str(cm.exception), text)
                    self.assertFalse(os.path.exists(mark))
        # checked before the account is looked up or its home made
        self.assertFalse(os.path.exists(C.HOMES + "/qm-args-user"))

    def test_negative_limit_ends_at_once(self):
        t0 = time.time()
        with self.assertRaises(TimeoutError):
            C.run_as("www", ["sleep", "3"], None, "83", timeout=-1)
        with tempfile.TemporaryFile() as f:
            with self.assertRaises(RuntimeError) as cm:
                C.run_as("www", ["sleep", "3"], None, "83", timeout=-1, out=f)
        self.assertEqual(str(cm.exception), "Stopped after 0 minutes.")
        self.assertLess(time.time() - t0, 2.5)
        self.assertEqual(C.run_as("www", ["echo", "ok"], None, "83", timeout=float("inf")), (0, "ok\n", ""))


class CallerUntouched(unittest.TestCase):
    """The identity change happens in a process of its own: the caller stays
    dumpable (its memory is never the one whose owner changes)."""

    def test_still_dumpable_after_run_as(self):
        code = ("import ctypes, sys, tempfile\n"
                "import qm_common as C\n"
                "libc = ctypes.CDLL(None, use_errno=True)\n"
                "dumpable = lambda: libc.prctl(3, 0, 0, 0, 0)\n"  # PR_GET_DUMPABLE
                "seen = [dumpable()]\n"
                "C.run_as(%r, ['true'], None, '83')\n"
                "seen.append(dumpable())\n"
                "with tempfile.TemporaryFile() as f:\n"
                "    C.run_as(%r, ['true'], None, '83', out=f)\n"
                "seen.append(dumpable())\n"
                "print(seen)\n" % (ISO, "www"))
        self.assertEqual(testlib.python(code).stdout.strip(), "[1, 1, 1]")


# keyctl and add_key by architecture (no keyutils needed)
KEY_CALLS = {"x86_64": (250, 248), "aarch64": (219, 217)}.get(platform.machine())

# Run as the site user: a terminal it can open, its standard input, its
# process group and terminal, and whether root's session key is in its reach.
SECRET = "qm-secret-%d" % os.getpid()   # other suites' keys are in root's view too
PROBE = ("if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo no-tty; fi; "
         "readlink /proc/self/fd/0; cut -d' ' -f5,7 /proc/$$/stat; grep -c %s /proc/keys" % SECRET)

# Runs in a session of its own on a terminal (as a job started by hand from a
# shell would), with a session keyring that holds a key of root's.
DRIVER = """
import ctypes, os, sys, tempfile
import qm_common as C
keyctl, add_key, probe, secret = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
# join a named session keyring and put a key of root's in it (a machine without keyrings: "none")
keys = (libc.syscall(keyctl, 1, b"qm-test-session") > 0 and
        libc.syscall(add_key, b"user", secret.encode(), b"s3cret", 6, ctypes.c_long(-3)) > 0)
seen = C.run(["grep", "-c", secret, "/proc/keys"], check=False)[1].strip() if keys else "none"
print("caller", os.getpgrp(), os.isatty(0), seen)
for user in sys.argv[5:]:
    print("captured", user, repr(C.run_as(user, ["sh", "-c", probe], None, "83")[1].split()))
    with tempfile.TemporaryFile() as f:
        C.run_as(user, ["sh", "-c", probe], None, "83", out=f)
        f.seek(0)
        print("streamed", user, repr(f.read().decode().split()))
"""


class NoTerminalNoKeyring(unittest.TestCase):
    def run_in_a_terminal(self, *users):
        pid, fd = pty.fork()
        if pid == 0:  # pragma: no cover (the child execs at once)
            try:
                os.execve(sys.executable, [sys.executable, "-c", DRIVER, str(KEY_CALLS[0]), str(KEY_CALLS[1]),
                                           PROBE, SECRET] + list(users), testlib.interpreter_env())
            finally:
                os._exit(127)
        out = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(fd)
        _, status = os.waitpid(pid, 0)
        text = out.decode("utf-8", "replace").replace("\r\n", "\n")
        self.assertEqual(status, 0, text)
        return [l.split(" ", 2) for l in text.splitlines() if l.split(" ")[0] in ("caller", "captured", "streamed")]

    @unittest.skipUnless(KEY_CALLS, "no keyctl numbers for this architecture")
    def test_site_users_get_no_terminal_no_input_and_no_root_keys(self):
        lines = self.run_in_a_terminal("www", ISO)
        self.assertEqual(lines[0][0], "caller")
        pgrp, isatty, root_sees = lines[0][1], *lines[0][2].split()
        self.assertEqual(isatty, "True")
        if root_sees != "none":
            self.assertEqual(root_sees, "1")   # the key is there, for root
        key = "0" if root_sees != "none" else None
        got = {(kind, user): eval(rest) for kind, user, rest in lines[1:]}
        for user in ("www", ISO):
            # both: a session of its own (its own group), no terminal, /dev/null in, no key
            for kind in ("captured", "streamed"):
                seen = got[kind, user]
                self.assertEqual(seen[:2] + seen[3:4], ["no-tty", "/dev/null", "0"], (kind, user))
                self.assertNotEqual(seen[2], pgrp, (kind, user))
            captured, streamed = got["captured", user], got["streamed", user]
            if key is not None:
                self.assertEqual((captured[4], streamed[4]), (key, key), user)


if __name__ == "__main__":
    unittest.main()
