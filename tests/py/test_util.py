import testlib  # noqa: F401

import os
import re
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
