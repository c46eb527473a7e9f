"""Releases: an app switched between two releases and probed over HTTP, then a snapshot of its database restored."""
import os
import subprocess

import accounts
import mariadb
import nginx
import panel
import phpfpm
import ports

import qm_common as C
import qm_deploy as D

PAGE = "<?php\nhttp_response_code(%d);\necho 'Blog, release %s';\n"
ENV = "APP_NAME=Blog\nDB_CONNECTION=mysql\nDB_HOST=127.0.0.1\nDB_DATABASE=blog\nDB_USERNAME=blog\n"


def say(line):
    print("    | " + line)


def run(show):
    root = os.environ["QUILLMOOR_ROOT"]
    accounts.ensure()
    accounts.open_to_users(root)
    p = panel.Panel()
    sid = p.add_site("blog.example.com", php="82")
    p.add_db(sid, "blog", "blog")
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

    show("paths(site): the releases layout of blog.example.com", D.paths, site)
    show("releases(site): newest first", D.releases, site)
    for name in (rel_a, rel_b):
        show("link_shared(releases/%s, 'www'), then its .env and storage links" % name, lambda n=name: (
            D.link_shared(base + "/releases/" + n, "www"),
            os.readlink(base + "/releases/%s/.env" % n), os.readlink(base + "/releases/%s/storage" % n))[1:])
        show("place_user_ini(site, releases/%s): the website's own open_basedir text, root-owned 0644" % name,
             lambda n=name: (D.place_user_ini(site, base + "/releases/" + n),
                             open(base + "/releases/%s/public/.user.ini" % n).read())[1])

    lock = ports.WebPorts()
    lock.acquire()
    fpm = phpfpm.PhpFpm(name="blog")
    ngx = nginx.Nginx()
    db = mariadb.MariaDB(password='demo-"root"-pw')
    try:
        sock = root + "/tmp/php-cgi-82.sock"
        nginx.loopback_vhost(p, "blog.example.com", base + "/current/public", "82")
        fpm.start("www", sock, tag="82")
        ngx.start()
        for name in (rel_a, rel_b):
            show("switch(site, %r), reload_php(site, '82'): current -> %s" % (name, "releases/" + name),
                 lambda n=name: (D.switch(site, n), D.reload_php(site, "82"), os.readlink(base + "/current"))[2])
            fpm.reload_wait([])
            show("health_check(site, deploy settings) on http://127.0.0.1 with Host blog.example.com",
                 D.health_check, site, {"health": {"path": "/", "status": "200-399", "tries": 1}}, say)
        show("switch back to %s, as a release job does after a failed check" % rel_a,
             lambda: (D.switch(site, rel_a), D.reload_php(site, "82"), D.current_release(site))[2])
        fpm.reload_wait([])
        show("health_check again", D.health_check, site, {"health": {"tries": 1}}, say)

        def record(st):
            st["apps"][str(sid)] = {"site_id": sid, "dir": base + "/current", "deploy": {"mode": "releases"}}
            D.history_add(st, sid, {"release": rel_b, "ok": False, "error": "Health check failed: HTTP 500",
                                    "rolled_back": rel_a, "trigger": "panel"})
        C.update_state(record)
        show("the deploy history after that attempt", lambda: C.load_state()["apps"][str(sid)]["deploy"]["history"])
        show("remove_release(site, %r): the live release" % rel_a, D.remove_release, site, rel_a)
        show("remove_release(site, %r), then releases(site)" % rel_b,
             lambda: (D.remove_release(site, rel_b), D.releases(site))[1])

        show("app_db(current): the database named by shared/.env, through current", D.app_db, base + "/current")
        db.start(panel_db=p.db_path)
        db.sql("CREATE DATABASE blog; CREATE TABLE blog.posts (id INT PRIMARY KEY, title TEXT);"
               "INSERT INTO blog.posts VALUES (1, 'Hello'), (2, 'Releases are atomic');")
        snap = show("snapshot(site id, current, say): dumped through gzip -9", D.snapshot, sid, base + "/current", say)
        db.sql("DELETE FROM blog.posts WHERE id = 2; INSERT INTO blog.posts VALUES (3, 'Oops')")
        show("the posts after a bad change", db.sql, "SELECT id, title FROM blog.posts ORDER BY id")
        import time
        time.sleep(1)
        show("restore_snapshot(site id, current, %r, say)" % snap, D.restore_snapshot, sid, base + "/current", snap, say)
        show("the posts after the restore", db.sql, "SELECT id, title FROM blog.posts ORDER BY id")
        show("snapshots(site id)", D.snapshots, sid)
        show("restore_snapshot(site id, current, '../../etc/passwd', say)", D.restore_snapshot, sid,
             base + "/current", "../../etc/passwd", say)
    finally:
        db.stop()
        ngx.stop()
        fpm.stop()
        lock.release()
        # the releases' .user.ini files are immutable; the next demo removes this root
        subprocess.run(["chattr", "-R", "-i", base], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
