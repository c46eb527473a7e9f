"""Panel website lookups against CPython's sqlite3 on the same database.

For panel databases of 10, 1,000 and 10,000 websites it times aa_site and
get_app (one website looked up by id, as every panel action does) against
the same SELECT done with CPython's sqlite3 (connect, execute, fetchall,
close), and candidates over 2,000 websites against that SELECT plus one read
of each website's vhost in Python. Prints one ratio per line (lower is
faster; the goal is at most 0.5 for the lookups at 10,000 websites).

Run with the build's python folder on PYTHONPATH, or from the repository
after `make build`.
"""
import os
import sqlite3
import sys
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = tempfile.mkdtemp(prefix="qm-bench-")
os.environ["QUILLMOOR_ROOT"] = ROOT
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
try:
    import qm_common  # noqa: F401
except ImportError:
    sys.path.insert(0, os.path.join(HERE, "..", "build", "python%d.%d" % sys.version_info[:2]))

import shutil  # noqa: E402

import panel  # noqa: E402
import qm_apps as A  # noqa: E402
import qm_common as C  # noqa: E402

SQL = "SELECT id, name, path, status, project_type, ps FROM sites ORDER BY name"


def build(p, n, vhosts=False):
    """A fresh panel database of n websites, moved over default.db."""
    tmp = p.db_path + ".new"
    if os.path.exists(tmp):
        os.unlink(tmp)
    con = sqlite3.connect(tmp)
    con.executescript(p._pub.SCHEMA)
    with con:
        con.executemany("INSERT INTO sites (id, name, path, status, ps, project_type) VALUES (?,?,?,?,?,?)",
                        [(i, "site%05d.test" % ((i * 7919) % n), "%s/site%05d/" % (p.wwwroot, i), "1", None,
                          "PHP" if i % 5 else None) for i in range(1, n + 1)])
    con.close()
    os.rename(tmp, p.db_path)
    if vhosts:
        for i in range(1, n + 1):
            name = "site%05d.test" % ((i * 7919) % n)
            p.write_vhost(name, p._pub.vhost_text(name, "%s/site%05d" % (p.wwwroot, i), php="83",
                                                  root="%s/site%05d/public" % (p.wwwroot, i)))


def baseline_select():
    con = sqlite3.connect(panel_db)
    con.execute(SQL).fetchall()
    con.close()


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


p = panel.Panel()
panel_db = p.db_path
try:
    for n, number in ((10, 2000), (1000, 200), (10000, 20)):
        build(p, n)
        want = n // 2 + 1
        st = {"apps": {str(want): A.new_record({"id": want}, "/x", "adopt")}, "settings": {}}
        assert C.aa_site(want)["id"] == want
        base = best(baseline_select, number)
        ours = best(lambda: C.aa_site(want), number)
        app = best(lambda: A.get_app(st, want), number)
        print("aa_site   %6d websites: %.3f  (%.1f us vs sqlite3 %.1f us)" % (n, ours / base, ours * 1e6, base * 1e6))
        print("get_app   %6d websites: %.3f  (%.1f us vs sqlite3 %.1f us)" % (n, app / base, app * 1e6, base * 1e6))

    n = 2000
    build(p, n, vhosts=True)
    names = ["site%05d.test" % ((i * 7919) % n) for i in range(1, n + 1)]

    def baseline_candidates():
        baseline_select()
        for name in names:
            with open(p.vhost_path(name)) as f:
                f.read()

    base = best(baseline_candidates, 3)
    ours = best(lambda: A.candidates({"apps": {}}), 3)
    print("candidates  %5d websites: %.3f  (%.1f ms vs sqlite3 + vhost reads %.1f ms)"
          % (n, ours / base, ours * 1e3, base * 1e3))
finally:
    shutil.rmtree(ROOT, ignore_errors=True)
