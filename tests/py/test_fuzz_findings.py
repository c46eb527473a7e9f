"""scripts/fuzz keeps what earlier runs found: each run's findings in a folder
of their own under build/fuzz/findings/, with the finding target's log; a run
that finds nothing adds no folder. The script runs in a copy of the tree with
stand-ins for the tools' install (all there), for CMake (nothing to build)
and for a fuzz target, which finds the input FAKE_FIND names, as libFuzzer
writes one, or nothing."""
import os
import shutil
import subprocess
import tempfile
import unittest

import testlib

FAKE_TARGET = r"""#!/bin/sh
for a; do case "$a" in -artifact_prefix=*) prefix=${a#*=} ;; esac; done
if [ -n "$FAKE_FIND" ]; then
  printf '%s' "$FAKE_FIND" >"${prefix}crash-$FAKE_FIND"
  echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow"
  exit 1
fi
echo "#100	DONE   cov: 1 ft: 1 corp: 1/1b"
"""


class Findings(unittest.TestCase):

    def setUp(self):
        self.tree = tempfile.mkdtemp(dir=testlib.ROOT, prefix="fuzz-")
        os.makedirs(self.tree + "/scripts")
        shutil.copy2(os.path.join(testlib.SRC, "scripts", "fuzz"), self.tree + "/scripts/fuzz")
        testlib.write(self.tree + "/fuzz/json.cpp", "")
        os.makedirs(self.tree + "/fuzz/corpus/json")
        testlib.write(self.tree + "/build/fuzz/fuzz/fuzz_json", FAKE_TARGET, 0o755)
        testlib.write(self.tree + "/bin/cmake", "#!/bin/sh\n", 0o755)
        testlib.write(self.tree + "/scripts/install-deps", "#!/bin/sh\n", 0o755)
        self.findings = self.tree + "/build/fuzz/findings"

    def fuzz(self, find):
        env = dict(os.environ, PATH=self.tree + "/bin:" + os.environ["PATH"], FUZZ_SECONDS="1", FAKE_FIND=find)
        return subprocess.run([self.tree + "/scripts/fuzz"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)

    def runs(self):
        """Each run folder's files, oldest first."""
        return [sorted(os.listdir(self.findings + "/" + d)) for d in sorted(os.listdir(self.findings))]

    def test_a_finding_stays_through_later_runs(self):
        p = self.fuzz("one")
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertIn("FOUND", p.stdout)
        self.assertEqual(self.runs(), [["json-crash-one", "json.log"]])
        p = self.fuzz("")
        self.assertEqual(p.returncode, 0, p.stdout)
        self.assertEqual(self.runs(), [["json-crash-one", "json.log"]])
        self.assertNotEqual(self.fuzz("two").returncode, 0)
        runs = self.runs()
        self.assertEqual(sorted(runs), [["json-crash-one", "json.log"], ["json-crash-two", "json.log"]])
        first = self.findings + "/" + sorted(os.listdir(self.findings))[runs.index(["json-crash-one", "json.log"])]
        self.assertEqual(testlib.read(first + "/json-crash-one"), "one")
        self.assertIn("heap-buffer-overflow", testlib.read(first + "/json.log"))


if __name__ == "__main__":
    unittest.main()
