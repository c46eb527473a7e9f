"""The deploy jobs' own work, each against the plain tools doing the same:
- the second deploy's mirror update of a repository of 10,000 commits vs
  `git fetch` run by hand on the same mirror (goal <= 1.2);
- the whole migration preview answering 20 MB of coloured output vs what
  the panel's Python would do: the same command run as the site user by
  subprocess.run capturing its output, then re.sub and the cut (goal
  <= 0.6); and vs the command alone as the same user, its output read and
  dropped (goal <= 1.25: what the preview adds beyond PHP);
- pruning a release of 50,000 files vs `rm -rf`, the two taking turns going
  first (goal <= 1.2);
- a release of a 50 MB repository, the mirror update plus the export through
  the job's own steps, vs `git fetch` plus `git archive | tar -x` run by hand
  as the same user (goal <= 1.2);
- the second release's `composer install` vs the first's, the site user's
  Composer cache kept between them (goal <= 0.5). The packages come from a
  package server on 127.0.0.1 that answers each download after
  QM_BENCH_DIST_DELAY_MS (200), standing in for a registry across the
  internet: without such a cost a cache has nothing to save.
QM_BENCH_COMMITS, QM_BENCH_PREVIEW_MB and QM_BENCH_REPO_MB make theirs smaller."""
import benchlib

import base64
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile

import accounts
import artisan_app
import origin
import panel
import php as php_fixture

import qm_common as C
import qm_deploy as D
import qm_jobs as J

COMMITS = int(os.environ.get("QM_BENCH_COMMITS", "10000"))
PREVIEW_MB = int(os.environ.get("QM_BENCH_PREVIEW_MB", "20"))
REPO_MB = int(os.environ.get("QM_BENCH_REPO_MB", "50"))
DIST_DELAY = int(os.environ.get("QM_BENCH_DIST_DELAY_MS", "200")) / 1000.0
FILES = 50000
PRUNE_ROUNDS = 6
# a preview takes a tenth of a second, and this machine's speed swings by a
# fifth from one second to the next: enough rounds that each side meets a
# quiet one
PREVIEW_ROUNDS = 15
JOB = {"id": "20250101-000000-0000be"}
GENV = {"GIT_CONFIG_PARAMETERS": "'safe.directory=*'", "GIT_TERMINAL_PROMPT": "0"}
# the release job's fetch, export and Composer step
FETCH = "git --git-dir %s fetch --prune origin +refs/heads/*:refs/heads/* +refs/tags/*:refs/tags/*"
EXPORT = "git --git-dir=%s archive --format=tar %s | tar -x -C %s"
COMPOSER_ARGV = ["composer", "install", "--no-dev", "--prefer-dist", "--optimize-autoloader", "--no-interaction",
                 "--no-ansi"]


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
    # the origin's work tree goes on from the imported history, so its pushes add to it
    origin.git("fetch", "-q", "origin", cwd=o.work)
    origin.git("reset", "-q", "--hard", "origin/main", cwd=o.work)
    origin.route("www")
    p = panel.Panel()
    site = C.aa_site(p.add_site("big.test"))
    os.chown(site["path"], *accounts.ids("www"))
    m = D.mirror_fetch(J.step, JOB, "www", site, "83", o.url, GENV)
    ours, base = [], []
    for i in range(5):
        o.commit({"n.txt": "%d" % i}, "ours %d" % i)
        t0 = time.perf_counter()
        D.mirror_fetch(J.step, JOB, "www", site, "83", o.url, GENV)
        ours.append(time.perf_counter() - t0)
        o.commit({"n.txt": "b%d" % i}, "base %d" % i)
        fetch = by_hand((FETCH % m).split())
        t0 = time.perf_counter()
        run_quiet(fetch)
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
    argv = ["php", "artisan", "migrate", "--pretend", "--force", "--no-ansi", "--no-interaction"]
    env = C.app_env("www", "83")
    as_www = as_user("www")

    def ours():
        J._pre_migrate(JOB, {"deploy": {"snapshot": False}}, C.aa_site(app.sid), app.dir, "www", "83",
                       "php artisan migrate --force")

    def by_subprocess():
        r = subprocess.run(argv, cwd=app.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **as_www)
        t = ansi.sub("", r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")).strip()
        return t[-20000:], "Nothing to migrate" in t

    def command_alone():
        c = subprocess.Popen(argv, cwd=app.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **as_www)
        while os.read(c.stdout.fileno(), 1 << 20):
            pass
        c.stdout.close()
        c.wait()

    if by_subprocess()[0] != ansi.sub("", text).strip()[-20000:]:
        raise SystemExit("migration preview: the baseline did not see the planted output")
    t = benchlib.turns({"ours": ours, "subprocess": by_subprocess, "alone": command_alone}, PREVIEW_ROUNDS)
    what = "migration preview of %d MB of output vs " % PREVIEW_MB
    benchlib.report(what + "subprocess.run as the site user, re.sub and the cut", t["ours"], t["subprocess"], 0.6)
    benchlib.report(what + "the command alone as the site user, its output read and dropped", t["ours"], t["alone"],
                    1.25)


def as_user(name):
    """subprocess's arguments that run a command as name, as run_as does."""
    uid, gid = C.user_ids(name)
    if sys.version_info >= (3, 9):
        return {"user": uid, "group": gid, "extra_groups": [gid], "umask": 0o022}

    def drop():
        os.setgroups([gid])
        os.setgid(gid)
        os.setuid(uid)
        os.umask(0o022)
    return {"preexec_fn": drop}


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
    # Removing 50,000 files swings with the disk by seconds: ours and rm -rf
    # take turns going first, each right after its tree is made and synced,
    # over enough rounds that the swings fall on both sides.
    name = "20200101-000000"
    trees = {"ours": site["path"] + "/releases/" + name, "rm": site["path"] + "/releases/" + name + "-copy"}

    def setup(side):
        subprocess.run(["cp", "-a", template, trees[side]], check=True)
        subprocess.run(["sync"])

    t = benchlib.turns({"ours": lambda: D.remove_release(site, name),
                        "rm": lambda: subprocess.run(["rm", "-rf", trees["rm"]], check=True)}, PRUNE_ROUNDS, setup)
    if any(os.path.lexists(d) for d in trees.values()):
        raise SystemExit("pruning: a release was left behind")
    benchlib.report("pruning a release of %d files vs rm -rf, best of %d rounds each" % (FILES, PRUNE_ROUNDS),
                    t["ours"], t["rm"], 1.2)


def by_hand(argv):
    """argv as a site user runs it in a shell, as www."""
    return ["runuser", "-u", "www", "--", "env", "HOME=" + C.user_home("www")] + argv


def run_quiet(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, GIT_CONFIG_PARAMETERS="'safe.directory=*'"))


def www_dir(path):
    os.makedirs(path)
    os.chown(path, *accounts.ids("www"))
    return path


def bench_release_export():
    files = {"f%03d.txt" % i: base64.b64encode(os.urandom(256 * 1024)).decode() for i in range(REPO_MB * 4)}
    o = origin.Origin("large", files)
    origin.route("www")
    p = panel.Panel()
    site = C.aa_site(p.add_site("large.test"))
    os.chown(site["path"], *accounts.ids("www"))
    rels = www_dir(site["path"] + "/releases")
    m = D.mirror_fetch(J.step, JOB, "www", site, "83", o.url, GENV)
    ours, base = [], []
    for i in range(4):
        full = o.commit({"n.txt": "ours %d" % i}, "ours %d" % i)
        rel = www_dir("%s/2020010%d-000000" % (rels, i + 1))
        export = ["/bin/sh", "-c", EXPORT % (m, full, rel)]
        t0 = time.perf_counter()
        D.mirror_fetch(J.step, JOB, "www", site, "83", o.url, GENV)
        J.step(JOB, "www", export, site["path"], "83", timeout=900, extra_env=GENV)
        ours.append(time.perf_counter() - t0)
        full = o.commit({"n.txt": "base %d" % i}, "base %d" % i)
        plain = www_dir("%s/by-hand-%d" % (rels, i))
        fetch, export = by_hand((FETCH % m).split()), by_hand(["/bin/sh", "-c", EXPORT % (m, full, plain)])
        t0 = time.perf_counter()
        run_quiet(fetch)
        run_quiet(export)
        base.append(time.perf_counter() - t0)
        for d in (rel, plain):
            shutil.rmtree(d)
    benchlib.report("release of a %d MB repository: mirror fetch and export vs git fetch and git archive | tar"
                    % REPO_MB, min(ours), min(base), 1.2)


class SlowDists(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        time.sleep(DIST_DELAY)
        super().do_GET()

    def log_message(self, *a):
        pass


def bench_composer():
    php_fixture.link_php(benchlib.ROOT, "83")
    php_fixture.link_composer(C.COMPOSER_PHAR)
    C.ensure_wrappers("83")
    dists = benchlib.ROOT + "/dists"
    os.makedirs(dists)
    handler = lambda *a: SlowDists(*a, directory=dists)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    packages = []
    for n in range(6):
        name = "qm/p%d" % n
        ns = "Qm\\P%d\\" % n
        with zipfile.ZipFile("%s/p%d.zip" % (dists, n), "w") as z:
            z.writestr("composer.json", json.dumps({"name": name, "autoload": {"psr-4": {ns: "src/"}}}))
            for k in range(100):
                z.writestr("src/C%d.php" % k, "<?php\nnamespace %s;\nclass C%d {}\n%s" % (ns[:-1], k, "//\n" * 40))
        packages.append({"name": name, "version": "1.0.0", "dist": {"type": "zip", "url": url + "p%d.zip" % n},
                         "autoload": {"psr-4": {ns: "src/"}}})
    composer_json = json.dumps({
        "require": {p["name"]: "1.0.0" for p in packages},
        "repositories": [{"type": "package", "package": packages}, {"packagist.org": False}],
        "config": {"secure-http": False}})
    cache = C.user_home("www") + "/.composer/cache"
    first, second = [], []
    for i in range(3):
        shutil.rmtree(cache, ignore_errors=True)
        for times in (first, second):
            rel = www_dir("%s/composer-%d-%d" % (benchlib.ROOT, i, len(times)))
            with open(rel + "/composer.json", "w") as f:
                f.write(composer_json)
            os.chown(rel + "/composer.json", *accounts.ids("www"))
            t0 = time.perf_counter()
            J.step(JOB, "www", COMPOSER_ARGV, rel, "83", timeout=3600, extra_env=GENV)
            times.append(time.perf_counter() - t0)
            shutil.rmtree(rel)
    server.shutdown()
    server.server_close()
    benchlib.report("second release's composer install, the site user's cache kept, vs the first's", min(second),
                    min(first), 0.5)


def main():
    accounts.ensure()
    accounts.open_to_users(benchlib.ROOT)
    C.ensure_dirs()
    open(J._lpath(JOB["id"]), "w").close()
    bench_fetch()
    bench_preview()
    bench_prune()
    bench_release_export()
    bench_composer()
    benchlib.cleanup()


if __name__ == "__main__":
    main()
