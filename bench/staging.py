"""Staging copies, each against the plain tools doing the same work:
- _copy_tree of a Laravel-like tree (40,000 files, 600 MB: many small PHP
  files under vendor/, a few large uploads under storage/app, and a sparse
  4 GiB disk image holding 16 MiB of data) into a staging website vs `cp -a`
  plus `chown -R` on the same tree, warm cache (goal <= 1.2), with the disk
  the image takes in each copy;
- _copy_db of a database vs `mysqldump ... | mysql ...` with the same options
  (goal <= 1.05), with the peak memory of this process above its start. The
  two run side by side, each into a database of its own, in four rounds that
  take turns starting first and swap the databases; the ratio is that of
  their mean times. This machine's speed drifts by a third within minutes,
  so runs one after the other meet different machines; side by side they
  meet the same one. The server's buffer pool holds the whole database, so
  they share no flushing. Side by side, the one that ends first leaves the
  other alone for its rest, so a cost of ours shows somewhat smaller.
QM_BENCH_TREE_MB and QM_BENCH_DB_MB size the tree (default 600) and the
database (default 1024)."""
import benchlib

import os
import subprocess
import threading
import time

import accounts
import mariadb
import panel

import qm_common as C
import qm_deploy as D
import qm_jobs as J

FILES = 40000
BIG = 40
TREE_MB = int(os.environ.get("QM_BENCH_TREE_MB", "600"))
DB_MB = int(os.environ.get("QM_BENCH_DB_MB", "1024"))
USER = "www"
SPARSE = "storage/app/disk.img"
ROUNDS = 4


def build_tree(top):
    """FILES - BIG small files in folders of 200 and BIG large ones, TREE_MB in all."""
    small = FILES - BIG
    small_bytes = min(200 << 20, (TREE_MB << 20) // 3)
    each = max(1, small_bytes // small)
    big_each = ((TREE_MB << 20) - each * small) // BIG
    chunk = os.urandom(1 << 20)
    for i in range(small):
        d = "%s/vendor/pkg%03d/src/part%d" % (top, i // 200, (i // 50) % 4)
        if i % 50 == 0:
            os.makedirs(d, exist_ok=True)
        with open("%s/F%05d.php" % (d, i), "wb") as f:
            f.write(chunk[(i * 7919) % (1 << 19):][:each])
    os.makedirs(top + "/storage/app/uploads")
    for i in range(BIG):
        with open("%s/storage/app/uploads/u%02d.bin" % (top, i), "wb") as f:
            left = big_each
            while left > 0:
                f.write(chunk[: min(left, len(chunk))])
                left -= len(chunk)
    os.symlink("../storage/app/public", top + "/vendor/link")
    with open(top + "/" + SPARSE, "wb") as f:
        for i in range(16):                # 1 MiB of data every 256 MiB, holes between
            f.seek(i << 28)
            f.write(chunk)
        f.truncate(4 << 30)


def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def bench_tree(p):
    src_sid, dst_sid = p.add_site("prod-bench.test"), p.add_site("stg-bench.test")
    src, dst = p.site_path(src_sid) + "/app", p.site_path(dst_sid)
    build_tree(src)
    subprocess.run(["cat"] + [src + "/storage/app/uploads/" + n for n in os.listdir(src + "/storage/app/uploads")],
                   stdout=subprocess.DEVNULL, check=True)

    def clear():
        subprocess.run(["rm", "-rf", dst + "/copy"], check=True)

    def ours():
        J._copy_tree(src, dst + "/copy", USER)

    def base():
        subprocess.run(["cp", "-a", src, dst + "/copy"], check=True)
        subprocess.run(["chown", "-R", "%s:www" % USER, dst + "/copy"], check=True)

    times = {"ours": [], "base": []}
    disk = {}
    for _ in range(3):
        for name, fn in (("base", base), ("ours", ours)):
            clear()
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
            disk[name] = os.stat(dst + "/copy/" + SPARSE).st_blocks // 2
    clear()
    benchlib.report("copy_tree %d files %d MB vs cp -a + chown -R" % (FILES, TREE_MB),
                    min(times["ours"]), min(times["base"]), goal=1.2)
    print("sparse 4 GiB image on disk: %d KiB in production, %d KiB by copy_tree, %d KiB by cp -a"
          % (os.stat(src + "/" + SPARSE).st_blocks // 2, disk["ours"], disk["base"]))


def bench_db(p):
    db = mariadb.MariaDB(password="bench-pw")
    db.start(panel_db=p.db_path, options=["--innodb-buffer-pool-size=2G", "--innodb-log-file-size=1G"])
    try:
        rows = DB_MB * 1024   # rows of about 1 KB
        db.sql("CREATE DATABASE prod; CREATE TABLE prod.t (id INT PRIMARY KEY AUTO_INCREMENT, v TEXT) ENGINE=InnoDB;")
        step = 100000
        for lo in range(0, rows, step):
            db.sql("SET SESSION max_recursive_iterations=1000000;"
                   "INSERT INTO prod.t (v) WITH RECURSIVE s(n) AS (SELECT %d UNION ALL SELECT n+1 FROM s WHERE n < %d) "
                   "SELECT REPEAT(MD5(n), 31) FROM s" % (lo + 1, min(rows, lo + step)))
        opts = ["--single-transaction", "--quick", "--routines", "--triggers", "--hex-blob",
                "--default-character-set=utf8mb4"]
        # The baseline's own option file: ours writes and removes one of the
        # same name in this process meanwhile.
        made = D._mysql_cnf()
        cnf = benchlib.ROOT + "/base.cnf"
        os.rename(made, cnf)

        def ours(dst):
            J._copy_db("prod", dst, lambda line: None)

        def base(dst):
            sh = "%s/mysqldump --defaults-extra-file=%s %s prod | %s/mysql --defaults-extra-file=%s " \
                 "--default-character-set=utf8mb4 %s" % (db.tools, cnf, " ".join(opts), db.tools, cnf, dst)
            subprocess.run(["sh", "-c", "set -e; " + sh], check=True)

        times = {"ours": [], "base": []}
        growth = 0
        for r in range(ROUNDS):
            db.sql("DROP DATABASE IF EXISTS stg1; DROP DATABASE IF EXISTS stg2; CREATE DATABASE stg1; CREATE DATABASE stg2")
            go = threading.Barrier(2)
            failed = []

            def run(name, fn, dst):
                go.wait()
                t0 = time.perf_counter()
                try:
                    fn(dst)
                except Exception as e:
                    failed.append(e)
                times[name].append(time.perf_counter() - t0)

            dbs = ("stg1", "stg2") if r % 2 == 0 else ("stg2", "stg1")
            both = [threading.Thread(target=run, args=("ours", ours, dbs[0])),
                    threading.Thread(target=run, args=("base", base, dbs[1]))]
            if r // 2 % 2:
                both.reverse()
            reset_peak()
            start = peak_kb()
            for t in both:
                t.start()
            for t in both:
                t.join()
            growth = max(growth, peak_kb() - start)
            if failed:
                raise failed[0]
            for dst in dbs:
                got = db.sql("SELECT COUNT(*) FROM %s.t" % dst).strip()
                if got != str(rows):
                    raise RuntimeError("%s holds %s rows, not %d" % (dst, got, rows))
        os.unlink(cnf)
        benchlib.report("copy_db %d MB vs mysqldump | mysql" % DB_MB,
                        sum(times["ours"]) / ROUNDS, sum(times["base"]) / ROUNDS, goal=1.05)
        print("rounds (ours / baseline, s): " + ", ".join("%.1f / %.1f" % tb for tb in zip(times["ours"], times["base"])))
        print("copy_db peak memory above start: %d KiB" % growth)
    finally:
        db.stop()


def main():
    accounts.ensure()
    C.ensure_dirs()
    p = panel.Panel()
    try:
        bench_tree(p)
        if mariadb.available():
            bench_db(p)
    finally:
        benchlib.cleanup()


if __name__ == "__main__":
    main()
