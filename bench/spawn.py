"""1,000 run(["true"]) against 1,000 subprocess.run(["true"]) in the same run."""
import benchlib

import subprocess

import qm_common as C

N = 1000


def main():
    ours = benchlib.best(lambda: C.run(["true"]), 3, N)
    base = benchlib.best(lambda: subprocess.run(["true"]), 3, N)
    benchlib.report("run(['true']) x%d" % N, ours, base, 0.5)
    base = benchlib.best(lambda: subprocess.run(["true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE), 3, N)
    benchlib.report("run(['true']) x%d vs capturing subprocess.run" % N, ours, base)
    benchlib.cleanup()


if __name__ == "__main__":
    main()
