import testlib  # noqa: F401

import json
import os
import re
import subprocess
import sys
import unittest

import accounts

import qm_common as C
import qm_jobs as J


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

    def test_writers_of_one_log_take_turns_while_room_comes_and_goes(self):
        # Five writers of both logs on a small tmpfs that a filler keeps
        # full, freeing and taking a few pages again and again: a line is
        # in a log whole or not at all, glued to none, and each that the
        # job log's writer was told is written is there. A race: three
        # rounds, in most of which a cut-back without turns lost lines.
        for n in range(3):
            r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", _TURNS],
                               env=dict(os.environ, QUILLMOOR_ROOT=testlib.ROOT + "/turns%d" % n),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
            if r.returncode != 0 and "unshare failed" in r.stderr or r.stdout.startswith("no mount"):
                self.skipTest("no mount namespace or tmpfs here: " + (r.stderr or r.stdout)[-200:])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assert_turns_taken(json.loads(r.stdout), n)

    def assert_turns_taken(self, out, n):
        told, refused = set(), 0
        for ok, failed in out["writers"]:
            told.update(ok)
            refused += failed
        self.assertGreater(refused, 0)   # the disk did fill
        for name, stamp in (("actions", r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "), ("job", "")):
            with self.subTest(log=name, round=n):
                text = out[name]
                self.assertTrue(text.endswith("\n"), text[-200:])
                seen = []
                for line in text[:-1].split("\n"):
                    m = re.match("^" + stamp + r"(w\d+ \d+) (\d+) (x*)$", line)
                    self.assertTrue(m and len(m.group(3)) == int(m.group(2)), line[:200])
                    seen.append(m.group(1))
                self.assertEqual(len(seen), len(set(seen)))
                self.assertGreater(len(seen), 20)
                if name == "job":
                    self.assertEqual(sorted(told - set(seen)), [])

    def test_a_writer_waits_its_turn(self):
        import fcntl
        C.log("turn begun")
        with open(C.LOG_FILE, "a") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            p = testlib.popen("import qm_common as C\nprint('writing', flush=True)\nC.log('my turn')\n")
            try:
                self.assertEqual(p.stdout.readline().strip(), "writing")
                ino = ":%d" % os.fstat(held.fileno()).st_ino

                def waiting():
                    with open("/proc/locks") as f:
                        return any("->" in l and l.split()[6].endswith(ino) for l in f)
                testlib.wait_for(waiting)
                self.assertTrue(testlib.action_log().endswith(" turn begun\n"))
            finally:
                fcntl.lockf(held, fcntl.LOCK_UN)
                _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertTrue(testlib.action_log().endswith(" my turn\n"))

    def test_a_cut_line_left_behind_stays_a_line_of_its_own(self):
        # as a writer killed between its short write and its cut-back leaves
        # it, or one that takes no lock; a job log holds its commands' output
        # as they wrote it
        C.log("cut begun")
        with open(C.LOG_FILE, "a") as f:
            f.write("cut short by a full di")
        C.log("after the cut")
        self.assertRegex(testlib.action_log(),
                         r" cut begun\ncut short by a full di\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d after the cut\n$")
        job = testlib.write(C.JOBS + "/cut.log", "Installing... 40%")
        J.say("cut", "done")
        self.assertEqual(testlib.read(job), "Installing... 40%done\n")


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


# A child in a mount namespace of its own: the work folder a 1 MiB tmpfs that
# a filler keeps full but for a page or two it frees and takes again, five
# writers of 400 lines each, half to each log, of up to 3,000 bytes ("w<n>
# <i> <length> x..."); prints each log's text and, per writer, the job-log
# lines it was told are written and how many it was refused.
_TURNS = r'''
import json, os, subprocess, sys
# the writers get the environment this was given: a sanitized build's modules
# take the sanitizer's runtime out of it when they are loaded
env = dict(os.environ)
import qm_common as C
import qm_jobs as J
os.makedirs(C.WORK, exist_ok=True)
if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", C.WORK]).returncode != 0:
    print("no mount")
    sys.exit(0)
C.ensure_dirs()
FILLER = r"""
import os, random, sys, time
rnd = random.Random(1)
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)
page = bytes(4096)
parent = os.getppid()
print("filling", flush=True)
while os.getppid() == parent:
    try:
        while True:
            os.write(fd, page)
    except OSError:
        pass
    os.ftruncate(fd, max(0, os.lseek(fd, 0, os.SEEK_END) - 4096 * rnd.randint(1, 2)))
    os.lseek(fd, 0, os.SEEK_END)
    time.sleep(0)
"""
WRITER = r"""
import json, random, sys
import qm_common as C, qm_jobs as J
w = int(sys.argv[1])
rnd = random.Random(w)
ok, failed = [], 0
sys.stdin.readline()
for i in range(400):
    n = rnd.randrange(3000)
    key = "w%d %d" % (w, i)
    m = "%s %d %s" % (key, n, "x" * n)
    if i % 2:
        C.log(m)
        continue
    try:
        J.say("turns", m)
        ok.append(key)
    except OSError:
        failed += 1
print(json.dumps([ok, failed]))
"""
filler = subprocess.Popen([sys.executable, "-c", FILLER, C.WORK + "/.fill"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, universal_newlines=True)
try:
    assert filler.stdout.readline().strip() == "filling"
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, str(w)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                universal_newlines=True, env=env) for w in range(5)]
    for p in writers:
        p.stdin.write("go\n")
        p.stdin.flush()
    got = [json.loads(p.communicate(timeout=300)[0]) for p in writers]
    assert all(p.returncode == 0 for p in writers)
finally:
    filler.kill()
    filler.wait()
out = {"writers": got}
for n, path in (("actions", C.LOG_FILE), ("job", C.JOBS + "/turns.log")):
    with open(path) as f:
        out[n] = f.read()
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
