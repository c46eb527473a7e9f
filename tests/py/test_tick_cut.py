"""Cutting oversized worker and scheduler logs: the exact bytes left, on the
same inode with owner and mode kept; links, hard links, FIFOs and folders
named like logs are never touched; an appender running during the cut."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import re
import stat
import subprocess
import tempfile
import time
import unittest

import accounts

import qm_tick as K

ROOT = testlib.ROOT
MARK = b"[log cut by Quillmoor: older lines removed]\n"
accounts.ensure()
accounts.open_to_users(ROOT)
WWW = accounts.ids("www")


def folder():
    d = tempfile.mkdtemp(dir=ROOT)
    os.chmod(d, 0o755)
    return d


class Bytes(unittest.TestCase):

    def test_exact_bytes(self):
        three = b"line1\nline2\nline3\n"   # 18 bytes; line2 starts at 6
        long_last = b"x\n" + b"y" * 30
        cases = [
            # (content, max_bytes, keep, result; None: unchanged)
            (three, 18, 12, None),                              # exactly the limit
            (three, 17, 12, MARK + b"line3\n"),                 # one byte more; the offset starts line2: dropped too
            (three, 10, 9, MARK + b"line3\n"),                  # offset inside line2
            (three, 10, 13, MARK + b"line2\nline3\n"),          # offset on the line feed before line2
            (three, 10, 18, MARK + b"line2\nline3\n"),          # offset 0: the first line still goes
            (long_last, 10, 10, MARK),                          # no line feed in the kept bytes
            (b"a\n" + b"y" * 20 + b"\n", 10, 10, MARK),         # only the very last byte
            (three, 5, 20, None),                               # limit below keep, file smaller than keep
            (b"z" * 4 + b"\n" + three, 5, 20, MARK + three),    # keep bytes or more: cut, still above the limit
            (MARK + b"old\n" + three, 10, 12, MARK + b"line3\n"),                  # an old marker in the dropped part
            (b"a\n" * 10 + MARK + b"new\n", 10, 60, MARK + b"a\n" * 5 + MARK + b"new\n"),  # one in the tail stays
            (three, 0, 18, MARK + b"line2\nline3\n"),
            (b"", 0, 5, None),
        ]
        d = folder()
        for i, (content, mx, keep, want) in enumerate(cases):
            p = testlib.write(d + "/c%d.log" % i, content, 0o640)
            os.chown(p, *WWW)
            ino = os.stat(p).st_ino
            K._cut(p, mx, keep)
            self.assertEqual(testlib.read(p, binary=True), content if want is None else want, (content, mx, keep))
            st = os.stat(p)
            self.assertEqual((st.st_ino, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                             (ino, WWW[0], WWW[1], 0o640))

    def test_default_keep(self):
        d = folder()
        line = b"%07d the worker processed a job\n"
        size = len(line % 0)
        body = b"".join(line % n for n in range(200000))   # 7 MB
        p = testlib.write(d + "/worker-1.log", body)
        K._cut(p, 6000000)
        out = testlib.read(p, binary=True)
        start = len(body) - 5242880
        self.assertEqual(out, MARK + body[body.index(b"\n", start) + 1:])
        self.assertTrue(out[len(MARK):].startswith(line % (start // size + 1)))

    def test_nothing_to_cut(self):
        d = folder()
        big = b"q\n" * 100
        target = testlib.write(d + "/target", big)
        os.symlink(target, d + "/link.log")
        os.mkdir(d + "/dir.log")
        os.link(target, d + "/hard.log")
        for name in ("link.log", "dir.log", "hard.log", "missing.log", ""):
            K._cut(d + "/" + name, 10, 20)
        self.assertEqual(testlib.read(target, binary=True), big)
        self.assertTrue(os.path.isdir(d + "/dir.log"))
        self.assertFalse(os.path.exists(d + "/missing.log"))

    def test_fifo_never_blocks(self):
        d = folder()
        os.mkfifo(d + "/pipe.log")
        # a cut that opened the FIFO for reading would wait here for a writer
        testlib.python("import qm_tick; qm_tick._cut(%r, 0, 0); qm_tick._cut(%r, -1, 0)"
                       % (d + "/pipe.log", d + "/pipe.log"), timeout=20)
        self.assertTrue(stat.S_ISFIFO(os.lstat(d + "/pipe.log").st_mode))

    def test_appender_during_the_cut(self):
        # the site user's worker appends whole lines with >> while root cuts
        d = folder()
        os.chown(d, *WWW)
        p = d + "/worker-2.log"
        writer = subprocess.Popen(
            ["setpriv", "--reuid=%d" % WWW[0], "--regid=%d" % WWW[1], "--clear-groups", "/bin/sh", "-c",
             'exec >> "$1"; n=0; while :; do n=$((n+1)); printf "%09d processed\\n" "$n"; done', "sh", p])
        try:
            testlib.wait_for(lambda: os.path.exists(p) and os.path.getsize(p) > 200000)
            cuts = 0
            deadline = time.time() + 10
            while cuts < 20 and time.time() < deadline:
                if os.path.getsize(p) > 100000:
                    K._cut(p, 100000, 50000)
                    cuts += 1
        finally:
            writer.kill()
            writer.wait()
        self.assertGreater(cuts, 0)
        out = testlib.read(p, binary=True)
        self.assertTrue(out.startswith(MARK))
        body = out[len(MARK):]
        lines = body.split(b"\n")
        self.assertEqual(lines[-1], b"")     # the writer was killed between writes of whole lines
        nums = []
        for ln in lines[:-1]:
            if ln + b"\n" == MARK:
                continue
            self.assertTrue(re.match(rb"^\d{9} processed$", ln), ln)
            nums.append(int(ln[:9]))
        self.assertEqual(nums, sorted(nums))
        self.assertEqual(os.stat(p).st_uid, WWW[0])


if __name__ == "__main__":
    unittest.main()
