"""Monitor figures, each against a baseline in the same run:
- scan_logs over an 8 MiB log read from its start (80% INFO entries, 20%
  ERROR entries with 40-line traces, twenty kinds of error) against the
  same scan written with CPython's re and json (the same entries split,
  unescaped and grouped into the same store, saved as durably as ours,
  the spike mark and the alert lines written; goal at most 0.3), and
  against `grep -c -E` with the header pattern on the same file (no goal);
- one error entry with a 2 MiB single-line context against two scans of a
  1 MiB one: a long line costs its length (goal at most 1.5);
- loading plus saving a 500-issue store with 6,000-character traces through
  _rj and _wj against CPython's json.load plus json.dump(indent=1) with the
  same temporary file and rename and the file and its folder synced, as ours
  are (goal at most 0.3), and both on tmpfs, where the syncs cost nothing, to
  show the text work alone (goal at most 0.3); and against the same baseline
  without the syncs (no goal: the two syncs, some 7 ms on this disk's
  journal, are most of what ours takes there, whatever its code does);
- tick over 200 apps with empty logs behind a local nginx answering 200,
  per app, against one `curl -s -o /dev/null` of the same URL (goal at most
  1.5);
- workers_tick over 20 workers of 4 instances with qm_procs against the
  stand-in systemctl: the systemctl processes per worker (at most 2), and
  the time against those same commands run bare (goal at most 1.2);
- Api.monitor_info with a 500-issue store of 6,000-character traces against
  the same page built by reading the store five times with CPython's json
  (goal at most 0.3)."""
import benchlib

import glob
import hashlib
import json
import os
import random
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Rounds of the short lines, taking turns going first: this machine's speed
# swings by a fifth from one second to the next.
STORE_ROUNDS = 15
WORKER_ROUNDS = 6
os.environ["PATH"] = os.path.join(HERE, "..", "tests", "fixtures", "bin") + os.pathsep + os.environ.get("PATH", "")

import accounts  # noqa: E402
import nginx  # noqa: E402
import panel  # noqa: E402
import php as php_fixture  # noqa: E402
import ports  # noqa: E402
import systemd  # noqa: E402

import qm_api as API  # noqa: E402
import qm_procs as P  # noqa: E402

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
    p = os.path.realpath(logs) + "/" + name
    st = {"apps": {}, "settings": {}}
    rec = {"dir": site["path"]}
    best = None
    for _ in range(repeat):
        reset_scan(site, p)
        t0 = time.perf_counter()
        M.scan_logs(st, site, rec)
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


# The scan of scan_logs in CPython, doing the same work: the header and
# exception patterns, the grouping key and its normalising, the store's
# merge and limit, both files and the spike mark written whole, synced and
# renamed into place, and one action log line per alert.
PY_HEAD = re.compile(r"^\[(\d{4}-\d\d-\d\d[ T][\d:.+\-]+)\]\s+[\w\-]+\."
                     r"(DEBUG|INFO|NOTICE|WARNING|ERROR|CRITICAL|ALERT|EMERGENCY):\s?(.*)$")
PY_EXC = re.compile(r"\(([\w\\]+)\(code: [^)]*\): (.*?) at (\S.*?):(\d+)\)\s*$", re.M)
PY_HEX = re.compile(r"0x[0-9a-fA-F]+|\b[0-9a-fA-F]{12,}\b")
PY_NUM3 = re.compile(r"\d{3,}")
PY_CTX = re.compile(r"\s*\{.*$")
PY_REL = re.compile(r"\d{8}-\d{6}/")
PY_LEVELS = ("ERROR", "CRITICAL", "ALERT", "EMERGENCY")


def py_load(path):
    try:
        with open(path) as f:
            v = json.load(f)
        return v if isinstance(v, dict) else {}
    except (OSError, ValueError):
        return {}


def py_save(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)
    d = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(d)
    os.close(d)


def py_norm_file(base, path):
    if not path.startswith("/"):
        return "closure (cached route)" if "serializable-closure" in path else path[:80]
    rel = base + "/releases/"
    if path.startswith(rel):
        m = PY_REL.match(path, len(rel))
        if m:
            path = path[m.end():]
    if path.startswith(base + "/"):
        path = path[len(base) + 1:]
        if path.startswith("current/"):
            path = path[8:]
    return path


def py_scan(site, a):
    sid = str(site["id"])
    mon = M.mdir(sid)
    base = site["path"].rstrip("/")
    real = os.path.realpath(a["dir"] + "/storage/logs")
    offsets = py_load(mon + "/offsets.json")
    store = py_load(mon + "/issues.json")
    listed, errors = [], 0
    files = sorted(glob.glob(real + "/*.log"), key=os.path.getmtime)[-3:]
    for path in files:
        try:
            st = os.stat(path)
        except OSError:
            continue
        o = offsets.get(path) or {}
        size, ino = st.st_size, st.st_ino
        if o.get("ino") != ino or o.get("off", 0) > size:
            start = 0 if o else max(0, size - 262144)
        else:
            start = o.get("off", 0)
        start = max(start, size - 8388608)
        if start >= size:
            offsets[path] = {"ino": ino, "off": size}
            continue
        with open(path, "rb") as f:
            f.seek(start)
            data = f.read(size - start)
        cut = data.rfind(b"\n[")
        if cut > 0 and st.st_mtime > time.time() - 2:
            data = data[:cut + 1]
        offsets[path] = {"ino": ino, "off": start + len(data)}
        entries, cur = [], None
        for line in data.decode("utf-8", "replace").splitlines():
            m = PY_HEAD.match(line) if line[:1] == "[" else None
            if m:
                if cur is not None:
                    entries.append(cur)
                cur = (m.group(1), m.group(2), m.group(3), [line]) if m.group(2) in PY_LEVELS else None
            elif cur is not None and len(cur[3]) < 60:
                cur[3].append(line)
        if cur is not None:
            entries.append(cur)
        for t, level, first, lines in entries:
            errors += 1
            full = "\n".join(lines).replace("\\/", "/").replace("\\\\", "\\")
            m = PY_EXC.search(full)
            if m:
                cls, msg, file, lno = m.group(1), m.group(2), py_norm_file(base, m.group(3)), int(m.group(4))
                key = "%s|%s:%d" % (cls, file, lno)
            else:
                cls, file, lno = "", "", 0
                msg = PY_CTX.sub("", first)
                key = "msg|" + PY_NUM3.sub("N", PY_HEX.sub("X", msg))[:200]
            iid = hashlib.sha1(key.encode("utf-8")).hexdigest()[:10]
            now = int(time.time())
            rec = store.get(iid)
            if not rec:
                rec = store[iid] = {"id": iid, "class": cls, "message": msg[:300], "file": file, "line": lno,
                                    "level": level, "count": 0, "first": now, "last": now, "status": "open",
                                    "trace": full[:6000]}
                listed.append(iid)
            elif rec.get("status") == "resolved":
                rec["status"], rec["reopened"] = "open", now
                listed.append(iid)
            rec["count"] = rec.get("count", 0) + 1
            rec["last"], rec["last_log_time"], rec["message"] = now, t, msg[:300]
    if len(store) > 500:
        for iid in sorted(store, key=lambda k: store[k].get("last", 0))[:len(store) - 500]:
            del store[iid]
    py_save(mon + "/offsets.json", offsets)
    py_save(mon + "/issues.json", store)
    lines = []
    for iid in listed:
        rec = store[iid]
        lines.append("alert: [Quillmoor] %s: %s error" % (site["name"], "recurring" if rec.get("reopened") else "new"))
    if errors >= 50:
        marks = py_load(M.MON + "/spikes.json")
        if time.time() - marks.get(sid, 0) > 3600:
            marks[sid] = int(time.time())
            py_save(M.MON + "/spikes.json", marks)
            lines.append("alert: [Quillmoor] %s: error spike" % site["name"])
    with open(C.LOG_FILE, "a") as f:
        for line in lines:
            f.write(time.strftime("%Y-%m-%d %H:%M:%S ") + line + "\n")
    return len(listed), errors


def reset_scan(site, p):
    sid = str(site["id"])
    M._wj(sid, "offsets.json", {p: {"ino": os.stat(p).st_ino, "off": 0}})
    M._wj(sid, "issues.json", {})
    C.write_json(M.MON + "/spikes.json", {})


def py_scan_from_start(site, name, repeat):
    """Best time of py_scan from the log's first byte, reset as for ours."""
    p = os.path.realpath(site["path"] + "/storage/logs") + "/" + name
    best = None
    for _ in range(repeat):
        reset_scan(site, p)
        t0 = time.perf_counter()
        py_scan(site, {"dir": site["path"]})
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
    return best


def scan_results(site, scan):
    """The store, offsets and result of one scan from the start, times left out."""
    p = os.path.realpath(site["path"] + "/storage/logs") + "/laravel.log"
    reset_scan(site, p)
    r = scan()
    sid = str(site["id"])
    store = M._rj(sid, "issues.json", {})
    for rec in store.values():
        for k in ("first", "last"):
            rec.pop(k)
    return tuple(r), M._rj(sid, "offsets.json", {}), store


def bench_scan():
    site, logs = make_site("bench-scan.test")
    path = logs + "/laravel.log"
    write_log(path, 8 * 1048576, site["path"])
    st = {"apps": {}, "settings": {}}
    rec = {"dir": site["path"]}
    # the baseline does the work ours does: the same store, offsets and counts
    same = scan_results(site, lambda: M.scan_logs(st, site, rec))
    assert same == scan_results(site, lambda: py_scan(site, rec)), "the CPython scan differs from scan_logs"
    ours = scan_from_start(site, logs, "laravel.log", 5)
    base = py_scan_from_start(site, "laravel.log", 5)
    benchlib.report("scan_logs 8 MiB vs the same scan with CPython's re and json", ours, base, goal=0.3)
    base = benchlib.best(lambda: subprocess.run(["grep", "-c", "-E", GREP_HEAD, path], stdout=subprocess.DEVNULL),
                         repeat=5)
    benchlib.report("scan_logs 8 MiB vs grep -c -E", ours, base)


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

    def base(durable=False, path=path):
        with open(path) as f:
            data = json.load(f)
        with open(path + ".tmp", "w") as f:
            json.dump(data, f, indent=1)
            if durable:
                f.flush()
                os.fsync(f.fileno())
        os.chmod(path + ".tmp", 0o600)
        os.replace(path + ".tmp", path)
        if durable:
            d = os.open(os.path.dirname(path), os.O_RDONLY)
            os.fsync(d)
            os.close(d)
    # Ours makes the file and its rename durable before it returns; the same
    # two fsync calls in the baseline show what the text work costs. Without
    # them the baseline does less than ours, so that line has no goal. The
    # three take turns, so the disk's slow moments fall on each alike.
    t = benchlib.turns({"ours": ours, "base": base, "durable": lambda: base(durable=True)}, STORE_ROUNDS)
    o = t["ours"]
    benchlib.report("issue store load+save (500 issues) vs the same with fsync", o, t["durable"], goal=0.3)
    benchlib.report("issue store load+save (500 issues) vs the same without syncs", o, t["base"])
    # And both on tmpfs, where the syncs cost nothing: the text work alone.
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        shm = "/dev/shm/%s-issues.json" % os.path.basename(benchlib.ROOT)
        C.write_json(shm, M._rj(sid, "issues.json", {}))
        try:
            t = benchlib.turns({"ours": lambda: C.write_json(shm, C.read_json(shm, {})),
                                "base": lambda: base(durable=True, path=shm)}, STORE_ROUNDS)
            o, b = t["ours"], t["base"]
        finally:
            os.unlink(shm)
        benchlib.report("issue store load+save (500 issues) on tmpfs, the syncs costing nothing", o, b, goal=0.3)
    else:
        print("issue store load+save on tmpfs: skipped (no /dev/shm)")


class NoProcs(object):
    def worker_status(self, site_id, wid, w):
        raise AssertionError("no workers here")

    def scheduler_status(self, site_id, enabled):
        raise AssertionError("no scheduler here")


def bench_tick():
    if not nginx.available():
        print("tick over 200 apps: skipped (no nginx)")
        return
    p = panel.Panel()
    sites = []
    for i in range(200):
        sid = p.add_site("tick%03d.test" % i)
        sites.append(C.aa_site(sid))
    # One server on the loopback web port answering every website.
    p.write_vhost("zz-answer", "server {\n    listen 127.0.0.1:80 default_server;\n    server_name _;\n"
                               "    access_log off;\n    return 200 'ok';\n}\n")
    lock = ports.WebPorts()
    lock.acquire()
    ngx = nginx.Nginx()
    try:
        ngx.start()
        st = {"apps": {}, "settings": {}}
        now = time.time()
        for site in sites:
            M._wj(str(site["id"]), "marks.json", {"ssl": now, "audit": now})
        procs = NoProcs()

        def ours():
            for site in sites:
                M.tick(st, site, {"dir": site["path"], "workers": {}}, "www", "83", procs)
        t = benchlib.best(ours, repeat=3) / len(sites)
        curl = ["curl", "-s", "-o", "/dev/null", "-H", "Host: tick000.test", "http://127.0.0.1/"]
        base = benchlib.best(lambda: subprocess.run(curl, check=True), repeat=5, number=20) / 20
        benchlib.report("tick per app (200 apps, empty logs) vs one curl", t, base, goal=1.5)
    finally:
        ngx.stop()
        lock.release()


def bench_workers():
    accounts.ensure()
    php_fixture.link_php(benchlib.ROOT, "83")
    p = panel.Panel()
    sid = p.add_site("workers-bench.test")
    site = C.aa_site(sid)
    os.makedirs(C.UNIT_DIR, exist_ok=True)
    systemd.reset()
    workers = {}
    for i in range(1, 21):
        w = P.clean_worker({"name": "w%d" % i, "processes": 4})
        P.apply_worker(site, site["path"], "www", "83", str(i), w, True)
        workers[str(i)] = w
    a = {"workers": workers}
    st = {"apps": {}, "settings": {}}
    systemd.clear_calls()
    M.workers_tick(st, site, a, P)
    calls = systemd.calls()
    print("workers_tick: %d systemctl processes for %d workers (%.1f per worker, goal <= 2)"
          % (len(calls), len(workers), len(calls) / float(len(workers))))
    t = benchlib.turns({"ours": lambda: M.workers_tick(st, site, a, P),
                        "base": lambda: [subprocess.run(["systemctl"] + c, stdout=subprocess.DEVNULL) for c in calls]},
                       WORKER_ROUNDS)
    benchlib.report("workers_tick (20 workers x 4) vs its systemctl calls run bare", t["ours"], t["base"], goal=1.2)


def bench_page():
    p = panel.Panel()
    sid = str(p.add_site("page-bench.test"))
    site = C.aa_site(sid)
    C.update_state(lambda st: st["apps"].__setitem__(sid, {"site_id": int(sid), "dir": site["path"], "workers": {}}))
    rnd = random.Random(5)
    store = {}
    for i in range(500):
        iid = "%010x" % i
        store[iid] = {"id": iid, "class": "App\\E%d" % i, "message": "Failure %d" % i, "file": "app/X.php",
                      "line": i, "level": "ERROR", "count": 3, "first": 1, "last": rnd.randint(1, 10 ** 6),
                      "status": rnd.choice(["open", "open", "resolved", "ignored"]),
                      "trace": "".join(rnd.choice("abcdefghij /\\#():\n") for _ in range(6000))}
    M._wj(sid, "issues.json", store)
    path = M.mdir(sid) + "/issues.json"
    api = API.Api()

    class Req(object):
        site_id = sid

        def get(self, name, default=None):
            return getattr(self, name, default)

    def ours():
        r = api.monitor_info(Req())
        assert r["status"], r

    def base():
        def read():
            with open(path) as f:
                return json.load(f)
        page = [dict((k, v) for k, v in r.items() if k != "trace") for r in read().values()
                if r["status"] == "open"]
        page.sort(key=lambda r: r["last"], reverse=True)
        counts = dict((s, sum(1 for r in read().values() if r["status"] == s))
                      for s in ("open", "resolved", "ignored"))
        opened = sum(1 for r in read().values() if r["status"] == "open")
        return page[:200], counts, opened
    o = benchlib.best(ours, repeat=7)
    b = benchlib.best(base, repeat=7)
    benchlib.report("monitor_info (500 issues, 6,000-char traces) vs 5 json reads", o, b, goal=0.3)


def main():
    try:
        bench_scan()
        bench_long_line()
        bench_store()
        bench_tick()
        bench_workers()
        bench_page()
    finally:
        benchlib.cleanup()


if __name__ == "__main__":
    main()
