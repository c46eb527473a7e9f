"""README.md's action reference against the code: the same actions as the
action table in qm_api/module.cpp and the class Api, in the table's order,
each with the request fields its code reads (get.sid(), get.arg("x"),
get.jarg("x"), get.flag("x"), also through the small readers that take the
request), and each with a word on what it answers."""
import os
import re
import unittest

import testlib

import qm_api

API_DIR = os.path.join(testlib.SRC, "qm_api")
README = os.path.join(testlib.SRC, "README.md")

TABLE_ROW = re.compile(r'\{"(\w+)", &api::(\w+)\}')
# A function taking the request: "Json adopt(Request& get) {", "bool db_wanted(Request& get) { ... }"
DEFINITION = re.compile(r"\b(\w+)\(Request&(?:\s*get)?(?:,[^;{)]*)?\)\s*\{")
READ = re.compile(r'\bget\.(?:arg|jarg|flag)\(\s*"(\w+)"')
READ_NAMED = re.compile(r"\bget\.(?:arg|jarg|flag)\(\s*[a-z_]\w*\s*[,)]")
SID = re.compile(r"\bget\.sid\(\)")
CALL = re.compile(r'\b(\w+)\(get\b(?:\s*,\s*"(\w+)")?')
ENTRY = re.compile(r"^- `(\w+)`(?: \(((?:`\w+`(?:, )?)+)\))?(.*)$")


def masked(src):
    """src with the inside of every string and character literal blanked, so
    braces and quotes in them do not count; same length, same offsets."""
    out, i, n = list(src), 0, len(src)
    while i < n:
        if src.startswith('R"(', i):
            end = src.index(')"', i + 3)
            for k in range(i + 3, end):
                out[k] = " "
            i = end + 2
        elif src[i] in "\"'":
            q, k = src[i], i + 1
            while src[k] != q:
                out[k] = " "
                if src[k] == "\\":
                    out[k + 1] = " "
                    k += 1
                k += 1
            i = k + 1
        elif src.startswith("//", i):
            end = src.find("\n", i)
            end = n if end < 0 else end
            for k in range(i, end):
                out[k] = " "
            i = end
        else:
            i += 1
    return "".join(out)


def bodies():
    """name -> the bodies of every qm_api function of that name taking the request."""
    found = {}
    for fn in sorted(os.listdir(API_DIR)):
        if not fn.endswith(".cpp"):
            continue
        with open(os.path.join(API_DIR, fn)) as f:
            src = f.read()
        mask = masked(src)
        for m in DEFINITION.finditer(mask):
            depth, k = 0, m.end() - 1
            while True:
                depth += {"{": 1, "}": -1}.get(mask[k], 0)
                if depth == 0:
                    break
                k += 1
            found.setdefault(m.group(1), []).append(src[m.end():k])
    return found


def fields_of(name, found, seen=()):
    """The request fields the function name reads, itself or through the
    readers it hands the request to (a reader given a literal name reads
    that field)."""
    out = set()
    for body in found.get(name, []):
        out |= set(READ.findall(body))
        if SID.search(body):
            out.add("site_id")
        for callee, literal in CALL.findall(body):
            if callee not in found or callee in seen:
                continue
            if literal and any(READ_NAMED.search(b) for b in found[callee]):
                out.add(literal)
            out |= fields_of(callee, found, seen + (name,))
    return out


def code_actions():
    with open(os.path.join(API_DIR, "module.cpp")) as f:
        return TABLE_ROW.findall(f.read())


def readme_actions():
    """[(action, fields, answer text)] of README.md's action reference."""
    with open(README) as f:
        text = f.read()
    section = text.split("\n## Action reference\n", 1)[1].split("\n## ", 1)[0]
    out = []
    for line in section.splitlines():
        m = ENTRY.match(line)
        if m:
            fields = re.findall(r"`(\w+)`", m.group(2) or "")
            out.append((m.group(1), fields, m.group(3).strip()))
    return out


class ActionReference(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.table = code_actions()
        cls.readme = readme_actions()
        cls.found = bodies()

    def test_the_table_is_the_class(self):
        public = sorted(n for n in vars(qm_api.Api) if not n.startswith("_") and callable(getattr(qm_api.Api, n)))
        self.assertEqual(sorted(name for name, _ in self.table), public)
        self.assertGreater(len(public), 40)

    def test_the_readme_lists_the_table_in_order(self):
        self.assertEqual([a for a, _, _ in self.readme], [name for name, _ in self.table])

    def test_each_action_with_its_fields(self):
        listed = {a: f for a, f, _ in self.readme}
        for name, fn in self.table:
            with self.subTest(action=name):
                self.assertTrue(fn in self.found, "no definition of %s found in qm_api" % fn)
                self.assertEqual(sorted(listed.get(name, [])), sorted(fields_of(fn, self.found)))

    def test_each_action_says_what_it_answers(self):
        for name, _, answer in self.readme:
            with self.subTest(action=name):
                self.assertRegex(answer, r"^— \S", "write '— what it does and answers' after the fields")

    def test_the_reader_finds_fields_through_helpers(self):
        # the readers the parse has to see through, so a change of their shape fails here first
        self.assertEqual(fields_of("create_app", self.found),
                         {"domain", "php", "source", "repo", "branch", "version", "db", "app_name"})
        self.assertTrue({"site_id", "domain", "db", "protect"} <= fields_of("staging_create", self.found))
        self.assertEqual(fields_of("get_info", self.found), set())


if __name__ == "__main__":
    unittest.main()
