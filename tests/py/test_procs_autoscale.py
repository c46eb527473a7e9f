"""Queue backlog and auto-scaling: an artisan stand-in answers queue:monitor
with set backlogs and exit codes, run as the real site users through the
PHP wrappers; the step's counters, log line, last_size and applied count."""
import testlib  # noqa: F401  (first: sets the test root)

import json
import os
import pwd
import unittest

import accounts
import php as php_fixture
import systemd

import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
SITE = {"id": 12, "name": "shop.test"}

ARTISAN = r"""<?php
// queue:monitor stand-in: prints monitor.out, exits with monitor.code, records its call.
if (($argv[1] ?? '') === 'queue:monitor') {
    file_put_contents(__DIR__ . '/monitor.args', json_encode(array(
        'user' => posix_getpwuid(posix_geteuid())['name'], 'args' => array_slice($argv, 1))));
    echo @file_get_contents(__DIR__ . '/monitor.out');
    exit((int) @file_get_contents(__DIR__ . '/monitor.code'));
}
echo "artisan stand-in\n";
"""


def monitor_out(sizes):
    return "".join("  [database] %s %s [%d] OK\n" % (q, "." * 20, n) for q, n in sizes)


class App(object):
    def __init__(self, name, user):
        self.d = ROOT + "/www/wwwroot/" + name
        self.user = user
        os.makedirs(self.d, exist_ok=True)
        testlib.write(self.d + "/artisan", ARTISAN)
        uid = pwd.getpwnam(user).pw_uid
        for p in (self.d, self.d + "/artisan"):
            os.chown(p, uid, WWW_GID)

    def answer(self, out, code=0):
        testlib.write(self.d + "/monitor.out", out)
        testlib.write(self.d + "/monitor.code", str(code))

    def call(self):
        return json.loads(testlib.read(self.d + "/monitor.args"))


class QueueSize(unittest.TestCase):

    def test_sizes_connection_and_names(self):
        app = App("qs", ISO)
        cases = [
            # (worker fields, .env text, output, code, result, names argument)
            ({}, None, monitor_out([("default", 7)]), 0, 7, "database:default"),
            ({"queue": "high, ,default ", "connection": "redis"}, None,
             monitor_out([("high", 3), ("default", 40)]), 0, 43, "redis:high,redis:default"),
            ({}, "QUEUE_CONNECTION=sqs\n", monitor_out([("default", 0)]), 0, 0, "sqs:default"),
            ({}, "QUEUE_CONNECTION=\n", monitor_out([("default", 1)]), 0, 1, "database:default"),
            ({}, None, monitor_out([("default", 5)]), 1, None, "database:default"),
            ({}, None, "No queues are being monitored.\n", 0, None, "database:default"),
            # the table older frameworks print
            ({"queue": "default,high"}, None,
             "+------------+---------+------+--------+\n| Connection | Queue   | Size | Status |\n"
             "+------------+---------+------+--------+\n| database   | default | 12   | OK     |\n"
             "| database   | high    | 30   | ALERT  |\n+------------+---------+------+--------+\n", 0, 42,
             "database:default,database:high"),
            # past the integer range, alone or summed: the largest backlog, never none or negative
            ({}, None, monitor_out([("default", 10 ** 30)]), 0, 2 ** 63 - 1, "database:default"),
            ({"queue": "a,b"}, None, monitor_out([("a", 2 ** 63 - 2), ("b", 5)]), 0, 2 ** 63 - 1,
             "database:a,database:b"),
            ({"queue": "a,b"}, None, monitor_out([("a", 2 ** 62), ("b", 2 ** 62)]), 0, 2 ** 63 - 1,
             "database:a,database:b"),
            ({"queue": "a,b"}, None, monitor_out([("a", 2 ** 62), ("b", 2 ** 62 - 1)]), 0, 2 ** 63 - 1,
             "database:a,database:b"),
        ]
        for fields, env, out, code, want, names in cases:
            if env is None:
                if os.path.exists(app.d + "/.env"):
                    os.unlink(app.d + "/.env")
            else:
                testlib.write(app.d + "/.env", env)
            app.answer(out, code)
            w = dict(P.WORKER_DEFAULTS, **fields)   # stored as is: the reader does not validate
            self.assertEqual(P.queue_size(SITE, app.d, ISO, "83", w), want, (fields, env, out, code))
            self.assertEqual(app.call(), {"user": ISO, "args": [
                "queue:monitor", names, "--max=1000000000", "--no-ansi", "--no-interaction"]})


class Autoscale(unittest.TestCase):

    def setUp(self):
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        systemd.reset()
        self.app = App("scaled", "www")
        self.a = {"dir": self.app.d}
        self.w = P.clean_worker({"name": "mail", "processes": 1,
                                 "autoscale": {"enabled": True, "min": 1, "max": 4, "per": 20}})
        P.apply_worker(SITE, self.app.d, "www", "83", "3", self.w)
        systemd.clear_calls()
        self.counts = {}
        if os.path.exists(C.LOG_FILE):
            os.unlink(C.LOG_FILE)

    def step(self, backlog, code=0):
        self.app.answer(monitor_out([("default", backlog)]), code)
        return P.autoscale(SITE, self.a, "www", "83", "3", self.w, self.counts)

    def log_lines(self):
        try:
            return [l[20:] for l in testlib.read(C.LOG_FILE).splitlines()]
        except OSError:
            return []

    def test_rising_then_falling(self):
        self.assertEqual(self.step(61), 4)
        self.assertEqual((self.w["processes"], self.w["last_size"], self.counts), (4, 61, {"12:3": 0}))
        self.assertEqual(self.log_lines(), ["shop.test worker mail: queue 61 -> 4 process(es)"])
        base = "quillmoor-12-w3"
        self.assertEqual(systemd.calls(), [["list-units", "--all", "--plain", "--no-legend", base + "@*"],
                                           ["enable", "--now"] + ["%s@%d.service" % (base, n) for n in (1, 2, 3, 4)]])
        self.assertEqual(systemd.enabled(), ["%s@%d.service" % (base, n) for n in (1, 2, 3, 4)])
        # nine empty minutes bring it down to the minimum, one process at a time
        seen = []
        for _ in range(9):
            systemd.clear_calls()
            seen.append((self.step(0), self.counts["12:3"]))
        self.assertEqual(seen, [(4, 1), (4, 2), (3, 0), (3, 1), (3, 2), (2, 0), (2, 1), (2, 2), (1, 0)])
        self.assertEqual(systemd.calls()[1], ["disable", "--now", base + "@2.service"])
        self.assertEqual(self.log_lines()[1:], ["shop.test worker mail: queue 0 -> %d process(es)" % n for n in (3, 2, 1)])
        self.assertEqual(self.w["last_size"], 0)
        self.assertEqual(self.step(0), 1)           # at the minimum: stays, counter 0
        self.assertEqual(self.counts["12:3"], 0)

    def test_multiples_and_per(self):
        cases = [({"per": 20}, 40, 2), ({"per": 20}, 41, 3), ({"per": 0}, 41, 3), ({}, 100, 4),
                 ({"per": 7}, 10 ** 30, 4), ({"per": 1}, 2 ** 63 - 1, 4), ({"per": 20}, 2 ** 63 - 1, 4),
                 ({"per": 1}, 2, 2)]
        for asc, backlog, want in cases:
            self.w["processes"] = 1
            self.w["autoscale"] = dict({"enabled": True, "min": 1, "max": 4}, **asc)
            self.assertEqual(self.step(backlog), want, (asc, backlog))
        # the maximum wins over a larger minimum
        self.w["autoscale"] = {"enabled": True, "min": 5, "max": 3, "per": 20}
        self.assertEqual(self.step(0), 3)

    def test_low_readings_reset_by_a_level_one(self):
        self.w["processes"] = 3
        self.step(0)
        self.step(0)
        self.assertEqual(self.counts["12:3"], 2)
        self.assertEqual(self.step(50), 3)          # wants 3 = current
        self.assertEqual(self.counts["12:3"], 0)
        self.step(0)
        self.assertEqual(self.counts["12:3"], 1)

    def test_unchanged_count_only_updates_last_size(self):
        self.w["autoscale"]["min"] = 1
        self.assertEqual(self.step(15), 1)
        self.assertEqual((self.w["last_size"], self.counts), (15, {"12:3": 0}))
        self.assertEqual(systemd.calls(), [])
        self.assertEqual(self.log_lines(), [])

    def test_unreadable_backlog_changes_nothing(self):
        self.counts["12:3"] = 2
        before = dict(self.w)
        self.assertIsNone(self.step(90, code=1))
        self.assertEqual(self.w, before)
        self.assertNotIn("last_size", self.w)
        self.assertEqual(self.counts, {"12:3": 2})
        self.assertEqual(systemd.calls(), [])

    def test_failed_apply_puts_back_count_and_counter(self):
        self.w["processes"] = 2
        self.counts["12:3"] = 2
        unit = P.unit_file(12, 3)
        os.unlink(unit)
        os.makedirs(unit + "/blocked")        # the unit cannot be written
        try:
            with self.assertRaises(OSError):
                self.step(0)
            self.assertEqual((self.w["processes"], self.counts), (2, {"12:3": 2}))
            self.assertNotIn("last_size", self.w)
            with self.assertRaises(OSError):
                self.step(80)
            self.assertEqual((self.w["processes"], self.counts), (2, {"12:3": 2}))
            del self.counts["12:3"]
            with self.assertRaises(OSError):
                self.step(80)
            self.assertEqual(self.counts, {})
            self.assertEqual(self.log_lines(), [])
        finally:
            os.rmdir(unit + "/blocked")
            os.rmdir(unit)

    def test_counters_file(self):
        path = C.WORK + "/autoscale.json"
        self.assertEqual(P.AUTOSCALE_FILE, path)
        for text in (None, "", "null", "[1]", "{bad"):
            if text is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                testlib.write(path, text)
            self.assertEqual(P.load_counters(), {}, text)
        C.ensure_dirs()
        P.save_counters({"12:3": 2, "7:1": 0})
        self.assertEqual(P.load_counters(), {"12:3": 2, "7:1": 0})
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
