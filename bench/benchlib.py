"""Shared bits of the benchmarks: a private root, timing, and the ratio line.

Each benchmark measures the system and a baseline doing the same work in the
same run and prints `name: ratio X.XX (ours A ms, baseline B ms)`; machines
are shared and noisy, so only the ratio means anything.
"""
import os
import shutil
import sys
import tempfile
import time

ROOT = tempfile.mkdtemp(prefix="qm-bench-")
os.environ["QUILLMOOR_ROOT"] = ROOT


def cleanup():
    shutil.rmtree(ROOT, ignore_errors=True)


def best(fn, repeat=5, number=1):
    """Best wall time in seconds of `number` calls, over `repeat` rounds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def turns(fns, rounds, setup=None):
    """Best wall time in seconds of each named function over `rounds` rounds,
    each running once a round (after `setup(name)`, not timed); which goes
    first turns round by round, so a busy moment of the machine or its disk
    falls on every side alike."""
    names = list(fns)
    times = {n: [] for n in names}
    for r in range(rounds):
        k = r % len(names)
        for n in names[k:] + names[:k]:
            if setup:
                setup(n)
            times[n].append(best(fns[n], 1))
    return {n: min(t) for n, t in times.items()}


def report(name, ours, base, goal=None):
    ratio = ours / base if base else float("inf")
    line = "%s: ratio %.2f (ours %.1f ms, baseline %.1f ms)" % (name, ratio, ours * 1000, base * 1000)
    if goal is not None:
        line += "  goal <= %.2f %s" % (goal, "ok" if ratio <= goal else "MISSED")
    print(line)
    sys.stdout.flush()
    return ratio


def big_and_small_log(big, small):
    """A 1 MiB log of coloured lines at small, and the same lines as the end of
    a sparse 1 GiB log at big (only a window at its end is ever read)."""
    line = b"\x1b[32mline of output \xe2\x82\xac\x1b[0m\n"
    tail = line * (1048576 // len(line))
    with open(small, "wb") as f:
        f.write(tail)
    with open(big, "wb") as f:
        f.truncate((1 << 30) - len(tail))
        f.seek(0, 2)
        f.write(tail)
