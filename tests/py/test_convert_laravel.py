"""The convert job on the real Laravel app, started as the panel starts it
and run by the installed runner, for the shared web user and a dedicated
one: a configuration cached before the move (with the old folder's paths in
it) and a file cache holding entries, or no file cache folder at all. After
the job, and after the way back to one folder, the site user clears every
cache of the app with the app's own Artisan."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import shutil
import subprocess
import unittest

import accounts
import laravel
import nginx
import php as php_fixture
import ports
import tenant
from test_convert_jobs import Health

import qm_apps as A
import qm_common as C
import qm_jobs as J

FAILED = "Failed to clear cache"


class RealLaravelConvert(nginx.PanelCase):

    @classmethod
    def setUpClass(cls):
        if not laravel.available():
            raise unittest.SkipTest("the packaged Laravel framework is not installed")
        super(RealLaravelConvert, cls).setUpClass()
        testlib.install_plugin()
        php_fixture.link_php(testlib.ROOT, "83")
        cls.lock = ports.WebPorts()
        cls.lock.acquire()
        try:
            cls.health = Health()
        except Exception:
            cls.lock.release()
            super(RealLaravelConvert, cls).tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.health.stop()
        cls.lock.release()
        super(RealLaravelConvert, cls).tearDownClass()

    def app(self, name, user):
        sid, base = laravel.add_site(self.p, name, user=user)
        self.addCleanup(subprocess.run, ["chattr", "-R", "-i", base],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        site = C.aa_site(sid)
        C.update_state(lambda st: st["apps"].__setitem__(str(sid), A.new_record(site, base, "adopt")))
        self.p.plan("panelSite.SetSiteRunPath")
        return sid, base

    def artisan(self, d, user, *args):
        code, out, err = laravel.artisan(d, user, *args)
        self.assertEqual(code, 0, out + err)
        self.assertNotIn(FAILED, out + err)
        return out

    def job(self, kind, sid):
        rec = testlib.wait_job(J.start(kind, str(sid), {}, kind)["id"], timeout=180)
        log = testlib.read(J._lpath(rec["id"]))
        self.assertEqual(rec["status"], "done", log)
        self.assertIn("$ php artisan optimize:clear --no-interaction\n", log)
        self.assertNotIn(FAILED, log)

    def assert_users(self, user, *tops):
        """Everything in the trees tops (not following links) belongs to the user."""
        ids = laravel.owner(user)
        for top in tops:
            for d, dirs, files in os.walk(top):
                for n in [d] + [os.path.join(d, x) for x in dirs + files]:
                    st = os.lstat(n)
                    self.assertEqual((st.st_uid, st.st_gid), ids, n)

    def test_the_site_user_clears_the_converted_apps_caches(self):
        for user, cache_folder in ((accounts.WWW, True), (accounts.ISOLATED, True), (accounts.ISOLATED, False)):
            with self.subTest(user=user, cache_folder=cache_folder):
                sid, base = self.app("conv-%s-%s.test" % (user, cache_folder), user)
                if cache_folder:
                    # a cache entry as the file store lays it out, written by the app
                    tenant.as_user(user, testlib.write, base + "/storage/framework/cache/data/ab/cd/entry", "x")
                else:
                    # no file cache folder yet: the move makes it, and its parent, as root
                    shutil.rmtree(base + "/storage/framework/cache")
                self.artisan(base, user, "config:cache")
                self.job("convert", sid)
                cur = base + "/current"
                self.assertFalse(os.path.exists(base + "/shared/storage/framework/cache/data/ab"))
                self.assert_users(user, base + "/shared/storage", cur + "/bootstrap/cache")
                self.assertIn("Application cache cleared", self.artisan(cur, user, "cache:clear"))
                self.artisan(cur, user, "optimize:clear")
                # and back to one folder, with the configuration cached in the release
                self.artisan(cur, user, "config:cache")
                tenant.as_user(user, testlib.write, cur + "/storage/framework/cache/data/ef/01/entry", "x")
                self.job("unconvert", sid)
                self.assertFalse(os.path.exists(base + "/storage/framework/cache/data/ef"))
                self.assertIn("Application cache cleared", self.artisan(base, user, "cache:clear"))
                self.artisan(base, user, "optimize:clear")


if __name__ == "__main__":
    unittest.main()
