"""The release job and the rollback job, started as the panel starts them and
run by the installed runner: real git and tar against local origins, real
site users, the PHP stand-in, and a health-check server on 127.0.0.1:80
answering a chosen status."""
import testlib  # noqa: F401  (first: sets the test root)

import http.server
import json
import os
import re
import threading
import time
import unittest

import accounts
import mariadb
import origin
import ports

import qm_common as C
import qm_deploy as D
import qm_jobs as J

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
REL_RE = r"^\d{8}-\d{6}$"
_n = [0]


class Health(object):
    """127.0.0.1:80 answering `status` to every GET."""

    def __init__(self):
        self.status = 200
        owner = self

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(owner.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 80), H)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def setUpModule():
    global LOCK, HEALTH
    import php as php_fixture
    testlib.install_plugin()
    php_fixture.link_php(ROOT, "83")
    C.ensure_wrappers("83")
    LOCK = ports.WebPorts()
    LOCK.acquire()
    try:
        HEALTH = Health()
    except Exception:
        LOCK.release()
        raise


def tearDownModule():
    HEALTH.stop()
    LOCK.release()


def release_app(script="echo built", user="www", files=None, deploy=None):
    """A managed app in the releases layout with no release yet."""
    _n[0] += 1
    name = "rel%d-%d" % (os.getpid(), _n[0])
    o = origin.Origin(name, files)
    return o, origin.release_app(name + ".test", o, user=user, script=script, deploy=deploy)


def start(app, kind="release", params=None, wait=60):
    rec = J.start(kind, str(app.sid), {"ref": "", "trigger": "panel"} if params is None else params, "Deploy")
    rec = testlib.wait_job(rec["id"], timeout=wait)
    return rec, testlib.read(J._lpath(rec["id"]), True).decode("utf-8", "replace")


def record(app):
    return C.load_state()["apps"].get(str(app.sid))


def change(app, fn):
    def f(st):
        fn(st["apps"][str(app.sid)])
    C.update_state(f)


class Release(unittest.TestCase):
    def setUp(self):
        HEALTH.status = 200

    def test_success(self):
        for user in ("www", ISO):
            o, app = release_app("cat public/index.php\nid -un", user=user)
            rec, text = start(app)
            self.assertEqual(rec["status"], "done", text)
            res = rec["result"]
            name = res["release"]
            self.assertRegex(name, REL_RE)
            full, short = o.head()
            self.assertEqual(list(res), ["release", "commit", "ref", "at", "job", "trigger", "snapshot", "ok", "took"])
            self.assertEqual((res["commit"], res["ref"], res["job"], res["trigger"], res["snapshot"], res["ok"]),
                             (short, "main", rec["id"], "panel", None, True))
            a = record(app)
            self.assertEqual(a["deploy"]["history"][0], res)
            self.assertEqual(a["deploy"]["meta"], {name: {"commit": short, "at": res["at"]}})
            last = a["git"]["last"]
            self.assertEqual(list(last), ["at", "took", "commit", "job", "ok"])
            self.assertEqual((last["took"], last["commit"], last["job"], last["ok"]), (res["took"], short, rec["id"], True))
            self.assertGreaterEqual(last["at"], res["at"] + res["took"])
            self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + name)
            self.assertEqual(os.lstat(app.dir + "/current").st_uid, accounts.ids(user)[0])
            rel = app.dir + "/releases/" + name
            self.assertEqual(os.stat(rel).st_uid, accounts.ids(user)[0])
            self.assertFalse(os.path.exists(rel + "/.git"))
            self.assertEqual(os.readlink(rel + "/.env"), "../../shared/.env")
            self.assertEqual(os.readlink(rel + "/storage"), "../../shared/storage")
            self.assertEqual(os.stat(rel + "/public/.user.ini").st_uid, 0)
            wanted = ["Deploying %s (main)" % short, "$ git archive %s -> releases/%s" % (short, name),
                      "Linked shared/.env and shared/storage into the release.", "$ cat public/index.php",
                      "<?php echo 'v1';", "$ id -un", user, "Switching current -> releases/" + name,
                      "Done."]
            pos = [text.index("\n" + w + "\n") for w in wanted]
            self.assertEqual(pos, sorted(pos), text)
            self.assertIn("\n\nSwitching current", text)
            self.assertTrue(text.startswith("\n$ git clone --mirror -- " + o.url), text)
            time.sleep(1.05)   # one release name a second

    def test_failing_health_switches_back(self):
        o, app = release_app()
        first, text = start(app)
        prev = first["result"]["release"]
        last = record(app)["git"]["last"]
        time.sleep(1.05)
        o.commit({"public/index.php": "<?php echo 'v2';\n"}, "v2")
        HEALTH.status = 500
        rec, text = start(app)
        self.assertEqual(rec["status"], "failed", text)
        self.assertEqual(rec["error"], "Health check failed (HTTP 500), rolled back to " + prev)
        self.assertIn("\nHealth check failed (HTTP 500): rolled back to releases/%s.\n" % prev, text)
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + prev)
        a = record(app)
        h = a["deploy"]["history"][0]
        self.assertEqual((h["ok"], h["rolled_back"], h["error"]), (False, prev, rec["error"]))
        self.assertEqual(list(h), ["release", "commit", "ref", "at", "job", "trigger", "snapshot", "rolled_back", "ok",
                                   "error", "took"])
        self.assertTrue(os.path.isdir(app.dir + "/releases/" + h["release"]))   # stays, not live
        self.assertEqual(a["git"]["last"], last)
        self.assertEqual(list(a["deploy"]["meta"]), [prev])

    def test_failing_health_without_previous_release(self):
        o, app = release_app()
        HEALTH.status = 503
        rec, text = start(app)
        self.assertEqual(rec["error"], "Health check failed (HTTP 503)")
        h = record(app)["deploy"]["history"][0]
        self.assertNotIn("rolled_back", h)
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + h["release"])
        self.assertIsNone(record(app)["git"]["last"])
        # its folder deleted meanwhile, the previous release is no place to go back to
        o2, app2 = release_app()
        HEALTH.status = 200
        prev = start(app2)[0]["result"]["release"]
        import shutil
        time.sleep(1.05)
        os.unlink(app2.dir + "/current")
        os.symlink("releases/" + prev, app2.dir + "/current")
        D._chattr("-i", app2.dir + "/releases/%s/public/.user.ini" % prev)
        shutil.rmtree(app2.dir + "/releases/" + prev)
        HEALTH.status = 500
        rec, text = start(app2)
        self.assertEqual(rec["error"], "Health check failed (HTTP 500)")

    def test_health_check_switched_off(self):
        o, app = release_app(deploy={"health": {"enabled": False}})
        HEALTH.status = 500
        rec, text = start(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertNotIn("Health check", text)
        self.assertIn("Switching current", text)

    def test_failing_script_on_first_release(self):
        o, app = release_app("echo one\nexit 4\necho never")
        rec, text = start(app)
        self.assertEqual(rec["error"], '"exit 4" ended with exit code 4. See the log above.')
        self.assertIn("\nThe new release was removed; the site kept running releases/-.\n", text)
        self.assertNotIn("never", text.split("exit 4")[-1])
        self.assertFalse(os.path.lexists(app.dir + "/current"))
        self.assertEqual(os.listdir(app.dir + "/releases"), [])
        h = record(app)["deploy"]["history"][0]
        self.assertEqual((h["ok"], h["error"], h["snapshot"]), (False, rec["error"], None))
        self.assertNotIn("meta", record(app)["deploy"])

    def test_keep_rule(self):
        o, app = release_app(deploy={"keep": 2})
        for old in ("20000101-000000", "20000102-000000"):
            os.makedirs(app.dir + "/releases/" + old)
        rec, text = start(app)
        prev = rec["result"]["release"]
        self.assertIn("\nRemoved old release 20000101-000000\n", text)
        self.assertEqual(sorted(os.listdir(app.dir + "/releases")), ["20000102-000000", prev])
        change(app, lambda a: a["deploy"]["meta"].update({"20000103-000000": {"commit": "x", "at": 1}}))
        os.makedirs(app.dir + "/releases/20000101-000000")
        time.sleep(1.05)
        rec, text = start(app)
        name = rec["result"]["release"]
        self.assertIn("\nRemoved old release 20000102-000000\nRemoved old release 20000101-000000\n", text)
        self.assertEqual(sorted(os.listdir(app.dir + "/releases")), sorted([prev, name]))
        self.assertEqual(sorted(record(app)["deploy"]["meta"]), sorted([prev, name]))

    def test_refusals(self):
        o, app = release_app()
        cases = [({"ref": "-x"}, "That branch, tag or commit is not valid."),
                 ({"ref": "main..main"}, "That branch, tag or commit is not valid."),
                 ({"ref": "nosuch"}, 'Branch or commit "nosuch" not found in the repository: ')]
        for params, err in cases:
            rec, text = start(app, params=params)
            self.assertTrue(rec["error"].startswith(err), rec["error"])
            self.assertFalse(os.path.exists(app.dir + "/releases") and os.listdir(app.dir + "/releases"))
        change(app, lambda a: a["git"].update(repo=""))
        self.assertEqual(start(app)[0]["error"], "Set the repository first.")
        change(app, lambda a: a["deploy"].update(mode="inplace"))
        self.assertEqual(start(app)[0]["error"], "This app is not set up for zero-downtime deploys.")
        self.assertNotIn("history", record(app)["deploy"])

    def test_ref_trigger_and_credentials(self):
        o, app = release_app()
        o.commit({"b.txt": "1"}, "On a branch", branch="next")
        token = "ghp_T0K%d" % os.getpid()
        change(app, lambda a: a["git"].update(repo="https://%s@git.qm.test/%s.git" % (token, o.name)))
        rec, text = start(app, params={"ref": "next", "trigger": "webhook"})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual((rec["result"]["ref"], rec["result"]["trigger"]), ("next", "webhook"))
        self.assertTrue(os.path.exists(app.dir + "/releases/%s/b.txt" % rec["result"]["release"]))
        self.assertNotIn(token, text)
        self.assertIn("https://***@git.qm.test/", text)
        time.sleep(1.05)
        rec, text = start(app, params={})   # as the push listener sends it: the branch, trigger panel
        self.assertEqual((rec["result"]["ref"], rec["result"]["trigger"]), ("main", "panel"))
        self.assertIn("$ git --git-dir %s/.qm-repo.git remote set-url -- origin https://***@git.qm.test/" % app.dir, text)
        self.assertNotIn(token, text)

    def test_unmanaged_while_releasing(self):
        o, app = release_app("sleep 2")
        jid = J.start("release", str(app.sid), {}, "Deploy")["id"]
        testlib.wait_for(lambda: "$ sleep 2" in testlib.read(J._lpath(jid)))

        def gone(st):
            del st["apps"][str(app.sid)]
        C.update_state(gone)
        self.assertEqual(testlib.wait_job(jid, 30)["status"], "done")
        self.assertIsNone(record(app))


class Snapshot(mariadb.ServerCase):
    PASSWORD = "rel-Pw\"x"
    SQL = "CREATE DATABASE rel_shop; CREATE TABLE rel_shop.t (id INT);"

    def test_snapshot_before_migrations(self):
        self.db.link_tools()
        HEALTH.status = 200
        o, app = release_app("php artisan migrate --force")
        self.p.add_db(app.sid, "rel_shop", "shop")
        first = start(app)[0]["result"]
        self.assertIsNone(first["snapshot"])   # nothing pending
        time.sleep(1.05)
        testlib.write(app.dir + "/shared/.env", "DB_CONNECTION=mysql\nDB_HOST=localhost\nDB_DATABASE=rel_shop\n")
        testlib.write(app.dir + "/shared/storage/pretend.txt", "0\nWould run: create_orders\n")
        HEALTH.status = 500
        rec, text = start(app)
        h = record(app)["deploy"]["history"][0]
        snap = h["snapshot"]
        self.assertRegex(snap, r"^\d{8}-\d{6}-rel_shop$")
        pos = [text.index(w) for w in ("(preview, nothing is changed)\nWould run: create_orders\n",
                                       "\nDatabase snapshot: %s (" % snap, "\n$ php artisan migrate --force\n",
                                       "Switching current")]
        self.assertEqual(pos, sorted(pos), text)
        self.assertIn("rolled back to releases/%s. The database was migrated; restore snapshot %s in the Deploy tab if "
                      "the old code needs the old schema.\n" % (first["release"], snap), text)
        # the migration ran to its end: the error says no more than where the
        # state before the deploy is, in a sentence of its own
        back = "Health check failed (HTTP 500), rolled back to %s. " % first["release"]
        self.assertEqual(rec["error"], back + "Snapshot %s holds the database's state before the deploy." % snap)
        self.assertEqual(h["error"], rec["error"])
        time.sleep(1.05)
        rec, text = start(app)    # again: the hold from before the first failed one stays
        again = record(app)["deploy"]["history"][0]["snapshot"]
        self.assertNotEqual(again, snap)
        self.assertEqual(rec["error"], back + "Snapshot %s holds the database's state before the first failed deploy; "
                         "snapshot %s its state before this one." % (snap, again))
        self.assertIn("restore snapshot %s in the Deploy tab" % snap, text)


class Composer(unittest.TestCase):
    """Debian's Composer as the panel's composer.phar, against a path
    repository in the test root (no registry is asked)."""

    def setUp(self):
        HEALTH.status = 200

    def test_install_only_for_a_commit_with_composer_json(self):
        import php as php_fixture
        php_fixture.link_composer(C.COMPOSER_PHAR)
        pkg = ROOT + "/composer-pkgs/greet"
        testlib.write(pkg + "/composer.json", json.dumps({"name": "qm/greet", "version": "1.0.0",
                                                          "autoload": {"psr-4": {"Qm\\Greet\\": "src/"}}}))
        testlib.write(pkg + "/src/Hello.php", "<?php\nnamespace Qm\\Greet;\nclass Hello {}\n")
        o, app = release_app(user=ISO)
        rec, text = start(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertNotIn("composer", text)
        self.assertFalse(os.path.lexists(app.dir + "/releases/%s/vendor" % rec["result"]["release"]))
        time.sleep(1.05)
        o.commit({"composer.json": json.dumps({
            "require": {"qm/greet": "1.0.0"},
            "repositories": [{"type": "path", "url": pkg, "options": {"symlink": False}}, {"packagist.org": False}]})},
            "Composer")
        rec, text = start(app)
        self.assertEqual(rec["status"], "done", text)
        rel = app.dir + "/releases/" + rec["result"]["release"]
        wanted = ["Linked shared/.env and shared/storage into the release.",
                  "$ composer install --no-dev --prefer-dist --optimize-autoloader --no-interaction --no-ansi",
                  "$ echo built"]
        pos = [text.index("\n" + w + "\n") for w in wanted]
        self.assertEqual(pos, sorted(pos), text)
        self.assertIn("Installing qm/greet (1.0.0)", text)
        uid = accounts.ids(ISO)[0]
        for p in ("vendor", "vendor/autoload.php", "vendor/qm/greet/src/Hello.php", "composer.lock"):
            self.assertEqual(os.lstat(rel + "/" + p).st_uid, uid, p)
        self.assertFalse(os.path.islink(rel + "/vendor/qm/greet"))
        self.assertIn("Qm\\\\Greet\\\\Hello", testlib.read(rel + "/vendor/composer/autoload_classmap.php"))


class Records(unittest.TestCase):
    def test_success_and_failure_records(self):
        o, app = release_app()
        os.makedirs(app.dir + "/releases/20240101-000000")
        job = {"id": "20240101-000000-00000a"}
        rec = {"release": "20240101-000000", "commit": "abc s", "ok": True, "took": 3}
        change(app, lambda a: a["deploy"].update(history=[{"n": i} for i in range(30)],
                                                 meta={"19990101-000000": {"commit": "gone", "at": 1}}))
        J._release_done(job, app.site, "20240101-000000", "abc s", 1700000000.7, rec)
        a = record(app)
        self.assertEqual(len(a["deploy"]["history"]), 30)
        self.assertEqual((a["deploy"]["history"][0], a["deploy"]["history"][-1]), (rec, {"n": 28}))
        self.assertEqual(a["deploy"]["meta"], {"20240101-000000": {"commit": "abc s", "at": 1700000000}})
        self.assertEqual(list(a["git"]["last"]), ["at", "took", "commit", "job", "ok"])
        J._release_failed(app.site, dict(rec, ok=False))
        self.assertEqual(record(app)["deploy"]["history"][0]["ok"], False)
        self.assertEqual(record(app)["deploy"]["meta"], a["deploy"]["meta"])
        # an app that is gone: both write nothing and raise nothing
        C.update_state(lambda st: st["apps"].pop(str(app.sid)))
        before = C.load_state()
        J._release_done(job, app.site, "20240101-000000", "abc s", 1.0, rec)
        J._release_failed(app.site, rec)
        self.assertEqual(C.load_state(), before)


class Rollback(unittest.TestCase):
    def setUp(self):
        HEALTH.status = 200

    def test_rollback(self):
        o, app = release_app()
        first = start(app)[0]["result"]["release"]
        time.sleep(1.05)
        second = start(app)[0]["result"]["release"]
        HEALTH.status = 500
        rec, text = start(app, "rollback", {"release": first})
        self.assertEqual(rec["status"], "done", text)
        res = rec["result"]
        self.assertEqual(list(res), ["release", "commit", "at", "job", "ok", "took", "trigger", "from"])
        self.assertEqual((res["release"], res["commit"], res["job"], res["ok"], res["took"], res["trigger"], res["from"]),
                         (first, o.head()[1], rec["id"], True, 0, "rollback", second))
        self.assertIn("current -> releases/%s (was %s). PHP-FPM reloaded, workers restarted.\n" % (first, second), text)
        self.assertIn("\nWarning: health check after the rollback: HTTP 500\n", text)
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + first)
        self.assertEqual(record(app)["deploy"]["history"][0], res)
        # a name not on disk fails before anything changes
        rec, text = start(app, "rollback", {"release": "20000101-000000"})
        self.assertEqual(rec["error"], "Release 20000101-000000 not found.")
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + first)
        # no metadata, no current link
        os.makedirs(app.dir + "/releases/20000101-000000")
        os.unlink(app.dir + "/current")
        rec, text = start(app, "rollback", {"release": "20000101-000000"})
        self.assertEqual((rec["result"]["commit"], rec["result"]["from"]), ("", ""))
        self.assertIn("current -> releases/20000101-000000 (was ). ", text)

    def test_unmanaged_during_rollback(self):
        o, app = release_app()
        name = start(app)[0]["result"]["release"]
        HEALTH.status = 200
        jid = J.start("rollback", str(app.sid), {"release": name}, "Roll back")["id"]
        rec = testlib.wait_job(jid, 30)
        self.assertEqual(rec["status"], "done")
        C.update_state(lambda st: st["apps"].pop(str(app.sid)))
        rec, text = start(app, "rollback", {"release": name})
        self.assertEqual(rec["error"], "That app is not managed by Quillmoor.")


class Unfinished(unittest.TestCase):
    """A release whose job was cut during its build is never made live."""

    def setUp(self):
        HEALTH.status = 200

    def cut_during_build(self, app):
        jid = J.start("release", str(app.sid), {}, "Deploy")["id"]
        testlib.wait_for(lambda: "$ sleep 30" in testlib.read(J._lpath(jid)), 60)
        J.cancel(jid)
        rec = testlib.wait_job(jid, 30)
        self.assertEqual(rec["error"], "Stopped by the admin.")
        [name] = re.findall(r"-> releases/(\d{8}-\d{6})\n", testlib.read(J._lpath(jid)))
        return name

    def test_cut_release_is_refused_then_removed(self):
        o, app = release_app()
        first = start(app)[0]["result"]["release"]
        change(app, lambda a: a["git"].update(script="sleep 30\ntouch built.ok"))
        time.sleep(1.05)
        cut = self.cut_during_build(app)
        self.assertTrue(os.path.isdir(app.dir + "/releases/" + cut))
        self.assertFalse(os.path.exists(app.dir + "/releases/%s/built.ok" % cut))
        history = record(app)["deploy"]["history"]
        self.assertIn(cut, D.releases(app.site))   # still listed as today
        rec, text = start(app, "rollback", {"release": cut})
        self.assertEqual((rec["status"], rec["error"]),
                         ("failed", "Release %s cannot be made live: its build never finished." % cut))
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + first)
        self.assertEqual(record(app)["deploy"]["history"], history)
        # the next release removes it, and says so
        change(app, lambda a: a["git"].update(script="echo built"))
        time.sleep(1.05)
        rec, text = start(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertIn("\nRemoved release %s: its build never finished.\n" % cut, text)
        self.assertEqual(sorted(os.listdir(app.dir + "/releases")), sorted([first, rec["result"]["release"]]))
        # the finished ones can be rolled back to
        rec, text = start(app, "rollback", {"release": first})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/" + first)

    def test_release_from_before_the_mark_is_complete(self):
        o, app = release_app()
        live = start(app)[0]["result"]["release"]
        old = app.dir + "/releases/20200101-000000"
        os.makedirs(old + "/public")
        testlib.write(old + "/public/index.php", "<?php echo 'old';\n")
        origin.chown_tree(old, "www")
        time.sleep(1.05)
        rec, text = start(app)   # a release job leaves it alone
        self.assertEqual(rec["status"], "done", text)
        self.assertNotIn("never finished", text)
        rec, text = start(app, "rollback", {"release": "20200101-000000"})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(os.readlink(app.dir + "/current"), "releases/20200101-000000")
        self.assertTrue(os.path.isdir(app.dir + "/releases/" + live))

    def test_the_live_one_is_never_removed(self):
        o, app = release_app("sleep 30")
        cut = self.cut_during_build(app)
        os.symlink("releases/" + cut, app.dir + "/current")
        change(app, lambda a: a["git"].update(script="echo built"))
        time.sleep(1.05)
        rec, text = start(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertNotIn("never finished", text)
        self.assertIn(cut, os.listdir(app.dir + "/releases"))


if __name__ == "__main__":
    unittest.main()
