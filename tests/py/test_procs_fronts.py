"""nginx fronts for Reverb and Octane against the real nginx: the snippet,
the rewrite and the include line byte for byte, a repeat that writes and
reloads nothing, requests passed to a local backend, and the restore of
every changed file after a failing test."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import socket
import stat
import time
import unittest

import accounts
import backend
import nginx
import panel

import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
WWW_UID, WWW_GID = accounts.ensure()
LARAVEL_RULE = "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n"
EXT = ROOT + "/www/server/panel/vhost/nginx/extension"

REVERB = """\
# Quillmoor: Reverb WebSocket server (written by the plugin, do not edit)
location ~ ^/(app|apps)/ {
    proxy_pass http://127.0.0.1:%d;
    proxy_http_version 1.1;
    proxy_set_header Host $http_host;
    proxy_set_header Scheme $scheme;
    proxy_set_header SERVER_PORT $server_port;
    proxy_set_header REMOTE_ADDR $remote_addr;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "Upgrade";
    proxy_read_timeout 3600s;
}
"""

OCTANE = """\
# Quillmoor Octane: requests go to the Octane server (written by the plugin)
location / {
    try_files $uri @octane;
}
location @octane {
    proxy_pass http://127.0.0.1:%d;
    proxy_http_version 1.1;
    proxy_set_header Host $http_host;
    proxy_set_header Scheme $scheme;
    proxy_set_header SERVER_PORT $server_port;
    proxy_set_header REMOTE_ADDR $remote_addr;
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_set_header X-Forwarded-Proto $scheme;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "Upgrade";
}
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def worker(kind, port, enabled=True):
    return dict(P.clean_worker({"kind": kind}), port=port, enabled=enabled)


class Fronts(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not nginx.available():
            raise unittest.SkipTest("nginx is not installed")
        cls.p = panel.Panel()
        cls.sid = cls.p.add_site("shop.test")
        testlib.write(cls.p.site_path(cls.sid) + "/index.html", "static page\n")
        cls.vhost0 = testlib.read(cls.p.vhost_path("shop.test"))
        cls.ngx = nginx.Nginx()
        cls.ngx.start()
        cls.reverb = backend.Backend("reverb")
        cls.octane = backend.Backend("octane")

    @classmethod
    def tearDownClass(cls):
        cls.ngx.stop()
        cls.reverb.stop()
        cls.octane.stop()

    def setUp(self):
        self.site = C.aa_site(self.sid)
        self.p.write_vhost("shop.test", self.vhost0)
        testlib.write(self.p.rewrite_path("shop.test"), LARAVEL_RULE)
        for name in os.listdir(EXT) if os.path.isdir(EXT) else []:
            for f in os.listdir(os.path.join(EXT, name)):
                os.unlink(os.path.join(EXT, name, f))
        C.nginx_test_reload()
        self.ngx.clear_calls()

    def wait_for(self, path, want, ok=None):
        """Until nginx serves want (or ok(answer) holds): a reload replaces workers gradually."""
        deadline = time.time() + 10
        got = None
        while time.time() < deadline:
            try:
                got = self.ngx.get("shop.test", path)
                if (ok(got) if ok else got == want):
                    return
            except OSError:  # workers being replaced by the reload
                pass
            time.sleep(0.05)
        try:
            log = testlib.read(self.ngx.prefix + "/logs/error.log")[-2000:]
        except OSError:
            log = ""
        self.fail("nginx served %r for %s, not %r; error log:\n%s" % (got, path, want, log))

    def test_reverb_front(self):
        a = {"workers": {"1": worker("queue", 0), "2": worker("reverb", self.reverb.port),
                         "3": worker("reverb", 1)}}
        self.assertIs(P.apply_nginx(self.site, a), True)
        snippet = EXT + "/shop.test/quillmoor-daemons.conf"
        self.assertEqual(P.ext_conf_path(self.site), snippet)
        self.assertEqual(testlib.read(snippet), REVERB % self.reverb.port)
        self.assertEqual(stat.S_IMODE(os.stat(snippet).st_mode), 0o644)
        root_line = "    root %s;\n\n" % self.p.site_path(self.sid)
        self.assertEqual(testlib.read(self.p.vhost_path("shop.test")), self.vhost0.replace(
            root_line, root_line + "    include %s/shop.test/*.conf; # Quillmoor\n" % EXT))
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), LARAVEL_RULE)
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.wait_for("/app/key1", (200, "reverb /app/key1"))
        self.wait_for("/", (200, "static page\n"))

        # again: nothing written, no test, no reload
        self.ngx.clear_calls()
        mtimes = [os.stat(f).st_mtime_ns for f in (snippet, self.p.vhost_path("shop.test"))]
        self.assertIs(P.apply_nginx(self.site, a), False)
        self.assertEqual(self.ngx.calls(), [])
        self.assertEqual([os.stat(f).st_mtime_ns for f in (snippet, self.p.vhost_path("shop.test"))], mtimes)

        # disabled: the snippet goes, the include line stays
        a["workers"]["2"]["enabled"] = False
        a["workers"]["3"]["enabled"] = False
        self.assertIs(P.apply_nginx(self.site, a), True)
        self.assertFalse(os.path.exists(snippet))
        self.assertIn("# Quillmoor\n", testlib.read(self.p.vhost_path("shop.test")))
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])
        self.wait_for("/app/key1", None, lambda got: not got[1].startswith("reverb"))   # no longer passed on

    def test_octane_front(self):
        a = {"workers": {"5": worker("octane", self.octane.port)}}
        self.assertIs(P.apply_nginx(self.site, a), True)
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), OCTANE % self.octane.port)
        self.assertEqual(testlib.read(self.p.vhost_path("shop.test")), self.vhost0)
        self.wait_for("/some/page", (200, "octane /some/page"))
        self.wait_for("/index.html", (200, "static page\n"))
        self.ngx.clear_calls()
        self.assertIs(P.apply_nginx(self.site, a), False)
        self.assertEqual(self.ngx.calls(), [])
        # no Octane worker left: the marker brings the Laravel rule back
        self.assertIs(P.apply_nginx(self.site, {"workers": {}}), True)
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), LARAVEL_RULE)
        self.assertEqual(self.ngx.calls(), [["-t"], ["-s", "reload"]])

    def test_users_own_rewrite_is_left_alone(self):
        testlib.write(self.p.rewrite_path("shop.test"), "# my rules\n")
        for a in ({}, {"workers": None}, {"workers": {"1": worker("queue", 0)}}):
            self.assertIs(P.apply_nginx(self.site, a), False)
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), "# my rules\n")
        self.assertEqual(self.ngx.calls(), [])

    def test_failed_test_restores_every_file(self):
        # a broken file in the extension folder, harmless until the folder is included
        os.makedirs(EXT + "/shop.test", exist_ok=True)
        testlib.write(EXT + "/shop.test/other.conf", "bogus_directive on;\n")
        vhost = self.p.vhost_path("shop.test")
        os.chown(vhost, WWW_UID, WWW_GID)
        os.chmod(vhost, 0o640)
        testlib.write(self.p.rewrite_path("shop.test"), "# my rules\n")
        a = {"workers": {"1": worker("reverb", self.reverb.port), "2": worker("octane", self.octane.port)}}
        with self.assertRaises(RuntimeError) as cm:
            P.apply_nginx(self.site, a)
        self.assertTrue(str(cm.exception).startswith("nginx -t failed: "), str(cm.exception))
        self.assertIn("bogus_directive", str(cm.exception))
        self.assertEqual(testlib.read(vhost), self.vhost0)
        st = os.stat(vhost)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (WWW_UID, WWW_GID, 0o640))
        self.assertFalse(os.path.exists(P.ext_conf_path(self.site)))
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), "# my rules\n")
        self.assertEqual(self.ngx.calls(), [["-t"]])
        self.assertEqual(sorted(os.listdir(EXT + "/shop.test")), ["other.conf"])
        C.nginx_test_reload()   # what is on disk passes again
        os.unlink(EXT + "/shop.test/other.conf")

    def test_failed_test_restores_a_replaced_snippet_and_rewrite(self):
        P.apply_nginx(self.site, {"workers": {"1": worker("reverb", self.reverb.port)}})
        self.wait_for("/app/x", (200, "reverb /app/x"))
        self.ngx.clear_calls()
        vhost = self.p.vhost_path("shop.test")
        before = testlib.read(vhost)
        # a port nginx refuses makes the test fail after both files were replaced
        a = {"workers": {"1": worker("reverb", free_port()), "2": worker("octane", 70000)}}
        with self.assertRaises(RuntimeError) as cm:
            P.apply_nginx(self.site, a)
        self.assertIn("invalid port in upstream", str(cm.exception))
        self.assertEqual(testlib.read(P.ext_conf_path(self.site)), REVERB % self.reverb.port)
        self.assertEqual(testlib.read(self.p.rewrite_path("shop.test")), LARAVEL_RULE)
        self.assertEqual(testlib.read(vhost), before)
        self.assertEqual(self.ngx.calls(), [["-t"]])
        self.wait_for("/app/x", (200, "reverb /app/x"))


class Include(unittest.TestCase):
    """ensure_ext_include on vhost texts of every shape (nginx not needed)."""

    @classmethod
    def setUpClass(cls):
        cls.p = panel.Panel()

    def vhost(self, name, text):
        self.p.write_vhost(name, text)
        return self.p.vhost_path(name)

    def test_shapes(self):
        inc = "    include %s/%%s/*.conf; # Quillmoor\n" % EXT
        cases = [
            ("a.test", "server {\n    root /www/a;\n    index x;\n}\n",
             "server {\n    root /www/a;\n" + inc % "a.test" + "    index x;\n}\n", True),
            ("b.test", "server {\n    root /www/b;\n\n    #PHP\n}\n",
             "server {\n    root /www/b;\n\n" + inc % "b.test" + "    #PHP\n}\n", True),
            ("c.test", "server {\n\troot /www/c;\n    root /www/other;\n}\n",
             "server {\n\troot /www/c;\n" + inc % "c.test" + "    root /www/other;\n}\n", True),
            ("d.test", "server {\n    root /www/d;\n    include %s/d.test/*.conf;\n}\n" % EXT, None, False),
        ]
        for name, text, want, inserted in cases:
            path = self.vhost(name, text)
            self.assertIs(P.ensure_ext_include({"id": 1, "name": name}), inserted, name)
            self.assertEqual(testlib.read(path), want if want is not None else text, name)

    def test_no_root_line_and_unreadable(self):
        path = self.vhost("e.test", "server {\n    # root /x;\n    listen 80;\n}\n")
        with self.assertRaises(RuntimeError) as cm:
            P.ensure_ext_include({"id": 1, "name": "e.test"})
        self.assertEqual(str(cm.exception), "Could not find the root line in " + path)
        self.assertEqual(testlib.read(path), "server {\n    # root /x;\n    listen 80;\n}\n")
        self.assertIs(P.ensure_ext_include({"id": 1, "name": "missing.test"}), False)
        # a vhost that is not UTF-8 text counts as unreadable and is left as it is
        bad = b"server {\n    root /www/g;\n    # caf\xe9\n}\n"
        testlib.write(self.p.vhost_path("g.test"), bad)
        self.assertIs(P.ensure_ext_include({"id": 1, "name": "g.test"}), False)
        with open(self.p.vhost_path("g.test"), "rb") as f:
            self.assertEqual(f.read(), bad)
        with self.assertRaises(RuntimeError):
            P.apply_nginx({"id": 1, "name": "e.test"}, {"workers": {"1": worker("reverb", 47999)}})
        # the snippet written before is taken back, nothing else is touched, nginx is not run
        self.assertFalse(os.path.exists(EXT + "/e.test/quillmoor-daemons.conf"))

    def test_owner_mode_and_link_kept(self):
        real = ROOT + "/vhost-real.conf"
        testlib.write(real, "server {\n    root /www/f;\n}\n")
        os.chown(real, WWW_UID, WWW_GID)
        os.chmod(real, 0o600)
        ino = os.stat(real).st_ino
        link = self.p.vhost_path("f.test")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(real, link)
        self.assertIs(P.ensure_ext_include({"id": 1, "name": "f.test"}), True)
        self.assertTrue(os.path.islink(link))
        self.assertIn("/f.test/*.conf; # Quillmoor\n", testlib.read(real))
        st = os.stat(real)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (WWW_UID, WWW_GID, 0o600))
        self.assertNotEqual(st.st_ino, ino)   # a new file renamed over it, never truncated in place
        self.assertEqual([n for n in os.listdir(ROOT) if n.startswith("vhost-real")], ["vhost-real.conf"])

    def test_undecodable_rewrite_with_the_marker_is_left_alone(self):
        rw = self.p.rewrite_path("h.test")
        bad = b"# Quillmoor Octane: edited \xe9\nlocation / {\n}\n"
        testlib.write(rw, bad)
        self.assertIs(P.apply_nginx({"id": 1, "name": "h.test"}, {"workers": {}}), False)
        with open(rw, "rb") as f:
            self.assertEqual(f.read(), bad)

    def test_line_breaks_in_the_site_name(self):
        with self.assertRaises(ValueError):
            P.apply_nginx({"id": 1, "name": "x.test;\n}"}, {"workers": {}})
        with self.assertRaises(ValueError):
            P.ensure_ext_include({"id": 1, "name": "x.test\n"})


if __name__ == "__main__":
    unittest.main()
