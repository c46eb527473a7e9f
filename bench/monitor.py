"""Monitor figures, each against a baseline in the same run:
- scan_logs over an 8 MiB log read from its start (80% INFO entries, 20%
  ERROR entries with 40-line traces, twenty kinds of error) against
  `grep -c -E` with the header pattern on the same file (goal at most 2);
- one error entry with a 2 MiB single-line context against two scans of a
  1 MiB one: a long line costs its length (goal at most 1.5);
- loading plus saving a 500-issue store with 6,000-character traces through
  _rj and _wj against CPython's json.load plus json.dump(indent=1) with the
  same temporary file and rename (goal at most 0.3)."""
import benchlib

import json
import os
import random
import subprocess
import time

import panel

import qm_common as C
import qm_monitor as M

GREP_HEAD = (r"^\[[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9:.+-]+\][[:space:]]+[[:alnum:]_-]+\."
             r"(DEBUG|INFO|NOTICE|WARNING|ERROR|CRITICAL|ALERT|EMERGENCY):")


def make_site(name):
    p = panel.Panel()
    sid = p.add_site(name)
    site = C.aa_site(sid)
    logs = site["path"] + "/storage/logs"
    os.makedirs(logs, exist_ok=True)
    return site, logs


def error_entry(rnd, kind, path):
    ctx = ("[object] (App\\Exceptions\\Kind%d(code: 0): Failure %d of order %d at %s/app/Jobs/Job%d.php:%d)"
           % (kind, kind, rnd.randint(1000, 99999), path, kind, 10 + kind))
    lines = ["[2024-05-01 12:00:00] production.ERROR: Failure %d of order %d {\"exception\":\"%s"
             % (kind, rnd.randint(1000, 99999), ctx.replace("\\", "\\\\").replace("/", "\\/")), "[stacktrace]"]
    lines += ["#%d %s\\/vendor\\/laravel\\/framework\\/src\\/Illuminate\\/Pipeline\\/Pipeline.php(%d): "
              "Illuminate\\\\Pipeline\\\\Pipeline->handle(Object(Illuminate\\\\Http\\\\Request))"
              % (i, path.replace("/", "\\/"), 100 + i) for i in range(38)]
    lines.append('#38 {main}\n"} ')
    return "\n".join(lines) + "\n"


def write_log(path, size, site_path):
    rnd = random.Random(7)
    out, n, k = [], 0, 0
    while n < size:
        if k % 5 == 4:
            e = error_entry(rnd, k % 20, site_path)
        else:
            e = "[2024-05-01 12:00:00] production.INFO: Request handled {\"route\":\"/orders/%d\",\"ms\":%d}\n" % (
                rnd.randint(1, 9999), rnd.randint(1, 900))
        out.append(e)
        n += len(e)
        k += 1
    with open(path, "w") as f:
        f.write("".join(out))
    t = os.path.getmtime(path) - 10
    os.utime(path, (t, t))


def scan_from_start(site, logs, name, repeat):
    """Best time of scan_logs reading the log from its first byte (the
    offsets and issues are reset before each run, outside the timing)."""
    sid = str(site["id"])
    p = os.path.realpath(logs) + "/" + name
    st = {"apps": {}, "settings": {}}
    rec = {"dir": site["path"]}
    best = None
    for _ in range(repeat):
        M._wj(sid, "offsets.json", {p: {"ino": os.stat(p).st_ino, "off": 0}})
        M._wj(sid, "issues.json", {})
        C.write_json(M.MON + "/spikes.json", {})
        t0 = time.perf_counter()
        M.scan_logs(st, site, rec)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def bench_scan():
    site, logs = make_site("bench-scan.test")
    path = logs + "/laravel.log"
    write_log(path, 8 * 1048576, site["path"])
    ours = scan_from_start(site, logs, "laravel.log", 5)
    base = benchlib.best(lambda: subprocess.run(["grep", "-c", "-E", GREP_HEAD, path], stdout=subprocess.DEVNULL),
                         repeat=5)
    benchlib.report("scan_logs 8 MiB vs grep -c -E", ours, base, goal=2.0)


def bench_long_line():
    def entry(size):
        words = ("at order %d " % 1 + "(X(code: 1) y at z ") * (size // 40)
        return ("[2024-05-01 12:00:00] production.ERROR: Long {\"ctx\":\"%s\",\"exception\":\"[object] "
                "(App\\\\E(code: 0): Long at \\/srv\\/a.php:3)\n[stacktrace]\n#0 {main}\n\"}\n" % words)
    times = {}
    for size in (2 * 1048576, 1048576):
        site, logs = make_site("bench-line%d.test" % size)
        with open(logs + "/laravel.log", "w") as f:
            f.write(entry(size))
        t = os.path.getmtime(logs + "/laravel.log") - 10
        os.utime(logs + "/laravel.log", (t, t))
        times[size] = scan_from_start(site, logs, "laravel.log", 5)
    big, half = times[2 * 1048576], times[1048576]
    benchlib.report("scan_logs 2 MiB line vs 2 x 1 MiB line", big, 2 * half, goal=1.5)


def bench_store():
    sid = "900"
    rnd = random.Random(3)
    store = {}
    for i in range(500):
        iid = "%010x" % i
        store[iid] = {"id": iid, "class": "App\\Exceptions\\Kind%d" % i, "message": "Failure %d" % i,
                      "file": "app/Jobs/Job.php", "line": i, "level": "ERROR", "count": rnd.randint(1, 999),
                      "first": 1700000000 + i, "last": 1700000000 + 2 * i, "status": "open",
                      "trace": "".join(rnd.choice("abcdefghij /\\#():\n") for _ in range(6000)),
                      "last_log_time": "2024-05-01 12:00:00"}
    M._wj(sid, "issues.json", store)
    path = M.mdir(sid) + "/issues.json"

    def ours():
        M._wj(sid, "issues.json", M._rj(sid, "issues.json", {}))

    def base():
        with open(path) as f:
            data = json.load(f)
        with open(path + ".tmp", "w") as f:
            json.dump(data, f, indent=1)
        os.chmod(path + ".tmp", 0o600)
        os.replace(path + ".tmp", path)
    o = benchlib.best(ours, repeat=7)
    b = benchlib.best(base, repeat=7)
    benchlib.report("issue store load+save (500 issues)", o, b, goal=0.3)


def main():
    try:
        bench_scan()
        bench_long_line()
        bench_store()
    finally:
        benchlib.cleanup()


if __name__ == "__main__":
    main()
