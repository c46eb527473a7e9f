"""Releases: an app switched between two releases and probed over HTTP, then a snapshot of its database restored."""
import os
import subprocess
import time

import accounts
import mariadb
import nginx
import panel

import qm_common as C
import qm_deploy as D

from demo_steps import app_site

NAME = "journal.example.com"
PAGE = "<?php\nhttp_response_code(%d);\necho 'Journal, release %s';\n"
ENV = "APP_NAME=Journal\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=journal\nDB_USERNAME=journal\n"
POSTS = "SELECT id, title FROM journal.posts ORDER BY id"


def say(line):
    print("    | " + line)


def run(show):
    root = os.environ["QUILLMOOR_ROOT"]
    accounts.ensure()
    accounts.open_to_users(root)
    p = panel.Panel()
    php = app_site.php   # served by the demo's PHP-FPM
    sid = p.add_site(NAME, php=php)
    p.add_db(sid, "journal", "journal")   # the panel's record of the website's own database
    site = C.aa_site(sid)
    base = site["path"]
    rel_a, rel_b = "20250301-090000", "20250302-093000"
    for name, code in ((rel_a, 200), (rel_b, 500)):
        d = base + "/releases/" + name
        os.makedirs(d + "/public")
        os.makedirs(d + "/storage/framework/testing")
        with open(d + "/public/index.php", "w") as f:
            f.write(PAGE % (code, name))
    os.makedirs(base + "/shared")
    with open(base + "/shared/.env", "w") as f:
        f.write(ENV)
    with open(base + "/.user.ini", "w") as f:
        f.write("open_basedir=%s/:/tmp/\nmemory_limit=256M\n" % base)

    show("paths(site): the releases layout of %s" % NAME, D.paths, site,
         expect=lambda r: r["current"] == base + "/current")
    show("releases(site): newest first", D.releases, site, expect=[rel_b, rel_a])
    for name in (rel_a, rel_b):
        show("link_shared(releases/%s, 'www'), then its .env and storage links" % name, lambda n=name: (
            D.link_shared(base + "/releases/" + n, "www"),
            os.readlink(base + "/releases/%s/.env" % n), os.readlink(base + "/releases/%s/storage" % n))[1:],
            expect=("../../shared/.env", "../../shared/storage"))
        show("place_user_ini(site, releases/%s): the website's own open_basedir text, root-owned 0644" % name,
             lambda n=name: (D.place_user_ini(site, base + "/releases/" + n),
                             open(base + "/releases/%s/public/.user.ini" % n).read())[1],
             expect=lambda t: t.startswith("open_basedir=%s/:/tmp/" % base))

    nginx.loopback_vhost(p, NAME, base + "/current/public", php)

    def switch(name):
        """current -> releases/name and PHP-FPM reloaded, once its new workers answer (the old ones
        remember where current led)."""
        before = app_site.fpm.workers()
        D.switch(site, name)
        D.reload_php(site, php)
        app_site.fpm.reload_wait(before, timeout=30)
        return os.readlink(base + "/current")
    db = mariadb.MariaDB(password='demo-"root"-pw')
    try:
        with app_site.served():
            for name, ok in ((rel_a, True), (rel_b, False)):
                show("switch(site, %r), reload_php(site, %r): current -> %s" % (name, php, "releases/" + name),
                     switch, name, expect="releases/" + name)
                show("health_check(site, deploy settings) on http://127.0.0.1 with Host %s: %s"
                     % (NAME, "passes" if ok else "fails, the release answers HTTP 500"),
                     D.health_check, site, {"health": {"path": "/", "status": "200-399", "tries": 1}}, say,
                     expect=lambda r, ok=ok: r[0] is ok)
            show("switch back to %s, as a release job does after a failed check" % rel_a,
                 lambda: (switch(rel_a), D.current_release(site))[1], expect=rel_a)
            show("health_check again: passes", D.health_check, site, {"health": {"tries": 1}}, say,
                 expect=lambda r: r[0] is True)

        def record(st):
            st["apps"][str(sid)] = {"site_id": sid, "dir": base + "/current", "deploy": {"mode": "releases"}}
            D.history_add(st, sid, {"release": rel_b, "ok": False, "error": "Health check failed: HTTP 500",
                                    "rolled_back": rel_a, "trigger": "panel"})
        C.update_state(record)
        show("the deploy history after that attempt", lambda: C.load_state()["apps"][str(sid)]["deploy"]["history"],
             expect=lambda h: [(x["release"], x["ok"]) for x in h] == [(rel_b, False)])
        show("remove_release(site, %r): the live release is refused" % rel_a, D.remove_release, site, rel_a,
             refused=True)
        show("remove_release(site, %r), then releases(site)" % rel_b,
             lambda: (D.remove_release(site, rel_b), D.releases(site))[1], expect=[rel_a])

        show("app_db(current): the database named by shared/.env, through current", D.app_db, base + "/current",
             expect="journal")
        db.start(panel_db=p.db_path)
        db.sql("CREATE DATABASE journal; CREATE TABLE journal.posts (id INT PRIMARY KEY, title TEXT);"
               "INSERT INTO journal.posts VALUES (1, 'Hello'), (2, 'Releases are atomic');")
        before = db.sql(POSTS)
        snap = show("snapshot(site id, current, say): dumped through gzip -9", D.snapshot, sid, base + "/current",
                    say, expect=lambda r: isinstance(r, str) and r)
        db.sql("DELETE FROM journal.posts WHERE id = 2; INSERT INTO journal.posts VALUES (3, 'Oops')")
        show("the posts after a bad change", db.sql, POSTS, expect=lambda r: r != before)
        time.sleep(1)
        show("restore_snapshot(site id, current, %r, say)" % snap, D.restore_snapshot, sid, base + "/current", snap,
             say)
        show("the posts after the restore: as at the snapshot", db.sql, POSTS, expect=before)
        show("snapshots(site id)", D.snapshots, sid, expect=lambda r: snap in [s["id"] for s in r])
        show("restore_snapshot(site id, current, '../../etc/passwd', say) is refused", D.restore_snapshot, sid,
             base + "/current", "../../etc/passwd", say, refused=True)
    finally:
        db.stop()
        # the releases' .user.ini files are immutable; the next demo removes this root
        subprocess.run(["chattr", "-R", "-i", base], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
