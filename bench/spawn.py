"""1,000 run(["true"]) against 1,000 subprocess.run(["true"]) in the same run
(no goal: the exec floor below is what bounds it), and against the exec
floor: the same starts from a bare loop in C, built here, that searches PATH
for the bare name as run does (posix_spawnp + waitpid, goal at most 1.1),
and the same loop given the absolute path (posix_spawn, no goal: it skips the
search run must do). run_as against subprocess.run(user=, group=)."""
import benchlib

import os
import shutil
import subprocess

import time

import qm_common as C

N = 1000
ROUNDS = 5


def timed(fn, number=N):
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - t0


def paired(ours, base):
    """Best of ROUNDS for each, the two taking turns round by round, so a
    burst of load on this shared machine weighs on both alike."""
    a, b = [], []
    for _ in range(ROUNDS):
        a.append(ours())
        b.append(base())
    return min(a), min(b)


def main():
    run_true = lambda: timed(lambda: C.run(["true"]))
    ours, base = paired(run_true, lambda: timed(lambda: subprocess.run(["true"])))
    benchlib.report("run(['true']) x%d" % N, ours, base)
    ours, base = paired(run_true, lambda: timed(
        lambda: subprocess.run(["true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    benchlib.report("run(['true']) x%d vs capturing subprocess.run" % N, ours, base)
    floor = exec_floor()
    if floor is not None:
        ours, base = paired(run_true, lambda: floor(True))
        benchlib.report("run(['true']) x%d vs posix_spawnp+waitpid of the bare name in C" % N, ours, base, 1.1)
        ours, base = paired(run_true, lambda: floor(False))
        benchlib.report("run(['true']) x%d vs posix_spawn+waitpid of the absolute path in C" % N, ours, base)
    run_as_vs_subprocess()
    benchlib.cleanup()


FLOOR_C = r"""
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
extern char **environ;
int main(int argc, char **argv) {
    int n = atoi(argv[1]);
    int search = argc > 4;   /* the bare name, looked up along PATH each time */
    char *args[] = {argv[3], NULL};
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < n; i++) {
        pid_t pid;
        int st;
        if ((search ? posix_spawnp(&pid, argv[3], NULL, NULL, args, environ)
                    : posix_spawn(&pid, argv[2], NULL, NULL, args, environ)) != 0)
            return 1;
        if (waitpid(pid, &st, 0) != pid) return 1;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.9f\n", (double)(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    return 0;
}
"""


def exec_floor():
    """A function timing N starts of the same `true` from the C loop above
    (the loop times itself, without its own start), by the bare name searched
    along PATH (search true) or by its absolute path."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        print("exec floor: no C compiler, skipped")
        return None
    src = os.path.join(benchlib.ROOT, "floor.c")
    exe = os.path.join(benchlib.ROOT, "floor")
    with open(src, "w") as f:
        f.write(FLOOR_C)
    subprocess.run([cc, "-O2", "-o", exe, src], check=True)
    prog = shutil.which("true")
    return lambda search: float(subprocess.run([exe, str(N), prog, "true"] + (["search"] if search else []),
                                               stdout=subprocess.PIPE, check=True).stdout)


def run_as_vs_subprocess():
    """run_as as www against subprocess.run switching to the same identity (3.9+)."""
    import sys
    if sys.version_info < (3, 9):
        return
    import accounts
    accounts.ensure()
    uid, gid = C.user_ids("www")
    env = C.app_env("www", "83")
    ours, base = paired(
        lambda: timed(lambda: C.run_as("www", ["true"], None, "83")),
        lambda: timed(lambda: subprocess.run(["true"], user=uid, group=gid, extra_groups=[gid], umask=0o022,
                                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    benchlib.report("run_as('www', ['true']) x%d vs subprocess.run(user=, group=)" % N, ours, base, 0.5)


if __name__ == "__main__":
    main()
