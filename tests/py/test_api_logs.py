"""The log page of a managed app through Api: the list (Laravel's newest
logs, workers, the scheduler, nginx), reading with level and search
filters within the line and byte bounds, and clearing in place as the site
user; planted links, FIFOs and devices in the app's own folders."""
import testlib

import os
import stat
import subprocess
import sys
import time
import unittest

import accounts
import artisan_app
import panel
import qm_api as API
import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
UNKNOWN = {"status": False, "msg": "Unknown log."}


def setUpModule():
    accounts.ensure()


def entry(n, level, msg, trace=0):
    lines = ["[2024-05-%02d 10:00:00] production.%s: %s" % (n % 28 + 1, level, msg)]
    lines += ["#%d /app/x.php(%d): trace of %s" % (i, i, msg) for i in range(trace)]
    return "\n".join(lines) + "\n"


class Logs(unittest.TestCase):
    _n = 0
    user = "www"

    def setUp(self):
        Logs._n += 1
        self.app = artisan_app.make("logs%d.test" % Logs._n, user=self.user)
        self.sid, self.d = str(self.app.sid), self.app.dir
        self.logs = self.d + "/storage/logs"
        self.name = C.aa_site(int(self.sid))["name"]
        self.owner = accounts.ids(self.user)[0], C.user_ids(self.user)[1]
        self.api = API.Api()

    def call(self, action, **fields):
        fields.setdefault("site_id", self.sid)
        return getattr(self.api, action)(fields)

    def log(self, name, text, mtime=None, mode=0o664):
        if not os.path.isdir(self.logs):
            os.makedirs(self.logs)
            os.chown(self.logs, *self.owner)
        p = testlib.write(self.logs + "/" + name, text, mode)
        os.chown(p, *self.owner)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def keys(self):
        r = self.call("logs_list")
        self.assertTrue(r["status"], r)
        return [e["key"] for e in r["data"]]

    def set_workers(self, workers):
        def put(st):
            st["apps"][self.sid]["workers"] = workers
        C.update_state(put)

    def read(self, key, **fields):
        r = self.call("log_read", key=key, **fields)
        self.assertTrue(r["status"], r)
        return r["data"]


class Listing(Logs):
    def test_entry_order_and_fields(self):
        self.log("laravel.log", "x" * 10, 1700000100)
        self.log("old.log", "y", 1700000000)
        self.log("notes.txt", "z")
        self.set_workers({"2": {"name": "mail"}, "10": {"name": "ten"}, "9": {"name": "nine"}})
        wlog = testlib.write(P.worker_log(self.sid, "9"), "w\n")
        r = self.call("logs_list")
        self.assertEqual(r["msg"], "ok")
        self.assertEqual([(e["key"], e["label"]) for e in r["data"]], [
            ("laravel:laravel.log", "Laravel: laravel.log"), ("laravel:old.log", "Laravel: old.log"),
            ("worker:2", "Worker: mail"), ("worker:9", "Worker: nine"), ("worker:10", "Worker: ten"),
            ("schedule", "Scheduler"), ("nginx_error", "Nginx error log"), ("nginx_access", "Nginx access log")])
        self.assertEqual(r["data"][0], {"key": "laravel:laravel.log", "label": "Laravel: laravel.log", "size": 10,
                                        "mtime": 1700000100})
        self.assertEqual(r["data"][3]["size"], os.path.getsize(wlog))
        self.assertEqual(r["data"][2], {"key": "worker:2", "label": "Worker: mail", "size": None})
        self.assertNotIn("path", repr(r))
        self.assertEqual(self.api._log_files(C.load_state()["apps"][self.sid], C.aa_site(int(self.sid)), self.sid)[2],
                         {"key": "worker:2", "label": "Worker: mail", "path": P.worker_log(self.sid, "2"),
                          "size": None})
        self.assertEqual(self.api._log_path(self.sid, "schedule"), P.schedule_log(self.sid))
        with self.assertRaises(ValueError):
            self.api._log_path(self.sid, None)

    def test_thirty_newest_and_the_oldest_unknown(self):
        for i in range(31):
            self.log("d%02d.log" % i, "line %d\n" % i, 1700000000 + i)
        keys = [k for k in self.keys() if k.startswith("laravel:")]
        self.assertEqual(keys, ["laravel:d%02d.log" % i for i in range(30, 0, -1)])
        self.assertEqual(self.call("log_read", key="laravel:d00.log"), UNKNOWN)
        self.assertEqual(self.call("log_clear", key="laravel:d00.log"), UNKNOWN)
        self.assertEqual(self.read("laravel:d30.log")["lines"], ["line 30"])

    def test_a_bad_name_hides_only_itself(self):
        self.log("good.log", "ok\n", 1700000000)
        os.symlink("missing.log.target", self.logs + "/dangling.log")
        os.symlink("good.log", self.logs + "/alias.log")
        os.mkfifo(self.logs + "/pipe.log")
        os.mkdir(self.logs + "/folder.log")
        self.log("with space.log", "s\n")
        keys = self.keys()
        self.assertEqual([k for k in keys if k.startswith("laravel:")], ["laravel:with space.log", "laravel:good.log"])
        self.assertEqual(self.call("log_read", key="laravel:with space.log"), UNKNOWN)
        for key in ("laravel:dangling.log", "laravel:alias.log", "laravel:pipe.log", "laravel:folder.log"):
            self.assertEqual(self.call("log_read", key=key), UNKNOWN)

    def test_no_laravel_folder(self):
        self.log("a.log", "a\n")
        os.rename(self.logs, self.logs + ".away")
        self.set_workers({"1": {"name": "q"}})
        self.assertEqual(self.keys(), ["worker:1", "schedule", "nginx_error", "nginx_access"])

    def test_storage_linked_inside_the_website_but_not_out(self):
        shared = self.d + "/shared/storage"
        os.makedirs(shared + "/logs")
        os.rename(self.d + "/storage", self.d + "/storage.away")
        os.symlink("shared/storage", self.d + "/storage")
        self.log("laravel.log", "shared line\n")
        self.assertEqual(self.read("laravel:laravel.log")["lines"], ["shared line"])
        outside = ROOT + "/outside-logs-%s" % self.sid
        testlib.write(outside + "/logs/secret.log", "root only\n", 0o600)
        os.unlink(self.d + "/storage")
        os.symlink(outside, self.d + "/storage")
        self.assertNotIn("laravel:secret.log", self.keys())
        self.assertEqual(self.call("log_read", key="laravel:secret.log"), UNKNOWN)

    def test_key_forms(self):
        self.log("a.log", "a\n")
        for key in ("", "laravel:", "laravel:../a.log", "laravel:x/a.log", "worker:", "worker:a", "nginx",
                    "schedule ", "laravel:a.log\n", "laravel:nope.log", "worker:1"):
            with self.subTest(key=key):
                self.assertEqual(self.call("log_read", key=key), UNKNOWN)
        self.assertEqual(self.api.log_read({"site_id": self.sid}), UNKNOWN)


class Reading(Logs):
    def test_line_counts(self):
        self.log("big.log", "".join("line %d\n" % i for i in range(6000)))
        for lines, n in (("", 300), (None, 300), ("0", 20), ("7", 20), ("-5", 20), (" 40 ", 40), ("+50", 50),
                         ("99999", 5000)):
            with self.subTest(lines=lines):
                fields = {} if lines is None else {"lines": lines}
                d = self.read("laravel:big.log", **fields)
                self.assertEqual(len(d["lines"]), n)
                self.assertEqual(d["lines"][-1], "line 5999")
        r = self.call("log_read", key="laravel:big.log", lines="many")
        self.assertEqual(r, {"status": False, "msg": "invalid literal for int() with base 10: 'many'"})

    def test_level_and_search(self):
        text = ("orphan line before any header\n" + entry(1, "ERROR", "Database timeout", 2) +
                entry(2, "INFO", "All good TIMEOUT") + entry(3, "error", "second failure", 1) +
                "[2024-05-04T10:00:00.123456+02:00] local.Error: iso time\n" +
                entry(5, "WARNING", "warned", 1))
        self.log("laravel.log", text)
        d = self.read("laravel:laravel.log", level=" error ")
        self.assertEqual(d["lines"], [
            "[2024-05-02 10:00:00] production.ERROR: Database timeout",
            "#0 /app/x.php(0): trace of Database timeout", "#1 /app/x.php(1): trace of Database timeout",
            "[2024-05-04 10:00:00] production.error: second failure", "#0 /app/x.php(0): trace of second failure",
            "[2024-05-04T10:00:00.123456+02:00] local.Error: iso time"])
        self.assertEqual(d["size"], len(text))
        self.assertEqual(self.read("laravel:laravel.log", search="  Timeout ")["lines"], [
            "[2024-05-02 10:00:00] production.ERROR: Database timeout",
            "#0 /app/x.php(0): trace of Database timeout", "#1 /app/x.php(1): trace of Database timeout",
            "[2024-05-03 10:00:00] production.INFO: All good TIMEOUT"])
        # The level keeps whole entries, the search then single lines.
        self.assertEqual(self.read("laravel:laravel.log", level="error", search="trace of second")["lines"],
                         ["#0 /app/x.php(0): trace of second failure"])
        testlib.write(ROOT + "/www/wwwlogs/%s.log" % self.name, '127.0.0.1 - - "GET / HTTP/1.1" 200 error\n')
        self.assertEqual(self.read("nginx_access", level="error")["lines"], [])
        self.assertEqual(self.read("nginx_access")["lines"], ['127.0.0.1 - - "GET / HTTP/1.1" 200 error'])

    def test_twenty_thousand_line_window(self):
        self.log("many.log", "".join(entry(i, "ERROR" if i < 30000 else "INFO", "n%d" % i) for i in range(50000)))
        d = self.read("laravel:many.log", level="error", lines="5000")
        # The window is the last 20000 lines: entries 30000.. are INFO, so none.
        self.assertEqual(d["lines"], [])
        d = self.read("laravel:many.log", search="production.info: n", lines="20")
        self.assertEqual(d["lines"][-1].endswith(": n49999"), True)
        self.assertEqual(len(d["lines"]), 20)

    def test_two_mib_bound(self):
        line = "x" * 199 + "\n"
        body = "FIRST\n" + line * 12000 + "LAST\n"     # 2.4 MB
        p = self.log("huge.log", body)
        d = self.read("laravel:huge.log", lines="5000", search="x")
        self.assertEqual(len(d["lines"]), 5000)
        d = self.read("laravel:huge.log", search="first")
        self.assertEqual((d["lines"], d["size"]), ([], os.path.getsize(p)))
        d = self.read("laravel:huge.log", search="LAST")
        self.assertEqual(d["lines"], ["LAST"])
        # Exactly the last 2 MiB are read: the partial first line is dropped.
        whole = (line * 11000).encode()
        testlib.write(p, whole)
        got = self.read("laravel:huge.log", lines="5000", search="x")["lines"]
        self.assertEqual(len(got), min(5000, 2097152 // 200))

    def test_missing_stays_missing(self):
        self.set_workers({"3": {"name": "q"}})
        wl = P.worker_log(self.sid, "3")
        self.assertEqual(self.read("worker:3"), {"lines": [], "size": 0})
        self.assertEqual(self.call("log_clear", key="worker:3"), {"status": True, "msg": "Log cleared", "data": None})
        self.assertFalse(os.path.lexists(wl))


class Clearing(Logs):
    user = ISO

    def test_cleared_in_place_as_the_site_user(self):
        p = self.log("laravel.log", "a\nb\n", mode=0o640)
        ino = os.stat(p).st_ino
        self.assertEqual(self.call("log_clear", key="laravel:laravel.log"),
                         {"status": True, "msg": "Log cleared", "data": None})
        st = os.stat(p)
        self.assertEqual((st.st_ino, st.st_size, st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (ino, 0, self.owner[0], self.owner[1], 0o640))
        # A writer holding it open goes on in the same file.
        with open(p, "a") as f:
            f.write("one\n")
            f.flush()
            self.call("log_clear", key="laravel:laravel.log")
            f.write("two\n")
        self.assertEqual(testlib.read(p, True).lstrip(b"\0"), b"two\n")

    def test_root_files_are_not_emptied(self):
        p = self.log("root.log", "root's\n")
        os.chown(p, 0, 0)
        os.chmod(p, 0o644)
        r = self.call("log_clear", key="laravel:root.log")
        self.assertEqual(r, {"status": False, "msg": "[Errno 13] Permission denied: '%s'" % p})
        self.assertEqual(testlib.read(p), "root's\n")
        # The panel process keeps its own identity afterwards.
        self.assertEqual((os.geteuid(), os.getegid()), (0, 0))
        q = testlib.write(ROOT + "/root-check-%s" % self.sid, "x", 0o600)
        self.assertEqual(os.stat(q).st_uid, 0)

    def test_nginx_logs_read_but_not_cleared(self):
        err = testlib.write(ROOT + "/www/wwwlogs/%s.error.log" % self.name, "2024/05/01 [error] boom\n")
        self.assertEqual(self.read("nginx_error")["lines"], ["2024/05/01 [error] boom"])
        for key in ("nginx_error", "nginx_access", "nginx", "nginxanything"):
            with self.subTest(key=key):
                self.assertEqual(self.call("log_clear", key=key),
                                 {"status": False, "msg": "Clear nginx logs in aaPanel itself."})
        self.assertEqual(self.call("log_clear", key="nginx_error", site_id="424242"),
                         {"status": False, "msg": "Clear nginx logs in aaPanel itself."})
        self.assertEqual(testlib.read(err), "2024/05/01 [error] boom\n")

    def test_planted_links_fifos_and_devices(self):
        secret = testlib.write(ROOT + "/secret-%s" % self.sid, "root secret\n", 0o600)
        self.set_workers({"1": {"name": "a"}, "2": {"name": "b"}, "3": {"name": "c"}})
        import qm_apps as A
        logdir = A.ensure_log_dir(self.sid, ISO)
        link, fifo, dev = P.worker_log(self.sid, "1"), P.worker_log(self.sid, "2"), P.worker_log(self.sid, "3")
        os.symlink(secret, link)
        os.mkfifo(fifo)
        os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 3))     # like /dev/null
        sched = P.schedule_log(self.sid)
        os.link(secret, sched)                                   # a second name of root's file
        listed = {e["key"]: e for e in self.call("logs_list")["data"]}
        for key in ("worker:1", "worker:2", "worker:3"):
            self.assertIsNone(listed[key]["size"], key)
        cases = (("worker:1", "[Errno 40] Too many levels of symbolic links: '%s'" % link),
                 ("worker:2", "Not a regular file: '%s'" % fifo), ("worker:3", "Not a regular file: '%s'" % dev))
        for key, msg in cases:
            for action in ("log_read", "log_clear"):
                with self.subTest(key=key, action=action):
                    t = time.time()
                    r = self.call(action, key=key)
                    self.assertLess(time.time() - t, 5)
                    if action == "log_clear" and key != "worker:1":
                        # For the site user a FIFO without a reader, or a
                        # device, fails at the open already.
                        self.assertFalse(r["status"])
                        continue
                    self.assertEqual(r, {"status": False, "msg": msg})
        r = self.call("log_clear", key="schedule")
        self.assertEqual(r, {"status": False, "msg": "[Errno 13] Permission denied: '%s'" % sched})
        self.assertEqual(testlib.read(secret), "root secret\n")
        self.assertEqual(os.readlink(link), secret)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(logdir, P.log_dir(self.sid))


class Refusals(Logs):
    def test_site_and_app(self):
        p = panel.Panel()
        gone = p.add_site("loggone%s.test" % self.sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(gone), {"site_id": gone, "dir": p.site_path(gone)}))
        p.delete_site(gone)
        for action in ("logs_list", "log_read", "log_clear"):
            for sid, msg in (("", "Pick an app."), ("x", "Pick an app."),
                             ("424242", "That app is not managed by Quillmoor."),
                             (str(gone), "The aaPanel website of this app was deleted.")):
                with self.subTest(action=action, sid=sid):
                    self.assertEqual(self.call(action, site_id=sid, key="schedule"), {"status": False, "msg": msg})


class EntryScript(Logs):
    """The installed plugin answering the log and .env actions in its own interpreter."""

    def test_through_the_entry_script(self):
        plugin = testlib.install_plugin()
        text = entry(1, "ERROR", "from the entry script")
        self.log("laravel.log", text)
        p = panel.Panel()
        code = (
            "import sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public, quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "get = public.dict_obj()\n"
            "get.site_id = sys.argv[2]\n"
            "get.key = 'laravel:laravel.log'\n"
            "get.level = 'error'\n"
            "print(repr(plugin.log_read(get)))\n"
            "print(repr([e['key'] for e in plugin.logs_list(get)['data']]))\n"
            "print(repr(plugin.env_read(get)['data']['exists']))\n"
        )
        env = dict(os.environ, PYTHONPATH=p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, self.sid], cwd=p.panel, env=env, timeout=60,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[0], repr({"status": True, "msg": "ok", "data": {
            "lines": ["[2024-05-02 10:00:00] production.ERROR: from the entry script"], "size": len(text)}}))
        self.assertEqual(lines[1], repr(["laravel:laravel.log", "schedule", "nginx_error", "nginx_access"]))
        self.assertEqual(lines[2], "False")


if __name__ == "__main__":
    unittest.main()
