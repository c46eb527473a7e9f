"""The minute timer and its service as `make install` puts them into the
plugin folder: systemd reads both without a complaint, the timer fires every
minute, and the service's command line runs one pass as root."""
import testlib  # noqa: F401  (first: sets the test root)

import os
import re
import shutil
import subprocess
import unittest

import qm_common as C

C.ensure_dirs()


class Units(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.plugin = testlib.install_plugin()

    def unit(self, name):
        return testlib.read(os.path.join(self.plugin, name))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_units_verify(self):
        for name in ("quillmoor-tick.service", "quillmoor-tick.timer"):
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(self.plugin, name)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                               timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, ""), name)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_every_minute(self):
        spec = re.search(r"^OnCalendar=(.*)$", self.unit("quillmoor-tick.timer"), re.M).group(1)
        r = subprocess.run(["systemd-analyze", "calendar", "--iterations=3", spec], stdout=subprocess.PIPE,
                           universal_newlines=True, timeout=60, env=dict(os.environ, TZ="UTC"))
        times = re.findall(r"\d\d:(\d\d):(\d\d) UTC", r.stdout)
        self.assertEqual(len(times), 3, r.stdout)
        minutes = [int(m) for m, s in times]
        self.assertEqual({s for m, s in times}, {"00"})
        self.assertEqual([(b - a) % 60 for a, b in zip(minutes, minutes[1:])], [1, 1])
        self.assertIn("Unit=quillmoor-tick.service\n", self.unit("quillmoor-tick.timer"))

    def test_service_runs_one_pass_as_root(self):
        text = self.unit("quillmoor-tick.service")
        self.assertIn("\nUser=root\n", text)
        cmd = re.search(r"^ExecStart=(.*)$", text, re.M).group(1).split()
        self.assertEqual(cmd, [C.PY, os.path.join(C.PLUGIN, "tick.py")])
        cwd = re.search(r"^WorkingDirectory=(.*)$", text, re.M).group(1)
        self.assertEqual(cwd, C.PANEL)
        # one app whose website is gone: the pass drops it
        C.write_json(C.STATE_FILE, {"apps": {"404": {"site_id": 404, "dir": "/nowhere", "workers": {}}},
                                    "settings": {}})
        os.makedirs(C.PANEL + "/data", exist_ok=True)
        import panel
        panel.Panel()
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)   # the script finds the installed modules itself
        r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(C.load_state()["apps"], {})
        self.assertIn("site 404 was deleted in aaPanel: workers and scheduler removed", testlib.read(C.LOG_FILE))


if __name__ == "__main__":
    unittest.main()
