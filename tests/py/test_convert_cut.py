"""Layout moves cut short by a cancel or a kill part-way through their
renames, in the convert and unconvert jobs' setting (see test_convert_jobs):
the app ends whole in one layout with every file, and what the site user
plants meanwhile leads nowhere."""
import testlib

import os
import pwd
import subprocess
import time

import meanwhile
import test_convert_jobs as base
from test_convert_jobs import CUT_SHORT, ROOT, immutable

import qm_common as C
import qm_jobs as J


class Cut(base.JobCase):
    """A move whose renames are slowed, and what it leaves of the app."""

    slowed_job, finished, save = base.WhileItMoves.slowed_job, base.WhileItMoves.finished, base.WhileItMoves.save
    kill = staticmethod(base.WhileItMoves.kill)

    def files(self):
        """The app's files wherever the record says it lives: name -> content."""
        d = os.path.realpath(self.record()["dir"])
        out = {}
        for top, dirs, names in os.walk(d):
            for n in names:
                p = os.path.join(top, n)
                rel = os.path.relpath(p, d)
                if rel.startswith(("bootstrap/cache/", ".user.ini", "public/.user.ini")):
                    continue
                out[rel] = testlib.read(p, True)
        # .env and storage through the release's links
        for n in (".env",):
            if os.path.exists(d + "/" + n):
                out[n] = testlib.read(d + "/" + n, True)
        for top, dirs, names in os.walk(d + "/storage", followlinks=True):
            for n in names:
                p = os.path.join(top, n)
                out[os.path.relpath(p, d)] = testlib.read(p, True)
        return out

    def slowed_move(self, kind, begun, after):
        """A fresh app (converted first for an unconvert) and a slowed move of
        kind, `after` seconds past begun(): the app's files before, the job."""
        self.make_app()
        if kind == "unconvert":
            rec, log = self.run_job("convert")
            self.assertEqual(rec["status"], "done", log)
        files = self.files()
        jid, p = self.slowed_job(0.3, kind)
        testlib.wait_for(lambda: begun(jid), timeout=60)
        time.sleep(after)
        return files, jid, p

    def note(self):
        """Where a move of the app writes down what it is about to do."""
        return os.path.dirname(C.STATE_FILE) + "/moves/%s.json" % self.sid

    def assert_whole(self, files):
        a = self.record()
        if a["dir"] == self.base:
            self.assertFalse(os.path.lexists(self.base + "/current"))
            self.assertFalse(os.path.lexists(self.base + "/releases"))
        else:
            self.assertEqual(a["dir"], self.base + "/current")
            self.assertTrue(os.path.isdir(self.base + "/current/public"))
        self.assertEqual(self.files(), files)
        self.assertFalse(os.path.exists(self.note()))
        self.assert_running_from(a["dir"])


class CutShort(Cut):
    """Moves cancelled or killed part-way: the app ends whole in one layout,
    with every file."""

    def test_a_cancel_during_the_renames_leaves_the_app_whole(self):
        backs = []
        for kind in ("convert", "unconvert"):
            # seconds after the move's note is written
            for after in (0.0, 0.7, 1.6):
                with self.subTest(kind=kind, after=after):
                    files, jid, p = self.slowed_move(kind, lambda jid: os.path.exists(self.note()), after)
                    J.cancel(jid)
                    rec, log = self.finished(jid, p)
                    self.assertEqual((rec["status"], rec["error"]), ("failed", "Stopped by the admin."), log)
                    self.assert_whole(files)
                    backs.append((kind, after, "Moved everything back into" in log or "once the move stood" in log))
        # the cancels reached the moves' renames, not only the steps around them
        self.assertGreaterEqual(sum(1 for b in backs if b[2]), 3, backs)

    def test_a_killed_move_is_put_back_by_the_next_job(self):
        outcomes = []
        # (the slowed job, how long in it is killed, the job run next)
        for kind, after, then in (("convert", 0.8, "convert"), ("convert", 1.6, "unconvert"),
                                  ("convert", 2.6, "convert"), ("convert", 3.4, "convert"),
                                  ("unconvert", 0.8, "unconvert"), ("unconvert", 1.6, "convert"),
                                  ("unconvert", 2.6, "unconvert")):
            with self.subTest(kind=kind, after=after, then=then):
                files, jid, p = self.slowed_move(kind, lambda jid: (J.get(jid) or {}).get("pid"), after)
                self.kill(jid, p)
                cut = os.path.exists(self.note())
                before = [d for d in (self.base, self.base + "/shared") if os.path.exists(d + "/.env")]
                r = self.save("APP_KEY=base64:meanwhile\n")
                if cut:
                    # a save meanwhile writes no second .env
                    self.assertFalse(r["status"], r)
                    self.assertEqual(r["msg"], CUT_SHORT)
                    self.assertEqual([d for d in (self.base, self.base + "/shared")
                                      if os.path.exists(d + "/.env")], before)
                elif r["status"]:
                    files[".env"] = b"APP_KEY=base64:meanwhile\n"
                J._save(dict(J.get(jid), status="failed", error="killed", ended=int(time.time())))
                rec, log = self.run_job(then)
                if cut:
                    self.assertIn("was cut short", log)
                    self.assertTrue("Took back the move cut short" in log or "; it stands." in log, log)
                self.assertFalse(os.path.exists(self.note()))
                if rec["status"] == "failed":
                    # the app is back in the layout the job asked for is not
                    self.assertTrue(cut, log)
                    self.assertTrue(rec["error"].startswith(("Zero-downtime deploys need the app in the website",
                                                             "No current release.")), log)
                    self.assert_whole(files)
                else:
                    self.assertEqual(self.files(), files)
                self.assertTrue(os.path.exists(os.path.realpath(self.record()["dir"]) + "/artisan"), log)
                outcomes.append((kind, after, cut))
        # the kills hit the moves' renames, not only the steps around them
        self.assertGreaterEqual(sum(1 for o in outcomes if o[2]), 4, outcomes)


class CutShortAttacked(Cut):
    """What the site user plants in a move a kill cut short, before the next
    job puts it back."""

    def cut_convert(self):
        """A convert killed once .env has moved: the release's name."""
        jid, p = self.slowed_job(0.3)
        def begun():
            rels = self.base + "/releases"
            return os.path.lexists(self.base + "/shared/.env") and os.path.isdir(rels) and any(
                not os.path.islink(os.path.join(rels, r, n)) for r in os.listdir(rels) for n in os.listdir(rels + "/" + r))
        testlib.wait_for(begun, timeout=60)
        self.kill(jid, p)
        J._save(dict(J.get(jid), status="failed", error="killed", ended=int(time.time())))
        self.assertTrue(os.path.exists(self.note()))
        return os.listdir(self.base + "/releases")[0]

    def test_planted_links_lead_nowhere(self):
        other = ROOT + "/other-site-%d" % os.getpid()
        os.makedirs(other, exist_ok=True)
        testlib.write(other + "/secret", "other\n")
        self.addCleanup(subprocess.run, ["rm", "-rf", other])
        for plant in ("release env link", "releases link", "current link"):
            with self.subTest(plant=plant):
                self.make_app()
                files = self.files()
                name = self.cut_convert()
                rel = self.base + "/releases/" + name
                if plant == "release env link":
                    subprocess.run(["rm", "-f", rel + "/.env"])
                    os.symlink(other + "/secret", rel + "/.env")
                    www = pwd.getpwnam("www")
                    os.lchown(rel + "/.env", www.pw_uid, www.pw_gid)
                elif plant == "releases link":
                    os.rename(self.base + "/releases", self.base + "/moved-away")
                    os.symlink(other, self.base + "/releases")
                else:
                    os.symlink(other, self.base + "/current")
                rec, log = self.run_job("convert")
                self.assertEqual(testlib.read(other + "/secret"), "other\n")
                self.assertEqual(sorted(os.listdir(other)), ["secret"])
                if plant == "releases link":
                    # the app's entries are where the site user moved them; nothing was taken
                    self.assertEqual(rec["status"], "failed", log)
                    self.assertIn("was cut short", rec["error"])
                    self.assertTrue(os.path.exists(self.note()))
                    os.unlink(self.base + "/releases")
                    os.rename(self.base + "/moved-away", self.base + "/releases")
                    rec, log = self.run_job("convert")
                if plant == "current link":
                    # the site user's own link stays, and the app whole where it was
                    self.assertTrue(rec["error"].endswith("this app looks converted already."), log)
                    self.assertIn("Took back the move cut short", log)
                    self.assertEqual(os.readlink(self.base + "/current"), other)
                    self.assertEqual(self.files(), files)
                    continue
                self.assertEqual(rec["status"], "done", log)
                self.assertEqual(testlib.read(self.base + "/shared/.env"), "APP_KEY=base64:abc\n")
                if plant == "release env link":
                    kept = [n for n in os.listdir(self.base + "/current/") if n.startswith(".env.kept-")]
                    self.assertEqual(len(kept), 1, log)
                    self.assertEqual(os.readlink(self.base + "/current/" + kept[0]), other + "/secret")
                    del files[".env"]
                    files = dict(files, **{kept[0]: b"other\n", ".env": b"APP_KEY=base64:abc\n"})
                self.assertEqual(self.files(), files)


    def test_the_panels_user_ini_comes_back_flagged(self):
        # root's own public/.user.ini with one link, as the layout's copy is:
        # a move cut before it was set aside gives it back as it was
        ini = self.base + "/public/.user.ini"
        testlib.write(ini, "open_basedir=/www/wwwroot/x/:/tmp/\n")
        os.chown(ini, 0, 0)
        subprocess.run(["chattr", "+i", ini], check=True)
        jid, p = self.slowed_job(0.3)
        testlib.wait_for(lambda: os.path.isdir(self.base + "/releases") and
                         any(os.path.isdir(self.base + "/releases/%s/public" % r)
                             for r in os.listdir(self.base + "/releases")), timeout=60)
        self.kill(jid, p)
        J._save(dict(J.get(jid), status="failed", error="killed", ended=int(time.time())))
        rec, log = self.run_job("unconvert")
        self.assertIn("Took back the move cut short", log)
        self.assertEqual(rec["error"], "No current release.", log)
        self.assertEqual(testlib.read(ini), "open_basedir=/www/wwwroot/x/:/tmp/\n")
        self.assertTrue(immutable(ini))

    def test_an_entry_that_cannot_come_back_keeps_the_note(self):
        files = self.files()
        name = self.cut_convert()
        rel = self.base + "/releases/" + name
        moved = [n for n in sorted(os.listdir(rel)) if not os.path.islink(rel + "/" + n)]
        self.assertTrue(moved, os.listdir(rel))
        stuck = rel + "/" + moved[0]
        subprocess.run(["chattr", "+i", stuck], check=True)
        try:
            rec, log = self.run_job("convert")
        finally:
            subprocess.run(["chattr", "-i", stuck], check=True)
        self.assertEqual(rec["status"], "failed", log)
        self.assertTrue(rec["error"].startswith("A move to the releases layout was cut short, and taking it back "
                                                "failed ([Errno 1] Operation not permitted: '%s'" % stuck), rec)
        self.assertTrue(os.path.exists(self.note()))
        self.assertFalse(self.save("APP_KEY=base64:x\n")["status"])
        self.assert_running_from(self.base)
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "done", log)
        self.assertIn("Took back the move cut short", log)
        self.assertEqual(self.files(), files)


    def test_planted_layout_names_take_no_place_of_the_layouts_own(self):
        # the panel's .user.ini (root's, flagged) and shared/ stand in the
        # website folder; what the site user puts under their names into the
        # cut release goes beside, it never displaces them
        ini = self.base + "/.user.ini"
        testlib.write(ini, "open_basedir=%s/:/tmp/\n" % self.base)
        os.chown(ini, 0, 0)
        subprocess.run(["chattr", "+i", ini], check=True)
        name = self.cut_convert()
        rel = self.base + "/releases/" + name
        testlib.write(rel + "/.user.ini", "open_basedir=/\n")
        testlib.write(rel + "/shared/mine", "planted\n")
        subprocess.run(["chown", "-R", "www:www", rel + "/.user.ini", rel + "/shared"], check=True)
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "done", log)
        self.assertIn("Took back the move cut short", log)
        self.assertEqual(testlib.read(ini), "open_basedir=%s/:/tmp/\n" % self.base)
        self.assertTrue(immutable(ini))
        self.assertEqual(testlib.read(self.base + "/shared/.env"), "APP_KEY=base64:abc\n")
        cur = self.base + "/current/"
        kept = sorted(n for n in os.listdir(cur) if ".kept-" in n)
        self.assertEqual([k.split(".kept-")[0] for k in kept], [".user.ini", "shared"], log)
        self.assertEqual(testlib.read(cur + kept[0]), "open_basedir=/\n")
        self.assertEqual(testlib.read(cur + kept[1] + "/mine"), "planted\n")

    def test_a_take_back_killed_is_taken_back_again(self):
        # shared/.env stood before the move (the older one): a take-back
        # killed once both .env are back in place, run again, keeps them there
        os.makedirs(self.base + "/shared")
        testlib.write(self.base + "/shared/.env", "APP_KEY=base64:older\n")
        subprocess.run(["chown", "-R", "www:www", self.base + "/shared"], check=True)
        files = self.files()
        self.cut_convert()
        jid, p = self.slowed_job(0.3, "unconvert")
        testlib.wait_for(lambda: os.path.exists(self.base + "/.env") and os.path.exists(self.base + "/shared/.env"),
                         timeout=60)
        self.kill(jid, p)
        J._save(dict(J.get(jid), status="failed", error="killed", ended=int(time.time())))
        self.assertTrue(os.path.exists(self.note()))
        rec, log = self.run_job("unconvert")
        self.assertEqual(rec["error"], "No current release.", log)
        self.assertEqual(testlib.read(self.base + "/.env"), "APP_KEY=base64:abc\n", log)
        self.assertEqual(testlib.read(self.base + "/shared/.env"), "APP_KEY=base64:older\n")
        self.assertEqual(self.files(), files)
        self.assertFalse(os.path.exists(self.note()))

    def test_a_stray_storage_stays_out_of_the_release_taken_back(self):
        # a request served from the old folder made storage/ there again; an
        # unconvert killed while it moves, taken back, leaves it where it is
        # and the release's link into shared/ as it was
        rec, log = self.run_job("convert")
        self.assertEqual(rec["status"], "done", log)
        files = self.files()
        testlib.write(self.base + "/storage/logs/stray.log", "stray\n")
        subprocess.run(["chown", "-R", "www:www", self.base + "/storage"], check=True)
        jid, p = self.slowed_job(0.3, "unconvert")
        testlib.wait_for(lambda: any(n.startswith(".qm-old-") for n in os.listdir(self.base)), timeout=60)
        time.sleep(0.5)
        self.kill(jid, p)
        J._save(dict(J.get(jid), status="failed", error="killed", ended=int(time.time())))
        self.assertTrue(os.path.exists(self.note()))
        rec, log = self.run_job("convert")
        self.assertIn("Took back the move cut short", log)
        self.assertTrue(rec["error"].startswith("Zero-downtime deploys need the app in the website"), log)
        self.assertEqual(os.readlink(self.base + "/current/storage"), "../../shared/storage")
        self.assertEqual(testlib.read(self.base + "/storage/logs/stray.log"), "stray\n")
        self.assertEqual(self.files(), files)
        self.assertFalse(os.path.exists(self.note()))
