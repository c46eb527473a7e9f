"""Worker unit texts, the FrankenPHP launcher, the scheduler's cron file and
status, and writing generated files: byte for byte, checked by the real
`systemd-analyze verify`, and the cron line run by dash as the site user."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import accounts
import cron
import php as php_fixture
import unit_exec

import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
php_fixture.link_php(ROOT, "82")
SITE = {"id": 12, "name": "shop.test"}
V = {"R": ROOT, "B": ROOT + "/www/server/quillmoor/bin", "H": ROOT + "/www/server/quillmoor/home",
     "L": ROOT + "/www/server/quillmoor/logs"}


def worker(**kw):
    return P.clean_worker(kw)


QUEUE_UNIT = """\
# Quillmoor queue "default" for shop.test (managed by the aaPanel plugin; edits are overwritten)
[Unit]
Description=Quillmoor queue shop.test default #%%i
After=network.target mysqld.service redis.service
StartLimitIntervalSec=0

[Service]
Type=simple
User=www
Group=www
UMask=0022
WorkingDirectory=/www/wwwroot/shop
Environment=HOME=%(H)s/www
Environment=PATH=%(B)s/php83:/usr/local/bin:/usr/bin:/bin
Environment=QUILLMOOR_WORKER=3
ExecStart=/bin/sh -c 'exec %(B)s/php83/php artisan queue:work --queue=default --sleep=3 --tries=3 --timeout=60 \
--memory=128 --max-time=3600 >> %(L)s/12/worker-3.log 2>&1'
Restart=always
RestartSec=5
KillSignal=SIGTERM
KillMode=mixed
TimeoutStopSec=70
Slice=quillmoor.slice

[Install]
WantedBy=multi-user.target
"""

LAUNCHER = """\
#!/bin/sh
# Quillmoor: start Octane on FrankenPHP bound to 127.0.0.1 (usage: <php> <port> <caddyfile>)
sed 's/{$CADDY_GLOBAL_OPTIONS}/{$CADDY_GLOBAL_OPTIONS}\\n\\tdefault_bind 127.0.0.1/' \
vendor/laravel/octane/src/Commands/stubs/Caddyfile > "$3" || exit 1
exec "$1" artisan octane:start --server=frankenphp --host=127.0.0.1 --port="$2" --caddyfile="$3"
"""


def unit_lines(text):
    lines = text.split("\n")
    return {l.split("=", 1)[0]: l for l in lines if "=" in l and not l.startswith("#")}


class Surface(unittest.TestCase):
    """The record helpers as Python callers see them."""

    def test_constants_and_helpers(self):
        self.assertEqual(P.KINDS, ["queue", "horizon", "reverb", "octane", "custom"])
        self.assertEqual(P.OCTANE_SERVERS, ["frankenphp", "swoole", "roadrunner"])
        self.assertEqual((P.PORT_BASE, P.UNITS_V), (47900, 5))
        self.assertEqual(P.CRON_DIR, ROOT + "/etc/cron.d")
        self.assertEqual(P.EXT_DIR, ROOT + "/www/server/panel/vhost/nginx/extension")
        self.assertEqual(P.OCTANE_FP_SCRIPT, ROOT + "/www/server/quillmoor/bin/octane-frankenphp.sh")
        self.assertTrue(P.QUEUE_RE.match("high,default") and not P.QUEUE_RE.match("a b"))
        self.assertTrue(P.CONN_RE.match("") and not P.CONN_RE.match("x" * 51))
        self.assertEqual(list(P.WORKER_DEFAULTS)[:4], ["name", "kind", "connection", "queue"])
        for v, want in ((True, True), (1, True), ("YES", True), ("on", True), (1.0, False), (None, False),
                        (" 1", False), ([], False), (2, False)):
            self.assertIs(P._b(v), want, v)
        x = {"a": [1, {"b": None}], "t": (1, 2)}
        y = P.json_copy(x)
        self.assertEqual(y, {"a": [1, {"b": None}], "t": [1, 2]})
        y["a"][1]["b"] = 5
        self.assertIsNone(x["a"][1]["b"])
        st = {"apps": {"1": {"workers": {"1": {"port": 47900}, "2": {"port": 0}}}}}
        self.assertEqual(P._used_ports(st), {47900})
        self.assertEqual(P._used_ports(st, 1, "1"), set())
        raw = {"processes": "2", "autoscale": {"enabled": "on"}}
        w = P.clean_worker(raw, old=None, st=st, site_id="1", wid="1")
        self.assertEqual((w["processes"], w["autoscale"]["enabled"]), (2, True))
        self.assertEqual(raw, {"processes": "2", "autoscale": {"enabled": "on"}})


class UnitTexts(unittest.TestCase):

    def test_queue_worker_default_record(self):
        t = P.worker_unit_text(SITE, "/www/wwwroot/shop", "www", "83", "3", worker())
        self.assertEqual(t, QUEUE_UNIT % V)
        self.assertEqual(len(t.split("\n")), 26)   # 25 lines and the final line feed
        self.assertEqual(t.split("\n")[5], "")
        self.assertEqual(t.split("\n")[22], "")
        # the wrappers and the user's home were made on the way
        self.assertTrue(os.access(V["B"] + "/php83/php", os.X_OK))
        self.assertEqual(os.stat(V["H"] + "/www").st_uid, WWW_UID)

    def test_each_kind_byte_for_byte(self):
        # (record, site user, worker id, ExecStart, TimeoutStopSec, Description tail)
        cases = [
            (worker(kind="queue", name="mail", connection="redis", queue="high,default", tries=1, timeout=90,
                    sleep=0, memory=256, max_jobs=500, max_time=0, backoff=5), ISO, "4",
             "ExecStart=/bin/sh -c 'exec %(B)s/php83/php artisan queue:work redis --queue=high,default --sleep=0 "
             "--tries=1 --timeout=90 --memory=256 --max-jobs=500 --backoff=5 >> %(L)s/12/worker-4.log 2>&1'",
             "100", "queue shop.test mail"),
            (worker(kind="horizon"), "www", "5",
             "ExecStart=/bin/sh -c 'exec %(B)s/php83/php artisan horizon >> %(L)s/12/worker-5.log 2>&1'",
             "60", "horizon shop.test default"),
            (dict(worker(kind="reverb", name="ws"), port=47900), "www", "6",
             "ExecStart=/bin/sh -c 'exec %(B)s/php83/php artisan reverb:start --host=127.0.0.1 --port=47900 "
             ">> %(L)s/12/worker-6.log 2>&1'", "60", "reverb shop.test ws"),
            (dict(worker(kind="octane", server="swoole", stop_wait=30), port=47901), "www", "7",
             "ExecStart=/bin/sh -c 'exec %(B)s/php83/php artisan octane:start --server=swoole --host=127.0.0.1 "
             "--port=47901 >> %(L)s/12/worker-7.log 2>&1'", "30", "octane shop.test default"),
            (dict(worker(kind="octane"), port=47902), ISO, "8",
             "ExecStart=/bin/sh -c 'exec %(B)s/octane-frankenphp.sh %(B)s/php83/php 47902 "
             "%(H)s/qm-iso-site/octane-12-8.Caddyfile >> %(L)s/12/worker-8.log 2>&1'", "60",
             "octane shop.test default"),
            (worker(kind="custom", name="pulse", command="php artisan pulse:check --name='a b' && echo \"$HOME\" 100%"),
             ISO, "9",
             "ExecStart=/bin/sh -c 'php artisan pulse:check --name='\"'\"'a b'\"'\"' && echo \"$$HOME\" 100%%%% "
             ">> %(L)s/12/worker-9.log 2>&1'", "60", "custom shop.test pulse"),
        ]
        for w, user, wid, exec_line, stop, desc in cases:
            t = P.worker_unit_text(SITE, "/www/wwwroot/shop", user, "83", wid, w)
            want = QUEUE_UNIT % V
            want = want.replace('queue "default"', '%s "%s"' % (w["kind"], w["name"]))
            want = want.replace("Description=Quillmoor queue shop.test default", "Description=Quillmoor " + desc)
            want = want.replace("QUILLMOOR_WORKER=3", "QUILLMOOR_WORKER=" + wid)
            want = want.replace("TimeoutStopSec=70", "TimeoutStopSec=" + stop)
            if user != "www":
                want = want.replace("User=www", "User=" + user).replace("UMask=0022", "UMask=0027")
                want = want.replace("HOME=%s/www" % V["H"], "HOME=%s/%s" % (V["H"], user))
            lines = want.split("\n")
            lines[15] = exec_line % V
            self.assertEqual(t, "\n".join(lines), w["kind"])

    def test_frankenphp_launcher_shared_by_apps(self):
        for sid, wid in ((12, "8"), (13, "1")):
            t = P.worker_unit_text({"id": sid, "name": "s%d.test" % sid}, "/www/wwwroot/x", "www", "83", wid,
                                   dict(worker(kind="octane"), port=47950 + sid))
            self.assertIn("octane-%d-%s.Caddyfile" % (sid, wid), t)
        self.assertEqual(testlib.read(P.OCTANE_FP_SCRIPT), LAUNCHER)
        self.assertEqual(stat.S_IMODE(os.stat(P.OCTANE_FP_SCRIPT).st_mode), 0o755)
        mtime = os.stat(P.OCTANE_FP_SCRIPT).st_mtime_ns
        cmd = P.octane_frankenphp_cmd("83", {"port": 47900}, "/home/my user", 12, "8")
        self.assertEqual(cmd, "%(B)s/octane-frankenphp.sh %(B)s/php83/php 47900 '/home/my user/octane-12-8.Caddyfile'" % V)
        self.assertEqual(os.stat(P.OCTANE_FP_SCRIPT).st_mtime_ns, mtime)
        with self.assertRaises(ValueError):
            P.octane_frankenphp_cmd("83", {"port": "47900"}, "/h", 12, "8")

    def test_launcher_runs_the_template_copy(self):
        app = tempfile.mkdtemp(dir=ROOT)
        testlib.write(app + "/vendor/laravel/octane/src/Commands/stubs/Caddyfile",
                      "{\n\t{$CADDY_GLOBAL_OPTIONS}\n}\n:8000 {\n}\n")
        testlib.write(app + "/fakephp", "#!/bin/sh\necho \"$@\"\n", 0o755)
        P.octane_frankenphp_cmd("83", {"port": 47900}, "/h", 12, "8")
        out = subprocess.run([P.OCTANE_FP_SCRIPT, app + "/fakephp", "47900", app + "/c.Caddyfile"], cwd=app,
                             stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
        self.assertEqual(out, "artisan octane:start --server=frankenphp --host=127.0.0.1 --port=47900 "
                              "--caddyfile=%s/c.Caddyfile\n" % app)
        self.assertEqual(testlib.read(app + "/c.Caddyfile"),
                         "{\n\t{$CADDY_GLOBAL_OPTIONS}\n\tdefault_bind 127.0.0.1\n}\n:8000 {\n}\n")
        os.unlink(app + "/vendor/laravel/octane/src/Commands/stubs/Caddyfile")
        r = subprocess.run([P.OCTANE_FP_SCRIPT, app + "/fakephp", "1", app + "/c.Caddyfile"], cwd=app,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 1)

    def test_percent_in_the_app_folder(self):
        t = P.worker_unit_text(SITE, "/www/wwwroot/50%off", "www", "83", "3", worker())
        self.assertIn("\nWorkingDirectory=/www/wwwroot/50%%off\n", t)
        # without a "%" the text is the same as before
        self.assertEqual(P.worker_unit_text(SITE, "/www/wwwroot/shop", "www", "83", "3", worker()), QUEUE_UNIT % V)

    def test_line_breaks_refused_before_any_text(self):
        good = ("/www/wwwroot/shop", "shop.test", "www")
        cases = [
            ("/www/wwwroot/shop\nUser=root", "shop.test", "www", worker(), "the app folder"),
            ("/www/wwwroot/shop", "shop.test\r", "www", worker(), "the site name"),
            ("/www/wwwroot/shop", "shop.test", "www\0", worker(), "the site user"),
            (good[0], good[1], good[2], worker(kind="horizon", queue="a\nb"), "the worker's queue"),
            (good[0], good[1], good[2], dict(worker(kind="custom", command="x"), command="x\r* * * * * root y"),
             "the worker's command"),
        ]
        for d, name, user, w, what in cases:
            with self.assertRaises(ValueError) as cm:
                P.worker_unit_text({"id": 14, "name": name}, d, user, "83", "1", w)
            self.assertEqual(str(cm.exception), "Line breaks and NUL characters are not allowed in %s." % what)
        for d, name, user, _, what in cases[:3]:
            with self.assertRaises(ValueError) as cm:
                P.cron_text({"id": 14, "name": name}, d, user, "83")
            self.assertEqual(str(cm.exception), "Line breaks and NUL characters are not allowed in %s." % what)
        self.assertFalse(os.path.exists(V["L"] + "/14"))

    def test_missing_php(self):
        with self.assertRaises(RuntimeError) as cm:
            P.worker_unit_text(SITE, "/www/wwwroot/shop", "www", "74", "3", worker())
        self.assertEqual(str(cm.exception), "PHP 74 is not installed in aaPanel.")


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
class Verify(unittest.TestCase):
    """The generated units as systemd itself reads them (no PID 1 needed)."""

    def verify(self, folder, unit, debug=False):
        env = dict(os.environ, SYSTEMD_LOG_LEVEL="debug" if debug else "info")
        return subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(folder, unit)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)

    def test_every_kind_verifies(self):
        folder = tempfile.mkdtemp(dir=ROOT)
        records = [
            ("1", "www", worker()),
            ("2", ISO, worker(kind="queue", connection="redis", max_jobs=5, backoff=3, stop_wait=20)),
            ("3", "www", worker(kind="horizon")),
            ("4", "www", dict(worker(kind="reverb"), port=47900)),
            ("5", "www", dict(worker(kind="octane", server="roadrunner"), port=47901)),
            ("6", ISO, dict(worker(kind="octane"), port=47902)),
            ("7", ISO, worker(kind="custom", command="while true; do echo \"$(date +%s) it's\"; sleep 5; done")),
        ]
        for wid, user, w in records:
            testlib.write(os.path.join(folder, "quillmoor-12-w%s@.service" % wid),
                          P.worker_unit_text(SITE, "/www/wwwroot/shop", user, "83", wid, w))
        for wid, _, w in records:
            r = self.verify(folder, "quillmoor-12-w%s@1.service" % wid)
            self.assertEqual((r.returncode, r.stdout), (0, ""), w["kind"])
        # the slice as ensure_slice writes it
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        P.ensure_slice()
        r = self.verify(C.UNIT_DIR, "quillmoor.slice")
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_custom_commands_verify_without_warnings(self):
        folder = tempfile.mkdtemp(dir=ROOT)
        for i, (cmd, _) in enumerate(CUSTOM_COMMANDS, 1):
            testlib.write(os.path.join(folder, "quillmoor-12-w%d@.service" % i),
                          P.worker_unit_text(SITE, "/www/wwwroot/shop", "www", "83", str(i), worker(kind="custom",
                                                                                                   command=cmd)))
        for i, (cmd, _) in enumerate(CUSTOM_COMMANDS, 1):
            r = self.verify(folder, "quillmoor-12-w%d@1.service" % i)
            self.assertEqual((r.returncode, r.stdout), (0, ""), cmd)

    def test_escapes_reach_systemd_as_meant(self):
        folder = tempfile.mkdtemp(dir=ROOT)
        w = worker(kind="custom", command="echo 100% done")
        testlib.write(folder + "/quillmoor-12-w1@.service",
                      P.worker_unit_text(SITE, "/www/wwwroot/my shop 50%off", "www", "83", "1", w))
        dump = self.verify(folder, "quillmoor-12-w1@2.service", debug=True).stdout
        self.assertIn("Description: Quillmoor custom shop.test default #2\n", dump)
        self.assertIn("WorkingDirectory: /www/wwwroot/my shop 50%off\n", dump)
        self.assertIn("echo 100% done >> ", dump)

    def test_a_broken_unit_fails(self):
        # the check itself is live: a unit systemd cannot run is reported
        folder = tempfile.mkdtemp(dir=ROOT)
        t = P.worker_unit_text(SITE, "/www/wwwroot/shop", "www", "83", "1", worker())
        testlib.write(folder + "/quillmoor-12-w1@.service", t.replace("ExecStart=/bin/sh", "ExecStart=bin/sh"))
        self.assertNotEqual(self.verify(folder, "quillmoor-12-w1@1.service").returncode, 0)


class CustomCommands(unittest.TestCase):
    """A custom daemon's command run as systemd runs the unit: the shell gets
    the admin's text unchanged and its output lands in the worker log."""

    def test_command_reaches_the_shell_unchanged(self):
        app = tempfile.mkdtemp(dir=ROOT)
        os.chmod(app, 0o755)
        testlib.write(app + "/f", "a.b\naxb\n", 0o644)
        sid = 15
        os.makedirs(P.log_dir(sid), exist_ok=True)
        os.chown(P.log_dir(sid), WWW_UID, WWW_GID)
        for i, (cmd, out) in enumerate(CUSTOM_COMMANDS, 1):
            wid = str(i)
            text = P.worker_unit_text({"id": sid, "name": "shop.test"}, app, "www", "83", wid,
                                      worker(kind="custom", command=cmd))
            argv = unit_exec.parse(text)["argv"]
            self.assertEqual(argv[:2], ["/bin/sh", "-c"], cmd)
            self.assertIn(cmd, argv[2])
            if os.path.exists(P.worker_log(sid, wid)):
                os.unlink(P.worker_log(sid, wid))
            proc = unit_exec.start(text)
            try:
                proc.wait(10)
            finally:
                unit_exec.stop(proc, 1)
            self.assertEqual(testlib.read(P.worker_log(sid, wid)), out.replace("{H}", V["H"]), cmd)


# (command, what it writes to the worker log when the unit runs it)
CUSTOM_COMMANDS = [
    ("printf '%s\\n' \"a\\\\b\"", "a\\b\n"),
    ("grep -c 'a\\.b' f", "1\n"),
    ("printf '%s\\t%s\\n' a\\ b c\\\\d", "a b\tc\\d\n"),
    ("echo \"say \\\"hi\\\"\" 'it'\"'\"'s' \"$HOME\" ${QUILLMOOR_WORKER} 100% \"\\$HOME\"",
     "say \"hi\" it's {H}/www 4 100% $HOME\n"),
    ("echo noted # a note", "noted\n"),
    ("echo one; echo two >&2 # both streams", "one\ntwo\n"),
    ("echo '# not a note' a#b", "# not a note a#b\n"),
]


class WriteIfChanged(unittest.TestCase):

    def setUp(self):
        self.d = tempfile.mkdtemp(dir=ROOT)
        self.p = self.d + "/unit.service"

    def leftovers(self):
        return [n for n in os.listdir(self.d) if n.endswith(".tmp")]

    def test_new_same_and_changed(self):
        old = os.umask(0o077)
        try:
            self.assertTrue(P._write_if_changed(self.p, "a\n", 0o640))
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.p).st_mode), 0o640)
        os.utime(self.p, ns=(1, 1000000000))
        self.assertFalse(P._write_if_changed(self.p, "a\n", 0o644))
        self.assertEqual(os.stat(self.p).st_mtime_ns, 1000000000)
        self.assertEqual(stat.S_IMODE(os.stat(self.p).st_mode), 0o640)   # not corrected
        ino = os.stat(self.p).st_ino
        self.assertTrue(P._write_if_changed(self.p, "b\n"))
        self.assertEqual(testlib.read(self.p), "b\n")
        self.assertNotEqual(os.stat(self.p).st_ino, ino)                  # replaced by a rename
        self.assertEqual(stat.S_IMODE(os.stat(self.p).st_mode), 0o644)
        self.assertEqual(self.leftovers(), [])

    def test_undecodable_file_is_replaced(self):
        testlib.write(self.p, b"\xff\xfe")
        self.assertTrue(P._write_if_changed(self.p, "x"))
        self.assertEqual(testlib.read(self.p), "x")

    def test_missing_folder(self):
        with self.assertRaises(FileNotFoundError):
            P._write_if_changed(self.d + "/nope/unit.service", "x")
        self.assertEqual(os.listdir(self.d), [])

    def test_failed_rename_leaves_nothing(self):
        os.makedirs(self.p + "/inside")
        with self.assertRaises(OSError):
            P._write_if_changed(self.p, "x")
        self.assertEqual(self.leftovers(), [])

    def test_link_at_the_target_is_replaced_not_followed(self):
        other = self.d + "/other"
        testlib.write(other, "keep")
        os.symlink(other, self.p)
        self.assertTrue(P._write_if_changed(self.p, "new"))
        self.assertFalse(os.path.islink(self.p))
        self.assertEqual(testlib.read(other), "keep")

    def test_link_at_a_fixed_temporary_name_is_not_followed(self):
        other = self.d + "/other"
        testlib.write(other, "keep")
        os.symlink(other, self.p + ".tmp")
        self.assertTrue(P._write_if_changed(self.p, "new"))
        self.assertEqual(testlib.read(self.p), "new")
        self.assertEqual(testlib.read(other), "keep")
        self.assertTrue(os.path.islink(self.p + ".tmp"))

    def test_slice_written_once(self):
        path = C.UNIT_DIR + "/quillmoor.slice"
        if os.path.exists(path):
            os.unlink(path)
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        P.ensure_slice()
        self.assertEqual(testlib.read(path), "[Unit]\nDescription=Quillmoor queue workers\nBefore=slices.target\n")
        os.utime(path, ns=(1, 1000000000))
        P.ensure_slice()
        self.assertEqual(os.stat(path).st_mtime_ns, 1000000000)


CRON = """\
# Quillmoor scheduler for shop.test (managed by the aaPanel plugin; edits are overwritten)
SHELL=/bin/sh
PATH=%(B)s/php83:/usr/local/bin:/usr/bin:/bin
HOME=%(H)s/www
* * * * * www cd /www/wwwroot/shop && date +\\%%s > %(L)s/12/schedule.last && php artisan schedule:run >> \
%(L)s/12/schedule.log 2>&1
"""


class Scheduler(unittest.TestCase):

    def setUp(self):
        os.makedirs(P.CRON_DIR, exist_ok=True)

    def test_cron_text(self):
        self.assertEqual(P.cron_text(SITE, "/www/wwwroot/shop", "www", "83"), CRON % V)
        self.assertEqual(P.cron_file(12), ROOT + "/etc/cron.d/quillmoor_12")
        t = P.cron_text({"id": 12, "name": "shop.test"}, "/www/wwwroot/my shop", ISO, "82")
        self.assertEqual(t.split("\n")[2:5], [
            "PATH=%(B)s/php82:/usr/local/bin:/usr/bin:/bin" % V,
            "HOME=%(H)s/qm-iso-site" % V,
            "* * * * * qm-iso-site cd '/www/wwwroot/my shop' && date +\\%%s > %(L)s/12/schedule.last && "
            "php artisan schedule:run >> %(L)s/12/schedule.log 2>&1" % V])
        t = P.cron_text(SITE, "/www/wwwroot/50%off", "www", "83")
        self.assertIn(" cd /www/wwwroot/50\\%off && date +\\%s > ", t)

    def test_apply_twice_change_and_off(self):
        site = {"id": 21, "name": "a.test"}
        path = P.cron_file(21)
        P.apply_scheduler(site, "/www/wwwroot/a", "www", "83", True)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertEqual(os.stat(P.log_dir(21)).st_uid, WWW_UID)
        os.utime(path, ns=(1, 1000000000))
        P.apply_scheduler(site, "/www/wwwroot/a", "www", "83", 1)
        self.assertEqual(os.stat(path).st_mtime_ns, 1000000000)
        P.apply_scheduler(site, "/www/wwwroot/a", "www", "82", True)
        self.assertIn("/php82:", testlib.read(path))
        P.apply_scheduler(site, "/www/wwwroot/a", ISO, "82", True)
        self.assertIn(" qm-iso-site cd ", testlib.read(path))
        self.assertEqual(os.stat(P.log_dir(21)).st_uid, accounts.ids(ISO)[0])
        P.apply_scheduler(site, "/www/wwwroot/a", ISO, "82", False)
        self.assertFalse(os.path.exists(path))
        P.apply_scheduler(site, "/www/wwwroot/a", ISO, "82", None)   # no file: nothing to do
        with self.assertRaises(RuntimeError):
            P.apply_scheduler(site, "/www/wwwroot/a", ISO, "70", True)
        self.assertFalse(os.path.exists(path))

    def test_no_cron_folder(self):
        site = {"id": 22, "name": "c.test"}
        os.rename(P.CRON_DIR, P.CRON_DIR + ".away")
        try:
            with self.assertRaises(RuntimeError) as cm:
                P.apply_scheduler(site, "/www/wwwroot/c", "www", "83", True)
            self.assertEqual(str(cm.exception), "cron is not installed: %s/etc/cron.d is missing" % ROOT)
            self.assertFalse(os.path.exists(P.log_dir(22)))
            P.apply_scheduler(site, "/www/wwwroot/c", "www", "83", False)   # nothing to remove
        finally:
            os.rename(P.CRON_DIR + ".away", P.CRON_DIR)

    def run_cron_line(self, site_id, app, user):
        """The entry as cron runs it: the file's variables, /bin/sh being dash."""
        entry_user, p = cron.run_entry(P.cron_file(site_id))
        self.assertEqual(entry_user, user)
        return p

    def make_app(self, d, user):
        os.makedirs(d, exist_ok=True)
        testlib.write(d + "/artisan", "<?php\necho 'ran ', $argv[1], ' as ', get_current_user() ? "
                                      "posix_getpwuid(posix_geteuid())['name'] : '', \"\\n\";\n")
        uid = pwd.getpwnam(user).pw_uid
        for p in (d, d + "/artisan"):
            os.chown(p, uid, WWW_GID)

    @unittest.skipUnless(shutil.which("dash"), "dash is not installed")
    def test_cron_line_runs_the_scheduler(self):
        for sid, user, folder in ((31, "www", "shop"), (32, ISO, "50%off site")):
            app = ROOT + "/www/wwwroot/" + folder
            self.make_app(app, user)
            P.apply_scheduler({"id": sid, "name": "s.test"}, app, user, "83", True)
            before = int(time.time())
            r = self.run_cron_line(sid, app, user)
            self.assertEqual(r.returncode, 0, r.stderr)
            stamp = testlib.read(P.schedule_stamp(sid))
            self.assertTrue(stamp.endswith("\n"))
            self.assertTrue(before <= int(stamp) <= time.time() + 1, stamp)
            self.assertEqual(testlib.read(P.schedule_log(sid)), "ran schedule:run as %s\n" % user)
            self.assertEqual(os.stat(P.schedule_stamp(sid)).st_uid, pwd.getpwnam(user).pw_uid)
            r = self.run_cron_line(sid, app, user)
            self.assertEqual(testlib.read(P.schedule_log(sid)), ("ran schedule:run as %s\n" % user) * 2)
            self.assertEqual(P.scheduler_status(sid, True)["status"], "ok")

    @unittest.skipUnless(shutil.which("dash"), "dash is not installed")
    def test_cron_line_with_the_app_folder_gone(self):
        app = ROOT + "/www/wwwroot/gone"
        P.apply_scheduler({"id": 33, "name": "g.test"}, app, "www", "83", True)
        r = self.run_cron_line(33, app, "www")
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(P.schedule_stamp(33)))
        self.assertFalse(os.path.exists(P.schedule_log(33)))

    def test_status_over_stamps(self):
        sid = 41
        os.makedirs(P.log_dir(sid), exist_ok=True)
        stamp = P.schedule_stamp(sid)
        now = int(time.time())
        cases = [
            (None, True, 0, "waiting"),
            ("", True, 0, "waiting"),
            ("abc\n", True, 0, "waiting"),
            ("%d\n" % (now - 140), True, now - 140, "ok"),
            ("%d\n" % (now - 150), True, now - 150, "late"),
            (" %d \n" % (now + 500), True, now + 500, "ok"),
            ("%d\n" % (now - 5), False, now - 5, "off"),
            ("%d\n" % (now - 5), "", now - 5, "off"),
        ]
        for text, enabled, last, status in cases:
            if text is None:
                if os.path.exists(stamp):
                    os.unlink(stamp)
            else:
                testlib.write(stamp, text)
            s = P.scheduler_status(sid, enabled)
            self.assertEqual(list(s), ["enabled", "last", "status", "cron_running", "installed"])
            self.assertEqual((s["enabled"], s["last"], s["status"]), (bool(enabled), last, status), text)
            self.assertIs(s["installed"], False)
        testlib.write(P.cron_file(sid), "x")
        self.assertIs(P.scheduler_status(str(sid), True)["installed"], True)

    def test_cron_running(self):
        if subprocess.run(["pgrep", "-x", "cron"], stdout=subprocess.DEVNULL).returncode == 0:
            self.skipTest("a real cron daemon runs here")
        self.assertIs(P.scheduler_status(42, True)["cron_running"], False)
        fake = tempfile.mkdtemp(dir=ROOT) + "/cron"
        shutil.copy("/bin/sleep", fake)
        p = subprocess.Popen([fake, "30"])
        try:
            self.assertIs(P.scheduler_status(42, True)["cron_running"], True)
        finally:
            p.kill()
            p.wait()


if __name__ == "__main__":
    unittest.main()
