"""The workers page of the panel through Api: saving, deleting, starting,
stopping and restarting an app's workers against the stand-in systemctl and
the real nginx, and the scheduler switch with its cron file run as the site
user; what the replies say, what the state keeps and which files follow."""
import testlib

import json
import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest

import accounts
import backend
import cron
import nginx
import php as php_fixture
import systemd

import qm_api as API
import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
ISO = accounts.ISOLATED
accounts.open_to_users(ROOT)
php_fixture.link_php(ROOT, "83")
SYSTEMD_DIR = ROOT + "/run/systemd/system"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
STATIC_MSG = "%s has no PHP version set in aaPanel (static site). Pick a PHP version for it first."
PKG_MSG = {
    "octane": "laravel/octane is not installed in this app. Use \"Install Octane\" (or add it to composer.json for "
              "zero-downtime deploys) first.",
    "horizon": "laravel/horizon is not installed in this app (composer require laravel/horizon).",
    "reverb": "laravel/reverb is not installed in this app (php artisan install:broadcasting).",
}
LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"


def reverb_for(port):
    return lambda text: text.startswith("# Quillmoor: Reverb WebSocket server") and \
        "    proxy_pass http://127.0.0.1:%d;\n" % port in text


def octane_for(port):
    return lambda text: text.startswith("# Quillmoor Octane: ") and "    proxy_pass http://127.0.0.1:%d;\n" % port in text


def inst(sid, n, wid="1"):
    return "quillmoor-%s-w%s@%d.service" % (sid, wid, n)


def listing(sid, wid="1"):
    return ["list-units", "--all", "--plain", "--no-legend", "quillmoor-%s-w%s@*" % (sid, wid)]


class Case(nginx.PanelCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        super(Case, cls).setUpClass()
        os.makedirs(SYSTEMD_DIR, exist_ok=True)
        os.makedirs(C.UNIT_DIR, exist_ok=True)
        os.makedirs(P.CRON_DIR, exist_ok=True)
        cls.api = API.Api()

    def setUp(self):
        Case._n += 1
        self.name = "w%d.test" % Case._n
        self.sid = self.p.add_site(self.name)
        self.path = self.p.site_path(self.sid)
        self.p.laravel_app(self.path)
        self.manage(self.sid, self.path)
        self.broken = self.p.panel + "/vhost/nginx/zz-broken.conf"
        systemd.reset()
        self.ngx.clear_calls()

    def tearDown(self):
        if os.path.exists(self.broken):
            os.unlink(self.broken)
            C.nginx_test_reload()

    def manage(self, sid, d, **extra):
        rec = {"site_id": sid, "dir": d, "adopted": int(time.time()), "created_by": "adopt",
               "workers": {}, "scheduler": {"enabled": False}}
        rec.update(extra)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), rec))

    def record(self, sid=None):
        return C.load_state()["apps"][str(sid or self.sid)]

    def workers(self):
        return self.record().get("workers", {})

    def put_workers(self, workers):
        def put(st):
            st["apps"][str(self.sid)]["workers"] = workers
        C.update_state(put)

    def call(self, action, **fields):
        fields.setdefault("site_id", str(self.sid))
        return getattr(self.api, action)(fields)

    def save(self, worker=None, id="", **kw):
        fields = dict(kw, id=id)
        if worker is not None:
            fields["worker"] = worker if isinstance(worker, str) else json.dumps(worker)
        return self.call("worker_save", **fields)

    def new(self, worker=None):
        r = self.save(worker)
        self.assertTrue(r["status"], r)
        return r["data"]["id"]

    def package(self, kind):
        os.makedirs(self.path + "/vendor/laravel/" + kind, exist_ok=True)

    def snippet(self):
        return P.ext_conf_path(C.aa_site(self.sid))

    def state_bytes(self):
        return testlib.read(C.STATE_FILE, binary=True)

    def break_nginx(self):
        testlib.write(self.broken, "this is not nginx;\n")

    def wait_for(self, path, ok):
        """Until nginx answers so that ok(answer) holds: a reload replaces workers gradually."""
        deadline = time.time() + 10
        got = None
        while time.time() < deadline:
            try:
                got = self.ngx.get(self.name, path)
                if ok(got):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.fail("nginx answered %r for %s" % (got, path))


class Save(Case):

    def test_new_ids_follow_the_highest(self):
        r = self.save({})
        self.assertEqual(r, {"status": True, "msg": "Worker saved and started", "data": {"id": "1"}})
        self.assertEqual(self.workers(), {"1": P.clean_worker({})})
        self.assertEqual(systemd.calls(), [["daemon-reload"], listing(self.sid), ["enable", "--now", inst(self.sid, 1)]])
        self.assertEqual(testlib.read(P.unit_file(self.sid, "1")),
                         P.worker_unit_text(C.aa_site(self.sid), self.path, "www", "83", "1", P.clean_worker({})))
        self.assertEqual(self.new(), "2")           # an empty id is a new worker, not an edit of "1"
        self.put_workers(dict(self.workers(), **{"7": P.clean_worker({})}))
        self.assertEqual(self.new(), "8")
        self.assertEqual(self.call("worker_delete", id="8")["msg"], "Worker removed")
        self.assertEqual(self.new(), "8")           # a freed top id is given again
        self.call("worker_delete", id="8")
        self.call("worker_delete", id="2")
        self.assertEqual(self.new(), "8")           # a freed lower one stays free
        self.assertEqual(sorted(self.workers(), key=int), ["1", "7", "8"])

    def test_edit_keeps_what_was_not_sent(self):
        wid = self.new({"name": "mail", "queue": "high,default", "tries": 5, "processes": 3})
        for field in ({"processes": 2}, None, "", "{not json"):
            with self.subTest(field=field):
                r = self.save(field, id=wid)
                self.assertEqual(r, {"status": True, "msg": "Worker saved and started", "data": {"id": wid}})
                w = self.workers()[wid]
                self.assertEqual((w["name"], w["queue"], w["tries"], w["processes"]), ("mail", "high,default", 5, 2))
        # an id sent as a number names the same worker
        self.assertEqual(self.call("worker_save", id=int(wid), worker={"tries": 4})["data"], {"id": wid})
        self.assertEqual(self.workers()[wid]["tries"], 4)
        self.assertEqual(list(self.workers()), [wid])

    def test_saving_a_removed_worker_changes_nothing(self):
        self.new()
        systemd.clear_calls()
        before = self.state_bytes()
        self.assertEqual(self.save({"processes": 2}, id="5"), {"status": False, "msg": "That worker was removed."})
        self.assertEqual(self.state_bytes(), before)
        self.assertEqual(systemd.calls(), [])
        self.assertFalse(os.path.exists(P.unit_file(self.sid, "5")))

    def test_message_from_the_stored_enabled(self):
        cases = [
            (False, False), (0, False), ("false", False), ("0", False), ("FALSE", False), ("off", False),
            ("", False), (None, False), (" yes", False), (2, False),
            (True, True), (1, True), ("true", True), ("1", True), ("Yes", True), ("ON", True),
        ]
        for v, on in cases:
            with self.subTest(enabled=v):
                wid = self.new({"enabled": v})
                r = self.save({"enabled": v}, id=wid)
                self.assertEqual(r["msg"], "Worker saved and started" if on else "Worker saved (stopped)")
                self.assertIs(self.workers()[wid]["enabled"], on)
                self.assertEqual([n for n in systemd.enabled() if "-w%s@" % wid in n],
                                 [inst(self.sid, 1, wid)] if on else [])
                self.call("worker_delete", id=wid)
        # no enabled sent: new workers run; an edit keeps the stored switch and says so
        wid = self.new({})
        self.assertIs(self.workers()[wid]["enabled"], True)
        self.call("worker_action", id=wid, act="stop")
        self.assertEqual(self.save({"processes": 2}, id=wid)["msg"], "Worker saved (stopped)")
        self.assertEqual(systemd.enabled(), [])

    def test_packages_of_the_daemons(self):
        testlib.write(self.path + "/composer.json", json.dumps(
            {"require": {"laravel/octane": "^2", "laravel/horizon": "^5", "laravel/reverb": "^1"}}))
        testlib.write(self.path + "/vendor/laravel/horizon", "not a folder")
        before = self.state_bytes()
        for kind in ("octane", "horizon", "reverb"):
            with self.subTest(kind=kind):
                self.assertEqual(self.save({"kind": kind}), {"status": False, "msg": PKG_MSG[kind]})
        self.assertEqual(self.state_bytes(), before)
        self.assertEqual(systemd.calls(), [])
        self.assertEqual([n for n in os.listdir(C.UNIT_DIR) if n.startswith("quillmoor-%s-" % self.sid)], [])
        os.unlink(self.path + "/vendor/laravel/horizon")
        for kind in ("octane", "horizon", "reverb"):
            self.package(kind)
            with self.subTest(kind=kind, installed=True):
                self.assertTrue(self.save({"kind": kind})["status"])
        self.assertEqual([w["kind"] for w in self.workers().values()], ["octane", "horizon", "reverb"])
        # queue and custom workers need no package
        shutil.rmtree(self.path + "/vendor")
        self.assertTrue(self.save({"kind": "custom", "command": "php artisan pulse:check"})["status"])

    def test_invalid_workers_refused(self):
        wid = self.new({"name": "keep"})
        systemd.clear_calls()
        before = self.state_bytes()
        cases = [
            ({"kind": "Queue"}, "Unknown worker type."),
            ({"processes": "abc"}, "processes must be a number."),
            ({"processes": 65}, "Processes: 1 to 64."),
            ({"kind": "custom"}, "Command: one line, e.g. php artisan pulse:check"),
            ({"queue": "high, default"}, "Queues: names separated by commas, e.g. high,default"),
            ({"autoscale": {"enabled": True, "min": 5, "max": 3}}, "Auto-scaling: the maximum must be at least the minimum."),
            ("[1, 2]", "The worker must be a JSON object."),
            ("\"queue\"", "The worker must be a JSON object."),
            ("5", "The worker must be a JSON object."),
        ]
        for worker, msg in cases:
            for id in ("", wid):
                with self.subTest(worker=worker, id=id):
                    self.assertEqual(self.save(worker, id=id), {"status": False, "msg": msg})
        self.assertEqual(self.state_bytes(), before)
        self.assertEqual(systemd.calls(), [])

    def test_no_systemd(self):
        wid = self.new()
        systemd.clear_calls()
        os.rename(SYSTEMD_DIR, SYSTEMD_DIR + ".away")
        try:
            before = self.state_bytes()
            for id in ("", wid):
                self.assertEqual(self.save({"processes": 3}, id=id),
                                 {"status": False, "msg": "Queue workers need systemd, which this server does not run."})
            self.assertEqual(self.state_bytes(), before)
            self.assertEqual(systemd.calls(), [])
            # the other actions make no such test
            self.assertEqual(self.call("worker_action", id=wid, act="stop")["msg"], "Worker stopped")
            self.assertEqual(self.call("worker_delete", id=wid)["msg"], "Worker removed")
        finally:
            os.rename(SYSTEMD_DIR + ".away", SYSTEMD_DIR)

    def test_static_site_can_only_delete(self):
        wid = self.new()
        vhost = self.p.vhost_path(self.name)
        testlib.write(vhost, testlib.read(vhost).replace("    include enable-php-83.conf;\n", ""))
        C.nginx_test_reload()
        systemd.clear_calls()
        before = self.state_bytes()
        msg = {"status": False, "msg": STATIC_MSG % self.name}
        self.assertEqual(self.save({}), msg)
        self.assertEqual(self.save({"processes": 2}, id=wid), msg)
        for act in ("start", "stop", "restart"):
            self.assertEqual(self.call("worker_action", id=wid, act=act), msg)
        self.assertEqual(self.state_bytes(), before)
        self.assertEqual(systemd.calls(), [])
        self.assertEqual(self.call("worker_delete", id=wid), {"status": True, "msg": "Worker removed", "data": None})
        self.assertEqual(self.workers(), {})

    def test_unmanaged_and_no_app(self):
        for action, fields in (("worker_save", {}), ("worker_delete", {"id": "1"}),
                               ("worker_action", {"id": "1", "act": "stop"}), ("scheduler_set", {"on": "1"})):
            with self.subTest(action):
                self.assertEqual(self.call(action, site_id="", **fields), {"status": False, "msg": "Pick an app."})
                self.assertEqual(self.call(action, site_id="424242", **fields),
                                 {"status": False, "msg": "That app is not managed by Quillmoor."})


class Actions(Case):

    def test_stop_start_restart_delete(self):
        wid = self.new({"processes": 2})
        one, two = inst(self.sid, 1), inst(self.sid, 2)
        systemd.clear_calls()
        self.assertEqual(self.call("worker_action", id=wid, act="stop"),
                         {"status": True, "msg": "Worker stopped", "data": None})
        self.assertEqual(systemd.calls(), [listing(self.sid), ["disable", "--now", two, one]])
        self.assertIs(self.workers()[wid]["enabled"], False)
        self.assertEqual((systemd.enabled(), systemd.units()), ([], {}))
        # a stopped worker has no instance to restart
        systemd.clear_calls()
        self.assertEqual(self.call("worker_action", id=wid, act="restart")["msg"], "Worker restarted")
        self.assertEqual(systemd.calls(), [])
        for _ in range(2):   # starting a running worker applies the same record again
            systemd.clear_calls()
            self.assertEqual(self.call("worker_action", id=wid, act="start")["msg"], "Worker started")
            self.assertEqual(systemd.calls(), [listing(self.sid), ["enable", "--now", one, two]])
            self.assertIs(self.workers()[wid]["enabled"], True)
        self.assertEqual(systemd.enabled(), [one, two])
        before = self.record()
        systemd.clear_calls()
        self.assertEqual(self.call("worker_action", id=wid, act="restart"),
                         {"status": True, "msg": "Worker restarted", "data": None})
        self.assertEqual(systemd.calls(), [listing(self.sid), ["restart", one, two]])
        self.assertEqual({u["_starts"] for u in systemd.units().values()}, {2})
        self.assertEqual(self.record(), before)
        self.assertEqual(self.ngx.calls(), [])
        # an enabled worker that systemd does not know: a restart starts nothing
        systemd.reset()
        self.assertEqual(self.call("worker_action", id=wid, act="restart")["msg"], "Worker restarted")
        self.assertEqual(systemd.calls(), [listing(self.sid)])
        self.assertEqual(systemd.units(), {})
        self.call("worker_action", id=wid, act="start")
        systemd.clear_calls()
        self.assertEqual(self.call("worker_delete", id=wid), {"status": True, "msg": "Worker removed", "data": None})
        self.assertEqual(systemd.calls(), [listing(self.sid), ["disable", "--now", one, two], ["daemon-reload"],
                                           ["reset-failed", "quillmoor-%s-w%s@*" % (self.sid, wid)]])
        self.assertFalse(os.path.exists(P.unit_file(self.sid, wid)))
        self.assertEqual((self.workers(), systemd.enabled(), systemd.units()), ({}, [], {}))
        self.assertEqual(self.call("worker_delete", id=wid), {"status": False, "msg": "That worker was already removed."})
        self.assertEqual(self.call("worker_delete", id=""), {"status": False, "msg": "That worker was already removed."})

    def test_edit_restarts_instances_of_a_changed_unit(self):
        wid = self.new({"processes": 2})
        one, two, three = inst(self.sid, 1), inst(self.sid, 2), inst(self.sid, 3)
        systemd.clear_calls()
        self.save({"processes": 2}, id=wid)           # same unit: nothing restarts
        self.assertEqual(systemd.calls(), [listing(self.sid), ["enable", "--now", one, two]])
        systemd.clear_calls()
        self.save({"tries": 7, "processes": 3}, id=wid)
        self.assertEqual(systemd.calls(), [["daemon-reload"], listing(self.sid), ["enable", one, two, three],
                                           ["restart", one, two, three]])
        self.assertEqual({n: u["_starts"] for n, u in systemd.units().items()}, {one: 2, two: 2, three: 1})
        self.assertIn("--tries=7", testlib.read(P.unit_file(self.sid, wid)))

    def test_missing_worker_and_unknown_act(self):
        self.new()
        self.put_workers(dict(self.workers(), **{"4": {}}))
        systemd.clear_calls()
        before = self.state_bytes()
        for id in ("9", "", "4"):
            for act in ("start", "stop", "restart"):
                with self.subTest(id=id, act=act):
                    self.assertEqual(self.call("worker_action", id=id, act=act),
                                     {"status": False, "msg": "Worker not found."})
        # the act is refused before the state is read: even an unmanaged app gets it
        for act in ("Stop", "", "reload", " stop"):
            for sid in (str(self.sid), "424242"):
                with self.subTest(act=act, sid=sid):
                    self.assertEqual(self.call("worker_action", site_id=sid, id="1", act=act),
                                     {"status": False, "msg": "Unknown action."})
        self.assertEqual(self.state_bytes(), before)
        self.assertEqual(systemd.calls(), [])

    def test_reverb_front_follows_its_worker(self):
        self.package("reverb")
        server = backend.Backend("reverb")
        try:
            wid = self.new({"kind": "reverb", "name": "ws"})
            self.assertGreaterEqual(self.workers()[wid]["port"], P.PORT_BASE)
            self.assertTrue(reverb_for(self.workers()[wid]["port"])(testlib.read(self.snippet())))
            self.assertIn("/*.conf; # Quillmoor\n", testlib.read(self.p.vhost_path(self.name)))
            self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
            # the stored port is the one nginx follows; point it at the stand-in server
            w = dict(self.workers()[wid], port=server.port)
            self.put_workers({wid: w})
            self.ngx.clear_calls()
            self.assertEqual(self.call("worker_action", id=wid, act="start")["msg"], "Worker started")
            self.assertTrue(reverb_for(server.port)(testlib.read(self.snippet())))
            self.wait_for("/app/key1", lambda got: got == (200, "reverb /app/key1"))
            self.assertEqual(self.call("worker_action", id=wid, act="stop")["msg"], "Worker stopped")
            self.assertFalse(os.path.exists(self.snippet()))
            self.wait_for("/app/key1", lambda got: not got[1].startswith("reverb"))
            self.call("worker_action", id=wid, act="start")
            self.wait_for("/app/key1", lambda got: got == (200, "reverb /app/key1"))
            self.ngx.clear_calls()
            self.call("worker_action", id=wid, act="restart")
            self.assertEqual(self.ngx.calls(), [])        # a restart runs no nginx step
            self.assertEqual(self.call("worker_delete", id=wid)["msg"], "Worker removed")
            self.assertFalse(os.path.exists(self.snippet()))
            self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
            self.wait_for("/app/key1", lambda got: not got[1].startswith("reverb"))
        finally:
            server.stop()

    def test_octane_rewrite_follows_its_worker(self):
        self.package("octane")
        rewrite = self.p.rewrite_path(self.name)
        testlib.write(rewrite, LARAVEL_RULE)
        wid = self.new({"kind": "octane", "server": "swoole"})
        self.assertTrue(octane_for(self.workers()[wid]["port"])(testlib.read(rewrite)))
        self.call("worker_action", id=wid, act="stop")
        self.assertEqual(testlib.read(rewrite), LARAVEL_RULE)
        self.call("worker_action", id=wid, act="start")
        self.call("worker_delete", id=wid)
        self.assertEqual(testlib.read(rewrite), LARAVEL_RULE)


class Failures(Case):
    """Whatever step fails, state.json keeps its bytes and nginx files their text."""

    def nginx_files(self):
        out = {}
        for p in (self.snippet(), self.p.vhost_path(self.name), self.p.rewrite_path(self.name)):
            out[p] = testlib.read(p) if os.path.exists(p) else None
        return out

    def assert_unchanged(self, before, files):
        self.assertEqual(self.state_bytes(), before)
        self.assertEqual(self.nginx_files(), files)

    def test_failed_nginx_test_stores_nothing(self):
        self.package("reverb")
        self.package("octane")
        running = self.new({"kind": "reverb"})
        self.break_nginx()
        before, files = self.state_bytes(), self.nginx_files()
        tries = [
            ("worker_save", {"worker": json.dumps({"kind": "octane"})}),          # a new front
            ("worker_save", {"id": running, "worker": json.dumps({"enabled": False})}),
            ("worker_action", {"id": running, "act": "stop"}),
            ("worker_delete", {"id": running}),
        ]
        for action, fields in tries:
            with self.subTest(action=action, fields=fields):
                r = self.call(action, **fields)
                self.assertIs(r["status"], False)
                self.assertTrue(r["msg"].startswith("nginx -t failed: "), r["msg"])
                self.assert_unchanged(before, files)
        self.assertEqual(list(self.workers()), [running])
        # mended nginx: the same requests go through from the stored state
        os.unlink(self.broken)
        self.assertEqual(self.call("worker_action", id=running, act="stop")["msg"], "Worker stopped")
        self.assertFalse(os.path.exists(self.snippet()))

    def test_vhost_without_root_line(self):
        self.package("reverb")
        vhost = self.p.vhost_path(self.name)
        text = testlib.read(vhost)
        testlib.write(vhost, "\n".join(l for l in text.split("\n") if not l.strip().startswith("root ")))
        before, files = self.state_bytes(), self.nginx_files()
        r = self.save({"kind": "reverb"})
        self.assertEqual(r, {"status": False, "msg": "Could not find the root line in " + vhost})
        self.assert_unchanged(before, files)
        self.assertIsNone(files[self.snippet()])

    def test_unit_write_and_systemctl_failures(self):
        wid = self.new()
        os.makedirs(P.unit_file(self.sid, "2") + "/x")     # a folder where the new unit would go
        before, files = self.state_bytes(), self.nginx_files()
        r = self.save({})
        self.assertIs(r["status"], False)
        self.assertIn(P.unit_file(self.sid, "2"), r["msg"])
        self.assert_unchanged(before, files)
        shutil.rmtree(P.unit_file(self.sid, "2"))
        # no systemctl program: the runner's own failure fails the action
        path = os.environ["PATH"]
        os.makedirs(ROOT + "/no-bin", exist_ok=True)
        os.environ["PATH"] = ROOT + "/no-bin"
        try:
            for action, fields in (("worker_action", {"id": wid, "act": "stop"}),
                                   ("worker_action", {"id": wid, "act": "restart"}),
                                   ("worker_delete", {"id": wid})):
                with self.subTest(action=action, fields=fields):
                    r = self.call(action, **fields)
                    self.assertIs(r["status"], False)
                    self.assertIn("systemctl", r["msg"])
                    self.assert_unchanged(before, files)
        finally:
            os.environ["PATH"] = path
        self.assertIs(self.workers()[wid]["enabled"], True)

    @unittest.skipUnless(os.path.exists(FAKETIME), "libfaketime is not installed")
    def test_busy_state_lock(self):
        """Each action waits out the state lock's minute (time runs 30 times
        faster in the child), then answers the busy text and changes nothing."""
        wid = self.new()
        systemd.clear_calls()
        before, files = self.state_bytes(), self.nginx_files()
        holder = testlib.popen("import qm_common as C, time\n"
                               "with C.lock('state'):\n"
                               "    print('held', flush=True)\n"
                               "    time.sleep(60)\n")
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            code = (
                "import json, sys, threading, time\n"
                "import qm_api as API\n"
                "api = API.Api()\n"
                "sid, wid = sys.argv[1], sys.argv[2]\n"
                "calls = [('worker_save', {'id': '', 'worker': '{}'}), ('worker_delete', {'id': wid}),\n"
                "         ('worker_action', {'id': wid, 'act': 'stop'}), ('scheduler_set', {'on': '1'})]\n"
                "out = {}\n"
                "def one(name, fields):\n"
                "    t0 = time.monotonic()\n"
                "    r = getattr(api, name)(dict(fields, site_id=sid))\n"
                "    out[name] = [r, time.monotonic() - t0]\n"
                "ts = [threading.Thread(target=one, args=c) for c in calls]\n"
                "[t.start() for t in ts]\n"
                "[t.join() for t in ts]\n"
                "print(json.dumps(out))\n")
            env = {"LD_PRELOAD": FAKETIME, "FAKETIME": "+0 x30"}
            t0 = time.monotonic()
            r = testlib.python(code, str(self.sid), wid, env=env, timeout=30)
            took = time.monotonic() - t0
        finally:
            holder.kill()
            holder.wait()
        out = json.loads(r.stdout.splitlines()[-1])
        busy = {"status": False, "msg": "Another Quillmoor task is using state. Try again in a moment."}
        for name, (reply, waited) in out.items():
            with self.subTest(name):
                self.assertEqual(reply, busy)
                self.assertGreaterEqual(waited, 59.5)
        self.assertEqual(len(out), 4)
        self.assertLess(took, 20)
        self.assert_unchanged(before, files)
        self.assertEqual(systemd.calls(), [])
        self.assertFalse(os.path.exists(P.cron_file(self.sid)))


class Scheduler(Case):

    def test_values_that_switch_it_on(self):
        on = ["1", "true", "on", "yes", "TRUE", "On", "yEs", True, 1]
        off = ["0", "false", "off", "", " on", "on ", "no", None, 2, "2"]
        for v in on + off:
            with self.subTest(on=v):
                fields = {} if v is None else {"on": v}
                r = self.call("scheduler_set", **fields)
                want = v in on and v is not None
                self.assertEqual(r, {"status": True, "data": None, "msg": "Scheduler on: php artisan schedule:run "
                                     "runs every minute" if want else "Scheduler off"})
                self.assertEqual(self.record()["scheduler"], {"enabled": want})
                self.assertEqual(os.path.exists(P.cron_file(self.sid)), want)

    @unittest.skipUnless(shutil.which("dash"), "dash is not installed")
    def test_cron_line_runs_as_the_site_user(self):
        for user in ("www", ISO):
            with self.subTest(user=user):
                sid = self.p.add_site("cron-%s-%d.test" % (user, self.sid))
                d = self.p.site_path(sid)
                testlib.write(d + "/artisan", "<?php\necho 'ran ', $argv[1], ' as ', "
                                              "posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n")
                if user != "www":
                    self.p.isolate(sid, user)
                for p in (d, d + "/artisan"):
                    os.chown(p, pwd.getpwnam(user).pw_uid, WWW_GID)
                self.manage(sid, d)
                self.assertEqual(self.api.scheduler_set({"site_id": str(sid), "on": "1"})["status"], True)
                self.assertEqual(testlib.read(P.cron_file(sid)), P.cron_text(C.aa_site(sid), d, user, "83"))
                before = int(time.time())
                entry_user, p = cron.run_entry(P.cron_file(sid), timeout=60)
                self.assertEqual((entry_user, p.returncode), (user, 0), p.stderr)
                self.assertEqual(testlib.read(P.schedule_log(sid)), "ran schedule:run as %s\n" % user)
                stamp = P.schedule_stamp(sid)
                self.assertEqual(os.stat(stamp).st_uid, pwd.getpwnam(user).pw_uid)
                self.assertLessEqual(before, int(testlib.read(stamp)))
                self.api.scheduler_set({"site_id": str(sid), "on": "0"})
                self.assertFalse(os.path.exists(P.cron_file(sid)))

    def test_switching_again_changes_no_file(self):
        path = P.cron_file(self.sid)
        self.call("scheduler_set", on="1")
        os.utime(path, ns=(1, 1000000000))
        r = self.call("scheduler_set", on="1")
        self.assertEqual(r["msg"], "Scheduler on: php artisan schedule:run runs every minute")
        self.assertEqual(os.stat(path).st_mtime_ns, 1000000000)
        for _ in range(2):   # off with no file is no error
            self.assertEqual(self.call("scheduler_set", on="0")["msg"], "Scheduler off")
            self.assertFalse(os.path.exists(path))

    def test_other_keys_of_the_switch_kept(self):
        self.manage(self.sid, self.path, scheduler={"enabled": False, "note": "nightly"})
        self.call("scheduler_set", on="yes")
        self.assertEqual(self.record()["scheduler"], {"enabled": True, "note": "nightly"})
        C.update_state(lambda st: st["apps"][str(self.sid)].pop("scheduler"))
        self.call("scheduler_set", on="1")
        self.assertEqual(self.record()["scheduler"], {"enabled": True})
        self.call("scheduler_set", on="0")

    def test_failed_cron_write_keeps_the_switch(self):
        before = self.state_bytes()
        os.rename(P.CRON_DIR, P.CRON_DIR + ".away")
        try:
            r = self.call("scheduler_set", on="1")
        finally:
            os.rename(P.CRON_DIR + ".away", P.CRON_DIR)
        self.assertEqual(r, {"status": False, "msg": "cron is not installed: %s is missing" % P.CRON_DIR})
        self.assertEqual(self.state_bytes(), before)
        self.assertIs(self.record()["scheduler"]["enabled"], False)
        # on, then a cron file that cannot be taken away: the switch stays on
        self.call("scheduler_set", on="1")
        path = P.cron_file(self.sid)
        os.unlink(path)
        os.makedirs(path + "/x")
        try:
            before = self.state_bytes()
            r = self.call("scheduler_set", on="0")
            self.assertIs(r["status"], False)
            self.assertIn(path, r["msg"])
            self.assertEqual(self.state_bytes(), before)
            self.assertIs(self.record()["scheduler"]["enabled"], True)
        finally:
            shutil.rmtree(path)

    def test_static_site(self):
        vhost = self.p.vhost_path(self.name)
        testlib.write(vhost, testlib.read(vhost).replace("    include enable-php-83.conf;\n", ""))
        before = self.state_bytes()
        self.assertEqual(self.call("scheduler_set", on="1"), {"status": False, "msg": STATIC_MSG % self.name})
        self.assertEqual(self.state_bytes(), before)
        self.assertFalse(os.path.exists(P.cron_file(self.sid)))


class EntryScript(Case):
    """The actions as the panel reaches them: the installed entry script."""

    def test_through_the_entry_script(self):
        plugin = testlib.install_plugin()
        code = (
            "import sys\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "import public\n"
            "import quillmoor_main\n"
            "plugin = quillmoor_main.quillmoor_main()\n"
            "def get(**kw):\n"
            "    g = public.dict_obj()\n"
            "    for k, v in kw.items():\n"
            "        setattr(g, k, v)\n"
            "    return g\n"
            "sid = sys.argv[2]\n"
            "print(repr(plugin.worker_save(get(site_id=sid, worker='{\"processes\": 2}'))))\n"
            "print(repr(plugin.worker_action(get(site_id=sid, id='1', act='stop'))))\n"
            "print(repr(plugin.scheduler_set(get(site_id=sid, on='1'))))\n"
            "print(repr(plugin.worker_delete(get(site_id=sid, id='1'))))\n"
        )
        env = dict(os.environ, PYTHONPATH=self.p.panel + "/class")
        out = subprocess.run([sys.executable, "-c", code, plugin, str(self.sid)], cwd=self.p.panel, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines(), [
            repr({"status": True, "msg": "Worker saved and started", "data": {"id": "1"}}),
            repr({"status": True, "msg": "Worker stopped", "data": None}),
            repr({"status": True, "msg": "Scheduler on: php artisan schedule:run runs every minute", "data": None}),
            repr({"status": True, "msg": "Worker removed", "data": None}),
        ])
        self.assertEqual(self.workers(), {})
        self.assertTrue(os.path.exists(P.cron_file(self.sid)))


if __name__ == "__main__":
    unittest.main()
