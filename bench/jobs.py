"""Job machinery figures, each against a baseline in the same run:
- running_for for 100 apps over a jobs folder of 400 records and 10,000 logs
  (warm: no unchanged record is parsed again) against the same walk in CPython
  (os.listdir, sort, json.load per record);
- log_text at offset 0 on a 1 GiB log against a 1 MiB log (a 512 KiB window);
- a step whose command prints 1 GiB (the log keeps its first 63 MiB, the rest
  is drained and dropped): the job process's peak memory, and its wall time
  against the same command writing to the same file on its own;
- a step whose command prints 48 MiB, all of it kept in the log, against the
  same command writing to the same file on its own."""
import benchlib

import json
import os
import resource
import subprocess
import sys
import time

import qm_common as C
import qm_jobs as J

APPS = 100
RECORDS = 400
LOGS = 10000


def python_running_for(site_id):
    """The listing walk as the panel's interpreter would do it, without marking."""
    try:
        names = sorted((n for n in os.listdir(C.JOBS) if n.endswith(".json")), reverse=True)
    except OSError:
        names = []
    out = []
    for n in names[:RECORDS]:
        try:
            with open(os.path.join(C.JOBS, n)) as f:
                rec = json.load(f)
        except (OSError, ValueError):
            continue
        if not rec or str(rec.get("site_id")) != str(site_id):
            continue
        out.append(rec)
        if len(out) >= 30:
            break
    for rec in out:
        if rec.get("status") in ("queued", "running"):
            return rec
    return None


def bench_running_for():
    C.ensure_dirs()
    t = int(time.time()) - 3600
    for i in range(RECORDS):
        jid = "20240101-%06d-%06x" % (i // 100, i)
        rec = {"id": jid, "type": "artisan", "site_id": str(1 + i % 10), "params": {"args": ["migrate"]},
               "title": "Artisan: migrate", "status": "done", "created": t, "result": None, "error": "",
               "pid": 1000 + i, "started": t, "ended": t + 5}
        J._save(rec)
    for i in range(LOGS):
        with open(os.path.join(C.JOBS, "20230101-%06d-%06x.log" % (i // 100, i)), "w") as f:
            f.write("x\n")
    # File times advance in coarse ticks: the cache trusts only files that
    # settled before they were read, as every record but a live job's has.
    time.sleep(2.2)

    def ours():
        for sid in range(1, APPS + 1):
            J.running_for(sid)

    def base():
        for sid in range(1, APPS + 1):
            python_running_for(sid)

    ours()   # cold pass fills the cache
    o = benchlib.best(ours, 5)
    b = benchlib.best(base, 3)
    benchlib.report("running_for x%d apps, %d records + %d logs (warm, 0 processes spawned)" % (APPS, RECORDS, LOGS),
                    o, b, 0.1)


def bench_log_text():
    big, small = "20240102-000000-00000b", "20240102-000000-00000a"
    benchlib.big_and_small_log(J._lpath(big), J._lpath(small))
    assert os.path.getsize(J._lpath(big)) == 1 << 30
    o = benchlib.best(lambda: J.log_text(big, 0), 7, 20)
    b = benchlib.best(lambda: J.log_text(small, 0), 7, 20)
    benchlib.report("log_text(offset 0): 1 GiB log vs 1 MiB log", o, b, 1.2)
    os.unlink(J._lpath(big))


STEP_CHILD = r"""
import json, resource, sys, time
import qm_jobs as J
job = {"id": sys.argv[1]}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
J.step(job, "www", ["head", "-c", sys.argv[2], "/dev/zero"], sys.argv[3], "83")
took = time.perf_counter() - t0
print(json.dumps({"took": took, "before_kb": before, "after_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def bench_step_output(size=1 << 30, rounds=3):
    import accounts
    accounts.ensure()
    accounts.open_to_users(benchlib.ROOT)
    folder = benchlib.ROOT + "/app"
    os.makedirs(folder, exist_ok=True)
    shown = "%d %s" % ((size >> 30, "GiB") if size >= 1 << 30 else (size >> 20, "MiB"))
    size = str(size)
    jid = "20240103-000000-00000c"
    path = J._lpath(jid)

    def ours():
        open(path, "w").close()
        p = subprocess.run([sys.executable, "-c", STEP_CHILD, jid, size, folder], stdout=subprocess.PIPE,
                           check=True, universal_newlines=True)
        return json.loads(p.stdout)

    def base():
        open(path, "w").close()
        uid, gid = C.user_ids("www")
        t0 = time.perf_counter()
        with open(path, "ab") as f:
            subprocess.run(["head", "-c", size, "/dev/zero"], stdout=f, stderr=f, cwd=folder,
                           preexec_fn=lambda: (os.setgid(gid), os.setuid(uid)))
        return time.perf_counter() - t0

    runs = [ours() for _ in range(rounds)]
    b = min(base() for _ in range(rounds))
    o = min(r["took"] for r in runs)
    benchlib.report("step printing %s vs the command writing the file itself" % shown, o, b, 1.05)
    grow = max(r["after_kb"] - r["before_kb"] for r in runs)
    print("step printing %s: job process peak memory grew by %d KiB (flat: under 1024)" % (shown, grow))
    os.unlink(path)


def main():
    try:
        bench_running_for()
        bench_log_text()
        bench_step_output()
        bench_step_output(48 << 20, 7)
    finally:
        benchlib.cleanup()


if __name__ == "__main__":
    main()
