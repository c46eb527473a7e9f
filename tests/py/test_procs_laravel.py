"""The queue backlog of the real Laravel app (Debian's packaged framework):
queue:monitor's answer, as the framework prints it, read by queue_size and
scaled on. (The
worker unit and the cron line on the real app are run in test_laravel_ops.)"""
import testlib  # noqa: F401  (first: sets the test root)

import os
import unittest

import accounts
import laravel
import php as php_fixture
import systemd

import qm_common as C
import qm_procs as P

ROOT = testlib.ROOT
accounts.ensure()
ISO = accounts.ISOLATED


@unittest.skipUnless(laravel.available(), "the packaged Laravel framework is not installed")
class RealApp(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        php_fixture.link_php(ROOT, "83")
        cls.apps = {}
        for sid, user in ((51, "www"), (52, ISO)):
            d = laravel.install(ROOT + "/www/wwwroot/app%d" % sid, user=user, migrate=True)
            cls.apps[user] = ({"id": sid, "name": "app%d.test" % sid}, d)

    def test_backlog_from_queue_monitor(self):
        for user, (site, d) in sorted(self.apps.items()):
            w = P.clean_worker({"queue": "high,default"})
            self.assertEqual(P.queue_size(site, d, user, "83", w), 0, user)
            for _ in range(3):
                laravel.artisan(d, user, "app:dispatch", "backlog", check=True)
            laravel.artisan(d, user, "app:dispatch", "backlog", "--queue=high", check=True)
            self.assertEqual(P.queue_size(site, d, user, "83", w), 4, user)
            self.assertEqual(P.queue_size(site, d, user, "83", P.clean_worker({"queue": "high"})), 1, user)
            # and a step of auto-scaling on it: 4 waiting, 2 per process
            os.makedirs(C.UNIT_DIR, exist_ok=True)
            w = P.clean_worker({"queue": "high,default", "autoscale": {"enabled": True, "min": 1, "max": 4, "per": 2}})
            counts = {}
            self.assertEqual(P.autoscale(site, {"dir": d}, user, "83", "1", w, counts), 2, user)
            self.assertEqual((w["processes"], w["last_size"], counts), (2, 4, {"%d:1" % site["id"]: 0}))
            mine = [u for u in systemd.enabled() if u.startswith("quillmoor-%d-" % site["id"])]
            self.assertEqual(mine, ["quillmoor-%d-w1@%d.service" % (site["id"], n) for n in (1, 2)])


if __name__ == "__main__":
    unittest.main()
