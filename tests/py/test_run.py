import testlib  # noqa: F401

import os
import pathlib
import signal
import threading
import time
import unittest

import qm_common as C


class FailureTexts(unittest.TestCase):
    def test_table(self):
        long_err = "e" * 4200 + "TAIL" + "f" * 796
        cases = [
            (["sh", "-c", "echo '  only out  '; exit 1"], "sh failed: only out"),
            (["/bin/sh", "-c", "echo out; echo err >&2; exit 2"], "sh failed: err"),
            (["sh", "-c", "echo out; echo >&2; exit 1"], "sh failed: "),
            (["sh", "-c", "printf %s " + long_err + " >&2; exit 1"], "sh failed: " + long_err[-800:]),
            (["sh", "-c", "printf '\\303\\251%.0s' $(seq 900) >&2; exit 1"], "sh failed: " + "\u00e9" * 800),
            (["sh", "-c", "kill -9 $$"], "sh failed: "),
        ]
        for cmd, text in cases:
            with self.subTest(cmd=cmd[-1][:30]):
                with self.assertRaises(RuntimeError) as cm:
                    C.run(cmd)
                self.assertEqual(str(cm.exception), text)
                self.assertNotIsInstance(cm.exception, TimeoutError)

    def test_signal_and_exit_codes_without_check(self):
        self.assertEqual(C.run(["sh", "-c", "kill -9 $$"], check=False)[0], -9)
        self.assertEqual(C.run(["sh", "-c", "kill -TERM $$"], check=False)[0], -15)
        self.assertEqual(C.run(["sh", "-c", "exit 255"], check=False), (255, "", ""))


class Running(unittest.TestCase):
    def test_result_triple_and_text_conversion(self):
        r = C.run(["sh", "-c", "printf 'a\\r\\nb\\rc\\n'; printf 'x\\377y' >&2"])
        self.assertEqual(r, (0, "a\nb\nc\n", "x\ufffdy"))
        self.assertIsInstance(r, tuple)

    def test_input_env_and_cwd(self):
        self.assertEqual(C.run(["cat"], input="l1\nl2\u00e9")[1], "l1\nl2\u00e9")
        self.assertEqual(C.run(["cat"], input="")[1], "")
        self.assertEqual(C.run(["env"], env={"A": "1", "PATH": "/usr/bin:/bin"})[1], "A=1\nPATH=/usr/bin:/bin\n")
        os.makedirs(testlib.ROOT + "/cwd", exist_ok=True)
        self.assertEqual(C.run(["pwd"], cwd=testlib.ROOT + "/cwd")[1].strip(), testlib.ROOT + "/cwd")

    def test_program_found_along_the_given_path(self):
        d = testlib.ROOT + "/pbin"
        testlib.write(d + "/hello-qm", "#!/bin/sh\necho from pbin\n", 0o755)
        self.assertEqual(C.run(["hello-qm"], env={"PATH": d})[1], "from pbin\n")
        with self.assertRaises(FileNotFoundError):
            C.run(["hello-qm"])

    def test_cannot_start(self):
        with self.assertRaises(FileNotFoundError) as cm:
            C.run(["no-such-program-qm"], check=False)
        self.assertEqual(str(cm.exception), "[Errno 2] No such file or directory: 'no-such-program-qm'")
        with self.assertRaises(FileNotFoundError) as cm:
            C.run(["true"], cwd="/no/such/dir", check=False)
        self.assertIn("'/no/such/dir'", str(cm.exception))
        p = testlib.write(testlib.ROOT + "/noexec.sh", "#!/bin/sh\n", 0o644)
        with self.assertRaises(PermissionError):
            C.run([p], check=False)

    def test_large_output_on_both_streams(self):
        r = C.run(["sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2"])
        self.assertEqual((len(r[1]), len(r[2])), (3000000, 2000000))
        big = "z" * 2000000
        self.assertEqual(len(C.run(["cat"], input=big)[1]), 2000000)

    def test_megabytes_of_lines_arrive_whole_and_in_order(self):
        # past the first full read the streams are read in larger pieces
        out = "".join("%d\n" % i for i in range(1, 400001))
        err = "".join("%d\n" % i for i in range(1, 200001))
        r = C.run(["sh", "-c", "seq 1 200000 >&2 & seq 1 400000; wait"])
        self.assertEqual(r[1], out)
        self.assertEqual(r[2], err)

    def test_stays_in_the_callers_process_group(self):
        pgid = int(C.run(["sh", "-c", "ps -o pgid= -p $$"])[1])
        self.assertEqual(pgid, os.getpgrp())


class Timeouts(unittest.TestCase):
    def test_killed_and_failing_whatever_check_says(self):
        pidfile = testlib.ROOT + "/sleeper.pid"
        for check in (True, False):
            t0 = time.monotonic()
            with self.assertRaises(TimeoutError) as cm:
                C.run(["sh", "-c", "echo $$ > %s; exec sleep 30" % pidfile], check=check, timeout=0.3)
            self.assertLess(time.monotonic() - t0, 3)
            self.assertEqual(str(cm.exception),
                             "Command '['sh', '-c', 'echo $$ > %s; exec sleep 30']' timed out after 0.3 seconds" % pidfile)
            pid = int(testlib.read(pidfile))
            self.assertFalse(os.path.exists("/proc/%d" % pid))
        with self.assertRaises(TimeoutError) as cm:
            C.run(["sleep", "5"], timeout=1)
        self.assertEqual(str(cm.exception), "Command '['sleep', '5']' timed out after 1 seconds")

    def test_no_limit(self):
        self.assertEqual(C.run(["sh", "-c", "sleep 0.3; echo done"], timeout=None)[1], "done\n")


class Systemd(unittest.TestCase):
    def test_systemctl_returns_failures(self):
        os.environ["QM_SYSTEMCTL_FAIL"] = "restart"
        try:
            code, out, err = C.systemctl("restart", "nope.service")
        finally:
            del os.environ["QM_SYSTEMCTL_FAIL"]
        self.assertEqual(code, 5)
        self.assertIn("nope.service", err)
        self.assertEqual(C.systemctl("is-active", "x.service"), (3, "inactive\n", ""))
        with self.assertRaises(RuntimeError) as cm:
            C.systemctl("is-active", "x.service", check=True)
        self.assertEqual(str(cm.exception), "systemctl failed: inactive")
        self.assertIn("restart nope.service", testlib.read(testlib.ROOT + "/systemctl.log"))

    def test_has_systemd(self):
        run_dir = testlib.ROOT + "/run/systemd/system"
        self.assertFalse(C.has_systemd())
        os.makedirs(run_dir)
        try:
            self.assertTrue(C.has_systemd())
            saved = os.environ["PATH"]
            os.environ["PATH"] = testlib.ROOT + "/empty"
            try:
                self.assertFalse(C.has_systemd())
            finally:
                os.environ["PATH"] = saved
        finally:
            os.rmdir(run_dir)


class ReapedElsewhere(unittest.TestCase):
    """A child that someone else reaped has lost its status: code 0, as the
    interpreter gives, not an error."""

    def test_sigchld_ignored(self):
        old = signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        try:
            for timeout in (600, None):
                self.assertEqual(C.run(["sh", "-c", "echo hi"], timeout=timeout), (0, "hi\n", ""))
                # the status is gone, so even a failing program reads as 0
                self.assertEqual(C.run(["sh", "-c", "exit 3"], timeout=timeout)[0], 0)
        finally:
            signal.signal(signal.SIGCHLD, old)

    def test_a_thread_waiting_for_any_child(self):
        # The pipes end at once, the program a little later, while a thread
        # blocks in waitpid(-1): it usually reaps the program first (a loaded
        # machine can deny it many times in a row).
        for _ in range(40):
            thief = Thief()
            try:
                self.assertEqual(C.run(["sh", "-c", "exec >/dev/null 2>&1; sleep 0.2"]), (0, "", ""))
            finally:
                thief.stop()
            if thief.got:
                break
        self.assertTrue(thief.got)


NOT_A_PATH = "expected str, bytes or os.PathLike object, not %s"


class ArgumentChecks(unittest.TestCase):
    """Arguments the interpreter would refuse fail before anything starts,
    with its exception and text."""

    def test_refused_before_starting(self):
        mark = testlib.ROOT + "/started"
        cmd = ["sh", "-c", "touch " + mark]
        path = {"PATH": "/usr/bin:/bin"}
        cases = [
            (dict(cmd=cmd + ["a\0b"]), ValueError, "embedded null byte"),
            (dict(cmd=cmd + [None]), TypeError, NOT_A_PATH % "NoneType"),
            (dict(cmd=cmd + [5]), TypeError, NOT_A_PATH % "int"),
            (dict(cmd=cmd, env=dict(path, A=None)), TypeError, NOT_A_PATH % "NoneType"),
            (dict(cmd=cmd, env=dict(path, A=1)), TypeError, NOT_A_PATH % "int"),
            (dict(cmd=cmd, env=dict(path, **{"A=B": "1"})), ValueError, "illegal environment variable name"),
            (dict(cmd=cmd, env=dict(path, A="x\0y")), ValueError, "embedded null byte"),
            (dict(cmd=cmd, env=dict(path, **{"A\0": "x"})), ValueError, "embedded null byte"),
            (dict(cmd=cmd, cwd="/tmp\0x"), ValueError, "embedded null byte"),
            (dict(cmd=cmd, timeout="5"), TypeError, "unsupported operand type(s) for +: 'float' and 'str'"),
            (dict(cmd=cmd, timeout=[1]), TypeError, "unsupported operand type(s) for +: 'float' and 'list'"),
        ]
        for kw, exc, text in cases:
            with self.subTest(kw=kw):
                with self.assertRaises(exc) as cm:
                    C.run(**kw)
                self.assertEqual(str(cm.exception), text)
                self.assertFalse(os.path.exists(mark))

    def test_what_the_interpreter_accepts(self):
        sh = pathlib.Path("/bin/sh")
        self.assertEqual(C.run([sh, b"-c", "echo $0 $1", pathlib.Path("a"), b"b"])[1], "a b\n")
        self.assertEqual(C.run(["pwd"], cwd=pathlib.Path("/"))[1], "/\n")
        self.assertEqual(C.run(["env"], env={b"A": pathlib.Path("x")})[1], "A=x\n")
        self.assertEqual(C.run("true"), (0, "", ""))        # one text is the program alone
        self.assertEqual(C.run(["true"], timeout=True), (0, "", ""))

    def test_time_limits_at_both_ends(self):
        t0 = time.monotonic()
        with self.assertRaises(TimeoutError) as cm:
            C.run(["sleep", "3"], timeout=-1)
        self.assertLess(time.monotonic() - t0, 2)
        self.assertEqual(str(cm.exception), "Command '['sleep', '3']' timed out after -1 seconds")
        for huge in (float("inf"), 1e300, float("nan")):
            self.assertEqual(C.run(["sh", "-c", "sleep 0.1; echo ok"], timeout=huge)[1], "ok\n", huge)


class Thief(threading.Thread):
    """Reaps the next child of this process to end, until stopped."""

    def __init__(self):
        threading.Thread.__init__(self, daemon=True)
        self.got = None
        self.stopped = False
        self.start()

    def run(self):
        while not self.stopped and not self.got:
            try:
                self.got = os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.001)

    def stop(self):
        self.stopped = True
        self.join(5)

if __name__ == "__main__":
    unittest.main()
