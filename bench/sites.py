"""Panel website lookups against CPython's sqlite3 on the same database.

For panel databases of 10, 1,000 and 10,000 websites it times aa_site and
get_app (one website looked up by id, as every panel action does) against
the same SELECT done with CPython's sqlite3 (connect, execute, fetchall,
close), and candidates over 2,000 websites against the same listing written
in Python (the website list from sqlite3, the app folder tests, the web root
and PHP tag from the vhost with `re`). Prints one ratio per line (lower is
faster; the goal is at most 0.5 for the lookups at 10,000 websites and for
candidates). get_app and app_ctx in a state of 1,000 managed apps are timed
against the same call in a state of 10 (goal at most 1.5: the other apps'
records cost nothing).

Run with the build's python folder on PYTHONPATH, or from the repository
after `make build`.
"""
import os
import re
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


def record(i):
    """An app record of a realistic size (workers, deploy history)."""
    return {"site_id": i, "dir": "/www/wwwroot/site%05d" % i,
            "workers": [{"id": "w%d" % k, "kind": "queue", "queue": "default", "processes": 2}
                        for k in range(8)],
            "deploy": {"history": [{"commit": "%040x" % k, "ok": True, "took": 42} for k in range(12)]}}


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

    # a small panel, so that the lookup's own work shows
    build(p, 10, vhosts=True)
    for fn in ("get_app", "app_ctx"):
        call = getattr(A, fn)
        took = {}
        for apps in (10, 1000):
            st = {"apps": {str(i): record(i) for i in range(1, apps + 1)}, "settings": {}}
            took[apps] = best(lambda: call(st, 5), 500)
        ratio = took[1000] / took[10]
        print("%s   1000 apps: %.3f  (%.1f us vs 10 apps %.1f us)  goal <= 1.50 %s"
              % (fn, ratio, took[1000] * 1e6, took[10] * 1e6, "ok" if ratio <= 1.5 else "MISSED"))

    n = 2000
    build(p, n, vhosts=True)
    # A quarter of the websites hold an app in their own folder, a quarter in
    # the releases layout; the rest have none and are looked up by web root.
    for i in range(1, n + 1):
        d = "%s/site%05d" % (p.wwwroot, i)
        if i % 4 == 1:
            os.makedirs(d, exist_ok=True)
            open(d + "/artisan", "w").close()
        elif i % 4 == 2:
            os.makedirs(d + "/current", exist_ok=True)
            open(d + "/current/artisan", "w").close()
    # The loaded state as callers pass it: every tenth website managed, with
    # records of a realistic size (workers, deploy history).
    st = {"apps": {str(i): record(i) for i in range(1, n + 1, 10)},
          "settings": {"env_versions": 10, "log_max_mb": 50}}

    root_re = re.compile(r"^\s*root\s+([^;]+);", re.M)
    php_re = re.compile(r"include\s+enable-php-(\d+)(?:-wpfastcgi)?\.conf")
    vhost_dir = os.path.dirname(p.vhost_path("x"))

    def py_sites():
        con = sqlite3.connect(panel_db, timeout=15)
        try:
            rows = con.execute(SQL).fetchall()
        finally:
            con.close()
        return [{"id": int(r[0]), "name": r[1], "path": (r[2] or "").rstrip("/"), "status": r[3],
                 "type": r[4] or "PHP", "ps": r[5] or ""} for r in rows]

    def py_conf_text(name):
        try:
            with open(vhost_dir + "/" + name + ".conf") as f:
                return f.read()
        except Exception:
            return ""

    def py_site_root(name, path):
        conf = py_conf_text(name)
        m = root_re.search(conf) if conf else None
        return m.group(1).strip().strip("\"'").rstrip("/") if m else path

    def py_site_php(name):
        m = php_re.search(py_conf_text(name))
        return m.group(1) if m else ""

    def py_find_app_dir(site):
        d = site["path"]
        if os.path.isfile(d + "/current/artisan"):
            return d + "/current"
        if os.path.isfile(d + "/artisan"):
            return d
        root = py_site_root(site["name"], d)
        if root.endswith("/public"):
            up = os.path.dirname(root)
            if os.path.isfile(os.path.join(up, "artisan")):
                return up
        return ""

    def py_candidates(st):
        managed = st.get("apps") or {}
        out = []
        for site in py_sites():
            if str(site["id"]) in managed or (site["type"] or "PHP").upper() != "PHP":
                continue
            d = py_find_app_dir(site)
            out.append({"id": site["id"], "name": site["name"], "path": site["path"], "laravel": bool(d),
                        "dir": d, "php": py_site_php(site["name"])})
        return out

    assert A.candidates(st) == py_candidates(st)
    base = best(lambda: py_candidates(st), 3)
    ours = best(lambda: A.candidates(st), 3)
    print("candidates  %5d websites: %.3f  (%.1f ms vs the same in Python %.1f ms)  goal <= 0.50 %s"
          % (n, ours / base, ours * 1e3, base * 1e3, "ok" if ours / base <= 0.5 else "MISSED"))
finally:
    shutil.rmtree(ROOT, ignore_errors=True)
