"""The deploy jobs' own work, each against the plain tools doing the same:
- the second deploy's mirror update of a repository of 10,000 commits vs
  `git fetch` run by hand on the same mirror (goal <= 1.2);
- the whole migration preview answering 20 MB of coloured output vs
  CPython's re.sub plus the cut on that text alone (goal <= 0.5);
- pruning a release of 50,000 files vs `rm -rf` (goal <= 1.2).
QM_BENCH_COMMITS and QM_BENCH_PREVIEW_MB make the first two smaller."""
import benchlib

import os
import re
import shutil
import subprocess
import time

import accounts
import artisan_app
import origin
import panel

import qm_common as C
import qm_deploy as D
import qm_jobs as J

COMMITS = int(os.environ.get("QM_BENCH_COMMITS", "10000"))
PREVIEW_MB = int(os.environ.get("QM_BENCH_PREVIEW_MB", "20"))
FILES = 50000
JOB = {"id": "20250101-000000-0000be"}


def fast_import(bare, n):
    """n commits on main of the bare repository, through git fast-import."""
    out = []
    for i in range(n):
        msg = "c %d\n" % i
        data = "line %d\n" % i
        out.append("commit refs/heads/main\nmark :%d\ncommitter t <t@t> %d +0000\ndata %d\n%s" % (i + 1, 1500000000 + i,
                                                                                              len(msg), msg))
        if i:
            out.append("from :%d\n" % i)
        out.append("M 644 inline f%d.txt\ndata %d\n%s\n" % (i % 500, len(data), data))
    subprocess.run(["git", "--git-dir", bare, "fast-import", "--quiet", "--force"], input="".join(out).encode(),
                   check=True, env=origin.ENV)


def bench_fetch():
    o = origin.Origin("big", {"a.txt": "1"})
    fast_import(o.bare, COMMITS)
    origin.route("www")
    p = panel.Panel()
    site = C.aa_site(p.add_site("big.test"))
    os.chown(site["path"], *accounts.ids("www"))
    genv = {"GIT_CONFIG_PARAMETERS": "'safe.directory=*'", "GIT_TERMINAL_PROMPT": "0"}
    m = D.mirror_fetch(J.step, JOB, "www", site, "83", o.url, genv)
    ours, base = [], []
    for i in range(5):
        o.commit({"n.txt": "%d" % i}, "ours %d" % i)
        t0 = time.perf_counter()
        D.mirror_fetch(J.step, JOB, "www", site, "83", o.url, genv)
        ours.append(time.perf_counter() - t0)
        o.commit({"n.txt": "b%d" % i}, "base %d" % i)
        cmd = ["runuser", "-u", "www", "--", "env", "HOME=" + C.user_home("www"), "git", "--git-dir", m, "fetch",
               "--prune", "origin", "+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*"]
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, GIT_CONFIG_PARAMETERS="'safe.directory=*'"))
        base.append(time.perf_counter() - t0)
    benchlib.report("second deploy's mirror update, %d commits, vs git fetch" % COMMITS, min(ours), min(base), 1.2)


def bench_preview():
    app = artisan_app.make("preview.test")
    C.ensure_wrappers("83")
    piece = "\x1b[32mWould run:\x1b[0m create table \u00e9t\u00e9 (id int) \x1b[1;2m;\x1b[K\n"
    text = piece * (PREVIEW_MB * (1 << 20) // len(piece.encode()))
    with open(app.dir + "/storage/pretend.txt", "w") as f:
        f.write("0\n" + text)
    open(J._lpath(JOB["id"]), "w").close()
    ansi = re.compile(J.ANSI.pattern)

    def baseline():
        t = ansi.sub("", text).strip()
        return t[-20000:], "Nothing to migrate" in t

    ours = benchlib.best(lambda: J._pre_migrate(JOB, {"deploy": {"snapshot": False}}, C.aa_site(app.sid), app.dir,
                                                "www", "83", "php artisan migrate --force"), 3)
    base = benchlib.best(baseline, 3)
    benchlib.report("migration preview of %d MB of output vs re.sub and the cut alone" % PREVIEW_MB, ours, base, 0.5)


def bench_prune():
    p = panel.Panel()
    site = C.aa_site(p.add_site("prune.test"))
    template = benchlib.ROOT + "/prune-template"
    for i in range(FILES):
        d = "%s/vendor/p%03d" % (template, i // 200)
        if i % 200 == 0:
            os.makedirs(d)
        with open("%s/f%d.php" % (d, i), "w") as f:
            f.write("<?php\n")
    os.makedirs(site["path"] + "/releases")
    ours, base = [], []
    for i in range(3):
        name = "2020010%d-000000" % (i + 1)
        rel = site["path"] + "/releases/" + name
        subprocess.run(["cp", "-a", template, rel], check=True)
        subprocess.run(["cp", "-a", template, rel + "-copy"], check=True)
        subprocess.run(["sync"])
        t0 = time.perf_counter()
        D.remove_release(site, name)
        ours.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        subprocess.run(["rm", "-rf", rel + "-copy"], check=True)
        base.append(time.perf_counter() - t0)
    benchlib.report("pruning a release of %d files vs rm -rf" % FILES, min(ours), min(base), 1.2)


def main():
    accounts.ensure()
    accounts.open_to_users(benchlib.ROOT)
    C.ensure_dirs()
    open(J._lpath(JOB["id"]), "w").close()
    bench_fetch()
    bench_preview()
    bench_prune()
    benchlib.cleanup()


if __name__ == "__main__":
    main()
