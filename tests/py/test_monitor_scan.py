"""The log check: reading what an app's logs gained (offsets, rotation, the
first read, the cap, held-back entries, which files), grouping error entries
into issues with their alerts, spikes, the store limit, and one end-to-end
scan of what the real Laravel app writes."""
import testlib  # noqa: F401  (first: sets the test root)

import hashlib
import itertools
import json
import os
import re
import shutil
import time
import unittest

import accounts
import laravel
import panel

import qm_common as C
import qm_monitor as M

ROOT = testlib.ROOT
SITES = itertools.count()


def header(level="ERROR", msg="Boom", t="2024-05-01 12:00:00"):
    return "[%s] local.%s: %s" % (t, level, msg)


def exc_entry(cls="App\\Exceptions\\Boom", msg="Boom", file="/x/app/A.php", line=12, t="2024-05-01 12:00:00",
              level="ERROR", frames=3):
    """An error entry as Laravel writes it: JSON context with escaped "\\" and "/"."""
    ctx = "[object] (%s(code: 0): %s at %s:%s)" % (cls, msg, file, line)
    ctx = ctx.replace("\\", "\\\\").replace("/", "\\/")
    lines = [header(level, msg, t) + ' {"exception":"' + ctx, "[stacktrace]"]
    lines += ["#%d %s(%d): f()" % (i, file.replace("/", "\\/"), i) for i in range(frames)]
    lines.append('#%d {main}\n"} ' % frames)
    return "\n".join(lines) + "\n"


def letters(i):
    """Four letters of a number: messages that stay distinct where the store
    folds long numbers."""
    return "".join(chr(97 + (i // 26 ** k) % 26) for k in range(4))


class Base(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()
        accounts.ensure()
        accounts.open_to_users(ROOT)

    def setUp(self):
        shutil.rmtree(M.MON, ignore_errors=True)
        self.p.clear_calls()
        self.p.plan("panelPush.push_message_immediately")
        self.name = "scan%d-%d.test" % (os.getpid(), next(SITES))
        self.sid = self.p.add_site(self.name)
        self.site = C.aa_site(self.sid)
        self.dir = self.site["path"]
        self.logs = self.dir + "/storage/logs"
        os.makedirs(self.logs)
        uid, gid = accounts.ids(accounts.ISOLATED)
        for d in (self.dir, self.dir + "/storage", self.logs):
            os.chown(d, uid, gid)
        self.rec = {"dir": self.dir}
        self.st = {"apps": {}, "settings": {"alerts": {"channels": ["mail"], "webhook": "", "events": {}}}}

    def write(self, name, text, age=10, mode="w"):
        p = self.logs + "/" + name
        with open(p, mode + ("b" if isinstance(text, bytes) else "")) as f:
            f.write(text)
        uid, gid = accounts.ids(accounts.ISOLATED)
        os.chown(p, uid, gid)
        if age is not None:
            t = time.time() - age
            os.utime(p, (t, t))
        return p

    def scan(self):
        return M.scan_logs(self.st, self.site, self.rec)

    def store(self):
        return M._rj(str(self.sid), "issues.json", {})

    def offsets(self):
        return M._rj(str(self.sid), "offsets.json", {})

    def alerts(self):
        return [(c["mail"]["title"], c["mail"]["msg"]) for c in self.p.calls("panelPush.push_message_immediately")]

    def seen(self, name, off=0):
        """Marks a log as read up to off, so the next scan starts there."""
        p = self.logs + "/" + name
        o = self.offsets()
        o[p] = {"ino": os.stat(p).st_ino, "off": off}
        M._wj(str(self.sid), "offsets.json", o)


class Reading(Base):

    def test_first_read_is_the_last_256k(self):
        filler = header("INFO", "x" * 200) + "\n"
        head = (filler * (1048576 // len(filler)))
        tail = exc_entry(msg="Late") + header("ERROR", "Plain 1234") + "\n"
        p = self.write("laravel.log", exc_entry(msg="Early") + head + tail)
        created, errors = self.scan()
        self.assertEqual((created, errors), (2, 2))
        self.assertEqual(sorted(i["message"] for i in self.store().values()), ["Late", "Plain 1234"])
        self.assertEqual(self.offsets()[p], {"ino": os.stat(p).st_ino, "off": os.path.getsize(p)})
        self.assertEqual(len(self.alerts()), 2)
        self.assertEqual(self.scan(), (0, 0))

    def test_hold_back_of_a_fresh_last_entry(self):
        a, b = header("ERROR", "one") + "\n", header("ERROR", "two")
        p = self.write("laravel.log", a + b, age=None)
        self.assertEqual(self.scan(), (1, 1))
        self.assertEqual(self.offsets()[p]["off"], len(a))
        os.utime(p, (time.time() - 3, time.time() - 3))
        self.assertEqual(self.scan(), (1, 1))            # read whole, without a final line feed
        self.assertEqual(self.offsets()[p]["off"], len(a + b))

    def test_no_hold_back_at_position_zero(self):
        p = self.write("laravel.log", header("ERROR", "first") + "\n", age=10)
        self.seen("laravel.log", os.path.getsize(p))
        with open(p, "a") as f:
            f.write("\n" + header("ERROR", "fresh"))
        self.assertEqual(self.scan(), (1, 1))
        self.assertEqual(self.offsets()[p]["off"], os.path.getsize(p))

    def test_rotation_and_truncation(self):
        p = self.write("laravel.log", header("ERROR", "old one") + "\n")
        self.scan()
        os.rename(p, self.logs + "/old.txt")
        self.write("laravel.log", header("ERROR", "after rotation") + "\n")
        self.assertEqual(self.scan(), (1, 1))
        self.assertEqual(self.offsets()[p]["ino"], os.stat(p).st_ino)
        with open(p, "w") as f:
            f.write(header("ERROR", "truncated") + "\n")
        self.assertEqual(self.scan(), (1, 1))
        self.assertEqual(self.offsets()[p]["off"], os.path.getsize(p))

    def test_cap_of_8_mib(self):
        p = self.write("laravel.log", header("ERROR", "seen") + "\n")
        self.scan()
        grow = header("ERROR", "skipped") + "\n" + header("INFO", "y" * 100) + "\n"
        filler = header("INFO", "z" * 1000) + "\n"
        with open(p, "a") as f:
            f.write(grow + filler * (20 * 1048576 // len(filler)) + header("ERROR", "kept") + "\n")
        os.utime(p, (time.time() - 10, time.time() - 10))
        self.assertEqual(self.scan(), (1, 1))
        self.assertNotIn("skipped", [i["message"] for i in self.store().values()])
        self.assertEqual(self.offsets()[p]["off"], os.path.getsize(p))

    def test_unchanged_file_keeps_its_entry(self):
        p = self.write("laravel.log", header("ERROR", "x") + "\n")
        self.scan()
        before = self.offsets()
        self.assertEqual(self.scan(), (0, 0))
        self.assertEqual(self.offsets(), before)
        self.assertEqual(before[p]["off"], os.path.getsize(p))

    def test_three_newest_files(self):
        for i, name in enumerate(("a.log", "b.log", "c.log", "d.log")):
            self.write(name, header("ERROR", "from " + name) + "\n", age=100 - i * 10)
        self.write(".hidden.log", header("ERROR", "hidden") + "\n", age=1)
        self.write("notes.txt", header("ERROR", "txt") + "\n", age=1)
        self.scan()
        self.assertEqual(sorted(i["message"] for i in self.store().values()), ["from b.log", "from c.log", "from d.log"])

    def test_links_and_folders_left_out(self):
        outside = testlib.write(ROOT + "/outside.log", header("ERROR", "outside") + "\n")
        os.symlink(outside, self.logs + "/zlink.log")
        os.symlink(self.logs + "/gone", self.logs + "/dangling.log")
        os.makedirs(self.logs + "/folder.log")
        os.mkfifo(self.logs + "/fifo.log")
        for n in ("zlink.log", "dangling.log", "folder.log", "fifo.log"):
            t = time.time()
            os.utime(self.logs + "/" + n, (t, t), follow_symlinks=False)
        self.write("a.log", header("ERROR", "a") + "\n", age=200)
        self.write("b.log", header("ERROR", "b") + "\n", age=100)
        self.assertEqual(self.scan(), (2, 2))
        self.assertEqual(sorted(i["message"] for i in self.store().values()), ["a", "b"])
        self.assertEqual(sorted(os.path.basename(k) for k in self.offsets()), ["a.log", "b.log"])

    def test_log_folder_outside_the_website(self):
        shutil.rmtree(self.logs)
        elsewhere = ROOT + "/elsewhere-%d" % self.sid
        testlib.write(elsewhere + "/laravel.log", header("ERROR", "not ours") + "\n")
        os.symlink(elsewhere, self.logs)
        self.assertEqual(self.scan(), (0, 0))
        self.assertEqual(self.store(), {})

    def test_releases_layout_reads_shared_storage(self):
        shared = self.dir + "/shared/storage/logs"
        os.makedirs(shared)
        rel = self.dir + "/releases/20240501-120000"
        os.makedirs(rel)
        os.symlink(self.dir + "/shared/storage", rel + "/storage")
        os.symlink(rel, self.dir + "/current")
        testlib.write(shared + "/laravel.log", exc_entry(file=rel + "/app/Models/User.php"))
        t = time.time() - 10
        os.utime(shared + "/laravel.log", (t, t))
        self.assertEqual(M.scan_logs(self.st, self.site, {"dir": self.dir + "/current"}), (1, 1))
        self.assertEqual(list(self.offsets()), [os.path.realpath(shared) + "/laravel.log"])
        self.assertEqual(list(self.store().values())[0]["file"], "app/Models/User.php")

    def test_invalid_utf8(self):
        self.write("laravel.log", (header("ERROR", "bad ") + "\n").encode() .replace(b"bad ", b"bad \xff\xfe"))
        self.scan()
        self.assertEqual(list(self.store().values())[0]["message"], "bad \ufffd\ufffd")


class Grouping(Base):

    def test_record_and_alert(self):
        self.write("laravel.log", exc_entry(file=self.dir + "/app/Models/User.php", line=7))
        t0 = int(time.time())
        self.assertEqual(self.scan(), (1, 1))
        (iid, rec), = self.store().items()
        self.assertEqual(iid, hashlib.sha1(b"App\\Exceptions\\Boom|app/Models/User.php:7").hexdigest()[:10])
        self.assertEqual(list(rec), ["id", "class", "message", "file", "line", "level", "count", "first", "last",
                                     "status", "trace", "last_log_time"])
        self.assertEqual((rec["class"], rec["message"], rec["file"], rec["line"], rec["level"], rec["count"]),
                         ("App\\Exceptions\\Boom", "Boom", "app/Models/User.php", 7, "ERROR", 1))
        self.assertEqual(rec["first"], rec["last"])
        self.assertGreaterEqual(rec["first"], t0)
        self.assertEqual(rec["status"], "open")
        self.assertEqual(rec["last_log_time"], "2024-05-01 12:00:00")
        self.assertIn("(App\\Exceptions\\Boom(code: 0): Boom at " + self.dir + "/app/Models/User.php:7)", rec["trace"])
        self.assertEqual(self.alerts()[-1][0], "[Quillmoor] %s: new error" % self.name)
        self.assertTrue(self.alerts()[-1][1].startswith("App\\Exceptions\\Boom: Boom<br/>at app/Models/User.php:7<br/>"))

    def test_levels(self):
        text = "".join(header(lv, "lv " + lv) + "\n" for lv in ("DEBUG", "INFO", "NOTICE", "WARNING", "ERROR",
                                                                 "CRITICAL", "ALERT", "EMERGENCY"))
        self.write("laravel.log", text)
        self.assertEqual(self.scan(), (4, 4))
        self.assertEqual(sorted(i["level"] for i in self.store().values()), ["ALERT", "CRITICAL", "EMERGENCY", "ERROR"])

    def test_one_issue_across_releases_and_numbers(self):
        text = (exc_entry(msg="Order 1", file=self.dir + "/releases/20240501-120000/app/X.php")
                + exc_entry(msg="Order 2", file=self.dir + "/current/app/X.php")
                + header("ERROR", "User 123 not found") + "\n" + header("ERROR", "User 456 not found {\"a\":1}") + "\n"
                + header("ERROR", "Job 42 failed") + "\n" + header("ERROR", "Job 43 failed") + "\n"
                + header("ERROR", '{"only":"context"}') + "\n")
        self.write("laravel.log", text)
        self.assertEqual(self.scan(), (5, 7))
        by_msg = {i["message"]: i for i in self.store().values()}
        self.assertEqual(by_msg["Order 2"]["count"], 2)
        self.assertEqual(by_msg["User 456 not found"]["count"], 2)
        self.assertEqual(by_msg[""]["id"], hashlib.sha1(b"msg|").hexdigest()[:10])
        msgs = [m for _, m in self.alerts()]
        self.assertTrue(any(m.startswith("User 456 not found<br/><br/>") for m in msgs))   # no file: empty second line

    def test_counts_reopen_and_ignore(self):
        self.write("laravel.log", header("ERROR", "Repeated") + "\n" * 1 + (header("ERROR", "Repeated") + "\n") * 4)
        self.assertEqual(self.scan(), (1, 5))
        (iid, rec), = self.store().items()
        self.assertEqual(rec["count"], 5)
        self.assertEqual(len(self.alerts()), 1)
        M.set_issue(str(self.sid), iid, "resolved")
        self.write("laravel.log", (header("ERROR", "Repeated", t="2024-05-02 00:00:00") + "\n") * 2, mode="a")
        self.assertEqual(self.scan(), (1, 2))
        rec = self.store()[iid]
        self.assertEqual((rec["status"], rec["count"], rec["last_log_time"]), ("open", 7, "2024-05-02 00:00:00"))
        self.assertAlmostEqual(rec["reopened"], time.time(), delta=5)
        self.assertEqual(self.alerts()[-1][0], "[Quillmoor] %s: recurring error" % self.name)
        M.set_issue(str(self.sid), iid, "ignored")
        self.write("laravel.log", header("ERROR", "Repeated") + "\n", mode="a")
        self.assertEqual(self.scan(), (0, 1))
        self.assertEqual(self.store()[iid]["status"], "ignored")
        self.assertEqual(self.store()[iid]["count"], 8)
        self.assertEqual(len(self.alerts()), 2)

    def test_a_count_at_its_largest_stays_there(self):
        # only a damaged or hand-made store holds one
        self.write("laravel.log", header("ERROR", "Repeated") + "\n")
        self.assertEqual(self.scan(), (1, 1))
        (iid, rec), = self.store().items()
        for most in (2 ** 63 - 1, 2 ** 64 - 1):
            with self.subTest(count=most):
                M._wj(str(self.sid), "issues.json", {iid: dict(rec, count=most)})
                self.write("laravel.log", header("ERROR", "Repeated") + "\n", mode="a")
                self.assertEqual(self.scan(), (0, 1))
                self.assertEqual(self.store()[iid]["count"], most)

    def test_line_numbers_of_any_size(self):
        # beyond 64 bits a number groups as int() reads it, stored as its digits
        lines = [99999999999999999999, 2 ** 70, 2 ** 64 - 1, 2 ** 63 - 1]
        self.write("laravel.log", "".join(exc_entry(msg="Big %d" % i, file=self.dir + "/app/X.php", line=n)
                                          for i, n in enumerate(lines)))
        self.assertEqual(self.scan(), (4, 4))
        store = self.store()
        for i, n in enumerate(lines):
            with self.subTest(line=n):
                iid = hashlib.sha1(("App\\Exceptions\\Boom|app/X.php:%d" % n).encode()).hexdigest()[:10]
                self.assertEqual(store[iid]["line"], n if n < 2 ** 63 else str(n))
                self.assertEqual(store[iid]["message"], "Big %d" % i)
        self.assertIn(self.logs + "/laravel.log", self.offsets())
        self.assertEqual(self.scan(), (0, 0))   # read once, not again each minute
        self.assertEqual(len(self.alerts()), 4)

    def test_huge_line_numbers_are_cut(self):
        # a line number of a few dozen digits is kept whole; a longer one as
        # its first 40 digits and an ellipsis, in the store and the alert,
        # its id still made from all of it
        huge = "1" + "2" * 199999
        cases = [("4" * 40, "4" * 40), ("5" * 41, "5" * 40 + "\u2026"), (huge, huge[:40] + "\u2026")]
        self.write("laravel.log", "".join(exc_entry(msg="Big %d" % i, file=self.dir + "/app/X.php", line=n, frames=1)
                                          for i, (n, _) in enumerate(cases)))
        self.assertEqual(self.scan(), (3, 3))
        store = self.store()
        alerts = self.alerts()
        for i, (n, kept) in enumerate(cases):
            with self.subTest(digits=len(n)):
                iid = hashlib.sha1(("App\\Exceptions\\Boom|app/X.php:" + n).encode()).hexdigest()[:10]
                self.assertEqual(store[iid]["line"], kept)
                self.assertTrue(alerts[i][1].startswith("App\\Exceptions\\Boom: Big %d<br/>at app/X.php:%s<br/>"
                                                        % (i, kept)))
                self.assertLess(len(alerts[i][1]), 1000)
        self.assertLess(os.path.getsize(M.MON + "/%s/issues.json" % self.sid), 40000)   # each trace 6,000 at most
        # a record stored whole before the cut is alerted cut
        iid = list(store)[2]
        store[iid].update(line=huge, status="resolved")
        M._wj(str(self.sid), "issues.json", store)
        self.write("laravel.log", exc_entry(msg="Big 2", file=self.dir + "/app/X.php", line=huge, frames=1), mode="a")
        self.assertEqual(self.scan(), (1, 1))
        self.assertIn("at app/X.php:%s<br/>" % (huge[:40] + "\u2026"), self.alerts()[-1][1])

    def test_cuts(self):
        long_msg = "M" * 400
        self.write("laravel.log", exc_entry(msg=long_msg, file="/x/" + "d" * 100 + "/A.php", frames=200))
        self.scan()
        rec = list(self.store().values())[0]
        self.assertEqual(rec["message"], "M" * 300)
        self.assertEqual(len(rec["trace"]), 6000)
        self.assertIn("M" * 300 + "<br/>", self.alerts()[-1][1])

    def test_huge_class_path_and_stamp_are_cut(self):
        # A tenant's log entry of megabytes: class, file and the header's
        # stamp stay a few hundred characters in the store and the alert,
        # and the id still holds them whole.
        big_cls = "App\\" + "C" * (2 << 20)
        big_file = "/elsewhere/" + "\x01" * (2 << 20)
        stamp = "2024-05-01 12:00:00" + "0" * 100000
        entries = [(big_cls + "A", "/x/app/A.php"), (big_cls + "B", "/x/app/A.php"),   # alike in their first 300
                   ("App\\Small", big_file), ("App\\Small", big_file)]
        for n, (cls, f) in enumerate(entries):
            self.write("laravel.log", exc_entry(cls=cls, file=f, t=stamp, frames=0), mode="w" if n == 0 else "a")
            if n == 0:
                self.seen("laravel.log")   # read from its start, not its last 256 KiB
            self.scan()
        store = self.store()
        ids = {hashlib.sha1(("%s|%s:12" % (c, f)).encode()).hexdigest()[:10] for c, f in entries}
        self.assertEqual(set(store), ids)
        self.assertEqual(sorted(r["count"] for r in store.values()), [1, 1, 2])
        for r in store.values():
            self.assertLessEqual(len(r["class"]), 300)
            self.assertLessEqual(len(r["file"]), 300)
            self.assertEqual(r["last_log_time"], stamp[:300])
        by_cls = sorted((r["class"], r["file"]) for r in store.values())
        self.assertEqual(by_cls, sorted([(big_cls[:300], "/x/app/A.php")] * 2 + [("App\\Small", big_file[:300])]))
        self.assertLess(os.path.getsize(M.MON + "/%s/issues.json" % self.sid), 200000)
        alerts = self.alerts()
        self.assertEqual(len(alerts), 3)
        for _, msg in alerts:
            self.assertLess(len(msg), 8000)
        self.assertTrue(alerts[0][1].startswith(big_cls[:300] + ": Boom<br/>at /x/app/A.php:12"))

    def test_store_limit(self):
        sid = str(self.sid)
        old = {}
        for i in range(500):
            iid = "%010x" % i
            old[iid] = {"id": iid, "status": "resolved" if i % 2 else "open", "last": 1000 + (i // 2), "count": 1}
        M._wj(sid, "issues.json", old)
        self.write("laravel.log", header("ERROR", "newcomer") + "\n")
        self.scan()
        store = self.store()
        self.assertEqual(len(store), 500)
        self.assertNotIn("%010x" % 0, store)          # smallest last, first in file among its ties
        self.assertIn("%010x" % 1, store)
        self.assertEqual(list(store)[-1], [k for k, v in store.items() if v.get("message") == "newcomer"][0])

    def test_an_issue_seen_through_the_scan_is_not_made_new_within_it(self):
        # an ignored issue seen, new distinct errors, then it again: counted
        # through the scan, never alerted; kept while the bound leaves it
        self.st["settings"]["alerts"]["events"] = {"error_spike": False}
        sid = str(self.sid)
        msg = "Ignored thing"
        iid = hashlib.sha1(("msg|" + msg).encode()).hexdigest()[:10]
        for new, kept in ((500, False), (499, True)):
            with self.subTest(new=new):
                shutil.rmtree(M.MON, ignore_errors=True)
                self.p.clear_calls()
                M._wj(sid, "issues.json", {iid: {"id": iid, "class": "", "message": msg, "file": "", "line": 0,
                                                 "level": "ERROR", "count": 7, "first": 1000, "last": 1000,
                                                 "status": "ignored", "trace": header("ERROR", msg)}})
                self.write("laravel.log", header("ERROR", msg) + "\n" +
                           "".join(header("ERROR", "Other %s" % letters(i)) + "\n" for i in range(new)) +
                           header("ERROR", msg) + "\n")
                self.assertEqual(self.scan(), (new, new + 2))
                alerts = self.alerts()
                self.assertEqual(len(alerts), new)
                self.assertFalse([a for a in alerts if msg in a[1]])
                store = self.store()
                self.assertEqual(len(store), min(500, new + 1))
                if kept:
                    self.assertEqual((store[iid]["status"], store[iid]["count"]), ("ignored", 9))
                else:
                    self.assertNotIn(iid, store)

    def test_a_full_store_merges_in_time_linear_in_the_entries(self):
        # the store holding its 500 issues, 40,000 new distinct errors: all
        # listed, the last 500 of them stay, and the scan takes no more than a
        # few times eight times the scan of 5,000 (a loose bound against a
        # stall: the ratio is the tick bench's)
        self.st["settings"]["alerts"]["events"] = {"error_new": False, "error_spike": False}
        sid = str(self.sid)
        full = {"%010x" % i: {"id": "%010x" % i, "message": "old", "status": "open", "last": 1000 + i, "count": 1}
                for i in range(500)}

        took = {}
        for n in (5000, 40000):
            M._wj(sid, "issues.json", full)
            self.write("laravel.log", "".join(header("ERROR", "Failed " + letters(i)) + "\n" for i in range(n)))
            self.seen("laravel.log")
            t0 = time.perf_counter()
            self.assertEqual(self.scan(), (n, n))
            took[n] = time.perf_counter() - t0
            store = self.store()
            self.assertEqual([r["message"] for r in store.values()], ["Failed " + letters(i) for i in range(n - 500, n)])
        self.assertLess(took[40000], 4 * 8 * took[5000] + 2, took)

    def test_a_minute_of_distinct_errors_costs_what_it_reads(self):
        # three logs of 8 MiB, each entry an error of its own (some 450,000),
        # the store full: the scan holds what it read and the ids of what
        # cannot stay, not a record for each
        self.st["settings"]["alerts"]["events"] = {"error_new": False, "error_spike": False}
        sid = str(self.sid)
        M._wj(sid, "issues.json", {"%010x" % i: {"id": "%010x" % i, "message": "old", "status": "open",
                                                 "last": 1000 + i, "count": 1} for i in range(500)})
        n = 0
        for name in ("a.log", "b.log", "c.log"):
            lines = []
            size = 0
            while size < 8 * 1024 * 1024 - 64:
                line = header("ERROR", "Failed %s %s" % (letters(n), letters(n // 456976))) + "\n"
                lines.append(line)
                size += len(line)
                n += 1
            self.write(name, "".join(lines))
            self.seen(name)
        (made, errors), grew = testlib.peak_growth(
            "import qm_monitor as M, qm_common as C",
            "M.scan_logs(%r, C.aa_site(%r), %r)" % (self.st, sid, self.rec), timeout=120)
        self.assertEqual((made, errors), (n, n))
        self.assertEqual(len(self.store()), 500)
        self.assertLess(grew, 96, "MiB more resident while scanning")

    def test_spikes(self):
        self.rec = {"dir": self.dir, "monitor": {"spike": 5}}
        spikes = M.MON + "/spikes.json"
        for n in range(5):
            self.write("laravel.log", header("ERROR", "flood %d" % (n // 3)) + "\n" * 1, mode="a")
        self.scan()
        self.assertEqual(self.alerts()[-1], ("[Quillmoor] %s: error spike" % self.name,
                                             "5 errors in the last minute.<br/>(server %s)" % C.hostname()))
        mark = C.read_json(spikes, {})[str(self.sid)]
        self.assertIsInstance(mark, int)
        self.write("laravel.log", (header("ERROR", "flood 0") + "\n") * 6, mode="a")
        C.write_json(spikes, {str(self.sid): int(time.time()) - 1800})
        n = len(self.alerts())
        self.scan()
        self.assertEqual(len(self.alerts()), n)
        C.write_json(spikes, {str(self.sid): int(time.time()) - 3601})
        self.write("laravel.log", (header("ERROR", "flood 0") + "\n") * 6, mode="a")
        self.scan()
        self.assertEqual(self.alerts()[-1][0], "[Quillmoor] %s: error spike" % self.name)

    def test_spike_threshold_zero_means_50(self):
        self.rec = {"dir": self.dir, "monitor": {"spike": 0}}
        self.write("laravel.log", (header("ERROR", "x") + "\n") * 49)
        self.scan()
        self.assertEqual(C.read_json(M.MON + "/spikes.json", {}), {})
        self.write("laravel.log", (header("ERROR", "x") + "\n") * 50, mode="a")
        self.scan()
        self.assertIn(str(self.sid), C.read_json(M.MON + "/spikes.json", {}))

    def test_switched_off_new_errors_still_grouped(self):
        self.st["settings"]["alerts"]["events"] = {"error_new": False}
        self.write("laravel.log", header("ERROR", "quiet") + "\n")
        self.assertEqual(self.scan(), (1, 1))
        self.assertEqual(self.alerts(), [])

    def test_busy_issue_lock(self):
        holder = testlib.popen("import qm_common, time\nl = qm_common.lock('issues-%d')\nl.__enter__()\n"
                               "print('held', flush=True)\ntime.sleep(8)\n" % self.sid)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            with self.assertRaisesRegex(Exception, "issues-%d" % self.sid):
                self.scan()
        finally:
            holder.kill()
            holder.communicate(timeout=10)


@unittest.skipUnless(laravel.available(), "the packaged Laravel framework is not installed")
class RealApp(Base):

    def test_exception_from_the_app(self):
        d = laravel.install(self.dir, user=accounts.ISOLATED)
        code, out, err = laravel.artisan(d, accounts.ISOLATED, "app:fail", "Order 98765 failed")
        self.assertNotEqual(code, 0)
        log = d + "/storage/logs/laravel.log"
        self.assertIn("RuntimeException(code: 0): Order 98765 failed", testlib.read(log))
        t = time.time() - 5
        os.utime(log, (t, t))
        created, errors = self.scan()
        self.assertEqual((created, errors), (1, 1))
        rec = list(self.store().values())[0]
        with open(d + "/routes/console.php") as f:
            line = [i + 1 for i, l in enumerate(f) if "throw new RuntimeException" in l][0]
        self.assertEqual((rec["class"], rec["message"], rec["file"], rec["line"]),
                         ("RuntimeException", "Order 98765 failed", "routes/console.php", line))
        self.assertIn("[stacktrace]", rec["trace"])
        self.assertTrue(re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", rec["last_log_time"]))
        self.assertEqual(self.alerts()[-1][1].split("<br/>")[:2],
                         ["RuntimeException: Order 98765 failed", "at routes/console.php:%d" % line])


if __name__ == "__main__":
    unittest.main()
