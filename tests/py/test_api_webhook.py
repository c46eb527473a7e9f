"""Deploy on push set up through Api and qm_hook against the real nginx: the
credentials, the hook URL, the location file byte for byte with the
website's include line, a real request passed through nginx to a stand-in
listener on the hook port, reloads only when a file changed, the stand-in
systemctl asked to start the listener, and a failed nginx test or a vhost
without its root line leaving files and record as they were."""
import testlib  # noqa: F401  (first: sets the test root)

import http.client
import http.server
import json
import os
import re
import stat
import threading
import time
import unittest

import nginx
import panel
import ports
import systemd

import qm_api as API
import qm_common as C
import qm_hook as H

ROOT = testlib.ROOT
EXT = ROOT + "/www/server/panel/vhost/nginx/extension"
TOKEN_RE = re.compile(r"\A[A-Za-z0-9_-]{32}\Z")
SNIPPET = """\
# Quillmoor: deploy webhook (written by the plugin, do not edit)
location ^~ /_quillmoor/hook/ {
    allow all;
    auth_basic off;
    proxy_pass http://127.0.0.1:47817;
    proxy_set_header Host $host;
    proxy_set_header X-Real-IP $remote_addr;
    client_max_body_size 5m;
    access_log off;
    error_log /dev/null crit;
}
"""


class StandIn(http.server.BaseHTTPRequestHandler):
    """What reaches the hook port: path, headers and body of each POST."""
    seen = []

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        StandIn.seen.append({"path": self.path, "host": self.headers.get("Host"),
                             "real_ip": self.headers.get("X-Real-IP"), "body": self.rfile.read(n)})
        body = b'{"ok": true}'
        self.send_response(202)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Webhook(unittest.TestCase):
    _n = 0

    @classmethod
    def setUpClass(cls):
        if not nginx.available():
            raise unittest.SkipTest("nginx is not installed")
        cls.p = panel.Panel()
        cls.p.add_site("first.test")
        cls.ngx = nginx.Nginx()
        cls.ngx.start()
        cls.api = API.Api()

    @classmethod
    def tearDownClass(cls):
        cls.ngx.stop()

    def setUp(self):
        Webhook._n += 1
        self.name = "hook%d.test" % Webhook._n
        self.sid = testlib.managed_site(self.p, self.name)
        C.nginx_test_reload()
        self.vhost0 = testlib.read(self.p.vhost_path(self.name))
        self.conf = EXT + "/" + self.name + "/quillmoor-hook.conf"
        self.ngx.clear_calls()
        systemd.clear_calls()

    def set(self, **fields):
        fields.setdefault("site_id", self.sid)
        return self.api.webhook_set(fields)

    def record(self):
        return C.load_state()["apps"][self.sid]

    def starts(self):
        return [c for c in systemd.calls() if c[:1] == ["start"]]

    def test_never_set_up_switched_off(self):
        for fields in ({}, {"on": "0", "regenerate": "1"}, {"on": " on"}):
            r = self.set(**fields)
            self.assertEqual(r, {"status": True, "msg": "Deploy on push is off", "data": {"url": "", "secret": ""}})
            self.assertEqual(self.record()["deploy"], {"webhook": {"enabled": False}})
        self.assertFalse(os.path.lexists(self.conf))
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual(systemd.calls(), [])

    def test_on_again_regenerate_off(self):
        r = self.set(on="1")
        self.assertTrue(r["status"], r)
        self.assertEqual(r["msg"], "Deploy on push is on")
        hook = self.record()["deploy"]["webhook"]
        self.assertEqual(list(hook), ["token", "secret", "enabled"])
        self.assertIs(hook["enabled"], True)
        for v in (hook["token"], hook["secret"]):
            self.assertRegex(v, TOKEN_RE)
        self.assertNotEqual(hook["token"], hook["secret"])
        url = "http://%s/_quillmoor/hook/%s/%s" % (self.name, self.sid, hook["token"])
        self.assertEqual(r["data"], {"url": url, "secret": hook["secret"]})
        self.assertTrue(H.PATH_RE.match(url[len("http://" + self.name):]))
        self.assertEqual(testlib.read(self.conf), SNIPPET)
        self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o644)
        root_line = "    root %s;\n\n" % self.p.site_path(self.sid)
        self.assertEqual(testlib.read(self.p.vhost_path(self.name)), self.vhost0.replace(
            root_line, root_line + "    include %s/%s/*.conf; # Quillmoor\n" % (EXT, self.name)))
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.assertEqual(self.starts(), [["start", "quillmoor-hook.service"]])

        # the same again: same URL and secret, no file written, nginx left alone, the start asked again
        mtime = os.stat(self.conf).st_mtime_ns
        self.ngx.clear_calls()
        systemd.clear_calls()
        self.assertEqual(self.set(on="yes"), r)
        self.assertEqual(os.stat(self.conf).st_mtime_ns, mtime)
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual(self.starts(), [["start", "quillmoor-hook.service"]])

        # a vhost that lost its include gets it back (tested and reloaded)
        self.p.write_vhost(self.name, self.vhost0)
        self.assertEqual(self.set(on="1"), r)
        self.assertIn("# Quillmoor\n", testlib.read(self.p.vhost_path(self.name)))
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])

        # regenerate: both new; an empty token counts as none
        r2 = self.set(on="TRUE", regenerate="on")
        hook2 = self.record()["deploy"]["webhook"]
        self.assertNotEqual(hook2["token"], hook["token"])
        self.assertNotEqual(hook2["secret"], hook["secret"])
        self.assertEqual(r2["data"]["secret"], hook2["secret"])
        self.assertTrue(r2["data"]["url"].endswith("/" + self.sid + "/" + hook2["token"]))

        # off, asking for new ones too: kept, location deleted, nginx tested and reloaded, no stop
        self.ngx.clear_calls()
        systemd.clear_calls()
        r3 = self.set(on="0", regenerate="1")
        self.assertEqual(r3, {"status": True, "msg": "Deploy on push is off", "data": r2["data"]})
        self.assertEqual(self.record()["deploy"]["webhook"], dict(hook2, enabled=False))
        self.assertFalse(os.path.lexists(self.conf))
        self.assertIn("# Quillmoor\n", testlib.read(self.p.vhost_path(self.name)))   # the include stays
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.assertEqual(systemd.calls(), [])
        # off again: nothing to delete, nginx alone
        self.ngx.clear_calls()
        self.assertEqual(self.set(), r3)
        self.assertEqual(self.ngx.calls(), [])

        # an empty token is none: new credentials on the next switch-on
        def empty(st):
            st["apps"][self.sid]["deploy"]["webhook"]["token"] = ""
        C.update_state(empty)
        r4 = self.set(on="1")
        self.assertNotEqual(self.record()["deploy"]["webhook"]["secret"], hook2["secret"])
        self.assertRegex(r4["data"]["url"].rsplit("/", 1)[1], TOKEN_RE)

        # no credential in the action log or nginx's calls
        for v in (hook["token"], hook["secret"], hook2["token"], hook2["secret"]):
            self.assertNotIn(v, testlib.action_log())
            self.assertNotIn(v, json.dumps(self.ngx.calls()))

    def test_request_through_nginx(self):
        r = self.set(on="1")
        path = r["data"]["url"][len("http://" + self.name):]
        StandIn.seen = []
        with ports.hook_port():
            srv = http.server.HTTPServer(("127.0.0.1", H.PORT), StandIn)
            t = threading.Thread(target=srv.serve_forever)
            t.daemon = True
            t.start()
            try:
                deadline = time.monotonic() + 30
                status = None
                # a reload replaces workers gradually, slowly on a loaded machine
                while status != 202 and time.monotonic() < deadline:
                    if status is not None:
                        time.sleep(0.1)
                    c = http.client.HTTPConnection(self.ngx.host, self.ngx.port, timeout=5)
                    c.request("POST", path + "?x=1", body=b'{"ref": "refs/heads/main"}',
                              headers={"Host": self.name, "X-GitHub-Event": "push"})
                    resp = c.getresponse()
                    status = resp.status
                    resp.read()
                    c.close()
                self.assertEqual(status, 202)
                # a body over 5 MiB never reaches the listener
                c = http.client.HTTPConnection(self.ngx.host, self.ngx.port, timeout=10)
                c.request("POST", path, body=b"x" * (5 * 1024 * 1024 + 1), headers={"Host": self.name})
                self.assertEqual(c.getresponse().status, 413)
                c.close()
            finally:
                srv.shutdown()
                srv.server_close()
        self.assertEqual(StandIn.seen[-1], {"path": path + "?x=1", "host": self.name,
                                            "real_ip": "127.0.0.1", "body": b'{"ref": "refs/heads/main"}'})
        self.assertEqual(len(StandIn.seen), 1)

    def test_failed_nginx_test_leaves_everything(self):
        broken = EXT + "/" + self.name + "/zz-broken.conf"
        testlib.write(broken, "no_such_directive on;\n")
        try:
            state0 = testlib.read(C.STATE_FILE)
            r = self.set(on="1")
            self.assertFalse(r["status"])
            self.assertTrue(r["msg"].startswith("nginx -t failed: "), r)
            self.assertIn("no_such_directive", r["msg"])
            self.assertEqual(testlib.read(C.STATE_FILE), state0)
            self.assertFalse(os.path.lexists(self.conf))
            self.assertEqual(testlib.read(self.p.vhost_path(self.name)), self.vhost0)   # the include taken out
            self.assertEqual(self.starts(), [])
            self.assertNotIn(["-s", "reload"], self.ngx.calls())
        finally:
            os.unlink(broken)
        # on, then an earlier text of the location and a failing test: the earlier text comes back
        self.assertTrue(self.set(on="1")["status"])
        testlib.write(self.conf, "# an earlier location\n", 0o640)
        testlib.write(broken, "no_such_directive on;\n")
        try:
            state1 = testlib.read(C.STATE_FILE)
            systemd.clear_calls()
            r = self.set(on="1", regenerate="1")
            self.assertTrue(r["msg"].startswith("nginx -t failed: "), r)
            self.assertEqual(testlib.read(self.conf), "# an earlier location\n")
            self.assertEqual(stat.S_IMODE(os.stat(self.conf).st_mode), 0o640)
            self.assertEqual(testlib.read(C.STATE_FILE), state1)
            self.assertEqual(self.starts(), [])
            # off with a failing test: the location comes back, the record stays on
            r = self.set(on="0")
            self.assertTrue(r["msg"].startswith("nginx -t failed: "), r)
            self.assertEqual(testlib.read(self.conf), "# an earlier location\n")
            self.assertIs(self.record()["deploy"]["webhook"]["enabled"], True)
        finally:
            os.unlink(broken)

    def test_vhost_without_root_line(self):
        self.p.write_vhost(self.name, "server {\n    listen 1;\n}\n")
        state0 = testlib.read(C.STATE_FILE)
        r = self.set(on="1")
        self.assertEqual(r, {"status": False, "msg": "Could not find the root line in " + self.p.vhost_path(self.name)})
        self.assertEqual(testlib.read(C.STATE_FILE), state0)
        self.assertFalse(os.path.lexists(self.conf))
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual(systemd.calls(), [])

    def test_refusals(self):
        self.assertEqual(self.set(site_id="", on="1"), {"status": False, "msg": "Pick an app."})
        self.assertEqual(self.set(site_id="1a", on="1"), {"status": False, "msg": "Pick an app."})
        self.assertEqual(self.set(site_id="999", on="1"),
                         {"status": False, "msg": "That app is not managed by Quillmoor."})
        self.p.delete_site(int(self.sid))
        self.assertEqual(self.set(on="1"), {"status": False, "msg": "The aaPanel website of this app was deleted."})
        self.assertNotIn("deploy", self.record())
        self.assertEqual(systemd.calls(), [])


class Setup(unittest.TestCase):
    """qm_hook's functions on their own."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def test_new_token(self):
        seen = {H.new_token() for _ in range(200)}
        self.assertEqual(len(seen), 200)
        for t in seen:
            self.assertRegex(t, TOKEN_RE)

    def test_constants(self):
        self.assertEqual(H.PORT, 47817)
        self.assertEqual(H.PATH_RE.pattern, r"^/_quillmoor/hook/(\d+)/([A-Za-z0-9_\-]{20,80})/?$")

    def test_conf_path_and_urls(self):
        sid = self.p.add_site("urls.test", domains=["shop.test", "urls.test"])
        site = C.aa_site(sid)
        self.assertEqual(H.conf_path(site), EXT + "/urls.test/quillmoor-hook.conf")
        self.assertEqual(H.conf_path({"name": "x.test"}), EXT + "/x.test/quillmoor-hook.conf")
        for bad in ("../x", "a/b", "", ".."):
            with self.assertRaises(ValueError):
                H.conf_path({"name": bad})
        tok = "A" * 32
        self.assertEqual(H.hook_url(site, sid, tok), "http://shop.test/_quillmoor/hook/%d/%s" % (sid, tok))
        self.assertEqual(H.hook_url(site, str(sid), tok), H.hook_url(site, sid, tok))
        self.p.add_cert("urls.test")
        self.assertEqual(H.hook_url(site, sid, tok), "https://shop.test/_quillmoor/hook/%d/%s" % (sid, tok))
        bare = self.p.add_site("bare.test", domains=[])
        self.assertEqual(H.hook_url(C.aa_site(bare), bare, tok), "http://bare.test/_quillmoor/hook/%d/%s" % (bare, tok))
        self.assertEqual(H.hook_url({"id": 10 ** 6, "name": "slash.test/"}, "7", tok),
                         "http://slash.test/_quillmoor/hook/7/" + tok)

    def test_loads_procs_only_to_write_nginx(self):
        code = ("import sys, qm_hook\n"
                "print('qm_procs' in sys.modules, 'qm_jobs' in sys.modules, 'qm_deploy' in sys.modules)\n"
                "qm_hook.apply_nginx({'id': 1, 'name': 'none.test'}, False)\n"
                "print('qm_procs' in sys.modules)\n")
        out = testlib.python(code).stdout.split()
        self.assertEqual(out, ["False", "False", "False", "True"])


if __name__ == "__main__":
    unittest.main()
