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
    run_as_vs_subprocess()
    benchlib.cleanup()


def run_as_vs_subprocess():
    """run_as as www against subprocess.run switching to the same identity (3.9+)."""
    import sys
    if sys.version_info < (3, 9):
        return
    import accounts
    accounts.ensure()
    uid, gid = C.user_ids("www")
    env = C.app_env("www", "83")
    ours = benchlib.best(lambda: C.run_as("www", ["true"], None, "83"), 3, N)
    base = benchlib.best(lambda: subprocess.run(["true"], user=uid, group=gid, extra_groups=[gid], umask=0o022,
                                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE), 3, N)
    benchlib.report("run_as('www', ['true']) x%d vs subprocess.run(user=, group=)" % N, ours, base)


if __name__ == "__main__":
    main()
