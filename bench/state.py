"""update_state (no-op callback) and load_state against the same work done with
CPython's json, fcntl.flock and os.replace, for 10, 100 and 1,000 apps of ~8 KB."""
import benchlib

import fcntl
import json
import os

import qm_common as C

# Goals by number of apps: at most this share of the baseline's time.
UPDATE_GOALS = {1000: 0.35}
LOAD_GOALS = {10: 1.0, 1000: 0.7}


def make_state(n):
    apps = {}
    for i in range(n):
        sid = str(1000 + i)
        apps[sid] = {
            "site_id": int(sid), "dir": "/www/wwwroot/app%d.example.com" % i, "adopted": True,
            "created_by": "adopt", "scheduler": {"enabled": True},
            "workers": [{"id": "w%d" % k, "kind": "queue", "connection": "redis", "queue": "default,emails",
                         "processes": 2, "tries": 3, "timeout": 60, "memory": 256, "sleep": 3,
                         "autoscale": {"enabled": False, "min": 1, "max": 4, "per": 100}} for k in range(8)],
            "git": {"repo": "git@github.com:acme/app%d.git" % i, "branch": "main",
                    "script": "composer install --no-dev\nphp artisan migrate --force\n" * 4, "last": None},
            "deploy": {"mode": "releases", "keep": 5, "history": [
                {"release": "20261201%06d" % k, "commit": "%040x" % (i * 31 + k), "ok": True, "took": 42,
                 "error": "", "trigger": "push", "at": 1765000000 + k} for k in range(12)]},
            "notes": "\u00e9t\u00e9 " * 40,
        }
    return {"apps": apps, "settings": {"env_versions": 10, "log_max_mb": 50}}


def baseline_update(path, lock_path):
    fd = os.open(lock_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with open(path) as f:
            st = json.load(f)
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(st, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)


def baseline_load(path):
    with open(path) as f:
        return json.load(f)


def main():
    C.ensure_dirs()
    other = os.path.join(benchlib.ROOT, "baseline.json")
    lock_path = os.path.join(benchlib.ROOT, "baseline.lock")
    for n in (10, 100, 1000):
        st = make_state(n)
        C.write_json(C.STATE_FILE, st)
        C.write_json(other, st)
        size = os.path.getsize(C.STATE_FILE)
        repeat = 5 if n == 1000 else 20
        ours = benchlib.best(lambda: C.update_state(lambda s: None), repeat)
        base = benchlib.best(lambda: baseline_update(other, lock_path), repeat)
        benchlib.report("update_state %d apps (%.1f MB)" % (n, size / 1e6), ours, base, UPDATE_GOALS.get(n))
        ours = benchlib.best(C.load_state, repeat)
        base = benchlib.best(lambda: baseline_load(other), repeat)
        benchlib.report("load_state %d apps" % n, ours, base, LOAD_GOALS.get(n))
    benchlib.cleanup()


if __name__ == "__main__":
    main()
