"""The alert outbox's sender under odd entries: a cut batch, a file that is
no alert, and a folder, link or FIFO under a queued name are left out or
dropped, never stopping the sender at them and every alert behind them."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import unittest

import webhook

import qm_common as C
import qm_monitor as M

TOKEN = "tok-77c1e0"


class OddEntries(unittest.TestCase):
    def setUp(self):
        self.hook = webhook.start()
        self.addCleanup(self.hook.stop)
        C.ensure_dirs()
        C.write_json(C.STATE_FILE, {"apps": {}, "settings": {"alerts": {
            "webhook": self.hook.url + "/hook/" + TOKEN, "events": {}}}})
        if os.path.exists(C.LOG_FILE):
            os.unlink(C.LOG_FILE)
        os.makedirs(M.OUTBOX, 0o700, exist_ok=True)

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
        testlib.python("import qm_monitor as M; M.send_queued()", timeout=60)
        self.assertEqual([b["title"] for b in self.hook.bodies()], ["A", "C"])
        left = sorted(n for n in os.listdir(M.OUTBOX) if not os.path.isdir(M.OUTBOX + "/" + n)
                      and not os.path.islink(M.OUTBOX + "/" + n))
        self.assertEqual(left, ["%020d-1.json" % 6])   # the FIFO, never opened
        log = testlib.read(C.LOG_FILE)
        self.assertEqual(log.count("alerts: dropped"), 4, log)
        self.assertNotIn(TOKEN, log)


if __name__ == "__main__":
    unittest.main()
