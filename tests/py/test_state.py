import testlib  # noqa: F401  (sets the test root first)

import glob
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

import qm_common as C


def state_bytes():
    with open(C.STATE_FILE, "rb") as f:
        return f.read()


def reset_work():
    if os.path.lexists(C.STATE_FILE):
        if os.path.isdir(C.STATE_FILE) and not os.path.islink(C.STATE_FILE):
            os.rmdir(C.STATE_FILE)
        else:
            os.unlink(C.STATE_FILE)
    for f in glob.glob(C.STATE_FILE + ".bad-*"):
        os.unlink(f)


class JsonFileFormat(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()

    def test_bytes_match_the_interpreters_own_format(self):
        data = {"b": 1, "a": [1, 2.5, None, True, False, {"\u00e9": "\U0001F600 \u2028"}],
                "e": {}, "l": [], "big": 2 ** 63, "neg": -2 ** 63, "f": 100.0, "ctl": "\x00\x1f\x7f\"\\"}
        path = os.path.join(C.WORK, "fmt.json")
        C.write_json(path, data)
        raw = testlib.read(path, binary=True)
        self.assertEqual(raw, json.dumps(data, indent=1).encode("ascii"))
        self.assertFalse(raw.endswith(b"\n"))
        self.assertIn(b'"\\u00e9"', raw)
        self.assertIn(b"\\ud83d\\ude00", raw)
        self.assertEqual(list(C.read_json(path)), ["b", "a", "e", "l", "big", "neg", "f", "ctl"])
        self.assertEqual(C.read_json(path), data)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(glob.glob(path + "*.tmp"), [])

    def test_non_json_values_become_their_text(self):
        path = os.path.join(C.WORK, "odd.json")
        C.write_json(path, {"s": {3}, 1: "one", None: 0, "t": (1, 2)})
        self.assertEqual(C.read_json(path), {"s": "{3}", "1": "one", "null": 0, "t": [1, 2]})

    def test_not_secret_keeps_the_umask_mode(self):
        path = os.path.join(C.WORK, "open.json")
        old = os.umask(0o022)
        try:
            C.write_json(path, [], secret=False)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertEqual(testlib.read(path), "[]")

    def test_missing_folder_fails_and_makes_nothing(self):
        path = os.path.join(C.WORK, "nope", "x.json")
        with self.assertRaises(FileNotFoundError):
            C.write_json(path, {})
        self.assertFalse(os.path.exists(os.path.dirname(path)))

    def test_read_json_defaults(self):
        d = os.path.join(C.WORK, "reads")
        os.makedirs(d, exist_ok=True)
        cases = [
            ("folder", None, "DEF"),
            ("missing", False, "DEF"),
            ("brace", "{", "DEF"),
            ("empty", "", "DEF"),
            ("trailing", "{} x", "DEF"),
            ("badutf8", b'"\xff"', "DEF"),
            ("bom", b'\xef\xbb\xbf{}', "DEF"),
            ("null", "null", None),
            ("array", "[1, 2]", [1, 2]),
            ("text", ' "x" ', "x"),
        ]
        os.makedirs(os.path.join(d, "folder"), exist_ok=True)
        for name, content, want in cases:
            p = os.path.join(d, name)
            if content not in (None, False):
                testlib.write(p, content)
            with self.subTest(name):
                self.assertEqual(C.read_json(p, "DEF"), want)
        sentinel = object()
        self.assertIs(C.read_json(os.path.join(d, "missing"), default=sentinel), sentinel)
        self.assertIsNone(C.read_json(os.path.join(d, "missing")))

    def test_concurrent_writers_of_one_file_never_collide(self):
        path = os.path.join(C.WORK, "shared.json")
        code = ("import qm_common as C, sys\n"
                "for i in range(200): C.write_json(sys.argv[1], {'w': sys.argv[2], 'i': i, 'pad': 'x' * 4000})\n")
        procs = [testlib.popen(code, path, str(n)) for n in range(4)]
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(C.read_json(path)["i"], 199)
        self.assertEqual(glob.glob(path + "*.tmp"), [])


    def test_dead_writers_leftovers_go_at_the_next_write_to_the_folder(self):
        d = os.path.join(C.WORK, "leftovers")
        os.makedirs(d, exist_ok=True)
        dead = int(testlib.python("import os; print(os.getpid())").stdout)
        gone = ["a.json.%d.1a2b3c4.tmp" % dead, "b.json.%d.0abcdef.tmp" % dead]
        kept = ["c.json.%d.0abcdef.tmp" % os.getpid(),   # a live writer (this very process)
                "notes.tmp", "d.json.12ab.abcdef.tmp", "e.json.%d.tmp" % dead, "f.json.%d.xyzxyz.tmp" % dead]
        for name in gone + kept:
            testlib.write(os.path.join(d, name), "partial")
        elsewhere = testlib.write(os.path.join(C.WORK, "g.json.%d.1a2b3c4.tmp" % dead), "partial")
        C.write_json(os.path.join(d, "new.json"), {"x": 1})
        self.assertEqual(sorted(os.listdir(d)), sorted(kept + ["new.json"]))
        self.assertTrue(os.path.exists(elsewhere))
        os.unlink(elsewhere)

    def test_rename_is_synced_before_the_lock_is_let_go(self):
        calls = traced("import qm_common as C; C.update_state(lambda st: None)")
        after = synced_after_rename(self, calls, C.STATE_FILE)
        unlocked = [i for i, c in enumerate(after) if c.startswith("flock(") and "LOCK_UN" in c]
        self.assertTrue(unlocked, after)
        self.assertLess(after.index("SYNCED"), unlocked[0])

    def test_replaced_text_files_are_synced_too(self):
        testlib.write(testlib.rooted("/www/server/php/83/bin/php"), "", mode=0o755)
        calls = traced("import qm_common as C; C.ensure_wrappers('83')")
        for name in ("php", "composer"):
            synced_after_rename(self, calls, os.path.join(C.BIN, "php83", name))


def traced(code):
    """The file calls (openat, rename, fsync, flock) of code run in a fresh interpreter."""
    log = os.path.join(testlib.ROOT, "strace.log")
    subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=openat,rename,renameat,renameat2,fsync,flock,close",
                    sys.executable, "-c", code],
                   check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # "PID call(args)   = result", blanks evened out
    return [" ".join(l.split()[1:]) for l in testlib.read(log).splitlines() if len(l.split()) > 1]


def synced_after_rename(test, calls, target):
    """Checks that the rename onto target is followed by an fsync of its folder
    before any other rename; gives the calls after the rename, "SYNCED" marking
    where that fsync came."""
    renamed = [i for i, c in enumerate(calls) if c.startswith("rename") and '"%s")' % target in c]
    test.assertEqual(len(renamed), 1, calls)
    after = calls[renamed[0] + 1:]
    folder = os.path.dirname(target)
    for i, c in enumerate(after):
        if c.startswith("rename"):
            break
        m = re.match(r'openat\(AT_FDCWD, "%s", .*O_DIRECTORY.*= (\d+)$' % re.escape(folder), c)
        if m:
            synced = [k for k in range(i + 1, len(after)) if after[k] == "fsync(%s) = 0" % m.group(1)]
            test.assertTrue(synced, after)
            after[synced[0]] = "SYNCED"
            return after
    test.fail("no fsync of %s after the rename onto %s: %s" % (folder, target, after))


class Folders(unittest.TestCase):
    def test_modes(self):
        C.ensure_dirs()
        os.chmod(C.WORK, 0o755)
        os.chmod(C.TOOLS, 0o700)
        C.ensure_dirs()
        for d in (C.WORK, C.JOBS, C.ENV_HIST, C.LOCK_DIR):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        self.assertEqual(stat.S_IMODE(os.stat(C.TOOLS).st_mode), 0o700)
        for d in (C.BIN, C.HOMES, C.APP_LOGS):
            self.assertTrue(os.path.isdir(d), d)

    def test_file_in_the_way_fails(self):
        r = testlib.python("import qm_common as C\n"
                           "import os; os.makedirs(os.path.dirname(C.WORK), exist_ok=True); open(C.WORK, 'w').close()\n"
                           "try:\n C.ensure_dirs()\nexcept FileExistsError as e: print(e)\n",
                           env={"QUILLMOOR_ROOT": testlib.ROOT + "/other"})
        self.assertEqual(r.stdout.strip(), "[Errno 17] File exists: %r" % (testlib.ROOT + "/other/www/backup/quillmoor"))


class LoadState(unittest.TestCase):
    DEFAULT = {"apps": {}, "settings": {"env_versions": 10, "log_max_mb": 50}}

    def setUp(self):
        C.ensure_dirs()
        reset_work()

    def test_defaults_without_writing(self):
        self.assertEqual(C.load_state(), self.DEFAULT)
        self.assertFalse(os.path.exists(C.STATE_FILE))
        for content in ("", "{oops", "[1, 2]", "null", b"\xff\xfe"):
            testlib.write(C.STATE_FILE, content)
            with self.subTest(content=content):
                self.assertEqual(C.load_state(), self.DEFAULT)
                self.assertEqual(state_bytes(), content if isinstance(content, bytes) else content.encode())

    def test_present_members_stay(self):
        testlib.write(C.STATE_FILE, '{"x": 1, "settings": {"env_versions": 3}}')
        st = C.load_state()
        self.assertEqual(st, {"x": 1, "settings": {"env_versions": 3, "log_max_mb": 50}, "apps": {}})
        self.assertEqual(list(st), ["x", "settings", "apps"])

    def test_settings_of_another_type_fail(self):
        testlib.write(C.STATE_FILE, '{"settings": []}')
        with self.assertRaises(Exception):
            C.load_state()


class UpdateState(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        reset_work()

    def test_returns_callback_value_and_saves_defaults(self):
        testlib.write(C.STATE_FILE, '{"apps": {"1": {"dir": "/a"}}, "extra": [1]}')
        self.assertEqual(C.update_state(lambda st: 7), 7)
        self.assertEqual(json.loads(state_bytes()),
                         {"apps": {"1": {"dir": "/a"}}, "extra": [1], "settings": {"env_versions": 10, "log_max_mb": 50}})
        # the very dict the callback changed is what is saved; its result object comes back as it is
        marker = object()

        def change(st):
            st["apps"]["2"] = {"dir": "/b"}
            del st["extra"]
            return marker

        self.assertIs(C.update_state(change), marker)
        self.assertEqual(list(C.load_state()["apps"]), ["1", "2"])
        self.assertNotIn("extra", C.load_state())

    def test_raising_callback_saves_nothing_and_frees_the_lock(self):
        C.update_state(lambda st: st["apps"].update({"1": {}}))
        before = state_bytes()

        def boom(st):
            st["apps"].clear()
            raise ValueError("no such app")

        with self.assertRaises(ValueError) as cm:
            C.update_state(boom)
        self.assertEqual(str(cm.exception), "no such app")
        self.assertEqual(state_bytes(), before)
        with C.lock("state", 0):
            pass

    def test_damaged_file_is_set_aside_before_the_save(self):
        testlib.write(C.STATE_FILE, '{"apps": {"1": ')
        C.update_state(lambda st: st["apps"].update({"9": {}}))
        aside = glob.glob(C.STATE_FILE + ".bad-*")
        self.assertEqual(len(aside), 1)
        self.assertEqual(testlib.read(aside[0]), '{"apps": {"1": ')
        self.assertEqual(C.load_state()["apps"], {"9": {}})
        self.assertTrue(any("could not be parsed" in l and aside[0] in l for l in C.tail(C.LOG_FILE)))
        # a second damage in the same second keeps both copies
        testlib.write(C.STATE_FILE, "[]")
        C.update_state(lambda st: None)
        self.assertEqual(len(glob.glob(C.STATE_FILE + ".bad-*")), 2)

    def test_unreadable_file_fails_the_update(self):
        os.mkdir(C.STATE_FILE)
        with self.assertRaises(IsADirectoryError):
            C.update_state(lambda st: st["apps"].update({"1": {}}))
        self.assertTrue(os.path.isdir(C.STATE_FILE))
        self.assertEqual(glob.glob(C.STATE_FILE + ".bad-*"), [])

    def test_eight_processes_increment_without_losing_one(self):
        C.update_state(lambda st: st.update({"n": 0}))
        code = ("import qm_common as C\n"
                "def inc(st): st['n'] += 1\n"
                "for _ in range(200): C.update_state(inc)\n")
        procs = [testlib.popen(code) for _ in range(8)]
        for p in procs:
            out, err = p.communicate(timeout=300)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(C.load_state()["n"], 1600)

    def test_writer_killed_mid_update_leaves_old_or_new(self):
        code = ("import qm_common as C, sys\n"
                "def big(st):\n"
                "    st['n'] = st.get('n', 0) + 1\n"
                "    st['apps'] = {str(i): {'pad': 'y' * 2000} for i in range(500)}\n"
                "C.update_state(big)\n"
                "print('ready', flush=True)\n"
                "while True: C.update_state(big)\n")
        for delay in (0.05, 0.13, 0.31):
            p = testlib.popen(code)
            p.stdout.readline()
            time.sleep(delay)
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            st = json.loads(state_bytes())
            self.assertIsInstance(st["n"], int)
            self.assertEqual(len(st["apps"]), 500)
            with C.lock("state", 0):
                pass
            # whatever the killed writer left half-written goes with the next update
            C.update_state(lambda st: None)
            self.assertEqual(glob.glob(C.STATE_FILE + ".*.tmp"), [])


if __name__ == "__main__":
    unittest.main()
