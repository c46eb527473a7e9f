"""The success record of a release meeting a busy state lock: one more try,
then a failure that says the release is live but unrecorded. Slow by nature
(the lock is waited for 60 seconds a try), so in a suite of its own."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import threading
import time
import unittest

import panel

import qm_apps as A
import qm_common as C
import qm_jobs as J

JOB = {"id": "20240101-000000-00000b"}
REC = {"release": "20240101-000000", "commit": "abc s", "ok": True, "took": 1}


def hold(seconds, taken):
    def body():
        with C.lock("state", 5):
            taken.set()
            time.sleep(seconds)
    t = threading.Thread(target=body)
    t.start()
    taken.wait(10)
    return t


class BusyLock(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        p = panel.Panel()
        self.sid = p.add_site("lock%d.test" % os.getpid())
        self.site = C.aa_site(self.sid)
        os.makedirs(self.site["path"] + "/releases/20240101-000000", exist_ok=True)

        def add(st):
            st["apps"][str(self.sid)] = A.new_record(self.site, self.site["path"] + "/current", "adopt")
        C.update_state(add)

    def history(self):
        return C.load_state()["apps"][str(self.sid)].get("deploy", {}).get("history", [])

    def test_retried_once_then_reported(self):
        # busy past the first wait only: the second try records it
        t = hold(75, threading.Event())
        t0 = time.time()
        J._release_done(JOB, self.site, "20240101-000000", "abc s", 1.0, REC)
        self.assertGreater(time.time() - t0, 60)
        t.join()
        self.assertEqual(self.history()[0], REC)
        # busy past both: the job fails saying what is live
        t = hold(130, threading.Event())
        with self.assertRaises(J.JobError) as cm:
            J._release_done(JOB, self.site, "20240101-000000", "abc s", 1.0, dict(REC, took=2))
        t.join()
        msg = str(cm.exception)
        self.assertEqual(msg, "Release 20240101-000000 is live, but its record could not be saved: "
                              "Another Quillmoor task is using state. Try again in a moment.")
        self.assertNotIn("rolled back", msg)
        self.assertEqual(len(self.history()), 1)


if __name__ == "__main__":
    unittest.main()
