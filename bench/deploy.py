"""Releases and database snapshots, each against the plain tool doing the same work:
- remove_release of 5 releases of 40,000 files each vs `rm -rf` on the same trees (goal <= 1.5);
- releases() over 1,000 entries vs the same listing in CPython (goal <= 0.5);
- snapshot of a stand-in dump tool printing 2 GB of SQL-like text and 50 MB on
  standard error vs `tool | gzip -9 > file` (goal <= 1.1), with the snapshot's
  peak memory above its start (goal < 16 MB) and a byte-for-byte check;
- restore of that file (read through and checked whole, then loaded) into a client that
  discards its input vs `gzip -t file` then `zcat file | client`, as an administrator
  checks a dump before loading it by hand (goal <= 1.1).
QM_BENCH_SNAPSHOT_MB shortens the dump (default 2048)."""
import benchlib

import hashlib
import os
import re
import subprocess
import sys
import time

import panel

import qm_common as C
import qm_deploy as D

RELEASES, FILES = 5, 40000
ENTRIES = 1000
DUMP_MB = int(os.environ.get("QM_BENCH_SNAPSHOT_MB", "2048"))

# Writes DUMP_MB MiB of INSERT lines on stdout and 1/40 of that on stderr,
# interleaved, the same bytes on every run.
DUMP_TOOL = r'''#!%(py)s
import hashlib, os, random
random.seed(7)
words = [hashlib.md5(str(i).encode()).hexdigest()[:random.randint(3, 9)] for i in range(5000)]
block, size, n = [], 0, 0
while size < 8 << 20:
    rows = ",".join("(%%d,'%%s','%%s@example.com',%%d)" %% (n + i, " ".join(random.choice(words) for _ in range(6)),
                                                         random.choice(words), random.randint(0, 99999))
                    for i in range(200))
    line = ("INSERT INTO `orders` VALUES %%s;\n" %% rows).encode()
    block.append(line)
    size += len(line)
    n += 200
block = b"".join(block)
err = (b"Warning: a noisy dump tool line on its error stream\n" * 4096)[: len(block) // 40]
out = os.fdopen(1, "wb", 0)
left = %(mb)d << 20
i = 0
while left > 0:
    piece = block[: min(left, len(block))]
    out.write(b"-- block %%d\n" %% i)
    out.write(piece)
    left -= len(piece)
    os.write(2, err)
    i += 1
out.write(b"\n-- Dump completed on 2025-01-01 10:00:00\n")   # on a line of its own: the last block ends mid-line
'''
TINY_TOOL = "#!/bin/sh\necho 'SELECT 1;'\n"


def build_tree(template):
    """40,000 files in folders of 200, as vendor/ and node_modules/ lie."""
    os.makedirs(template)
    per = 200
    for a in range(FILES // per):
        d = os.path.join(template, "vendor", "pkg%03d" % a, "src")
        os.makedirs(d)
        for i in range(per):
            fd = os.open(os.path.join(d, "F%04d.php" % i), os.O_WRONLY | os.O_CREAT, 0o644)
            os.write(fd, b"<?php\n")
            os.close(fd)
    os.makedirs(os.path.join(template, "public"))


def bench_remove(site, template):
    rels = site["path"] + "/releases"

    def fresh():
        names = ["2025010%d-120000" % i for i in range(1, RELEASES + 1)]
        for n in names:
            subprocess.run(["cp", "-al", template, os.path.join(rels, n)], check=True)
        return names

    ours, base = [], []
    for _ in range(3):
        names = fresh()
        t0 = time.perf_counter()
        for n in names:
            D.remove_release(site, n)
        ours.append(time.perf_counter() - t0)
        assert D.releases(site) == [], "releases left behind"
        names = fresh()
        t0 = time.perf_counter()
        subprocess.run(["rm", "-rf"] + [os.path.join(rels, n) for n in names], check=True)
        base.append(time.perf_counter() - t0)
    benchlib.report("remove_release, %d releases x %d files vs rm -rf" % (RELEASES, FILES), min(ours), min(base), 1.5)


def bench_listing(site):
    rels = site["path"] + "/releases"
    for i in range(ENTRIES):
        name = "2024%04d-%06d" % (i // 100 + 1, i)
        if i % 10 == 9:
            open(os.path.join(rels, name), "w").close()       # a file of that form: left out
        elif i % 10 == 8:
            os.makedirs(os.path.join(rels, "notes-%d" % i))
        else:
            os.makedirs(os.path.join(rels, name))
    pat = re.compile(r"^\d{8}-\d{6}$")

    def python_listing():
        return sorted((n for n in os.listdir(rels) if pat.match(n) and os.path.isdir(os.path.join(rels, n))),
                      reverse=True)
    assert D.releases(site) == python_listing()
    ours = benchlib.best(lambda: D.releases(site), 5, 100)
    base = benchlib.best(python_listing, 5, 100)
    benchlib.report("releases() over %d entries vs os.listdir + pattern + isdir + sort" % ENTRIES, ours, base, 0.5)


def peak_snapshot(sid, d):
    """Takes the snapshot in a fresh interpreter; (seconds, peak RSS above its start in bytes, id)."""
    code = r'''
import sys, time
import qm_deploy as D
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
start = status("VmRSS")
t0 = time.perf_counter()
sid = D.snapshot(int(sys.argv[1]), sys.argv[2])
took = time.perf_counter() - t0
print(took, status("VmHWM") - start, sid)
'''
    out = subprocess.run([sys.executable, "-c", code, str(sid), d], check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout.split()
    return float(out[0]), int(out[1]), out[2]


def sha_of(cmd):
    h = hashlib.sha256()
    p = subprocess.Popen(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for chunk in iter(lambda: p.stdout.read(1 << 20), b""):
        h.update(chunk)
    p.wait()
    return h.hexdigest()


def bench_snapshots():
    p = panel.Panel()
    sid = p.add_site("bench.test")
    p.add_db(sid, "benchdb", "benchdb")   # only a database the panel lists for the website is the app's
    d = p.site_path(sid)
    with open(d + "/.env", "w") as f:
        f.write("DB_CONNECTION=mysql\nDB_DATABASE=benchdb\n")
    p.sql("INSERT OR REPLACE INTO config (id, mysql_root) VALUES (1, 'bench-pw')")
    C.ensure_dirs()
    tools = benchlib.ROOT + "/www/server/mysql/bin"
    os.makedirs(tools)
    tool = benchlib.ROOT + "/dump-tool"
    with open(tool, "w") as f:
        f.write(DUMP_TOOL % {"py": sys.executable, "mb": DUMP_MB})
    os.chmod(tool, 0o755)
    os.symlink(tool, tools + "/mysqldump")

    took, peak, snap = peak_snapshot(sid, d)
    path = D.snap_dir(sid) + "/" + snap + ".sql.gz"
    base_file = benchlib.ROOT + "/baseline.sql.gz"
    t0 = time.perf_counter()
    subprocess.run("%s 2>/dev/null | gzip -9 > %s" % (tool, base_file), shell=True, check=True)
    base = time.perf_counter() - t0
    benchlib.report("snapshot of a %d MB dump (+%d MB stderr) vs tool | gzip -9" % (DUMP_MB, DUMP_MB // 40),
                    took, base, 1.1)
    print("snapshot peak memory above start: %.1f MB  goal < 16 MB %s"
          % (peak / 1048576.0, "ok" if peak < 16 << 20 else "MISSED"))
    same = sha_of("zcat %s" % path) == sha_of("%s 2>/dev/null" % tool)
    print("snapshot decompresses byte for byte: %s" % ("yes" if same else "NO"))
    os.unlink(base_file)

    # the restore's safety snapshot is a tiny dump; the client discards what it reads
    os.unlink(tools + "/mysqldump")
    with open(tools + "/mysqldump", "w") as f:
        f.write(TINY_TOOL)
    os.chmod(tools + "/mysqldump", 0o755)
    with open(tools + "/mysql", "w") as f:
        f.write("#!/bin/sh\nexec cat > /dev/null\n")
    os.chmod(tools + "/mysql", 0o755)
    client = tools + "/mysql"
    keep = benchlib.ROOT + "/chosen.sql.gz"
    os.link(path, keep)
    time.sleep(1.1)
    took = benchlib.turns({
        "ours": lambda: D.restore_snapshot(sid, d, snap, lambda m: None),
        "base": lambda: subprocess.run("gzip -t %s && zcat %s | %s" % (keep, keep, client), shell=True, check=True),
    }, 2)
    benchlib.report("restore of that snapshot, checked then loaded, into a discarding client vs gzip -t then "
                    "zcat | client", took["ours"], took["base"], 1.1)


def main():
    p = panel.Panel()
    site = C.aa_site(p.add_site("rel.test"))
    os.makedirs(site["path"] + "/releases")
    template = benchlib.ROOT + "/template"
    build_tree(template)
    bench_remove(site, template)
    bench_listing(site)
    bench_snapshots()
    benchlib.cleanup()


if __name__ == "__main__":
    main()
