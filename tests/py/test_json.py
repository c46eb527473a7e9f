"""JSON straight between files and Python objects: the reader's shared cases
against the interpreter's json.loads, the writer's bytes against json.dumps,
and values that hold themselves or nest too deep."""
import testlib  # noqa: F401  (sets the test root first)

import collections
import enum
import gc
import glob
import json
import os
import re
import sys
import unittest

import qm_common as C

CASES = os.path.join(testlib.FIXTURES, "json_cases.txt")
DEF = object()


def shared_cases():
    """(line number, input bytes, expected json.dumps text or "error")."""
    out = []
    with open(CASES, "rb") as f:
        for n, line in enumerate(f.read().split(b"\n"), 1):
            if not line or line.startswith(b"#"):
                continue
            cols = line.split(b"\t")
            raw = re.sub(rb"\\x\{([0-9a-f]{2})\}", lambda m: bytes([int(m.group(1), 16)]), cols[0])
            out.append((n, raw, cols[1].decode("ascii")))
    return out


def interpreter_reads(raw):
    """What the interpreter's read_json makes of a file: text opened as UTF-8, json.loads."""
    try:
        return json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError):
        return DEF


class Reader(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        self.path = os.path.join(C.WORK, "case.json")

    def test_shared_cases_read_as_the_interpreter_reads_them(self):
        cases = shared_cases()
        self.assertGreater(len(cases), 50)
        for n, raw, want in cases:
            with self.subTest(line=n, raw=raw):
                theirs = interpreter_reads(raw)
                self.assertEqual("error" if theirs is DEF else json.dumps(theirs), want, "the table is wrong")
                testlib.write(self.path, raw)
                ours = C.read_json(self.path, DEF)
                if theirs is DEF:
                    self.assertIs(ours, DEF)
                else:
                    # dumps tells 1 from 1.0 and True, keeps member order and shows NaN
                    self.assertEqual(json.dumps(ours), json.dumps(theirs))

    def test_texts_dense_with_escapes_read_as_the_interpreter_reads_them(self):
        # Traces are an escape every few bytes: each other kind of byte, and
        # each fault, at every place of such a text, written as other
        # writers write it (raw UTF-8, escaped slashes, \\u forms).
        import random
        rnd = random.Random(11)
        dense = "ab /\"\\\n\t\r\b\f"
        base = "".join(rnd.choice(dense) for _ in range(150))
        odd = ["\u00e9", "\u20ac", "\U0001F600", "\x7f", "\\" * 7, "/" * 3]
        forms = [lambda t: json.dumps(t), lambda t: json.dumps(t, ensure_ascii=False),
                 lambda t: json.dumps(t).replace("/", "\\/"),
                 lambda t: '"%s"' % "".join("\\u%04x" % ord(c) if c in "\na" else json.dumps(c)[1:-1] for c in t)]
        faults = ["\\x", "\\u12g4", "\x01", "\x1f", '"', "\\\x01", "\\u00"]
        for at in range(0, 151, 3):
            for c in odd:
                text = base[:at] + c + base[at:]
                for k, form in enumerate(forms):
                    raw = ("[" + form(text) + "]").encode("utf-8")
                    with self.subTest(at=at, c=c, form=k):
                        testlib.write(self.path, raw)
                        self.assertEqual(C.read_json(self.path, DEF), [text])
            body = json.dumps(base)[1:-1]
            for f in faults:
                raw = ('["' + body[:at] + f + body[at:] + '"]').encode("utf-8")
                with self.subTest(at=at, fault=f):
                    testlib.write(self.path, raw)
                    theirs, ours = interpreter_reads(raw), C.read_json(self.path, DEF)
                    if theirs is DEF:
                        self.assertIs(ours, DEF)
                    else:
                        self.assertEqual(ours, theirs)

    def test_keys_and_short_texts_met_again_after_a_longer_escaped_text(self):
        # a text with escapes is decoded into room that a later, longer one
        # moves: what was met before must still be found, and whole
        for raw in ('{"a\\nb": 1, "k": "%s\\n", "a\\nb": 2}' % ("x" * 400),
                    '{"v1": "%s\\n", "a\\nb": 1, "v2": "%s\\n", "a\\nb": 2}' % ("y" * 200000, "x" * 700000),
                    '["a\\n", "%s\\n", "a\\n", {"a\\n": "a\\n"}]' % ("z" * 100000)):
            with self.subTest(size=len(raw)):
                testlib.write(self.path, raw)
                self.assertEqual(C.read_json(self.path), json.loads(raw))

    def test_blocks_of_escapes_read_as_the_interpreter_reads_them(self):
        # Each odd form at every place of a text dense with short escapes,
        # so that it falls at each byte of a block of sixty-four, read by
        # the Python reader and by the one for C++ callers (a job record).
        import qm_jobs as J
        jid = "20261217-000000-abcdef"
        body = (b"\\n\\n" + b"a" * 59 + b"\\\\a\\t\\/b\\r" * 12)
        odd = [b"\\" + bytes([c]) for c in (0x80, 0xA3, 0xC3, 0xD7, 0xDF, 0xFF)]
        odd += [b"\xc3\xa9", b"\xe9", b"\xed\xa0\x80", b"\\u00e9", b"\\ud83d\\ude00", b"\\u12",
                b"\\\\\\\"", b"\\\\\"", b"\\\\\\", b"\\x", b"\x01", b"\x7f"]
        # the issue's own: a backslash and a high byte closing a block
        cases = [b'"\\n\\n' + b"a" * 59 + b"\\" + bytes([c]) + b"a" * 30 + b'"' for c in range(0x80, 0x100)]
        for at in range(0, 140):
            for o in odd:
                cases.append(b'"' + body[:at] + o + body[at:] + b'"')
        for raw in cases:
            with self.subTest(raw=raw[:8] + b"..." + raw[-40:]):
                theirs = interpreter_reads(raw)
                testlib.write(self.path, raw)
                ours = C.read_json(self.path, DEF)
                testlib.write(J._jpath(jid), b'{"v": ' + raw + b"}")
                record = J.get(jid)
                if theirs is DEF:
                    self.assertIs(ours, DEF)
                    self.assertIsNone(record)
                    continue
                self.assertEqual(ours, theirs)
                # a well-formed text: its kind is its own characters'
                self.assertEqual(ours.isascii(), all(ord(c) < 128 for c in ours))
                self.assertEqual(ours.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass"), ours)
                if any("\ud800" <= c <= "\udfff" for c in theirs):
                    continue  # the C++ record holds UTF-8: a lone surrogate is U+FFFD there
                self.assertEqual(record, {"v": theirs})

    def test_big_integers_and_lone_surrogates_come_back_exactly(self):
        testlib.write(self.path, '{"n": 123456789012345678901234567890, "m": -18446744073709551617, '
                                 '"s": "a\\ud800b", "\\udfff": 1}')
        v = C.read_json(self.path)
        self.assertEqual(v, {"n": 123456789012345678901234567890, "m": -18446744073709551617,
                             "s": "a\ud800b", "\udfff": 1})
        self.assertIs(type(v["n"]), int)

    def test_repeated_keys_keep_the_first_place(self):
        testlib.write(self.path, '{"a": 1, "b": 2, "a": 3}')
        v = C.read_json(self.path)
        self.assertEqual(list(v.items()), [("a", 3), ("b", 2)])

    def test_keys_are_shared_texts(self):
        testlib.write(self.path, '[{"site_id": 1}, {"site_id": 2}]')
        a, b = C.read_json(self.path)
        self.assertIs(list(a)[0], list(b)[0])

    def test_keys_are_freed_with_their_value(self):
        # a key kept for good would make a long-running reader of ever new
        # keys (issue ids, job ids) grow without end
        testlib.write(self.path, '{"k1f3a9c": 1}')
        key = next(iter(C.read_json(self.path)))
        self.assertLess(sys.getrefcount(key), 100)

    def test_the_garbage_collector_is_left_as_found(self):
        # it is held off while a value is built, and only then
        for text in ('[{"a": [1]}]', "[{"):
            testlib.write(self.path, text)
            self.assertTrue(gc.isenabled())
            C.read_json(self.path)
            self.assertTrue(gc.isenabled())
            gc.disable()
            try:
                C.read_json(self.path)
                self.assertFalse(gc.isenabled())
            finally:
                gc.enable()

    def test_deep_nesting_fails_like_the_interpreter(self):
        deep = "[" * 200000 + "]" * 200000
        testlib.write(self.path, deep)
        self.assertIs(C.read_json(self.path, DEF), DEF)
        self.assertIs(interpreter_reads(deep.encode()), DEF)
        # as the state file: defaults for readers; an update fails and keeps
        # the file, since too deep for the interpreter is no damage
        testlib.write(C.STATE_FILE, '{"apps": ' + deep + "}")
        self.assertEqual(C.load_state()["apps"], {})
        with self.assertRaises(RecursionError):
            C.update_state(lambda st: None)
        self.assertEqual(os.path.getsize(C.STATE_FILE), len(deep) + 10)
        self.assertEqual(glob.glob(C.STATE_FILE + ".bad-*"), [])
        with C.lock("state", 0):
            pass
        os.unlink(C.STATE_FILE)
        shallow = "[" * 100 + "]" * 100
        testlib.write(self.path, shallow)
        self.assertEqual(C.read_json(self.path), json.loads(shallow))


class Color(enum.IntEnum):
    RED = 1


class Tagged(int):
    def __str__(self):
        return "tag"


def moved_to_end():
    d = collections.OrderedDict([("b", 1), ("a", {"y": 1, "x": 2})])
    d.move_to_end("b")
    d["a"] = collections.OrderedDict([("y", 1), ("x", 2)])
    d["a"].move_to_end("y")
    return d


class Listed(dict):
    """A dict that lists its members in reverse."""
    def items(self):
        return list(reversed(list(dict.items(self))))


class Writer(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        self.path = os.path.join(C.WORK, "out.json")

    def written(self, data):
        C.write_json(self.path, data)
        return testlib.read(self.path, binary=True)

    def test_bytes_are_json_dumps_with_one_blank_indent(self):
        values = [
            {"big": 2 ** 64, "bigger": -2 ** 70, "huge": 10 ** 40, "edge": [2 ** 63 - 1, -2 ** 63, 2 ** 63]},
            {"lone": "a\ud800b", "\udc00key": "\udfff", "pair": "\ud83d\ude00"},
            ["latin \u00e9\u00ff", "bmp \u2028\uffff", "astral \U0001F600\U0010FFFF", "ctl \x00\x1f\x7f\"\\/"],
            {"e": {}, "l": [], "n": [[], [{}], {"x": []}]},
            [0.0, -0.0, 1e16, 1e-5, 0.1, 100.0, float("inf"), float("-inf"), 1.5e300],
            {1: "int key", 2.5: "float key", True: "bool key", None: "null key"},
            {Color.RED: "enum key", Tagged(5): "int subclass key", 2 ** 70: "big key"},
            moved_to_end(), Listed(a=1, b=2),
            [True, False, None, Color.RED, (1, (2, 3))],
            "top-level text", 7, [],
        ]
        for v in values:
            with self.subTest(v=v):
                self.assertEqual(self.written(v), json.dumps(v, indent=1).encode("ascii"))

    def test_long_texts_with_escapes_anywhere_round_trip(self):
        # Runs longer than the sixteen bytes checked at once, with the byte
        # that needs an escape at every place of such a block.
        import random
        rnd = random.Random(5)
        alphabet = "ab/ #\"\\\n\x00\x1f\x7f\x80\u00e9\u00ff\u2028\U0001F600\ud800"
        texts = ["x" * k + c + "y" * (40 - k) for k in range(33) for c in "\"\\\x7f\x80\u00e9\n"]
        texts += ["".join(rnd.choice(alphabet) for _ in range(rnd.randrange(120))) for _ in range(300)]
        for v in ([t for t in texts if "\ud800" not in t], texts, {t: t for t in texts}):
            with self.subTest(kind=type(v).__name__):
                self.assertEqual(self.written(v), json.dumps(v, indent=1).encode("ascii"))
                self.assertEqual(C.read_json(self.path, None), v)

    def test_texts_dense_with_escapes_are_written_as_the_interpreter_writes_them(self):
        # Each character that needs a longer form, at every place of a text
        # that is an escape every few bytes: also the controls whose low
        # bits are those of one with a short escape.
        import random
        rnd = random.Random(12)
        dense = "ab /\"\\\n\t\r\b\f"
        base = "".join(rnd.choice(dense) for _ in range(150))
        odd = ["\x00", "\x01", "\x0b", "\x18", "\x19", "\x1a", "\x1c", "\x1d", "\x1f", "\x7f", "\x80",
               "\u00e9", "\u00ff", "\u20ac", "\U0001F600", "\ud800"]
        texts = [base] + [base[:at] + c + base[at:] for at in range(0, 151, 2) for c in odd]
        for i in range(0, len(texts), 100):
            batch = texts[i:i + 100]
            with self.subTest(first=i):
                self.assertEqual(self.written(batch), json.dumps(batch, indent=1).encode("ascii"))
                self.assertEqual(C.read_json(self.path, None), batch)

    def test_nan_is_written_as_the_interpreter_writes_it(self):
        self.assertEqual(self.written([float("nan")]), b"[\n NaN\n]")

    def test_save_and_update_write_the_same_bytes(self):
        st = {"apps": {"7": {"n": 2 ** 80, "s": "\ud800"}}, "settings": {"env_versions": 10, "log_max_mb": 50}}
        C.save_state(st)
        self.assertEqual(testlib.read(C.STATE_FILE, binary=True), json.dumps(st, indent=1).encode())
        C.update_state(lambda s: None)
        self.assertEqual(testlib.read(C.STATE_FILE, binary=True), json.dumps(st, indent=1).encode())
        self.assertEqual(C.load_state(), st)


def cyclic_values():
    a = []
    a.append(a)
    d = {}
    d["me"] = d
    t = [1]
    t.append((2, t))
    inner = {"x": []}
    inner["x"].append(inner)
    return [("list", a), ("dict", d), ("tuple", t), ("nested", [inner])]


def deep_value(n=200000):
    v = []
    for _ in range(n):
        v = [v]
    return v


def depth(v):
    """How many lists deep v goes, without recursing."""
    d = 0
    while isinstance(v, list):
        d += 1
        v = v[0] if v else None
    return d


# The deepest nesting of containers the system reads back.
MAX_DEPTH = 1000


class DeepAndCircular(unittest.TestCase):
    def setUp(self):
        C.ensure_dirs()
        self.path = os.path.join(C.WORK, "never.json")
        if os.path.exists(self.path):
            os.unlink(self.path)

    def assert_nothing_written(self):
        self.assertFalse(os.path.exists(self.path))
        self.assertEqual(glob.glob(os.path.join(C.WORK, "*.tmp")), [])

    def test_circular_values_fail_before_writing(self):
        for name, v in cyclic_values():
            with self.subTest(name):
                with self.assertRaises(ValueError) as cm:
                    C.write_json(self.path, v)
                self.assertEqual(str(cm.exception), "Circular reference detected")
                with self.assertRaises(ValueError):
                    json.dumps(v)
                self.assert_nothing_written()

    def test_deep_values_fail_before_writing(self):
        v = deep_value()
        with self.assertRaises(RecursionError):
            C.write_json(self.path, v)
        self.assert_nothing_written()
        ok = deep_value(200)
        C.write_json(self.path, ok)
        self.assertEqual(C.read_json(self.path), ok)

    def test_the_writer_refuses_what_the_reader_would_not_take(self):
        # one level past the reader's depth: far inside 3.12's own limit,
        # so only the writer's own depth refuses it
        C.update_state(lambda st: st["apps"].update({"1": {"dir": "/a"}}))
        before = testlib.read(C.STATE_FILE, binary=True)
        over = {"apps": {}, "deep": deep_value(MAX_DEPTH - 1)}
        with self.assertRaises(RecursionError):
            C.save_state(over)
        with self.assertRaises(RecursionError):
            C.update_state(lambda st: st.update({"deep": deep_value(MAX_DEPTH - 1)}))
        with self.assertRaises(RecursionError):
            C.write_json(self.path, deep_value(MAX_DEPTH))
        self.assertEqual(testlib.read(C.STATE_FILE, binary=True), before)
        self.assert_nothing_written()
        with C.lock("state", 0):
            pass

        # the deepest state the writer takes (3.7's limit counts the test's
        # frames, so it may be less) reads back whole, also from far down
        # the caller's stack, and the next update keeps it
        n = MAX_DEPTH - 2
        while True:
            try:
                C.update_state(lambda st: st.update({"deep": deep_value(n)}))
                break
            except RecursionError:
                n -= 1
        self.assertGreater(n, MAX_DEPTH - 100)
        saved = testlib.read(C.STATE_FILE, binary=True)
        self.assertEqual(depth(C.load_state()["deep"]), n + 1)
        self.assertEqual(depth(C.read_json(C.STATE_FILE)["deep"]), n + 1)

        def at_depth(k):
            return at_depth(k - 1) if k else C.load_state()["deep"]
        self.assertEqual(depth(at_depth(sys.getrecursionlimit() - 60)), n + 1)
        C.update_state(lambda st: None)
        self.assertEqual(testlib.read(C.STATE_FILE, binary=True), saved)
        self.assertEqual(glob.glob(C.STATE_FILE + ".bad-*"), [])
        C.update_state(lambda st: st.pop("deep"))

    def test_a_value_met_twice_is_no_cycle(self):
        x = [1, {"a": 2}]
        C.write_json(self.path, {"p": x, "q": x, "r": (x, x)})
        self.assertEqual(C.read_json(self.path), {"p": x, "q": x, "r": [x, x]})

    def test_state_callback_that_nests_the_state_saves_nothing(self):
        C.update_state(lambda st: st["apps"].update({"1": {"dir": "/a"}}))
        before = testlib.read(C.STATE_FILE, binary=True)
        with self.assertRaises(ValueError) as cm:
            C.update_state(lambda st: st["apps"]["1"].update({"state": st}))
        self.assertEqual(str(cm.exception), "Circular reference detected")
        with self.assertRaises(RecursionError):
            C.update_state(lambda st: st.update({"deep": deep_value()}))
        self.assertEqual(testlib.read(C.STATE_FILE, binary=True), before)
        with C.lock("state", 0):
            pass

    def test_a_caller_near_the_depth_limit_loses_no_state(self):
        # the limit counts the caller's frames: where the state's nesting
        # passes it, the update fails; the state is never taken for damaged
        C.update_state(lambda st: st["apps"].update({"1": {"workers": [{"opts": {"q": ["default"]}}]}}))
        before = testlib.read(C.STATE_FILE, binary=True)

        def at_depth(n):
            if n:
                return at_depth(n - 1)
            return C.update_state(lambda st: st["apps"]["1"].get("workers") is not None)

        limit = sys.getrecursionlimit()
        for depth in range(limit - 60, limit):
            try:
                self.assertTrue(at_depth(depth))
            except RecursionError:
                pass
            self.assertEqual(testlib.read(C.STATE_FILE, binary=True), before, depth)
            self.assertEqual(glob.glob(C.STATE_FILE + ".bad-*"), [])

    def test_every_converted_argument_is_checked(self):
        # any function taking a JSON-shaped value converts it the same way
        for name, v in cyclic_values():
            with self.subTest(name):
                with self.assertRaises(ValueError) as cm:
                    C.panel_ok(v)
                self.assertEqual(str(cm.exception), "Circular reference detected")
        with self.assertRaises(RecursionError):
            C.panel_ok(deep_value())
        self.assertEqual(C.panel_ok(deep_value(50))[0], C.panel_ok([[]])[0])


if __name__ == "__main__":
    unittest.main()
