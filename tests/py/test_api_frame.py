"""The panel API frame as the panel meets it: the readers of request fields,
the two reply shapes, the guard around every action, the class Api and its
work folders, what loading the module does, and the panel's entry script in
the installed plugin folder."""
import testlib

import json
import math
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import qm_api as API
import qm_common as C


class Req(object):
    """A request object like the panel's: attributes, and get() answering
    from its own table (so the two ways of reading can differ)."""

    def __init__(self, attrs=None, table=None):
        for k, v in (attrs or {}).items():
            setattr(self, k, v)
        self._table = table or {}

    def get(self, name, default=None):
        return self._table.get(name, default)


class Raising(object):
    """Reading any attribute raises exc; get() raises get_exc or answers."""

    def __init__(self, exc, get_exc=None, value="from get"):
        object.__setattr__(self, "_exc", exc)
        object.__setattr__(self, "_get_exc", get_exc)
        object.__setattr__(self, "_value", value)

    def __getattr__(self, name):
        raise object.__getattribute__(self, "_exc")

    def get(self, name, default=None):
        if self._get_exc is not None:
            raise self._get_exc
        return self._value


def sid_of(value):
    return API._sid({"site_id": value})


class Replies(unittest.TestCase):

    def test_ok(self):
        r = API._ok()
        self.assertEqual(r, {"status": True, "msg": "ok", "data": None})
        self.assertEqual(list(r), ["status", "msg", "data"])
        self.assertEqual(API._ok([1, 2]), {"status": True, "msg": "ok", "data": [1, 2]})
        self.assertEqual(API._ok(None, "Saved"), {"status": True, "msg": "Saved", "data": None})
        payload, msg = {"a": [1]}, "Done"
        r = API._ok(msg=msg, data=payload)
        self.assertIs(r["data"], payload)
        self.assertIs(r["msg"], msg)
        self.assertIsNot(API._ok(), API._ok())

    def test_err(self):
        def raised(fn):
            try:
                fn()
            except Exception as e:
                return e
        cases = [
            ("text", "Nope.", "Nope."),
            ("value error", ValueError("bad value"), "bad value"),
            ("error without text", ValueError(), ""),
            ("key error", KeyError("x"), "'x'"),
            ("key error of a number", KeyError(5), "5"),
            ("os error", OSError(2, "No such file or directory", "/x"), "[Errno 2] No such file or directory: '/x'"),
            ("real os error", raised(lambda: open("/nonexistent-qm/x")),
             "[Errno 2] No such file or directory: '/nonexistent-qm/x'"),
            ("two arguments", Exception("a", "b"), "('a', 'b')"),
            ("lock busy", C.LockBusy("state"), "Another Quillmoor task is using state. Try again in a moment."),
            ("number", 5, "5"),
            ("null", None, "None"),
            ("list", ["a"], "['a']"),
        ]
        for label, value, text in cases:
            with self.subTest(label):
                r = API._err(value)
                self.assertEqual(r, {"status": False, "msg": text})
                self.assertEqual(list(r), ["status", "msg"])
        self.assertEqual(API._err(msg="x"), {"status": False, "msg": "x"})


class Readers(unittest.TestCase):

    def test_arg(self):
        sentinel = object()
        cases = [
            ("empty text is a value", Req({"a": ""}), ""),
            ("null attribute, get answers null", Req({"a": None}), "D"),
            ("absent", Req(), "D"),
            ("blanks kept", Req({"a": " 5 "}), " 5 "),
            ("plain mapping", {"a": 1}, 1),
            ("mapping holding null", {"a": None}, "D"),
            ("attribute first", Req({"a": "attr"}, {"a": "table"}), "attr"),
            ("null attribute, get second", Req({"a": None}, {"a": "table"}), "table"),
            ("false is a value", Req({"a": False}), False),
            ("zero is a value", Req({"a": 0}), 0),
            ("failing attribute read", Raising(RuntimeError("boom")), "from get"),
            ("failing get", Raising(RuntimeError("boom"), get_exc=KeyError("a")), "D"),
            ("no get at all", sentinel, "D"),
        ]
        for label, get, want in cases:
            with self.subTest(label):
                self.assertEqual(API._arg(get, "a", "D"), want)
        self.assertEqual(API._arg(Req(), "a"), "")
        self.assertEqual(API._arg(get=Req(), name="a", default=7), 7)
        value = [1, 2]
        self.assertIs(API._arg(Req({"a": value}), "a"), value)
        self.assertIs(API._arg(Req(), "a", value), value)

    def test_arg_lets_interrupts_through(self):
        for exc in (KeyboardInterrupt, SystemExit):
            with self.subTest(exc.__name__):
                with self.assertRaises(exc):
                    API._arg(Raising(exc()), "a")
                with self.assertRaises(exc):
                    API._arg(Raising(AttributeError("a"), get_exc=exc()), "a")
                with self.assertRaises(exc):
                    API._jarg(Raising(exc()), "a")

    def test_jarg(self):
        big = 123456789012345678901234567890
        cases = [
            ("absent", Req(), "D"),
            ("null", {"a": None}, "D"),
            ("empty", {"a": ""}, "D"),
            ("blanks", {"a": "   "}, "D"),
            ("list text", {"a": "[1, 2]"}, [1, 2]),
            ("blanks around", {"a": " \n[1]\t"}, [1]),
            ("not JSON", {"a": "{abc"}, "D"),
            ("text null", {"a": "null"}, None),
            ("text 5", {"a": "5"}, 5),
            ("a JSON text", {"a": '"x"'}, "x"),
            ("number", {"a": 5}, "D"),
            ("boolean", {"a": True}, "D"),
            ("repeated key", {"a": '{"k": 1, "j": 2, "k": 3}'}, {"k": 3, "j": 2}),
            ("byte-order mark", {"a": "\ufeff[1]"}, "D"),
            ("trailing comma", {"a": "[1, 2,]"}, "D"),
            ("trailing comma in object", {"a": '{"k": 1,}'}, "D"),
            ("30-digit integer", {"a": str(big)}, big),
            ("negative big integer", {"a": "-" + str(big)}, -big),
            ("single quotes", {"a": "{'k': 1}"}, "D"),
            ("escaped surrogates", {"a": '"\\ud83d\\ude00 \\ud800"'}, "\U0001F600 \ud800"),
            ("raw lone surrogate", {"a": '"\ud800"'}, "\ud800"),
            ("control character", {"a": '"a\nb"'}, "D"),
            ("two values", {"a": "1 2"}, "D"),
        ]
        for label, get, want in cases:
            with self.subTest(label):
                got = API._jarg(get, "a", "D")
                self.assertEqual(got, want)
                self.assertEqual(type(got), type(want))
        self.assertEqual(list(API._jarg({"a": '{"k": 1, "j": 2, "k": 3}'}, "a")), ["k", "j"])
        self.assertIsNone(API._jarg(Req(), "a"))
        for text, check in (("NaN", math.isnan), ("Infinity", lambda v: v == math.inf),
                            ("-Infinity", lambda v: v == -math.inf), ("[NaN]", lambda v: math.isnan(v[0]))):
            with self.subTest(text):
                self.assertTrue(check(API._jarg({"a": text}, "a", "D")))
        for value in ([1], {"k": "v"}):
            with self.subTest(value):
                self.assertIs(API._jarg({"a": value}, "a"), value)
        deep = "[" * 100000 + "]" * 100000
        self.assertEqual(API._jarg({"a": deep}, "a", "D"), "D")

    def test_bool(self):
        true = ["1", "true", "TRUE", "True", "On", "on", "yes", "YES", True, 1]
        false = [" yes", "yes ", "0", "false", "off", "no", "y", "t", "2", "", "truee", "\uff59es",
                 "\u0131", 1.0, 2, 0, -1, 2 ** 70, None, [], {}, ["1"], False, b"1"]
        for v in true:
            with self.subTest(v=v):
                self.assertIs(API._bool(v), True)
        for v in false:
            with self.subTest(v=v):
                self.assertIs(API._bool(v), False)
        self.assertIs(API._bool(v="on"), True)

    def test_sid(self):
        ok = [
            ("12", "12"), ("007", "007"), (12, "12"), ("0", "0"),
            ("\u0661\u0662", "\u0661\u0662"),          # Arabic-Indic
            ("\uff11\uff12", "\uff11\uff12"),          # fullwidth
            ("\u00b2", "\u00b2"),                      # superscript two
            ("\u2460", "\u2460"),                      # circled one
            ("\U0001D7CE", "\U0001D7CE"),              # mathematical bold zero
        ]
        for value, want in ok:
            with self.subTest(value=value):
                got = sid_of(value)
                self.assertEqual(got, want)
                self.assertIs(type(got), str)
        bad = [0, "", None, " 12", "12 ", "12a", "-1", "+1", "1.5", "1e3", 1.5, 12.0, -1, True, False,
               [12], {}, "\u00bd", "\u216b", "\u0661 ", "12\n"]
        for value in bad:
            with self.subTest(value=value):
                with self.assertRaises(ValueError) as cm:
                    sid_of(value)
                self.assertEqual(str(cm.exception), "Pick an app.")
        with self.assertRaises(ValueError):
            API._sid(Req())
        self.assertEqual(API._sid(Req({"site_id": "5"})), "5")
        self.assertEqual(API._sid(get=Req(table={"site_id": 9})), "9")

    def test_sid_follows_this_interpreters_unicode(self):
        # Wancho digit zero: a digit since Unicode 12, unknown to 3.7's data.
        wancho = "\U0001E2F0"
        self.assertEqual(wancho.isdigit(), sys.version_info >= (3, 8))
        if wancho.isdigit():
            self.assertEqual(sid_of(wancho), wancho)
        else:
            with self.assertRaises(ValueError):
                sid_of(wancho)


class Guard(unittest.TestCase):

    def guarded(self, exc):
        def action(self_, get):
            raise exc
        return API._guard(action)

    def test_errors_become_replies(self):
        class Odd(Exception):
            def __str__(self):
                return "odd text"
        cases = [
            (ValueError("That branch name is not valid."), "That branch name is not valid."),
            (KeyError("dir"), "'dir'"),
            (OSError(13, "Permission denied", "/y"), "[Errno 13] Permission denied: '/y'"),
            (Exception("a", "b"), "('a', 'b')"),
            (RuntimeError(), ""),
            (Odd(), "odd text"),
            (C.LockBusy("state"), "Another Quillmoor task is using state. Try again in a moment."),
            (ZeroDivisionError("division by zero"), "division by zero"),
        ]
        for exc, text in cases:
            with self.subTest(type(exc).__name__):
                self.assertEqual(self.guarded(exc)(None, {}), {"status": False, "msg": text})

    def test_errors_raised_in_cpp(self):
        def bad_php(self_, get):
            return C.ensure_wrappers("99")
        def missing_file(self_, get):
            return C.run(["/nonexistent-qm/prog"])
        def bad_sid(self_, get):
            return API._sid(get)
        self.assertEqual(API._guard(bad_php)(None, {}), {"status": False, "msg": "PHP 99 is not installed in aaPanel."})
        r = API._guard(missing_file)(None, {})
        self.assertEqual(r, {"status": False, "msg": "[Errno 2] No such file or directory: '/nonexistent-qm/prog'"})
        self.assertEqual(API._guard(bad_sid)(None, {"site_id": "x"}), {"status": False, "msg": "Pick an app."})
        # The C++ actions of the class, through their own guard.
        api = API.Api()
        self.assertEqual(api.fix_permissions({"site_id": "1a"}), {"status": False, "msg": "Pick an app."})
        self.assertEqual(api.fix_web_root({}), {"status": False, "msg": "Pick an app."})
        self.assertEqual(api.fix_permissions({"site_id": "98765"}),
                         {"status": False, "msg": "That app is not managed by Quillmoor."})

    def test_exits_pass_through(self):
        for exc in (KeyboardInterrupt, SystemExit, GeneratorExit):
            with self.subTest(exc.__name__):
                with self.assertRaises(exc):
                    self.guarded(exc())(None, {})

    def test_interrupt_while_cpp_reads_the_request(self):
        api = API.Api()
        with self.assertRaises(KeyboardInterrupt):
            api.fix_permissions(Raising(KeyboardInterrupt()))

    def test_result_passes_unchanged(self):
        for reply in (API._ok({"x": 1}), API._err("no"), None, "odd"):
            with self.subTest(reply=reply):
                fn = API._guard(lambda self_, get, r=reply: r)
                self.assertIs(fn(None, {}), reply)

    def test_arguments_and_name(self):
        seen = []

        def some_action(self_, get):
            seen.append((self_, get))
            return API._ok(get)

        wrapped = API._guard(some_action)
        self.assertEqual(wrapped.__name__, "some_action")

        class Panelish(object):
            act = wrapped

        obj, get = Panelish(), Req({"a": 1})
        self.assertEqual(obj.act(get), {"status": True, "msg": "ok", "data": get})
        self.assertEqual(seen, [(obj, get)])
        self.assertEqual(obj.act.__name__, "some_action")
        self.assertEqual(API._guard(wrapped).__name__, "some_action")

    def test_nothing_logged(self):
        before = os.path.exists(C.LOG_FILE) and testlib.read(C.LOG_FILE)
        self.guarded(ValueError("quiet"))(None, {})
        after = os.path.exists(C.LOG_FILE) and testlib.read(C.LOG_FILE)
        self.assertEqual(before, after)


class ApiClass(unittest.TestCase):

    def test_plain_class(self):
        self.assertEqual(API.Api.__bases__, (object,))
        self.assertIsNone(API.Api.__doc__)
        self.assertEqual(API.Api.__module__, "qm_api")
        self.assertEqual(API.Api.__name__, "Api")
        api = API.Api()
        self.assertEqual(vars(api), {})
        for name in ("fix_permissions", "fix_web_root"):
            with self.subTest(name):
                self.assertEqual(getattr(API.Api, name).__name__, name)
                self.assertEqual(getattr(api, name).__name__, name)

        class Sub(API.Api):
            pass
        self.assertEqual(Sub().fix_web_root({"site_id": ""}), {"status": False, "msg": "Pick an app."})

    def test_constructor_makes_the_work_folders(self):
        private = [C.WORK, C.JOBS, C.ENV_HIST, C.LOCK_DIR]
        tools = [C.TOOLS, C.BIN, C.HOMES, C.APP_LOGS]
        API.Api()
        for d in private:
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        for d in tools:
            self.assertTrue(os.path.isdir(d), d)
        # Loosened by hand: the private folders are closed again on every
        # construction; the tools folders keep the mode they were given.
        for d in private:
            os.chmod(d, 0o755)
        os.chmod(C.APP_LOGS, 0o750)
        marker = testlib.write(C.JOBS + "/keep.json", "{}")
        API.Api()
        API.Api()
        for d in private:
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        self.assertEqual(stat.S_IMODE(os.stat(C.APP_LOGS).st_mode), 0o750)
        self.assertEqual(testlib.read(marker), "{}")

    def test_constructor_failure_raises(self):
        # A file where the work folder goes: the constructor is not guarded.
        code = ("import qm_api\n"
                "try:\n    qm_api.Api()\nexcept OSError as e:\n    print(type(e).__name__, e.errno)\n")
        root = tempfile.mkdtemp(dir=testlib.ROOT)
        testlib.write(root + "/www/backup", "not a folder")
        out = testlib.python(code, env={"QUILLMOOR_ROOT": root}).stdout.split()
        self.assertEqual(out[1], "20")   # ENOTDIR


class Module(unittest.TestCase):

    def test_clean_import(self):
        root = tempfile.mkdtemp(dir=testlib.ROOT)
        code = ("import os, sys\nimport qm_api\n"
                "print(sorted(m for m in sys.modules if m.startswith('qm_')))\n"
                "print([os.path.join(d, n) for d, ds, fs in os.walk(os.environ['QUILLMOOR_ROOT']) for n in ds + fs])\n")
        out = testlib.python(code, env={"QUILLMOOR_ROOT": root}).stdout.splitlines()
        self.assertEqual(out[0], str(["qm_api", "qm_apps", "qm_common", "qm_deploy", "qm_hook", "qm_jobs", "qm_monitor",
                                       "qm_procs", "qm_staging"]))
        self.assertEqual(out[1], "[]")

    def test_surface(self):
        import qm_apps, qm_deploy, qm_hook, qm_jobs, qm_monitor, qm_procs, qm_staging
        self.assertEqual(API.__doc__,
                         "Quillmoor API: the methods aaPanel calls (POST /plugin?action=a&name=quillmoor&s=<method>).")
        for alias, mod in (("C", C), ("A", qm_apps), ("P", qm_procs), ("J", qm_jobs), ("D", qm_deploy),
                           ("H", qm_hook), ("M", qm_monitor), ("S", qm_staging)):
            self.assertIs(getattr(API, alias), mod)

    def test_tables(self):
        self.assertEqual(list(API.ARTISAN_ACTIONS), [
            "migrate", "optimize", "optimize_clear", "config_cache", "config_clear", "route_cache", "route_clear",
            "view_cache", "view_clear", "cache_clear", "storage_link", "key_generate", "queue_restart",
            "queue_retry_all", "queue_flush"])
        self.assertEqual(API.ARTISAN_ACTIONS["queue_retry_all"], (["queue:retry", "all"], "Retry all failed jobs"))
        self.assertEqual(API.ARTISAN_ACTIONS["optimize"],
                         (["optimize"], "Optimize (cache config, routes, views, events)"))
        self.assertNotIn("custom", API.ARTISAN_ACTIONS)
        self.assertEqual(API.QUICK, {"migrate_status": ["migrate:status"], "schedule_list": ["schedule:list"],
                                     "queue_failed": ["queue:failed"], "about": ["about"], "version": ["--version"],
                                     "migrate_pretend": ["migrate", "--pretend", "--force"]})
        self.assertEqual(list(API.QUICK)[-1], "migrate_pretend")

    def test_patterns(self):
        label63, label64 = "a" * 63, "a" * 64
        name200 = ".".join(["a" * 63] * 3) + "." + "a" * 8
        name201 = name200 + "a"
        self.assertEqual((len(name200), len(name201)), (200, 201))
        cases = [
            (API.CMD_RE, ["a", "make:model", "ide-helper:generate", "queue_work2"], ["Make", "1x", "-x", "--force", ""]),
            (API.DOMAIN_RE, ["shop.example.com", label63 + ".com", name200, "my-shop.co", "123.456"],
             ["localhost", "shop.c", "-shop.com", "shop-.com", "a..com", label64 + ".com", name201,
              "Shop.com", "shop.com."]),
            (API.LOG_KEYS, ["laravel:laravel-2024-05-01.log", "worker:12", "schedule", "nginx_error", "nginx_access"],
             ["laravel:", "worker:", "laravel:../x", "laravel:a/b", "nginx", "worker:1a"]),
        ]
        for pattern, good, bad in cases:
            for v in good:
                with self.subTest(pattern=pattern.pattern, v=v):
                    self.assertTrue(pattern.match(v))
            for v in bad:
                with self.subTest(pattern=pattern.pattern, v=v):
                    self.assertIsNone(pattern.match(v))


class EntryScript(unittest.TestCase):
    """The installed plugin folder as the panel uses it: its own interpreter,
    working in the panel folder, importing quillmoor_main by file name."""

    @classmethod
    def setUpClass(cls):
        import accounts
        import panel
        cls.www = accounts.ensure()
        cls.p = panel.Panel()
        cls.plugin = testlib.install_plugin()

    def test_info(self):
        with open(self.plugin + "/info.json") as f:
            info = json.load(f)
        self.assertEqual(info["name"], "quillmoor")
        for key in ("title", "ps", "versions"):
            self.assertTrue(info[key], key)

    def test_answers_an_action(self):
        sid = self.p.add_site("entry.test")
        d = self.p.site_path(sid)
        self.p.laravel_app(d)
        testlib.write(d + "/storage/logs/laravel.log", "x", 0o600)
        os.chown(d + "/storage/logs/laravel.log", 0, 0)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"site_id": sid, "dir": d, "workers": {}}))
        code = (
            "import os, sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public\n"
            "import quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "get = public.dict_obj()\n"
            "get.site_id = sys.argv[2]\n"
            "import qm_api\n"
            "print(os.path.dirname(qm_api.__file__))\n"
            "print(sys.path[0])\n"
            "print(repr(plugin.fix_permissions(get)))\n"
            "print(repr(plugin.fix_permissions(public.dict_obj())))\n"
        )
        env = dict(os.environ, PYTHONPATH=self.p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, self.plugin, str(sid)], cwd=self.p.panel, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        lib = self.plugin + "/lib/python%d.%d" % sys.version_info[:2]
        self.assertEqual(lines[0], lib)
        self.assertEqual(lines[1], lib)
        # storage, storage/framework, storage/logs and the log, all root's
        self.assertEqual(lines[2], repr({"status": True, "msg": "storage/ and bootstrap/cache/ checked: 4 item(s) fixed",
                                         "data": 4}))
        self.assertEqual(lines[3], repr({"status": False, "msg": "Pick an app."}))
        st = os.stat(d + "/storage/logs/laravel.log")
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (self.www[0], self.www[1], 0o664))


if __name__ == "__main__":
    unittest.main()
