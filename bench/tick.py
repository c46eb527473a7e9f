"""The minute upkeep.

- A quiet pass over 500 apps (units in line, monitoring off, no auto-scaled
  worker, two small logs each) against one load_state plus, per app, the
  panel's site query in CPython's sqlite3: the work a pass cannot avoid. The
  processes a pass starts are counted under strace (goal: none).
- A pass of 500 monitored apps of which 20 websites never answer and 5
  send their status line and then a byte every 9 s, against one silent
  website's probe alone: the probes run side by side (goal 1.3). The
  websites are a small server on 127.0.0.1:80; spawns counted as above.
  Beside it, the same pass with every website answering (no goal).
- Cutting a 2 GB log: the bytes the cut read (rchar of /proc/self/io)
  against the bytes it keeps.
- An app's Composer audit whose report holds 1,300,000 (empty) advisories
  (3.9 MB, past the 2 MiB an audit reads: it fails, saying so) against one
  whose report holds 10, each in a fresh interpreter as the upkeep's audit
  process runs it: its wall time and its peak resident memory (goal 2
  each). Composer is a stand-in tool copy that prints the report, run as
  www through the real PHP CLI.
- An audit of a 1 MiB report whose one package name is half of it, against
  one of the same size naming a short package (goal 3): each advisory
  charges its package once.
- One app's log check (its share of a pass) reading 40,000 new distinct
  errors while its store holds its 500 issues, against the same reading
  5,000 (goal 10): each entry is merged by index, the bound applied once
  the scan is done, what cannot stay kept as its id alone.
- The same quiet pass while one tenant (the www user) holds 20,000 sparse
  oversized logs in its app's log folder and lists that folder in 4 threads
  (getdents64, 64 MiB buffers), against the pass without them (goal 1.5).
- The quiet pass's apps of which 10 are monitored, their logs holding 300
  new errors in all, each an alert, against a webhook answering in 0.2 s
  (the plugin installed, its sender delivering beside the pass), against
  the same pass with the new-error alerts switched off (goal 1.5).
- A pass of 500 apps of which 10 have two auto-scaled workers whose backlog
  reading (their artisan's queue:monitor, run as www) never answers, against
  the same pass with one such worker (goal 1.3): the readings run side by
  side, under one time limit for the pass.
- From a pass's start to the delivery of one app's down alert (the webhook,
  answering in 0.2 s, has answered its post and the sender logged it sent)
  while another app has 2,000 new-error alerts waiting in the outbox and a
  sender at work on them, against the same with nothing waiting, the pass
  starting the sender (goal 3): the apps take turns, whatever one of them
  has waiting. The pass begins just as a post of the backlog leaves, the
  most the down alert can wait for.
"""
import benchlib

import json
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
os.environ["PATH"] = os.path.join(FIXTURES, "bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
sys.path.insert(0, FIXTURES)

import accounts  # noqa: E402
import files  # noqa: E402
import local_web  # noqa: E402
import panel  # noqa: E402
import php  # noqa: E402
import tenant  # noqa: E402
import webhook  # noqa: E402

import qm_common as C  # noqa: E402
import qm_monitor as M  # noqa: E402
import qm_procs as P  # noqa: E402
import qm_tick as K  # noqa: E402

N = 500
SITES_SQL = "SELECT id, name, path, status, project_type, ps FROM sites ORDER BY name"
GOAL = 2.0
TENANT_LOGS = 20000
TENANT_GOAL = 1.5
SILENT, TRICKLING = 20, 5
PROBES_GOAL = 1.3
KEEP = 5242880   # what _cut keeps by default
ALERTING, ALERTS = 10, 300
ALERTS_GOAL = 1.5
SCALED = 10
SCALE_GOAL = 1.3
SCALE_ROUNDS = 2
BACKLOG = 2000
BACKLOG_GOAL = 3.0
STILL = "<?php\n// a backlog reading that never answers\nsleep(100);\n"


def quiet_state(p, own=lambda i: {}):
    """N apps; own(i) gives what the i-th record holds in place of the quiet one's."""
    C.ensure_dirs()
    apps = {}
    con = sqlite3.connect(p.db_path)
    with con:
        for i in range(N):
            name = "q%03d.test" % i
            path = p.wwwroot + "/" + name
            sid = con.execute("INSERT INTO sites (name, path, status, ps, project_type) VALUES (?, ?, '1', '', 'PHP')",
                              (name, path)).lastrowid
            con.execute("INSERT INTO domain (pid, name) VALUES (?, ?)", (sid, name))
            p.write_vhost(name, "server {\n    root %s;\n    include enable-php-83.conf;\n}\n" % path)
            apps[str(sid)] = dict({
                "site_id": sid, "dir": path, "adopted": 1, "created_by": "adopt",
                "workers": {"1": {"name": "default", "kind": "queue", "enabled": True, "processes": 2,
                                  "autoscale": {"enabled": False, "min": 1, "max": 4, "per": 20}}},
                "scheduler": {"enabled": True}, "git": {"repo": "", "branch": "main", "script": "", "last": None},
                "monitor": {"enabled": False}, "php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V}, **own(i))
            ld = P.log_dir(sid)
            os.makedirs(ld, exist_ok=True)
            for f in ("worker-1.log", "schedule.log"):
                with open(ld + "/" + f, "w") as fh:
                    fh.write("ok\n" * 100)
    con.close()
    C.write_json(C.STATE_FILE, {"apps": apps, "settings": {"env_versions": 10, "log_max_mb": 50}})


def baseline(p):
    C.load_state()
    con = sqlite3.connect(p.db_path, timeout=15)
    for _ in range(N):
        con.execute(SITES_SQL).fetchall()
    con.close()


def spawned():
    """Processes one pass starts, from strace in a fresh interpreter (None when strace is missing)."""
    out = os.path.join(benchlib.ROOT, "strace.out")
    try:
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", out, sys.executable, "-c",
                        "import qm_tick; qm_tick._run()"], check=True, timeout=300)
    except (OSError, subprocess.CalledProcessError):
        return None
    with open(out) as f:
        return sum(1 for line in f if "execve(" in line) - 1   # the interpreter itself


def quiet_pass():
    p = panel.Panel()
    quiet_state(p)
    K._run()   # warm: connection, vhost cache
    before = os.stat(C.STATE_FILE).st_mtime_ns
    ours = benchlib.best(K._run, repeat=5)
    base = benchlib.best(lambda: baseline(p), repeat=5)
    assert os.stat(C.STATE_FILE).st_mtime_ns == before, "a quiet pass wrote the state"
    n = spawned()
    benchlib.report("quiet pass, %d apps, vs load_state + %d site queries in CPython (spawns %s)"
                    % (N, N, "n/a" if n is None else n), ours, base, GOAL)


def probes_pass():
    """Every 25th app's website never answers, the first app's among them,
    and every 100th of the others trickles: the walk waits in the first
    app's turn, then does the other apps' monitor runs. The apps have no
    worker and no scheduler, so those runs start no process. The same pass
    with every website answering is printed beside it (no goal): the
    monitor runs' own time."""
    p = panel.Panel()
    for table in ("sites", "domain"):
        p.sql("DELETE FROM " + table)   # the quiet pass's
    web = local_web.start()
    try:
        def monitored(i):
            path = "/up/%d" % i
            if i % 25 == 0:
                web.routes[path] = "hang"
            elif i % 100 == 1:
                web.routes[path] = ("trickle", 9)
            return {"workers": {}, "scheduler": {"enabled": False}, "monitor": {"enabled": True, "uptime_path": path}}
        quiet_state(p, monitored)
        assert sum(r == "hang" for r in web.routes.values()) == SILENT
        assert len(web.routes) == SILENT + TRICKLING
        K._run()   # warm: the first pass also runs each app's certificate check and audit
        ours = benchlib.best(K._run, repeat=3)
        site = C.aa_site(next(iter(C.load_state()["apps"])))   # its path never answers
        base = benchlib.best(lambda: M.check_once(site, "/up/0", ""), repeat=2)
        n = spawned()
        web.routes.clear()
        answering = benchlib.best(K._run, repeat=2)
    finally:
        web.stop()
    benchlib.report("pass of %d apps, %d websites silent and %d trickling, vs one silent probe alone (spawns %s)"
                    % (N, SILENT, TRICKLING, "n/a" if n is None else n), ours, base, PROBES_GOAL)
    benchlib.report("the same pass, every website answering, vs one silent probe alone", answering, base)


def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def cut_2gb():
    path = os.path.join(benchlib.ROOT, "worker-1.log")
    size = 2 * 1024 ** 3
    line = b"[2026-12-15 12:00:00] production.INFO: processed a job\n"
    tail = line * (6 * 1024 * 1024 // len(line))
    with open(path, "wb") as f:
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail)
    t0 = time.perf_counter()
    r0 = rchar()
    K._cut(path, 50 * 1024 * 1024)
    read = rchar() - r0
    took = time.perf_counter() - t0
    kept = os.path.getsize(path)
    os.unlink(path)
    print("cut of a 2 GB log: read %d bytes for keep %d (%.2f of keep), left %d bytes, %.1f ms"
          % (read, KEEP, read / float(KEEP), kept, took * 1000))


def tenant_logs():
    """On the state quiet_pass left, one app's log folder handed to www."""
    accounts.ensure()
    www = accounts.ids("www")
    os.chmod(benchlib.ROOT, 0o755)
    ld = P.log_dir(sorted(C.load_state()["apps"], key=int)[N // 2])
    folders = {"without": ld + ".plain", "with": ld + ".full"}
    os.rename(ld, folders["without"])
    full = folders["with"]
    os.makedirs(full)
    os.chown(full, *www)
    for f in ("worker-1.log", "schedule.log"):
        with open(full + "/" + f, "w") as fh:
            fh.write("ok\n" * 100)
        os.chown(full + "/" + f, *www)
    size = 50 * 1024 * 1024 + 1
    names = ["junk-%05d.log" % i for i in range(TENANT_LOGS)]

    def oversize(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        os.ftruncate(fd, 0)
        os.ftruncate(fd, size)
        os.fchown(fd, *www)
        os.close(fd)

    for n in names:
        oversize(full + "/" + n)

    now = {"side": None, "lister": None}

    def setup(side):
        if now["lister"]:
            now["lister"].__exit__(None, None, None)
            now["lister"] = None
        if now["side"] != side:
            if now["side"]:
                os.rename(ld, folders[now["side"]])
            os.rename(folders[side], ld)
            now["side"] = side
        if side == "with":
            for n in names:   # what the last pass cut, oversized again
                if os.path.getsize(ld + "/" + n) < size:
                    oversize(ld + "/" + n)
            now["lister"] = tenant.Lister("www", ld, 4).__enter__()
            time.sleep(0.3)   # the listings under way

    try:
        t = benchlib.turns({"with": K._run, "without": K._run}, 6, setup)
    finally:
        setup("without")
    benchlib.report("pass of %d apps, one tenant's %d sparse oversized logs in a folder it lists in 4 threads, "
                    "vs the pass without them" % (N, TENANT_LOGS), t["with"], t["without"], TENANT_GOAL)


def install_plugin():
    """The plugin in this root as `make install` puts it, the panel's
    interpreter running this one: the alert sender a pass starts runs."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(C.__file__)))
    subprocess.run([os.path.join(HERE, "..", "scripts", "install-plugin"), build], check=True,
                   stdout=subprocess.DEVNULL)
    if not os.path.lexists(C.PY):
        files.wrapper(C.PY, sys.executable)


AUDITED = 1300000
AUDIT_GOAL = 2.0
AUDIT_ROUNDS = 9
AUDIT_PHAR = "<?php\necho file_get_contents(getcwd() . '/report.json');\n/*" + "x" * 500001 + "*/\n"
# The audit process: the app's audit, then its wall time and peak memory.
AUDIT_CHILD = r"""
import json, sys, time
import qm_common as C, qm_monitor as M
site = C.aa_site(sys.argv[1])
t0 = time.perf_counter()
res = M.audit_tick({"apps": {}, "settings": {}}, site, {"dir": site["path"]}, "www", "83")
took = time.perf_counter() - t0
with open("/proc/self/status") as f:
    peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
print(json.dumps([took, peak, M.advisory_count(res), res.get("error")]))
"""


def audit_apps(p, reports):
    """An app per report (side -> the text its Composer prints), the tool
    copy of Composer a stand-in that prints it; side -> site id."""
    accounts.ensure()
    accounts.open_to_users(benchlib.ROOT)
    php.link_php(benchlib.ROOT, "83")
    os.makedirs(C.BIN, exist_ok=True)
    with open(C.COMPOSER_PHAR, "w") as f:
        f.write(AUDIT_PHAR)
    os.chmod(C.COMPOSER_PHAR, 0o755)
    www = accounts.ids("www")
    sids = {}
    for side, text in reports.items():
        sid = str(p.add_site("audit-%s.test" % side))
        d = C.aa_site(sid)["path"]
        os.makedirs(d, exist_ok=True)
        os.chown(d, *www)
        with open(d + "/composer.lock", "w") as f:
            f.write("{}")
        with open(d + "/report.json", "w") as f:
            f.write(text)
        sids[side] = sid
    return sids


def audit_turns(sids, rounds, want):
    """Each app's audit `rounds` times in a fresh interpreter, the sides
    taking turns; want[side] is its (advisory count, error). The best time
    and the least peak memory (KiB) of each side."""
    took = {s: [] for s in sids}
    peak = {s: [] for s in sids}
    names = list(sids)
    for r in range(rounds):
        k = r % len(names)
        for side in names[k:] + names[:k]:
            out = subprocess.run([sys.executable, "-c", AUDIT_CHILD, sids[side]], check=True,
                                 stdout=subprocess.PIPE, universal_newlines=True).stdout
            t, kib, count, error = json.loads(out.strip().splitlines()[-1])
            assert (count, error) == want[side], (side, count, error)
            took[side].append(t)
            peak[side].append(kib)
    return {s: min(v) for s, v in took.items()}, {s: min(v) for s, v in peak.items()}


def audit_report():
    """Two apps whose Composer prints a report of AUDITED advisories and of
    10; each audit runs AUDIT_ROUNDS times in a fresh interpreter, turn
    about, and the best time and the least peak of each side count."""
    p = panel.Panel()
    small = ['{"advisoryId": "A%d", "title": "T", "cve": "CVE-%d"}' % (i, i) for i in range(10)]
    sids = audit_apps(p, {"big": '{"advisories": {"v/p": [' + ",".join(["{}"] * AUDITED) + ']}, "abandoned": {}}',
                          "small": '{"advisories": {"v/p": [' + ",".join(small) + ']}, "abandoned": {}}'})
    took, peak = audit_turns(sids, AUDIT_ROUNDS, {"big": (0, M.REPORT_TOO_LARGE), "small": (10, None)})
    name = "audit of a report of %d advisories vs one of 10" % AUDITED
    benchlib.report(name + ", time", took["big"], took["small"], AUDIT_GOAL)
    big, small = peak["big"] / 1024.0, peak["small"] / 1024.0
    ratio = big / small
    print("%s, peak memory: ratio %.2f (ours %.1f MiB, baseline %.1f MiB)  goal <= %.2f %s"
          % (name, ratio, big, small, AUDIT_GOAL, "ok" if ratio <= AUDIT_GOAL else "MISSED"))
    sys.stdout.flush()


NAMED_BYTES = 1 << 20
NAMED_GOAL = 3.0
NAMED_ROUNDS = 5


def named_report(name):
    """A report of NAMED_BYTES: one package called name, with as many empty
    advisories as fill the rest."""
    top, tail = '{"advisories": {"' + name + '": [{}', ']}, "abandoned": {}}'
    n = (NAMED_BYTES - len(top) - len(tail)) // 3
    return top + ",{}" * n + tail, n + 1


def audit_named():
    """An app whose Composer prints a 1 MiB report whose package name is half
    of it, against one whose report of the same size names a short package:
    each advisory charges its package once, and those past the budget cost
    a count."""
    p = panel.Panel()
    reports = {"long": named_report("v/" + "n" * (NAMED_BYTES // 2 - 2)), "short": named_report("v/p")}
    sids = audit_apps(p, {side: text for side, (text, _) in reports.items()})
    took, _ = audit_turns(sids, NAMED_ROUNDS, {side: (n, None) for side, (_, n) in reports.items()})
    benchlib.report("audit of a 1 MiB report whose package name is half of it, vs one with a short name",
                    took["long"], took["short"], NAMED_GOAL)


FLOOD, FLOOD_BASE = 40000, 5000
FLOOD_GOAL = 10.0
FLOOD_ROUNDS = 3


def letters(i):
    """Four letters of a number: messages that stay distinct where the store
    folds long numbers."""
    out = ""
    for _ in range(4):
        i, r = divmod(i, 26)
        out += chr(97 + r)
    return out


def scan_flood():
    """One app's log check, its share of a pass, reading FLOOD new distinct
    one-line errors while its store holds its MAX_ISSUES issues, against the
    same check reading FLOOD_BASE. Before each the store is full again and
    the log unread; the alerts are switched off on both sides (the kept
    issues' alerts are as many on each)."""
    p = panel.Panel()
    sid = str(p.add_site("flood.test"))
    site = C.aa_site(sid)
    a = {"dir": site["path"]}
    logs = site["path"] + "/storage/logs"
    os.makedirs(logs, exist_ok=True)
    log = logs + "/laravel.log"
    texts = {n: "".join("[2025-01-01 10:00:00] production.ERROR: Failed job %s\n" % letters(i) for i in range(n))
             for n in (FLOOD, FLOOD_BASE)}
    full = {}
    for i in range(M.MAX_ISSUES):
        iid = "%010x" % i
        full[iid] = {"id": iid, "class": "", "message": "Old %s" % letters(i), "file": "", "line": 0,
                     "level": "ERROR", "count": 1, "first": 1000, "last": 1000 + i, "status": "open",
                     "trace": "[2025-01-01 09:00:00] production.ERROR: Old %s" % letters(i)}
    st = {"apps": {}, "settings": {"alerts": {"channels": [], "webhook": "",
                                              "events": {"error_new": False, "error_spike": False}}}}

    def setup(n):
        with open(log, "w") as f:
            f.write(texts[n])
        hour_ago = time.time() - 3600
        os.utime(log, (hour_ago, hour_ago))   # written to the end: no entry held back
        M._wj(sid, "issues.json", full)
        M._wj(sid, "offsets.json", {log: {"ino": os.stat(log).st_ino, "off": 0}})

    got = {}

    def scan(n):
        got[n] = M.scan_logs(st, site, a)

    t = benchlib.turns({n: (lambda n=n: scan(n)) for n in (FLOOD, FLOOD_BASE)}, FLOOD_ROUNDS, setup)
    assert got == {n: (n, n) for n in (FLOOD, FLOOD_BASE)}, got
    benchlib.report("log check of one app reading %d new distinct errors, its store full, vs %d"
                    % (FLOOD, FLOOD_BASE), t[FLOOD], t[FLOOD_BASE], FLOOD_GOAL)


def alerts_pass():
    """The first ALERTING apps are monitored, each log holding its share of
    ALERTS new error entries; before each pass their issue store is emptied, so the entries
    are new again, and the outbox too (the sender of an earlier pass may
    still deliver). The down alerts of their silent websites are switched
    off on both sides, as they come once."""
    p = panel.Panel()
    for table in ("sites", "domain"):
        p.sql("DELETE FROM " + table)
    hook = webhook.start()
    hook.delay = 0.2
    each = ALERTS // ALERTING

    def own(i):
        if i >= ALERTING:
            return {}
        return {"workers": {}, "scheduler": {"enabled": False}, "monitor": {"enabled": True}}

    try:
        quiet_state(p, own)
        sids = sorted(C.load_state()["apps"], key=int)[:ALERTING]
        for sid in sids:
            logs = C.load_state()["apps"][sid]["dir"] + "/storage/logs"
            os.makedirs(logs, exist_ok=True)
            with open(logs + "/laravel.log", "w") as f:
                for n in range(each):
                    f.write("[2025-01-01 10:00:00] production.ERROR: Failed job %s of app %s\n"
                            % ("".join(chr(97 + int(c)) for c in "%03d" % n), sid))
            hour_ago = time.time() - 3600
            os.utime(logs + "/laravel.log", (hour_ago, hour_ago))   # written to the end: no entry held back

        def setup(side):
            gone = [M.MON + "/" + sid + "/" + f for sid in sids for f in ("issues.json", "offsets.json")]
            gone += [M.OUTBOX + "/" + n for n in (os.listdir(M.OUTBOX) if os.path.isdir(M.OUTBOX) else [])]
            for f in gone:
                try:
                    os.unlink(f)
                except FileNotFoundError:
                    pass   # delivered meanwhile

            def events(st):
                st["settings"]["alerts"] = {"channels": [], "webhook": hook.url + "/hook",
                                            "events": {"down": False, "error_new": side == "alerts"}}
            C.update_state(events)

        setup("none")
        K._run()   # warm: each app's first certificate check and audit
        t = benchlib.turns({"alerts": K._run, "none": K._run}, 8, setup)
        queued = len(M.issues(sids[0])) * ALERTING
    finally:
        hook.stop()
    assert queued == ALERTS, queued
    benchlib.report("pass of %d apps, %d of them raising %d alerts against a webhook answering in 0.2 s, "
                    "vs the same pass raising none" % (N, ALERTING, ALERTS), t["alerts"], t["none"], ALERTS_GOAL)


def scale_pass():
    """Every 50th app has two auto-scaled queue workers whose artisan sleeps
    instead of answering queue:monitor; the baseline is the same pass with
    one such worker in all. The apps are monitored and logged as in the
    quiet pass, so the rest of the pass is the same on both sides."""
    accounts.ensure()
    accounts.open_to_users(benchlib.ROOT)
    php.link_php(benchlib.ROOT, "83")
    C.ensure_wrappers("83")
    p = panel.Panel()
    for table in ("sites", "domain"):
        p.sql("DELETE FROM " + table)   # the earlier passes'
    asc = {"enabled": True, "min": 1, "max": 4, "per": 20}
    www = accounts.ids("www")

    def still(i):
        if i % (N // SCALED):
            return {}
        d = p.wwwroot + "/q%03d.test" % i
        os.makedirs(d, exist_ok=True)
        with open(d + "/artisan", "w") as f:
            f.write(STILL)
        os.chown(d, *www)
        return {"workers": {str(n): {"name": "w%d" % n, "kind": "queue", "connection": "", "queue": "default",
                                     "enabled": True, "processes": 1, "autoscale": dict(asc)} for n in (1, 2)}}
    quiet_state(p, still)
    ten = C.load_state()
    one = C.load_state()
    scaled = [a for a in one["apps"].values() if len(a["workers"]) == 2]
    assert len(scaled) == SCALED
    for n, a in enumerate(scaled):
        for wid, w in a["workers"].items():
            w["autoscale"]["enabled"] = n == 0 and wid == "1"

    def setup(side):
        C.write_json(C.STATE_FILE, {"ten": ten, "one": one}[side])
    t = benchlib.turns({"ten": K._run, "one": K._run}, SCALE_ROUNDS, setup)
    setup("ten")
    n = spawned()   # each reading execs the launcher, two PHP wrappers and PHP
    benchlib.report("pass of %d apps, %d with two auto-scaled workers whose backlog reading never answers, "
                    "vs the same pass with one such worker (spawns %s)" % (N, SCALED, "n/a" if n is None else n),
                    t["ten"], t["one"], SCALE_GOAL)


def stop_senders():
    """Ends the alert senders of this root (each still delivering a backlog)."""
    script = (C.PLUGIN + "/alerts.py").encode()
    for n in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % n, "rb") as f:
                if script not in f.read():
                    continue
            os.kill(int(n), 9)
        except (OSError, ValueError):
            continue
    while M.sender_running():
        time.sleep(0.01)


def backlog_alert():
    """Two apps: the first has BACKLOG new-error alerts waiting, as a batch
    of the outbox that a sender works through, or nothing; the second's
    website fails its second probe in a row in the pass timed, whose down
    alert is timed to its delivery. Between rounds the senders still at the
    backlog are stopped, the outbox emptied and the second app's probe
    record put back."""
    p = panel.Panel()
    for table in ("sites", "domain"):
        p.sql("DELETE FROM " + table)
    C.ensure_dirs()
    web = local_web.start()
    web.routes["/gone"] = (503, {})
    hook = webhook.start()
    hook.delay = 0.2
    try:
        sids = []
        for name in ("flood.test", "down.test"):
            sid = p.add_site(name)
            sids.append(str(sid))
        apps = {sid: {"site_id": int(sid), "dir": p.site_path(int(sid)), "workers": {},
                      "scheduler": {"enabled": False}, "monitor": {"enabled": i == 1, "uptime_path": "/gone"},
                      "php_seen": "83", "user_seen": "www", "units_v": P.UNITS_V} for i, sid in enumerate(sids)}
        C.write_json(C.STATE_FILE, {"apps": apps, "settings": {"alerts": {
            "channels": [], "webhook": hook.url + "/hook", "events": {}}}})
        K._run()   # the first failed probe, the certificate check
        uptime = C.read_json(M.MON + "/" + sids[1] + "/uptime.json")
        assert uptime["fails"] == 1, uptime
        waiting = "".join(json.dumps({"app": sids[0], "event": "error_new", "title": "[Quillmoor] flood.test: new error",
                                      "msg": "Boom %d" % n}) + "\n" for n in range(BACKLOG))
        down = "[Quillmoor] down.test is down"
        sent = "alert: " + down   # the sender's line once the post was answered
        log_at = [0]

        def setup(side):
            stop_senders()
            del hook.requests[:]
            os.makedirs(M.OUTBOX, 0o700, exist_ok=True)
            for n in os.listdir(M.OUTBOX):
                os.unlink(M.OUTBOX + "/" + n)
            if side == "waiting":
                with open(M.OUTBOX + "/%020d-0000000001.batch" % time.time_ns(), "w") as f:
                    f.write(waiting)
                assert M._outbox_waiting() == {sids[0]: BACKLOG}
                M.start_sender()
                while not hook.requests:
                    time.sleep(0.005)   # at work on the backlog
            C.write_json(M.MON + "/" + sids[1] + "/uptime.json", uptime)
            if os.path.exists(M.MON + "/alerts_sent.json"):
                os.unlink(M.MON + "/alerts_sent.json")
            log_at[0] = os.path.getsize(C.LOG_FILE) if os.path.exists(C.LOG_FILE) else 0

        def delivered():
            K._run()
            seen = b""
            while sent.encode() not in seen:
                time.sleep(0.002)
                try:
                    with open(C.LOG_FILE, "rb") as log:
                        log.seek(log_at[0])
                        seen = log.read()
                except FileNotFoundError:
                    pass   # the first line of the action log is not written yet

        t = benchlib.turns({"waiting": delivered, "none": delivered}, 5, setup)
        stop_senders()
    finally:
        hook.stop()
        web.stop()
    benchlib.report("a pass's down alert of one app delivered to a webhook answering in 0.2 s while another app has "
                    "%d alerts waiting, vs the same alert with nothing waiting" % BACKLOG,
                    t["waiting"], t["none"], BACKLOG_GOAL)


def main():
    audit_report()
    audit_named()
    scan_flood()
    install_plugin()   # the senders of the passes' alerts run, as on a server
    quiet_pass()
    probes_pass()
    cut_2gb()
    tenant_logs()
    alerts_pass()
    scale_pass()
    backlog_alert()
    benchlib.cleanup()


if __name__ == "__main__":
    main()
