"""Worker status and unit apply against the stand-in systemctl, counting
processes as well as time.

- worker_status of a worker with 64 instances (one list-units, one show naming
  every instance) against one list-units and one show per instance (65 spawns
  of the same stand-in), with the results compared;
- worker_status over 50 apps with 2 workers of 2 instances, the same way;
- apply_app twice on an app with 20 workers: the second run writes no file
  and runs no daemon-reload.
"""
import benchlib

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
os.environ["PATH"] = os.path.join(FIXTURES, "bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
sys.path.insert(0, FIXTURES)

import accounts  # noqa: E402
import php as php_fixture  # noqa: E402
import systemd  # noqa: E402

import qm_common as C  # noqa: E402
import qm_procs as P  # noqa: E402

PROPS = ["ActiveState", "SubState", "NRestarts", "ActiveEnterTimestamp", "MainPID"]


def spawns():
    return len(systemd.calls())


def one_show_per_instance(site_id, wid, w):
    """The same status with a show per instance: what the batched call replaces."""
    base = P.unit_base(site_id, wid)
    procs = []
    for n in P.instances(site_id, wid):
        args = ["show", "%s@%d.service" % (base, n)]
        for p in PROPS:
            args += ["-p", p]
        props = dict(l.split("=", 1) for l in C.systemctl(*args)[1].splitlines() if "=" in l)
        procs.append({"n": n, "state": props.get("ActiveState", ""), "sub": props.get("SubState", ""),
                      "restarts": int(props.get("NRestarts") or 0), "since": props.get("ActiveEnterTimestamp", ""),
                      "pid": int(props.get("MainPID") or 0)})
    return procs


def load_instances(site_id, wid, count):
    base = P.unit_base(site_id, wid)
    with open(P.unit_file(site_id, wid), "w") as f:
        f.write("[Unit]\nDescription=bench #%i\n")
    u = systemd.units()
    for n in range(1, count + 1):
        u["%s@%d.service" % (base, n)] = {"ActiveState": "active" if n % 7 else "failed", "SubState": "running",
                                          "NRestarts": str(n % 5), "MainPID": str(5000 + n),
                                          "ActiveEnterTimestamp": "Tue 2026-12-15 08:00:00 UTC"}
    systemd._save(u)


def measure(label, calls, goal=None):
    """calls: [(site_id, wid, w)]; ours and the baseline over all of them."""
    systemd.clear_calls()
    for sid, wid, w in calls:
        ours_procs = P.worker_status(sid, wid, w)["procs"]
        if ours_procs != one_show_per_instance(sid, wid, w):
            raise SystemExit("%s: results differ from one show per instance" % label)
    systemd.clear_calls()
    for sid, wid, w in calls:
        P.worker_status(sid, wid, w)
    ours_spawns = spawns()
    systemd.clear_calls()
    for sid, wid, w in calls:
        one_show_per_instance(sid, wid, w)
    base_spawns = spawns()
    ours = benchlib.best(lambda: [P.worker_status(s, i, w) for s, i, w in calls], 3)
    base = benchlib.best(lambda: [one_show_per_instance(s, i, w) for s, i, w in calls], 3)
    benchlib.report("%s (spawns %d vs %d, same results)" % (label, ours_spawns, base_spawns), ours, base, goal)


def apply_twice():
    php_fixture.link_php(benchlib.ROOT, "83")
    site = {"id": 900, "name": "big.test"}
    d = benchlib.ROOT + "/www/wwwroot/big"
    os.makedirs(d, exist_ok=True)
    a = {"dir": d, "workers": {str(i): P.clean_worker({"name": "w%d" % i, "processes": 2}) for i in range(1, 21)},
         "scheduler": {"enabled": True}}
    systemd.clear_calls()
    import time
    t0 = time.perf_counter()
    P.apply_app(site, a, "www", "83")
    first = time.perf_counter() - t0
    first_calls = systemd.calls()
    files = [P.unit_file(900, i) for i in range(1, 21)] + [P.cron_file(900), C.UNIT_DIR + "/quillmoor.slice"]
    before = {f: os.stat(f).st_mtime_ns for f in files}
    systemd.clear_calls()
    t0 = time.perf_counter()
    P.apply_app(site, a, "www", "83")
    second = time.perf_counter() - t0
    second_calls = systemd.calls()
    written = sum(1 for f in files if os.stat(f).st_mtime_ns != before[f])
    reloads = sum(1 for c in second_calls if c == ["daemon-reload"])
    benchlib.report("apply_app x2, 20 workers of 2: second run against first (spawns %d vs %d; second run: %d files "
                    "written, %d daemon-reload)" % (len(second_calls), len(first_calls), written, reloads),
                    second, first)
    if written or reloads:
        raise SystemExit("the second apply_app wrote files or reloaded systemd")


def main():
    accounts.ensure()
    os.makedirs(C.UNIT_DIR, exist_ok=True)
    os.makedirs(P.CRON_DIR, exist_ok=True)
    systemd.reset()
    load_instances(1, 1, 64)
    measure("worker_status, 64 instances", [(1, "1", {"enabled": True, "processes": 64})], 0.1)
    calls = []
    for sid in range(100, 150):
        for wid in ("1", "2"):
            load_instances(sid, wid, 2)
            calls.append((sid, wid, {"enabled": True, "processes": 2}))
    measure("worker_status, 50 apps x 2 workers x 2 instances", calls)
    apply_twice()
    benchlib.cleanup()


if __name__ == "__main__":
    main()
