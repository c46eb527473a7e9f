"""The in-place deploy job, started as the panel starts it and run by the
installed job runner: real git against local origins reached through https
addresses, real site users and the PHP stand-in; MariaDB for the snapshot
recorded in git.last; the real Laravel app for one end-to-end deploy."""
import testlib  # noqa: F401  (first: sets the test root)

import glob
import gzip
import os
import signal
import subprocess
import time
import unittest

import accounts
import laravel
import mariadb
import origin
import panel

import qm_common as C
import qm_deploy as D
import qm_jobs as J

ROOT = testlib.ROOT
ISO = accounts.ISOLATED
NOT_GIT = ("This app folder is not a git checkout. Create the app from a repository, or run \"git clone\" "
           "into it first.")
_n = [0]


def setUpModule():
    import php as php_fixture
    testlib.install_plugin()
    php_fixture.link_php(ROOT, "83")
    C.ensure_wrappers("83")


def deploy(app, params=None, wait=60):
    rec = J.start("deploy", str(app.sid), {"pull": True} if params is None else params, "Deploy")
    rec = testlib.wait_job(rec["id"], timeout=wait)
    return rec, testlib.read(J._lpath(rec["id"]), True).decode("utf-8", "replace")


def record(app):
    return C.load_state()["apps"].get(str(app.sid))


def set_git(app, **kw):
    def fn(st):
        st["apps"][str(app.sid)]["git"].update(kw)
    C.update_state(fn)


def new_app(script="echo deployed", user="www", clone=True, files=None):
    _n[0] += 1
    name = "inplace%d-%d" % (os.getpid(), _n[0])
    o = origin.Origin(name, files)
    return o, origin.inplace_app(name + ".test", o, user=user, script=script, clone=clone)


class InPlace(unittest.TestCase):
    def test_pull_and_script(self):
        for user in ("www", ISO):
            o, app = new_app("cat public/index.php\nid -un", user=user)
            o.commit({"public/index.php": "<?php echo 'v2';\n"}, "Second: v2")
            rec, text = deploy(app)
            self.assertEqual(rec["status"], "done", text)
            lines = [l for l in text.split("\n") if l.startswith("$ ")]
            self.assertEqual(lines, ["$ git remote set-url -- origin " + o.url, "$ git fetch --prune origin main",
                                     "$ git checkout main", "$ git merge --ff-only origin/main",
                                     "$ cat public/index.php", "$ id -un"])
            self.assertIn("\n$ cat public/index.php\n<?php echo 'v2';\n\n$ id -un\n%s\n\nDone.\n" % user, text)
            res = rec["result"]
            self.assertEqual(list(res), ["at", "took", "commit", "job", "ok", "snapshot"])
            full, short = o.head()
            self.assertEqual((res["commit"], res["job"], res["ok"], res["snapshot"]), (short, rec["id"], True, None))
            self.assertEqual(record(app)["git"]["last"], res)
            self.assertLessEqual(res["took"], 60)
            self.assertEqual(origin.git("-C", app.dir, "config", "remote.origin.url"), o.url)

    def test_empty_repo_and_branch_settings(self):
        o, app = new_app()
        set_git(app, repo="", branch="")
        o.commit({"x.txt": "1"}, "x")
        rec, text = deploy(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertTrue(text.startswith("\n$ git fetch --prune origin main\n"), text)
        self.assertIn("\n$ git merge --ff-only origin/main\n", text)
        self.assertTrue(os.path.exists(app.dir + "/x.txt"))

    def test_script_only(self):
        o, app = new_app("echo only", clone=False)
        rec, text = deploy(app, {"pull": False})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(text, "\n$ echo only\nonly\n\nDone.\n")
        self.assertEqual(rec["result"]["commit"], "")
        rec, text = deploy(app, {})   # pull is missing: a pull, and no checkout to pull into
        self.assertEqual((rec["status"], rec["error"]), ("failed", NOT_GIT))
        self.assertEqual(text, "\nFAILED: " + NOT_GIT + "\n")

    def test_refusals_before_anything_runs(self):
        o, app = new_app("touch ran.txt")
        set_git(app, branch="-b")
        rec, text = deploy(app)
        self.assertEqual((rec["status"], rec["error"]), ("failed", "That branch name is not valid."))
        self.assertEqual(text, "\nFAILED: That branch name is not valid.\n")
        self.assertFalse(os.path.exists(app.dir + "/ran.txt"))
        # a .git that is a link to another checkout is no checkout of this app
        o2, other = new_app()
        o3, app3 = new_app("touch ran.txt", clone=False)
        os.symlink(other.dir + "/.git", app3.dir + "/.git")
        rec, text = deploy(app3)
        self.assertEqual(rec["error"], NOT_GIT)
        self.assertFalse(os.path.exists(app3.dir + "/ran.txt"))

    def test_diverged_branch_is_not_merged(self):
        o, app = new_app("touch ran.txt")
        before = record(app)["git"]["last"]
        o.commit({"a.txt": "remote"}, "remote side")
        testlib.write(app.dir + "/b.txt", "local")
        origin.git("-C", app.dir, "add", "b.txt")
        origin.git("-C", app.dir, "commit", "-q", "-m", "local side")
        origin.chown_tree(app.dir, "www")
        testlib.write(app.dir + "/storage/pretend.txt", "0\nWould run: x\n")
        set_git(app, script="php artisan migrate --force\ntouch ran.txt")
        rec, text = deploy(app)
        self.assertEqual(rec["status"], "failed", text)
        self.assertEqual(rec["error"], '"git merge --ff-only" ended with exit code 128. See the log above.')
        self.assertNotIn("--pretend", text)
        self.assertFalse(os.path.exists(app.dir + "/ran.txt"))
        self.assertEqual(record(app)["git"]["last"], before)
        self.assertFalse(os.path.exists(app.dir + "/a.txt"))

    def test_credentials_stay_out_of_the_log(self):
        o, app = new_app("echo ok")
        token = "ghp_T0KENvalue%d" % os.getpid()
        set_git(app, repo="https://%s@git.qm.test/%s.git" % (token, o.name))
        o.commit({"c.txt": "1"}, "c")
        rec, text = deploy(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertNotIn(token, text)
        self.assertIn("$ git remote set-url -- origin https://***@git.qm.test/%s.git\n" % o.name, text)
        self.assertTrue(os.path.exists(app.dir + "/c.txt"))
        with open(app.dir + "/.git/config") as f:
            self.assertNotIn(token, f.read())
        # a failing fetch shows no token either
        set_git(app, repo="https://%s@git.qm.test/gone.git" % token)
        rec, text = deploy(app)
        self.assertEqual(rec["error"], '"git fetch --prune" ended with exit code 128. See the log above.')
        self.assertNotIn(token, text + rec["error"] + repr(J.get(rec["id"])))

    def test_no_git_object_and_failure_keeps_last(self):
        o, app = new_app("echo x", clone=False)

        def drop(st):
            del st["apps"][str(app.sid)]["git"]
        C.update_state(drop)
        rec, text = deploy(app, {"pull": False})
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(list(record(app)["git"]), ["last"])
        last = record(app)["git"]["last"]
        set_git(app, script="exit 5")
        rec, text = deploy(app, {"pull": False})
        self.assertEqual(rec["error"], '"exit 5" ended with exit code 5. See the log above.')
        self.assertEqual(record(app)["git"]["last"], last)

    def test_unmanaged_while_deploying(self):
        o, app = new_app("sleep 2")
        jid = J.start("deploy", str(app.sid), {"pull": False}, "Deploy")["id"]
        testlib.wait_for(lambda: "$ sleep 2" in testlib.read(J._lpath(jid)))

        def gone(st):
            del st["apps"][str(app.sid)]
        C.update_state(gone)
        rec = testlib.wait_job(jid, 30)
        self.assertEqual(rec["status"], "done")
        self.assertIsNone(record(app))

    def test_settings_saved_meanwhile_stay(self):
        o, app = new_app("sleep 1.5")
        jid = J.start("deploy", str(app.sid), {"pull": False}, "Deploy")["id"]
        testlib.wait_for(lambda: "$ sleep" in testlib.read(J._lpath(jid)))
        set_git(app, script="echo new")
        testlib.wait_job(jid, 30)
        self.assertEqual(record(app)["git"]["script"], "echo new")
        self.assertEqual(record(app)["git"]["last"]["job"], jid)


def many(n, tag):
    """n small files under many/, in 40 folders (git writes them in path order)."""
    return dict(("many/d%02d/f%05d.txt" % (i % 40, i), ("%s %d\n" % (tag, i)) * 8) for i in range(n))


def head(app):
    return origin.git("-C", app.dir, "rev-parse", "HEAD")


def status(app):
    return origin.git("--no-optional-locks", "-C", app.dir, "status", "--porcelain", "--untracked-files=all")


def merge_pids(user="www"):
    def merging(p):
        try:
            with open("/proc/%d/cmdline" % p[0], "rb") as f:
                argv = f.read().split(b"\0")
            return argv[:2] == [b"git", b"merge"] and os.stat("/proc/%d" % p[0]).st_uid == accounts.ids(user)[0]
        except OSError:
            return False
    return [p[0] for p in testlib.living(merging)]


class CutShort(unittest.TestCase):
    """A deploy whose merge brings many files, cut short while git writes
    them: the next deploy clears what it left and merges."""
    N = 30000

    def setUp(self):
        self.o, self.app = new_app(files=dict(origin.APP_FILES, **{"app/Kernel.php": "<?php // v1\n", "lib": "v1\n"}))
        self.own = testlib.write(self.app.dir + "/notes-of-the-app.txt", "kept\n")
        os.chown(self.own, *accounts.ids("www"))
        # written before the many: a tracked file changed, and a file made a folder
        files = {"lib": None, "app/Kernel.php": "<?php // v2\n", "lib/Helper.php": "<?php // v2\n"}
        files.update(many(self.N, "v2"))
        self.new = self.o.commit(files, "Many files")
        self.old = head(self.app)

    def cut(self, how):
        jid = J.start("deploy", str(self.app.sid), {"pull": True}, "Deploy")["id"]
        testlib.wait_for(lambda: os.path.exists(self.app.dir + "/many/d00/f00000.txt"), 120)
        how(jid)
        rec = testlib.wait_job(jid, 60)
        self.assertEqual(rec["status"], "failed")
        # cut while git wrote: HEAD stays, some of the new files are there, not all
        self.assertEqual(head(self.app), self.old)
        self.assertFalse(os.path.exists(self.app.dir + "/many/d39/f%05d.txt" % (self.N - 1)))
        return rec

    def deployed(self):
        rec, text = deploy(self.app, wait=300)
        self.assertEqual(rec["status"], "done", text)
        self.assertEqual(head(self.app), self.new)
        # every file of the commit as it holds it; the app's own file is still there
        self.assertEqual(status(self.app), "?? notes-of-the-app.txt")
        self.assertEqual(testlib.read(self.own), "kept\n")
        self.assertRegex(text, r"\nAn interrupted deploy had written \d+ files of commit %s; set back to %s before "
                               r"the merge:\n  app/Kernel.php \(restored\)\n  lib/Helper.php \(removed\)\n"
                               r"  many/d00/f00000.txt \(removed\)\n"
                         % (self.new[:7], self.old[:7]))
        return text

    def test_cancelled_during_the_merge(self):
        self.cut(J.cancel)
        text = self.deployed()
        self.assertNotIn("index.lock", text)

    def test_git_killed_leaves_the_index_lock(self):
        def kill(jid):
            for pid in merge_pids():
                os.kill(pid, signal.SIGKILL)
        rec = self.cut(kill)
        self.assertEqual(rec["error"], '"git merge --ff-only" ended with exit code -9. See the log above.')
        self.assertTrue(os.path.exists(self.app.dir + "/.git/index.lock"))
        text = self.deployed()
        self.assertIn("\nRemoved .git/index.lock: an interrupted git left it, and no running git holds it.\n", text)
        self.assertFalse(os.path.exists(self.app.dir + "/.git/index.lock"))


class OwnChanges(unittest.TestCase):
    def test_the_apps_own_changes_still_stop_the_merge(self):
        # (path, what the app holds there, what git says); an emptied file
        # holds the start of any new content, and yet no cut merge wrote it
        cases = [("public/index.php", "<?php echo 'mine';\n", "Your local changes to the following files would be"),
                 ("public/index.php", "", "Your local changes to the following files would be"),
                 ("public/new.php", "<?php\n", "untracked working tree files would be overwritten by merge")]
        for path, mine, says in cases:
            o, app = new_app()
            old = head(app)
            o.commit({"public/index.php": "<?php echo 'v2';\n", "public/new.php": "<?php\necho 'new';\n",
                      "public/fixed.php": "<?php // v2\n"}, "v2")
            f = testlib.write(app.dir + "/" + path, mine)
            os.chown(f, *accounts.ids("www"))
            # a file set by hand to what the commit holds: the live site keeps
            # it while the merge is refused
            fixed = testlib.write(app.dir + "/public/fixed.php", "<?php // v2\n")
            os.chown(fixed, *accounts.ids("www"))
            for _ in range(2):   # a refused merge leaves nothing that the next deploy would clear
                rec, text = deploy(app)
                self.assertEqual(rec["status"], "failed", text)
                self.assertTrue(rec["error"].startswith('"git merge --ff-only" ended with exit code'), rec["error"])
                self.assertIn(says, text)
                self.assertNotIn("interrupted", text)
                self.assertEqual((testlib.read(f), head(app)), (mine, old))
                self.assertEqual(testlib.read(fixed), "<?php // v2\n")

    def test_only_the_file_a_cut_merge_was_writing_is_taken_for_half_written(self):
        # the record a job cut between writing it down and the merge, or in
        # the merge, leaves. (path, what the app holds there, whether the cut
        # merge wrote it): the app's own change made before, to the first file
        # the merge brings, holding the start of its new content or nothing;
        # the start of a later file; the start the cut git wrote, or the
        # empty file it had just made.
        new_text = "<?php\n" + "echo 'v2';\n" * 2000
        cases = [("public/a.php", new_text[:100], False), ("public/a.php", "", False),
                 ("public/z.php", new_text[:100], True), ("public/a.php", new_text[:100], True),
                 ("public/a.php", "", True)]
        for path, mine, by_git in cases:
            o, app = new_app(files=dict(origin.APP_FILES, **{"public/a.php": "<?php // v1\n"}))
            old = head(app)
            later = o.commit({"public/a.php": new_text, "public/z.php": new_text}, "v2")
            testlib.write("%s/merge-%s.json" % (C.WORK, app.sid),
                          '{"dir": "%s", "head": "%s", "target": "%s", "job": "x"}' % (app.dir, old, later))
            f = testlib.write(app.dir + "/" + path, mine)
            os.chown(f, *accounts.ids("www"))
            if not by_git:
                os.utime(f, (time.time() - 60, time.time() - 60))
            rec, text = deploy(app)
            if path == "public/a.php" and by_git:
                self.assertEqual(rec["status"], "done", text)
                self.assertIn("\n  public/a.php (restored)\n", text)
                self.assertEqual(testlib.read(f), new_text)
                continue
            self.assertEqual(rec["status"], "failed", text)
            self.assertNotIn("interrupted", text)
            self.assertEqual((testlib.read(f), head(app)), (mine, old), path)

    def test_an_app_folder_swapped_for_a_link_reaches_no_other_apps_lock(self):
        o, app = new_app()
        o2, other = new_app(user=ISO)
        lock = testlib.write(other.dir + "/.git/index.lock", "")
        os.chown(lock, *accounts.ids(ISO))
        os.rename(app.dir, app.dir + ".away")
        os.symlink(other.dir, app.dir)
        try:
            deploy(app)
        finally:
            os.remove(app.dir)
            os.rename(app.dir + ".away", app.dir)
        self.assertTrue(os.path.exists(lock))

    def test_odd_names_a_cut_merge_wrote_are_cleared(self):
        # names git quotes, names that read as options, a byte no UTF-8 has
        names = ["-rf", "a\nb.txt", 'q"uo\\te.txt', "\udcff.txt", " lead", "--pathspec-from-file=x", "*"]
        tracked = "odd/-v \n\t\udcfe.php"
        o, app = new_app(files=dict(origin.APP_FILES, **{tracked: "v1\n"}))
        old = head(app)
        files = dict(("odd/" + n, "new %d\n" % i) for i, n in enumerate(names))
        files[tracked] = "v2\n"
        new = o.commit(files, "Odd names")
        for rel, data in files.items():   # as a cut merge left them
            os.chown(testlib.write(app.dir + "/" + rel, data), *accounts.ids("www"))
        rec, text = deploy(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertIn("\nAn interrupted deploy had written 8 files of commit %s; set back to %s before the merge:\n"
                      % (new[:7], old[:7]), text)
        self.assertIn('\n  "odd/-v \\n\\t\\376.php" (restored)\n', text)
        self.assertIn('\n  "odd/a\\nb.txt" (removed)\n', text)
        self.assertEqual((head(app), status(app)), (new, ""))

    def test_a_worktree_elsewhere_has_the_apps_folder_left_alone(self):
        # the app's git set to work in another folder: what git names there
        # is cleared there, never the like-named file of the app's folder
        o, app = new_app()
        new = o.commit({"public/new.php": "<?php // v2\n"}, "v2")
        other = app.dir + "-tree"
        subprocess.check_call(["cp", "-a", app.dir, other])
        subprocess.check_call(["rm", "-rf", other + "/.git"])
        subprocess.check_call(["git", "config", "-f", app.dir + "/.git/config", "core.worktree", other])
        os.chown(app.dir + "/.git/config", *accounts.ids("www"))
        mine = testlib.write(app.dir + "/public/new.php", "<?php // v2\n")
        os.chown(testlib.write(other + "/public/new.php", "<?php // v2\n"), *accounts.ids("www"))
        os.chown(mine, *accounts.ids("www"))
        rec, text = deploy(app)
        self.assertEqual(rec["status"], "done", text)
        self.assertIn("\n  public/new.php (removed)\n", text)
        self.assertEqual((testlib.read(mine), head(app)), ("<?php // v2\n", new))

    def test_an_index_lock_a_git_may_hold_stays(self):
        o, app = new_app()
        o.commit({"x.txt": "1"}, "x")
        lock = app.dir + "/.git/index.lock"
        holders = [lambda f: subprocess.Popen(["sleep", "60"], stdin=f),   # holds it open
                   lambda f: subprocess.Popen(["git", "cat-file", "--batch"], cwd=app.dir + "/public",
                                              stdin=subprocess.PIPE, env=origin.ENV)]   # a git working there
        for make in holders:
            with open(lock, "w") as f:
                h = make(f)
            try:
                rec, text = deploy(app)
            finally:
                h.kill()
                h.communicate()
            self.assertEqual(rec["status"], "failed", text)
            self.assertIn("index.lock': File exists.", text)
            self.assertTrue(os.path.exists(lock))
            self.assertFalse(os.path.exists(app.dir + "/x.txt"))
        rec, text = deploy(app)   # nobody holds it now
        self.assertEqual(rec["status"], "done", text)
        self.assertTrue(os.path.exists(app.dir + "/x.txt"))

    def test_a_planted_lock_reaches_nothing_else(self):
        victim = testlib.write(ROOT + "/victim-%d.txt" % os.getpid(), "root's own\n")
        for plant, removed in ((os.symlink, False), (os.link, True)):
            o, app = new_app()
            o.commit({"x.txt": "1"}, "x")
            lock = app.dir + "/.git/index.lock"
            plant(victim, lock)
            rec, text = deploy(app)
            self.assertEqual(testlib.read(victim), "root's own\n")
            self.assertEqual(os.path.lexists(lock), not removed)
            # a link is no lock git left: it stays, and git says why the deploy stops
            self.assertEqual(rec["status"], "done" if removed else "failed", text)


class Snapshot(mariadb.ServerCase):
    PASSWORD = "ip-Pw\"x"
    # fm_shop: for deploys whose migration drops a table, then fails; the site
    # user reaches it as an account of its own
    SQL = ("CREATE DATABASE ip_shop; CREATE TABLE ip_shop.t (id INT);"
           "CREATE DATABASE fm_shop; CREATE TABLE fm_shop.orders (id INT PRIMARY KEY, v TEXT);"
           "INSERT INTO fm_shop.orders VALUES (1, 'first order'), (2, 'second order');"
           "CREATE USER 'fm_app'@'localhost' IDENTIFIED BY 'fm-app-pw';"
           "GRANT ALL ON fm_shop.* TO 'fm_app'@'localhost';")

    def test_snapshot_recorded_in_last(self):
        self.db.link_tools()
        o, app = new_app("php artisan migrate --force")
        self.p.add_db(app.sid, "ip_shop", "shop")
        testlib.write(app.dir + "/.env", "DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=ip_shop\n")
        testlib.write(app.dir + "/storage/pretend.txt", "0\nWould run: create_orders\n")
        rec, text = deploy(app)
        self.assertEqual(rec["status"], "done", text)
        snap = rec["result"]["snapshot"]
        self.assertRegex(snap, r"^\d{8}-\d{6}-ip_shop$")
        self.assertEqual(record(app)["git"]["last"]["snapshot"], snap)
        self.assertTrue(all(s in text for s in ("$ git merge", "Database snapshot: " + snap, "create_failed_jobs_table (300ms)")), text)
        pos = [text.index(s) for s in ("$ git merge", "--pretend", "Would run: create_orders",
                                       "Database snapshot: " + snap, "\n$ php artisan migrate --force\n",
                                       "create_failed_jobs_table (300ms)")]
        self.assertEqual(pos, sorted(pos), text)
        self.assertEqual(len(glob.glob(D.snap_dir(app.sid) + "/*.sql.gz")), 1)

    def test_a_run_of_failed_deploys_keeps_the_state_before_the_first(self):
        self.db.link_tools()
        drop = "mysql --defaults-extra-file=storage/db.cnf fm_shop -e 'DROP TABLE IF EXISTS orders'"
        o, app = new_app("php artisan migrate --force\n%s; exit 1" % drop)
        self.p.add_db(app.sid, "fm_shop", "shop")
        testlib.write(app.dir + "/.env", "DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=fm_shop\n")
        testlib.write(app.dir + "/storage/pretend.txt", "0\nWould run: drop_orders\n")
        testlib.write(app.dir + "/storage/db.cnf", "[client]\nuser=fm_app\npassword=fm-app-pw\nsocket=%s\n"
                      % self.db.sock, 0o600)
        os.chown(app.dir + "/storage/db.cnf", *accounts.ids("www"))

        def holds_the_orders(snap):
            with open(D.snap_dir(app.sid) + "/" + snap + ".sql.gz", "rb") as f:
                return b"'second order'" in gzip.decompress(f.read())
        first = None
        for i in range(7):       # the first try and six retries
            if i:
                time.sleep(1)
            rec, text = deploy(app, {"pull": False})
            self.assertEqual(rec["status"], "failed", text)
            snap = text.split("Database snapshot: ")[1].split()[0]
            first = first or snap
            self.assertNotIn("orders", self.db.sql("SHOW TABLES FROM fm_shop"))
            ids = [e["id"] for e in D.snapshots(app.sid)]
            self.assertIn(first, ids, i)
            self.assertTrue(holds_the_orders(first), i)
            self.assertLessEqual(len(ids), 5)
            tail = ("snapshot %s holds its state before the deploy." % first if i == 0 else
                    "snapshot %s holds its state before the first failed deploy; snapshot %s its state before "
                    "this one." % (first, snap))
            self.assertTrue(rec["error"].endswith(" The database may be partly migrated, and " + tail), rec["error"])
        # a deploy that succeeds ends the run: pruning spares it no longer
        set_git(app, script="php artisan migrate --force")
        rec, text = deploy(app, {"pull": False})
        self.assertEqual(rec["status"], "done", text)
        ids = [e["id"] for e in D.snapshots(app.sid)]
        for _ in range(6):
            if sum(x > first for x in ids) >= 5:
                break
            time.sleep(1)
            D.snapshot(app.sid, app.dir)
            ids = [e["id"] for e in D.snapshots(app.sid)]
        self.assertEqual(len(ids), 5)
        self.assertNotIn(first, ids)

    def test_a_failed_restore_stays_held_through_deploys(self):
        # a deploy that succeeds ends no restore's hold, whatever it did to
        # the database: the state from before the first failed restore stays
        # in the snapshot the errors name through every retry and prune
        self.db.link_tools()
        migrate = "php artisan migrate --force"
        # (case, deploy failing before the restore, deploy succeeding after it)
        cases = [("code-only deploy", None, "echo code only"),
                 ("migrating deploy", None, migrate),
                 ("failed deploy first", migrate + "\nexit 1", migrate)]
        for n, (case, failing, script) in enumerate(cases):
            with self.subTest(case):
                db = "hr_shop%d" % n
                self.db.sql("CREATE DATABASE {0}; CREATE TABLE {0}.orders (id INT PRIMARY KEY, v TEXT);"
                            "INSERT INTO {0}.orders VALUES (1, 'first order'), (2, 'second order');".format(db))
                self.addCleanup(self.db.sql, "DROP DATABASE IF EXISTS " + db)
                o, app = new_app(failing or script)
                self.p.add_db(app.sid, db, "shop")
                testlib.write(app.dir + "/.env", "DB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=%s\n" % db)
                testlib.write(app.dir + "/storage/pretend.txt", "0\nWould run: add_notes\n")
                folder = D.snap_dir(app.sid)

                def holds_the_orders(snap):
                    with open(folder + "/" + snap + ".sql.gz", "rb") as f:
                        return b"'second order'" in gzip.decompress(f.read())
                # a copy whose load the server refuses once it dropped orders
                whole = gzip.decompress(testlib.read(folder + "/" + D.snapshot(app.sid, app.dir) + ".sql.gz",
                                                     binary=True))
                cut = whole.index(b"CREATE TABLE `orders`")
                bad = time.strftime("%Y%m%d-000001-") + db
                testlib.write(folder + "/" + bad + ".sql.gz",
                              gzip.compress(whole[:cut] + b"INSERT INTO no_such_table VALUES (1);\n" + whole[cut:]),
                              0o600)
                deployed = None
                if failing:
                    rec, text = deploy(app, {"pull": False})
                    self.assertEqual(rec["status"], "failed", text)
                    deployed = text.split("Database snapshot: ")[1].split()[0]

                def restore_fails():
                    lines = []
                    with self.assertRaises(RuntimeError) as cm:
                        D.restore_snapshot(app.sid, app.dir, bad, lines.append)
                    self.assertNotIn("orders", self.db.sql("SHOW TABLES FROM " + db))
                    return lines[1].split()[2], str(cm.exception).split("partly restored, and ")[1]
                first, said = restore_fails()
                self.assertTrue(holds_the_orders(first))
                self.assertEqual(said, "snapshot %s holds its state before the first failed deploy; snapshot %s its "
                                 "state before this one." % (deployed, first) if failing else
                                 "snapshot %s holds its state before the restore." % first)
                set_git(app, script=script)
                rec, text = deploy(app, {"pull": False})
                self.assertEqual(rec["status"], "done", text)
                self.assertEqual("Database snapshot: " in text, script == migrate, text)
                for _ in range(3):
                    safety, said = restore_fails()
                    other = ", snapshot %s its state before the first failed deploy" % deployed if failing else ""
                    self.assertEqual(said, "snapshot %s holds its state before the first failed restore%s; snapshot %s "
                                     "its state before this one." % (first, other, safety))
                for _ in range(5):
                    D.snapshot(app.sid, app.dir)
                ids = [e["id"] for e in D.snapshots(app.sid)]
                self.assertIn(first, ids)
                self.assertTrue(holds_the_orders(first))
                self.assertLessEqual(len(ids), 5)
                # a restore that succeeds ends every hold of the app
                D.restore_snapshot(app.sid, app.dir, first, lambda m: None)
                self.assertEqual(self.db.sql("SELECT v FROM %s.orders ORDER BY id" % db),
                                 "first order\nsecond order\n")
                self.assertFalse(os.path.exists(folder + "/before-restore.id"))


class RealLaravel(unittest.TestCase):
    def test_end_to_end(self):
        _n[0] += 1
        name = "ipl%d-%d" % (os.getpid(), _n[0])
        p = panel.Panel()
        sid = p.add_site(name + ".test", php="83")
        d = p.site_path(sid)
        import shutil
        shutil.rmtree(d)
        laravel.install(d, user="www", migrate=True)
        testlib.write(d + "/.gitignore", "/vendor\n.env\n/storage/*.key\n/database/*.sqlite\n")
        o = origin.Origin(name, {})
        for args in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "app"],
                     ["remote", "add", "origin", o.bare], ["push", "-q", "-f", "origin", "main"]):
            origin.git("-C", d, *args)
        o.work = d
        import php as php_fixture
        php_fixture.link_php(ROOT, "83")
        origin.chown_tree(d, "www")
        origin.route("www")
        testlib.write(ROOT + "/origin-work/" + name + "/.keep", "")
        import qm_apps as A
        site = C.aa_site(sid)

        def add(st):
            rec = A.new_record(site, d, "adopt")
            rec["git"] = {"repo": o.url, "branch": "main", "script": "php artisan migrate --force\nphp artisan --version",
                          "last": None}
            st["apps"][str(sid)] = rec
        C.update_state(add)
        app = origin.App(sid, d, "www", site)
        # a new migration pushed to the origin from another checkout
        other = ROOT + "/origin-work/" + name + "-other"
        origin.git("clone", "-q", o.bare, other)
        testlib.write(other + "/database/migrations/2030_01_01_000000_create_marks_table.php",
                      "<?php\nuse Illuminate\\Database\\Migrations\\Migration;\nuse Illuminate\\Database\\Schema\\Blueprint;\n"
                      "use Illuminate\\Support\\Facades\\Schema;\nclass CreateMarksTable extends Migration {\n"
                      "    public function up() { Schema::create('qm_marks', function (Blueprint $t) { $t->id(); }); }\n"
                      "    public function down() { Schema::dropIfExists('qm_marks'); }\n}\n")
        origin.git("-C", other, "add", "-A")
        origin.git("-C", other, "commit", "-q", "-m", "Marks table")
        origin.git("-C", other, "push", "-q", "origin", "main")
        rec, text = deploy(app, wait=120)
        self.assertEqual(rec["status"], "done", text)
        self.assertIn("qm_marks", text.split("(preview, nothing is changed)")[1].split("\n$ ")[0])
        self.assertIn("Laravel Framework", text)
        self.assertTrue(rec["result"]["commit"].endswith(" Marks table"), rec["result"])


if __name__ == "__main__":
    unittest.main()
