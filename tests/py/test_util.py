import testlib  # noqa: F401

import json
import os
import re
import subprocess
import sys
import unittest

import accounts

import qm_common as C


class ActionLog(unittest.TestCase):
    def test_lines(self):
        C.log("app created")
        C.log("two\nlines")
        lines = C.tail(C.LOG_FILE)[-3:]
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d app created$")
        self.assertRegex(lines[1], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d two$")
        self.assertEqual(lines[2], "lines")

    def test_unwritable_work_folder_is_silent(self):
        r = testlib.python("import qm_common as C, os\n"
                           "os.makedirs(os.path.dirname(C.WORK)); open(C.WORK, 'w').close()\n"
                           "print(C.log('lost'))\n", env={"QUILLMOOR_ROOT": testlib.ROOT + "/nolog"})
        self.assertEqual(r.stdout.strip(), "None")

    def test_a_full_disk_leaves_every_line_whole(self):
        # The work folder a small tmpfs of a mount namespace of the child's
        # own (gone with it, whatever happens): filled up, a line that
        # reaches past the last page a log file has is written short. Then
        # room again. The job log is appended the same way.
        r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", _FULL_DISK],
                           env=dict(os.environ, QUILLMOOR_ROOT=testlib.ROOT + "/fulldisk"),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        for name, stamped in (("actions", True), ("job", False)):
            with self.subTest(log=name):
                text, tried, full, room = out[name]
                self.assertTrue(text.endswith("\n"), text[-200:])
                lines = text[:-1].split("\n")
                if stamped:
                    for l in lines:
                        self.assertRegex(l, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
                    lines = [l[20:] for l in lines]
                self.assertEqual([l for l in lines if l not in tried], [])   # none cut, none glued
                self.assertEqual(lines[-len(room):], room)
                self.assertLess(len(lines), len(tried))   # it did fill up
                if not stamped:
                    self.assertEqual(full, "No space left on device")   # the job's writer is told


# A child in a mount namespace of its own: the work folder a 64 KiB tmpfs,
# each log begun, the disk filled, lines of growing length written, the
# filler gone and more lines; prints each log's text, the lines tried, the
# error the job log's writer got and the lines written once room was back.
_FULL_DISK = r'''
import json, os, subprocess
import qm_common as C, qm_jobs as J
os.makedirs(C.WORK, exist_ok=True)
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", C.WORK], check=True)
C.ensure_dirs()
job = C.JOBS + "/full.log"
writers = {"actions": C.log, "job": lambda m: J.say("full", m)}
tried = {n: ["%s begun" % n] for n in writers}
for n, w in writers.items():
    w(tried[n][0])
fill = C.WORK + "/.fill"
with open(fill, "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"\0" * 512)
    except OSError:
        pass
full = {n: None for n in writers}
for i in range(40):
    for n, w in writers.items():
        m = "%s %d %s" % (n, i, "x" * (37 * i))
        tried[n].append(m)
        try:
            w(m)
        except OSError as e:
            full[n] = e.strerror
os.unlink(fill)
room = {n: [] for n in writers}
for i in range(5):
    for n, w in writers.items():
        m = "%s room %d" % (n, i)
        tried[n].append(m)
        room[n].append(m)
        w(m)
out = {}
for n, path in (("actions", C.LOG_FILE), ("job", job)):
    with open(path) as f:
        out[n] = [f.read(), tried[n], full[n], room[n]]
print(json.dumps(out))
'''


class Tail(unittest.TestCase):
    def path(self, name, data):
        return testlib.write(testlib.ROOT + "/tail/" + name, data)

    def test_cut_at_max_bytes(self):
        p = self.path("exact", b"first\nsecond\n")           # 13 bytes
        self.assertEqual(C.tail(p, max_bytes=13), ["first", "second"])
        self.assertEqual(C.tail(p, max_bytes=12), ["second"])  # 'irst' is dropped
        p = self.path("boundary", b"aa\nbb\ncc\n")
        self.assertEqual(C.tail(p, max_bytes=6), ["cc"])         # cut falls at a line start
        p = self.path("nolf", b"abcdefgh")
        self.assertEqual(C.tail(p, max_bytes=4), [])

    def test_lines_and_decoding(self):
        p = self.path("mixed", b"a\r\nb\rc\nd\xffe\x0bf\xe2\x80\xa8g\n\nh")
        self.assertEqual(C.tail(p), ["a", "b", "c", "d\ufffde", "f", "g", "", "h"])
        self.assertEqual(C.tail(p, 2), ["", "h"])

    def test_unreadable(self):
        self.assertEqual(C.tail(testlib.ROOT + "/nope"), [])
        os.makedirs(testlib.ROOT + "/tail/dir", exist_ok=True)
        self.assertEqual(C.tail(testlib.ROOT + "/tail/dir"), [])


class TailOfFilesASiteUserPlanted(unittest.TestCase):
    def test_fifos_and_links_in_a_users_folder(self):
        accounts.ensure()
        d = testlib.ROOT + "/applogs/12"
        os.makedirs(d)
        os.chown(d, *accounts.ids(accounts.ISOLATED))
        os.mkfifo(d + "/worker.log")
        os.symlink("worker.log", d + "/via-link.log")
        secret = testlib.write(testlib.ROOT + "/secret.txt", "root only\n", 0o600)
        os.symlink(secret, d + "/schedule.last")
        testlib.write(d + "/own.log", "ok\n")
        os.symlink("own.log", d + "/inside.log")
        # A FIFO would hang a plain reader for good: read in a child with a limit.
        names = ["worker.log", "via-link.log", "schedule.last", "inside.log"]
        r = testlib.python("import qm_common as C, sys\nprint([C.tail(p) for p in sys.argv[1:]])",
                           *[d + "/" + n for n in names], timeout=15)
        self.assertEqual(r.stdout.strip(), repr([[], [], [], ["ok"]]))
        # outside any user's folder a link is followed as before
        os.symlink(secret, testlib.ROOT + "/tail-link")
        self.assertEqual(C.tail(testlib.ROOT + "/tail-link"), ["root only"])

    def test_appended_while_reading_is_bounded(self):
        p = testlib.write(testlib.ROOT + "/tail/growing", b"")
        w = open(p, "ab")
        stop = []
        import threading
        def writer():
            while not stop:
                w.write(b"line\n" * 20000)
                w.flush()
        t = threading.Thread(target=writer)
        t.start()
        try:
            for _ in range(20):
                self.assertLessEqual(len(C.tail(p, 10 ** 9, max_bytes=1000)), 2 * 1000 // 5)
        finally:
            stop.append(1)
            t.join()
            w.close()


class Human(unittest.TestCase):
    def test_table(self):
        cases = [(0, "0 B"), (1023, "1023 B"), (1023.9, "1023 B"), (-1, "-1 B"), (1024, "1.0 KB"),
                 (1280, "1.2 KB"), (1536, "1.5 KB"), (1048575, "1024.0 KB"), (1048576, "1.0 MB"),
                 (1073741824, "1.0 GB"), (1099511627776, "1.0 TB"), (1024 ** 5, "1024.0 TB"),
                 ("2048", "2.0 KB"), (" 1e3 ", "1000 B"), (None, "-"), ("abc", "-"), ([], "-"),
                 (1126.4, "1.1 KB"), (1177.6, "1.1 KB")]
        for n, text in cases:
            with self.subTest(n=n):
                self.assertEqual(C.human(n), text)


class HostAndSize(unittest.TestCase):
    def test_hostname(self):
        h = C.hostname()
        self.assertIsInstance(h, str)
        self.assertTrue(h)

    def test_dir_size(self):
        d = testlib.ROOT + "/size"
        testlib.write(d + "/a", b"x" * 100)
        testlib.write(d + "/sub/b", b"y" * 50)
        big = testlib.write(testlib.ROOT + "/outside/big", b"z" * 100000)
        os.symlink(big, d + "/link-to-big")
        os.symlink(testlib.ROOT + "/outside", d + "/link-to-dir")
        os.symlink("/no/such", d + "/broken")
        want = 150 + len(big) + len("/no/such")
        self.assertEqual(C.dir_size(d), want)
        self.assertEqual(C.dir_size(testlib.ROOT + "/missing"), 0)
        self.assertEqual(C.dir_size(d + "/a"), 0)


if __name__ == "__main__":
    unittest.main()
