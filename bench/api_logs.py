"""The log page's actions through Api: logs_list on a folder of 20,000 .log
and 20,000 other files in storage/logs against the interpreter's scandir
plus an lstat of each .log (goal at most 1.5); logs_list and log_read on
that folder against the same calls on a folder of 30 files (no goal: the
small folder's calls cost little but the page's fixed work); and a
log_read with a level and a
search on a 2 GB log of 200-character lines against the same read on a
3 MiB log (goal at most 1.5; QM_BENCH_LOG_MB sizes the big log)."""
import benchlib

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import accounts  # noqa: E402
import panel  # noqa: E402

import qm_api as API  # noqa: E402
import qm_apps as A  # noqa: E402
import qm_common as C  # noqa: E402

MANY = 20000
BIG_MB = int(os.environ.get("QM_BENCH_LOG_MB", "2048"))


def line(i):
    level = "ERROR" if i % 7 == 0 else "INFO"
    head = "[2024-05-01 10:%02d:%02d] production.%s: request %d" % (i // 60 % 60, i % 60, level, i)
    return (head + " " + "x" * (199 - len(head) - 1) + "\n").encode()


def fill(path, size):
    """A log of 200-character lines of about size bytes."""
    block = b"".join(line(i) for i in range(5243))    # about 1 MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:left] if left < len(block) else block)
            left -= len(block)


def site(p, name, logs):
    sid = p.add_site(name)
    d = p.site_path(sid)
    folder = d + "/storage/logs"
    os.makedirs(folder)
    for i, n in enumerate(logs):
        with open(os.path.join(folder, n), "w") as f:
            f.write("[2024-05-01 10:00:00] production.INFO: %d\n" % i)
        os.utime(os.path.join(folder, n), (1700000000 + i, 1700000000 + i))
    rec = A.new_record(C.aa_site(sid), d, "adopt")
    C.update_state(lambda st: st["apps"].__setitem__(str(sid), rec))
    return str(sid), folder


def main():
    accounts.ensure()
    p = panel.Panel()
    api = API.Api()
    names = []
    for i in range(MANY):
        names += ["app-%05d.log" % i, "note-%05d.txt" % i]
    big_sid, big_dir = site(p, "many.test", names)
    small_sid, small_dir = site(p, "few.test", ["app-%02d.log" % i for i in range(30)])
    newest_many, newest_few = "laravel:app-%05d.log" % (MANY - 1), "laravel:app-29.log"
    first = api.logs_list({"site_id": big_sid})["data"][0]
    assert first["key"] == newest_many, first

    def calls(sid, action, n, **fields):
        def go():
            for _ in range(n):
                r = getattr(api, action)(dict(fields, site_id=sid))
                assert r["status"], r
        return go

    for action, extra in (("logs_list", {}), ("log_read", {})):
        ours = benchlib.best(calls(big_sid, action, 5, key=newest_many, **extra), 5)
        base = benchlib.best(calls(small_sid, action, 5, key=newest_few, **extra), 5)
        benchlib.report("%s, %d .log + %d other files vs 30 files" % (action, MANY, MANY), ours, base)

    # The floor under the line above: every ".log" name's time must be read
    # to find the newest, so one folder read and 20,000 lstat calls, here
    # through the interpreter's own scandir.
    def scan():
        for _ in range(5):
            logs = [(e.stat(follow_symlinks=False).st_mtime_ns, e.name) for e in os.scandir(big_dir)
                    if e.name.endswith(".log")]
            assert sorted(logs)[-1][1] == newest_many[len("laravel:"):]
    ours = benchlib.best(calls(big_sid, "logs_list", 5), 5)
    base = benchlib.best(scan, 5)
    benchlib.report("logs_list, %d .log + %d other files vs scandir and lstat of each .log" % (MANY, MANY),
                    ours, base, 1.5)

    big, small = small_dir + "/huge.log", small_dir + "/small.log"
    fill(big, BIG_MB << 20)
    fill(small, 3 << 20)
    for path in (big, small):
        os.utime(path, None)
    fields = {"level": "error", "search": "request 1", "lines": "5000"}
    for key in ("laravel:huge.log", "laravel:small.log"):
        assert api.log_read(dict(fields, site_id=small_sid, key=key))["data"]["lines"]
    ours = benchlib.best(calls(small_sid, "log_read", 5, key="laravel:huge.log", **fields), 5)
    base = benchlib.best(calls(small_sid, "log_read", 5, key="laravel:small.log", **fields), 5)
    benchlib.report("log_read with level and search, %d MiB vs 3 MiB log" % BIG_MB, ours, base, 1.5)
    benchlib.cleanup()


if __name__ == "__main__":
    main()
