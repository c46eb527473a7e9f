import testlib  # noqa: F401

import os
import signal
import time
import unittest

import qm_common as C

HOLD = ("import qm_common as C, sys, time\n"
        "with C.lock(sys.argv[1]):\n"
        "    print('held', flush=True)\n"
        "    time.sleep(float(sys.argv[2]))\n")


def holder(name, seconds):
    p = testlib.popen(HOLD, name, str(seconds))
    assert p.stdout.readline().strip() == "held"
    return p


class Locks(unittest.TestCase):
    def test_busy_after_timeout_with_its_text(self):
        p = holder("tick", 30)
        try:
            t0 = time.monotonic()
            with self.assertRaises(C.LockBusy) as cm:
                with C.lock("tick", 0.5):
                    self.fail("entered a busy lock")
            took = time.monotonic() - t0
            self.assertGreaterEqual(took, 0.5)
            self.assertLess(took, 2.0)
            self.assertEqual(str(cm.exception), "Another Quillmoor task is using tick. Try again in a moment.")
            self.assertIsInstance(cm.exception, RuntimeError)
            with self.assertRaises(C.LockBusy):
                with C.lock("tick", 0):
                    pass
        finally:
            p.kill()
            p.wait()

    def test_huge_or_infinite_limits_wait(self):
        for limit in (float("inf"), 1e300, float("nan")):
            p = holder("qm-huge", 0.6)
            try:
                t0 = time.monotonic()
                with C.lock("qm-huge", limit):
                    took = time.monotonic() - t0
            finally:
                p.kill()
                p.wait()
            self.assertGreater(took, 0.2, limit)

    def test_released_by_a_killed_holder_at_once(self):
        p = holder("state", 60)
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        t0 = time.monotonic()
        with C.lock("state", 0):
            pass
        self.assertLess(time.monotonic() - t0, 0.5)

    def test_waiter_gets_it_soon_after_release(self):
        p = holder("state", 0.5)
        t0 = time.monotonic()
        with C.lock("state", 10):
            took = time.monotonic() - t0
        p.wait()
        self.assertLess(took, 1.5)

    def test_error_in_scope_passes_and_frees(self):
        with self.assertRaises(KeyError):
            with C.lock("state"):
                raise KeyError("x")
        r = testlib.python("import qm_common as C\nwith C.lock('state', 0): print('ok')\n")
        self.assertEqual(r.stdout.strip(), "ok")

    def test_lock_file_made_with_folders_and_left_empty(self):
        r = testlib.python("import qm_common as C, os\n"
                           "with C.lock('state', 0): pass\n"
                           "p = os.path.join(C.LOCK_DIR, 'state.lock')\n"
                           "print(os.path.getsize(p), oct(os.stat(C.LOCK_DIR).st_mode & 0o777))\n",
                           env={"QUILLMOOR_ROOT": testlib.ROOT + "/fresh"})
        self.assertEqual(r.stdout.split(), ["0", "0o700"])

    def test_constructed_from_python(self):
        e = C.LockBusy("state")
        self.assertEqual(str(e), "Another Quillmoor task is using state. Try again in a moment.")
        self.assertEqual(e.args, ("Another Quillmoor task is using state. Try again in a moment.",))

    def test_started_program_inherits_no_lock(self):
        with C.lock("state"):
            out = C.run(["sh", "-c", "ls -l /proc/$$/fd"])[1]
            # a program left running keeps nothing either
            C.run(["sh", "-c", "sleep 3 >/dev/null 2>&1 &"])
        self.assertNotIn("state.lock", out)
        with C.lock("state", 0):
            pass


if __name__ == "__main__":
    unittest.main()
