"""Background jobs: one started, followed through its log and listed; an Artisan job with its live log."""
import os
import subprocess
import sys
import time

import accounts
import artisan_app          # an app whose artisan is a real PHP script (tests/fixtures)
import laravel              # a real Laravel app on Debian's packaged framework (tests/fixtures)
import panel
import php as php_fixture

import qm_common as C
import qm_jobs as J


def install():
    """make install into the sandbox root; the panel's interpreter is this one."""
    src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.dirname(os.path.dirname(os.path.abspath(C.__file__)))
    subprocess.run([src + "/scripts/install-plugin", build], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.dirname(C.PY), exist_ok=True)
    if not os.path.lexists(C.PY):
        os.symlink(sys.executable, C.PY)


def follow(jid, show, keep=None):
    """Polls the log by byte offset, as the panel does, until the record is
    final; prints its lines (with keep, those that keep(line) is true for)."""
    offset = 0
    while True:
        rec = J.get(jid)
        text, offset = J.log_text(jid, offset)
        for line in text.splitlines():
            if keep is None or keep(line):
                print("    | " + line)
        if rec["status"] in ("done", "failed") and not text:
            return rec
        time.sleep(0.2)


def run(show):
    install()
    root = os.environ["QUILLMOOR_ROOT"]
    php_fixture.install_soft(root)
    show("PLUGIN and PLUGIN/lib after make install",
         lambda: (sorted(os.listdir(C.PLUGIN)), sorted(os.listdir(C.PLUGIN + "/lib"))))

    rec = show("start('exts', None, {'php': '83', 'exts': ['fileinfo']}, ...): no systemd here, so detached",
               J.start, "exts", None, {"php": "83", "exts": ["fileinfo"]}, "Install PHP 8.3 extensions: fileinfo")
    print("\n>>> its log, polled by byte offset with log_text(id, offset)")
    done = follow(rec["id"], show)
    show("get(id) once the runner is done", lambda: {k: done[k] for k in ("status", "result", "error", "pid")})
    show("valid_id(id + '\\n') and get('../state')", lambda: (J.valid_id(rec["id"] + "\n"), J.get("../state")))

    if laravel.available():
        sid, d = laravel.add_site(panel.Panel(), "blog.example.com", user=accounts.ISOLATED)
        site = C.aa_site(sid)

        def manage(st):
            import qm_apps as A
            st["apps"][str(sid)] = A.new_record(site, d, "adopt")
        C.update_state(manage)
    else:
        sid = artisan_app.make("blog.example.com").sid
    os.makedirs(root + "/run/systemd/system", exist_ok=True)   # from here the systemd-run stand-in launches
    rec = show("start('artisan', site, {'args': ['migrate', '--force']}): in unit quillmoor-job-<id>",
               J.start, "artisan", str(sid), {"args": ["migrate", "--force"]}, "Artisan: migrate --force")
    show("a second start for the same app while it runs", J.start, "artisan", str(sid), {"args": ["about"]}, "x")
    print("\n>>> the Artisan job's live log (colour codes removed)")
    follow(rec["id"], show)
    show("listing(5): newest first", lambda: [(r["type"], r["status"], r["title"], r.get("unit", "-"))
                                              for r in J.listing(5)])
    show("running_for(site) after it ended", J.running_for, sid)
    show("cancel(id) of the finished job", J.cancel, rec["id"])
    os.rmdir(root + "/run/systemd/system")
