"""The overview (Api.get_info) against stand-in systemctl and pgrep.

- 100 apps with 3 workers of 2 instances each and the scheduler on, the
  stand-ins taking 20 ms a call: get_info against running, one after another,
  the commands a plain walk runs for those apps (per worker one list-units
  and one show per instance, per app the cron check), with the number of
  systemctl and pgrep calls of each (goal at most 0.25);
- 1,000 managed apps among 2,000 websites against 5 among 10: the time per
  managed app (goal at most 1.5), stand-ins answering at once;
- app_detail with the real PHP, Node.js and git on a checkout of 10,000
  tracked files and 3 workers of 2 instances, against the same probes
  started together from threads, each as its own call (goal at most 1.3),
  and against the slowest of them run alone (no goal: how much running them
  side by side costs on this machine);
- the page's log size (dir_size) of 100,000 files against
  `du -sb --apparent-size` on the same tree (goal at most 1.0).
"""
import benchlib

import os
import sqlite3
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
BIN = benchlib.ROOT + "/bin"
SPAWNS = benchlib.ROOT + "/spawns.log"
os.environ["PATH"] = BIN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
os.environ["QM_BENCH_SPAWNS"] = SPAWNS

import accounts  # noqa: E402
import panel  # noqa: E402
import php as php_fixture  # noqa: E402

import qm_api as API  # noqa: E402
import qm_apps as A  # noqa: E402
import qm_common as C  # noqa: E402
import qm_procs as P  # noqa: E402

PROPS = ["ActiveState", "SubState", "NRestarts", "ActiveEnterTimestamp", "MainPID"]

# Each stand-in notes its call, waits QM_BENCH_DELAY seconds, then answers:
# systemctl show with one active block per unit named, list-units with
# nothing (the instances are the enablement links), pgrep with a pid.
SYSTEMCTL = r"""#!/bin/sh
echo "systemctl $1" >> "$QM_BENCH_SPAWNS"
[ "${QM_BENCH_DELAY:-0}" = 0 ] || sleep "$QM_BENCH_DELAY"
[ "$1" = show ] || exit 0
shift
skip=
for a in "$@"; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$a" in
    -p) skip=1 ;;
    -*) ;;
    *) printf 'Id=%s\nActiveState=active\nSubState=running\nNRestarts=0\nActiveEnterTimestamp=\nMainPID=1\n\n' "$a" ;;
  esac
done
"""
PGREP = r"""#!/bin/sh
echo "pgrep $*" >> "$QM_BENCH_SPAWNS"
[ "${QM_BENCH_DELAY:-0}" = 0 ] || sleep "$QM_BENCH_DELAY"
echo 1
"""


def stand_ins():
    os.makedirs(BIN, exist_ok=True)
    for name, text in (("systemctl", SYSTEMCTL), ("pgrep", PGREP)):
        with open(BIN + "/" + name, "w") as f:
            f.write(text)
        os.chmod(BIN + "/" + name, 0o755)


def spawns():
    try:
        with open(SPAWNS) as f:
            n = len(f.read().splitlines())
        os.unlink(SPAWNS)
        return n
    except OSError:
        return 0


def build(p, n_sites, managed, workers=0, processes=2):
    """n_sites websites; the first `managed` of them (by id) are apps, each
    with `workers` workers of `processes` enabled instances."""
    tmp = p.db_path + ".new"
    if os.path.exists(tmp):
        os.unlink(tmp)
    con = sqlite3.connect(tmp)
    con.executescript(p._pub.SCHEMA)
    names = ["site%05d.test" % ((i * 7919) % n_sites) for i in range(1, n_sites + 1)]
    with con:
        con.executemany("INSERT INTO sites (id, name, path, status, ps, project_type) VALUES (?,?,?,?,?,?)",
                        [(i, names[i - 1], "%s/site%05d" % (p.wwwroot, i), "1", "", "PHP")
                         for i in range(1, n_sites + 1)])
        con.executemany("INSERT INTO domain (pid, name) VALUES (?, ?)",
                        [(i, names[i - 1]) for i in range(1, n_sites + 1)])
    con.close()
    os.rename(tmp, p.db_path)
    wants = benchlib.ROOT + "/etc/systemd/system/multi-user.target.wants"
    os.makedirs(wants, exist_ok=True)
    for f in os.listdir(wants):
        os.unlink(os.path.join(wants, f))
    apps = {}
    for i in range(1, n_sites + 1):
        d = "%s/site%05d" % (p.wwwroot, i)
        if not os.path.isdir(d):
            os.makedirs(d + "/public")
            with open(d + "/artisan", "w") as f:
                f.write("#!/usr/bin/env php\n")
            with open(d + "/.env", "w") as f:
                f.write("APP_ENV=production\nAPP_DEBUG=false\n")
        p.write_vhost(names[i - 1], p._pub.vhost_text(names[i - 1], d, php="83", root=d + "/public"))
        if i > managed:
            continue
        ws = {}
        for w in range(1, workers + 1):
            ws[str(w)] = {"name": "w%d" % w, "enabled": True, "processes": processes}
            for n in range(1, processes + 1):
                os.symlink("/dev/null", "%s/quillmoor-%d-w%d@%d.service" % (wants, i, w, n))
        apps[str(i)] = {"site_id": i, "dir": d, "adopted": 1700000000, "created_by": "adopt", "workers": ws,
                        "scheduler": {"enabled": bool(workers)}}
    C.save_state({"apps": apps, "settings": {}})
    return apps


def plain_walk(apps):
    """The commands of the overview for these apps, one after another."""
    for sid, a in sorted(apps.items(), key=lambda kv: int(kv[0])):
        for wid in sorted(a["workers"], key=int):
            base = "quillmoor-%s-w%s" % (sid, wid)
            subprocess.run(["systemctl", "list-units", "--all", "--plain", "--no-legend", base + "@*"],
                           stdout=subprocess.PIPE)
            for n in range(1, a["workers"][wid]["processes"] + 1):
                args = ["systemctl", "show", "%s@%d.service" % (base, n)]
                for prop in PROPS:
                    args += ["-p", prop]
                subprocess.run(args, stdout=subprocess.PIPE)
        subprocess.run(["sh", "-c", "pgrep -x cron || pgrep -x crond"], stdout=subprocess.PIPE)


def overview(api):
    r = api.get_info({})
    if not r["status"]:
        raise SystemExit("get_info failed: %s" % r["msg"])
    return r["data"]


def with_workers(p, api):
    os.environ["QM_BENCH_DELAY"] = "0.02"
    apps = build(p, 100, 100, workers=3, processes=2)
    data = overview(api)
    if [a["site_id"] for a in data["apps"]] != list(range(1, 101)):
        raise SystemExit("get_info: apps out of site-id order")
    if any(w["running"] != 2 for a in data["apps"] for w in a["workers"]):
        raise SystemExit("get_info: a worker's instances were not all seen")
    spawns()
    ours = benchlib.best(lambda: overview(api), 3)
    ours_spawns = spawns() // 3
    base = benchlib.best(lambda: plain_walk(apps), 1)
    base_spawns = spawns()
    benchlib.report("get_info, 100 apps x 3 workers x 2 instances, 20 ms stand-ins, against the commands one after "
                    "another (systemctl and pgrep calls %d vs %d)" % (ours_spawns, base_spawns), ours, base, 0.25)


def per_app(p, api, n_sites, managed):
    build(p, n_sites, managed)
    overview(api)
    return benchlib.best(lambda: overview(api), 3) / managed


def many_websites(p, api):
    os.environ["QM_BENCH_DELAY"] = "0"
    small = per_app(p, api, 10, 5)
    large = per_app(p, api, 2000, 1000)
    spawns()
    benchlib.report("get_info per managed app, 1,000 of 2,000 websites against 5 of 10", large, small, 1.5)


def page(api, sid):
    r = api.app_detail({"site_id": str(sid)})
    if not r["status"]:
        raise SystemExit("app_detail failed: %s" % r["msg"])
    return r["data"]


def git_tree(d, files):
    """A checkout of `files` tracked files in d, handed to www."""
    env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@x", GIT_COMMITTER_NAME="b",
               GIT_COMMITTER_EMAIL="b@x", GIT_CONFIG_NOSYSTEM="1", HOME=benchlib.ROOT)
    for i in range(files):
        sub = "%s/src/m%03d" % (d, i // 100)
        if i % 100 == 0:
            os.makedirs(sub, exist_ok=True)
        with open("%s/f%05d.php" % (sub, i), "w") as f:
            f.write("<?php // %d\n" % i)
    for args in (["init", "-q", "-b", "main"], ["add", "."], ["commit", "-q", "-m", "Ten thousand files"]):
        subprocess.run(["git", "-C", d] + args, check=True, env=env, stdout=subprocess.DEVNULL)
    subprocess.run(["chown", "-R", "www:www", d], check=True)


def app_page(p, api):
    os.environ["QM_BENCH_DELAY"] = "0"
    accounts.open_to_users(benchlib.ROOT)   # the site user reads its checkout
    php_fixture.link_php(benchlib.ROOT, "83")
    node = benchlib.ROOT + "/usr/bin/node"
    os.makedirs(os.path.dirname(node), exist_ok=True)
    if not os.path.lexists(node):
        os.symlink("/usr/bin/node", node)
    build(p, 1, 1, workers=3, processes=2)
    sid = 1
    a = C.load_state()["apps"]["1"]
    d = a["dir"]
    git_tree(d, 10000)
    data = page(api, sid)
    if data["git"]["info"]["branch"] != "main" or [w["running"] for w in data["workers"]] != [2, 2, 2]:
        raise SystemExit("app_detail: the page missed its checkout or workers")
    probes = {
        "php -m": lambda: A.php_modules("83"),
        "composer": C.composer_version,
        "node": C.node_version,
        "systemctl": lambda: P.worker_status(sid, "1", a["workers"]["1"]),
        "pgrep": lambda: P.scheduler_status(sid, True),
    }
    for argv in (["rev-parse", "--abbrev-ref", "HEAD"], ["log", "-1", "--format=%h %s"],
                 ["config", "--get", "remote.origin.url"], ["status", "--porcelain", "--untracked-files=no"]):
        probes["git " + argv[0]] = (lambda argv: lambda: C.run_as("www", ["git"] + argv, d, "83", timeout=30))(argv)
    # Rounds of the page, of the probes started together and of each probe
    # alone in turn, so that a busy moment of the machine falls on all sides
    # alike; the best of each counts.
    together = lambda: started_together(list(probes.values()))
    times = {name: [] for name in ["page", "together"] + list(probes)}
    for _ in range(7):
        for name, fn in [("page", lambda: page(api, sid)), ("together", together)] + list(probes.items()):
            times[name].append(benchlib.best(fn, 1))
    ours = min(times.pop("page"))
    at_once = min(times.pop("together"))
    alone = {name: min(t) for name, t in times.items()}
    slowest = max(alone, key=alone.get)
    spawns()
    what = "app_detail, 10,000 tracked files, 3 workers x 2 instances, against "
    benchlib.report(what + "its probes started together", ours, at_once, 1.3)
    # what running them side by side costs on this machine, beyond the slowest
    benchlib.report(what + "its slowest probe alone (%s)" % slowest, ours, alone[slowest])


def started_together(fns):
    """Each call in a thread of its own, all started before any is waited for
    (the calls release the GIL): the best the page could do with the same
    processes."""
    threads = [threading.Thread(target=fn) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def log_tree(top, files):
    for i in range(files):
        sub = "%s/d%03d" % (top, i // 1000)
        if i % 1000 == 0:
            os.makedirs(sub)
        with open("%s/f%05d.log" % (sub, i), "w") as f:
            f.write("x" * (i % 200))


def logs_size():
    top = benchlib.ROOT + "/logs-tree"
    log_tree(top, 100000)
    du = ["du", "-sb", "--apparent-size", top]
    if C.dir_size(top) != sum(i % 200 for i in range(100000)):
        raise SystemExit("dir_size: wrong total")
    ours = benchlib.best(lambda: C.dir_size(top), 5)
    base = benchlib.best(lambda: subprocess.run(du, stdout=subprocess.PIPE, check=True), 5)
    benchlib.report("logs_size (dir_size) of 100,000 files against du -sb --apparent-size", ours, base, 1.0)


def main():
    accounts.ensure()
    stand_ins()
    p = panel.Panel()
    api = API.Api()
    t0 = time.time()
    with_workers(p, api)
    many_websites(p, api)
    app_page(p, api)
    logs_size()
    benchlib.cleanup()
    return time.time() - t0


if __name__ == "__main__":
    main()
