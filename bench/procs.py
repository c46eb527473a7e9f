"""Worker status and unit apply against the stand-in systemctl, counting
processes as well as time.

- worker_status of a worker with 64 instances (one list-units, one show naming
  every instance) against one list-units and one show per instance (65 spawns
  of the same stand-in), with the results compared;
- worker_status over 50 apps with 2 workers of 2 instances, the same way;
- apply_app twice on an app with 20 workers: the second run writes no file
  and runs no daemon-reload;
- Api.worker_save of a 64-process worker, new and saved again unchanged, with
  every systemctl call taking 50 ms: how long the state lock is held (seen in
  /proc/locks) against the same systemctl calls run alone.
"""
import benchlib

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
os.environ["PATH"] = os.path.join(FIXTURES, "bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
sys.path.insert(0, FIXTURES)

import accounts  # noqa: E402
import panel  # noqa: E402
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


class LockWatch(object):
    """How long a flock on one file is held, read from /proc/locks, which
    takes no part in the locking itself."""

    def __init__(self, path):
        st = os.stat(path)
        self.dev = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        self.first = self.last = None
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done:
            with open("/proc/locks") as f:
                held = any(self.dev in line.split() for line in f)
            if held:
                now = time.perf_counter()
                self.first = self.first or now
                self.last = now
            time.sleep(0.0005)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done = True
        self.thread.join()

    def held(self):
        return (self.last - self.first) if self.first else 0.0


def worker_save_lock():
    import qm_api as API
    p = panel.Panel(benchlib.ROOT)
    systemd.reset()
    sid = p.add_site("save.test", site_id=5000)
    d = p.site_path(sid)
    p.laravel_app(d)
    os.makedirs(benchlib.ROOT + "/run/systemd/system", exist_ok=True)
    C.update_state(lambda st: st["apps"].__setitem__(str(sid), {"site_id": sid, "dir": d, "workers": {}}))
    api = API.Api()
    with C.lock("state"):
        pass
    lock_file = C.LOCK_DIR + "/state.lock"
    os.environ["QM_SYSTEMCTL_DELAY"] = "0.05"
    try:
        rounds = {"new": [], "unchanged": []}
        for _ in range(5):
            for label, wid in (("new", ""), ("unchanged", "1")):
                systemd.clear_calls()
                with LockWatch(lock_file) as watch:
                    r = api.worker_save({"site_id": str(sid), "id": wid, "worker": '{"processes": 64}'})
                if not r["status"]:
                    raise SystemExit("worker_save failed: %s" % r["msg"])
                calls = systemd.calls()
                t0 = time.perf_counter()
                for c in calls:
                    C.systemctl(*c)
                alone = time.perf_counter() - t0
                rounds[label].append((watch.held(), alone, calls))
            api.worker_delete({"site_id": str(sid), "id": "1"})
    finally:
        del os.environ["QM_SYSTEMCTL_DELAY"]
    for label, runs in sorted(rounds.items()):
        held = min(r[0] for r in runs)
        alone = min(r[1] for r in runs)
        calls = runs[0][2]
        kinds = ", ".join(" ".join(a for a in c if not a.startswith("quillmoor-")) for c in calls)
        benchlib.report("worker_save, 64 processes, %s, systemctl 50 ms a call: state lock held against the calls "
                        "alone (%d calls: %s)" % (label, len(calls), kinds), held, alone, 1.1)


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
    worker_save_lock()
    benchlib.cleanup()


if __name__ == "__main__":
    main()
