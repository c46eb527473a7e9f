"""The alert outbox's sender under odd entries: a cut batch, a file that is
no alert, and a folder, link or FIFO under a queued name are left out or
dropped, never stopping the sender at them and every alert behind them.
What an earlier version left (alert files, batches of bare texts) is
delivered once; the apps' alerts go out in turn. A pass's unsealed part is
taken once its writer's lock is gone, whoever holds its number."""
import testlib  # noqa: F401  (first: sets the test root)

import fcntl
import json
import os
import shutil
import subprocess
import unittest

import webhook

import qm_common as C
import qm_monitor as M

TOKEN = "tok-77c1e0"


def _dead_pid():
    """The number of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class OddEntries(unittest.TestCase):
    def setUp(self):
        self.hook = webhook.start()
        self.addCleanup(self.hook.stop)
        C.ensure_dirs()
        C.write_json(C.STATE_FILE, {"apps": {}, "settings": {"alerts": {
            "webhook": self.hook.url + "/hook/" + TOKEN, "events": {}}}})
        if os.path.exists(C.LOG_FILE):
            os.unlink(C.LOG_FILE)
        shutil.rmtree(M.OUTBOX, ignore_errors=True)
        os.makedirs(M.OUTBOX, 0o700)

    def send(self):
        testlib.python("import qm_monitor as M; M.send_queued()", timeout=60)
        return [b["title"] for b in self.hook.bodies()]

    def left(self):
        return sorted(n for n in os.listdir(M.OUTBOX) if not os.path.isdir(M.OUTBOX + "/" + n)
                      and not os.path.islink(M.OUTBOX + "/" + n))

    def test_apps_take_turns_problems_first(self):
        C.update_state(lambda st: st["settings"]["alerts"]["events"].__setitem__("error_spike", False))

        def line(app, event, title):
            return json.dumps({"app": app, "event": event, "title": title, "msg": "m"}) + "\n"
        first = "".join(line("7", "error_new", "7-new-%d" % i) for i in range(4))
        first += line("7", "down", "7-down") + line("8", "error_new", "8-new-0") + line("7", "error_spike", "7-off")
        first += json.dumps({"counts": {"7": 6, "8": 1}}) + "\n"
        testlib.write(M.OUTBOX + "/%020d-1.batch" % 2, first)
        testlib.write(M.OUTBOX + "/%020d-1.batch" % 3, line("8", "error_new", "8-new-1") + line("9", "audit", "9-audit"))
        testlib.write(M.OUTBOX + "/%020d-1-000000.json" % 1, json.dumps({"title": "old", "msg": "m"}))
        self.assertEqual(M._outbox_waiting(), {"": 1, "7": 6, "8": 2, "9": 1})
        # in turn: the earlier version's, then apps 7, 8 and 9, and round again; 7's spike, switched
        # off since it was queued, takes its turn unsent
        self.assertEqual(self.send(), ["old", "7-down", "8-new-0", "9-audit", "8-new-1", "7-new-0",
                                       "7-new-1", "7-new-2", "7-new-3"])
        self.assertEqual(self.left(), [])
        self.assertNotIn("7-off", testlib.read(C.LOG_FILE))

    def test_what_an_earlier_version_left_goes_once(self):
        # its sender killed while unpacking a batch: the batch and some of its alert files
        old = "".join(json.dumps({"title": t, "msg": "m"}) + "\n" for t in ("A", "B", "C"))
        testlib.write(M.OUTBOX + "/%020d-0000000001.batch" % 5, old)
        for i, t in enumerate("AB"):
            testlib.write(M.OUTBOX + "/%020d-0000000001-%06d.json" % (5, i), json.dumps({"title": t, "msg": "m"}))
        testlib.write(M.OUTBOX + "/%020d-0000000001-%06d.json" % (4, 0), json.dumps({"title": "D", "msg": "m"}))
        self.assertEqual(self.send(), ["D", "A", "B", "C"])
        self.assertEqual(self.left(), [])

    def test_a_damaged_counts_line_is_not_taken(self):
        alerts = "".join(json.dumps({"app": a, "event": e, "title": t, "msg": "m"}) + "\n"
                         for a, e, t in (("7", "error_new", "A"), ("7", "error_new", "B"), ("8", "down", "C")))
        counted = {"7": 2, "8": 1}
        for counts, want in (
                ({"7": 2, "8": 1}, counted),                   # it fits: taken as it is
                ({"8": 3}, {"8": 3}),
                ({"7": 2 ** 63 - 1, "8": 2 ** 63 - 1}, counted),   # their sum overflows
                ({"7": 2 ** 64 - 1}, counted),
                ({"7": 2 ** 70}, counted),
                ({"7": -2 ** 63, "8": 1}, counted),
                ({"7": -1, "8": 4}, counted),
                ({"7": 1000}, counted),                        # more than the batch can hold
                ({"7": 1.5}, counted),
                ({"7": "2"}, counted),
                ({"7": None, "8": 1}, counted)):
            with self.subTest(counts=counts):
                testlib.write(M.OUTBOX + "/%020d-1.batch" % 1, alerts + json.dumps({"counts": counts}) + "\n")
                self.assertEqual(M._outbox_waiting(), want)
        self.hook.requests[:] = []
        self.assertEqual(sorted(self.send()), ["A", "B", "C"])
        self.assertEqual(self.left(), [])

    def test_an_alert_in_flight_goes_once_more(self):
        # marked sent (one of an earlier version, without the state byte), in flight, cut off
        alerts = "".join(json.dumps({"app": "7", "event": "down", "title": t, "msg": "m"}) + "\n" for t in "ABCDE")
        testlib.write(M.OUTBOX + "/%020d-1.batch" % 1, alerts)
        testlib.write(M.OUTBOX + "/%020d-1.sent" % 1, "+0 7\n1 7\n~2 7\n+3 7")
        self.assertEqual(M._outbox_waiting(), {"7": 3})
        self.assertEqual(self.send(), ["C", "D", "E"])
        self.assertEqual(self.left(), [])

    def test_marks_that_cannot_be_kept_leave_their_batch_alone(self):
        good = json.dumps({"app": "1", "event": "down", "title": "T", "msg": "m"}) + "\n"
        testlib.write(M.OUTBOX + "/%020d-1.batch" % 1, good.replace("T", "U"))
        os.mkfifo(M.OUTBOX + "/%020d-1.sent" % 1)
        testlib.write(M.OUTBOX + "/%020d-1.batch" % 2, good)
        self.assertEqual(self.send(), ["T"])
        self.assertEqual(self.left(), ["%020d-1.batch" % 1, "%020d-1.sent" % 1])
        self.assertIn("alerts: left %020d-1.batch queued" % 1, testlib.read(C.LOG_FILE))

    def test_odd_entries_do_not_stop_the_alerts_behind_them(self):
        def alert(title):
            return json.dumps({"title": title, "msg": title.lower()})

        def put(data):
            return lambda p: testlib.write(p, data)

        entries = [   # in the order the sender takes them
            ("1-1.json", put("{{{")),
            ("2-1.json", os.mkdir),
            ("3-1.batch", put(alert("A") + "\n" + '{"title": "B')),   # a pass cut off mid-line
            ("4-1.batch", os.mkdir),
            ("5-1.json", lambda p: os.symlink(M.OUTBOX + "/9-1.json", p)),
            ("6-1.json", os.mkfifo),
            ("7-1.json", put("\xff\xfe")),
            ("8-1.json", put(json.dumps({"title": 3, "msg": "x"}))),
            ("9-1.json", put(alert("C"))),
        ]
        for n, make in entries:
            make(M.OUTBOX + "/%020d-%s" % (int(n[0]), n[2:]))
        self.assertEqual(self.send(), ["A", "C"])
        self.assertEqual(self.left(), ["%020d-1.json" % 6])   # the FIFO, never opened
        log = testlib.read(C.LOG_FILE)
        self.assertEqual(log.count("alerts: dropped"), 4, log)
        self.assertNotIn(TOKEN, log)

    def test_a_part_goes_once_its_writer_is_gone(self):
        # A pass holds a lock on the part it writes, and the lock goes with
        # the pass however it ends: its number, which another process may
        # hold by then, says nothing. A part of an earlier version (no lock)
        # is known by its writer's number alone.
        def line(title):
            return json.dumps({"app": "1", "event": "down", "title": title, "msg": "m"}) + "\n"
        me, dead = os.getpid(), _dead_pid()
        held = M.OUTBOX + "/%020d-%010d.held.part" % (1, me)
        testlib.write(held, line("held"))
        testlib.write(M.OUTBOX + "/%020d-%010d.part" % (2, me), line("earlier, writer running"))
        testlib.write(M.OUTBOX + "/%020d-%010d.part" % (3, dead), line("earlier, writer gone"))
        with open(held) as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            self.assertEqual(self.send(), ["earlier, writer gone"])
        self.assertEqual(self.send(), ["earlier, writer gone", "held"])
        self.assertEqual(self.left(), ["%020d-%010d.part" % (2, me)])


if __name__ == "__main__":
    unittest.main()
