"""Background jobs: one started, followed through its log and listed; an Artisan job with its live log."""
import os
import subprocess
import sys
import time

import accounts
import artisan_app          # an app whose artisan is a real PHP script (tests/fixtures)
import files
import laravel              # a real Laravel app on Debian's packaged framework (tests/fixtures)
import panel
import php as php_fixture

import qm_common as C
import qm_jobs as J

from demo_steps import app_site
from demo_steps.checks import check, clean


def install():
    """make install into the sandbox root; the panel's interpreter runs this one."""
    src = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.dirname(os.path.dirname(os.path.abspath(C.__file__)))
    subprocess.run([src + "/scripts/install-plugin", build], check=True, stdout=subprocess.DEVNULL)
    if not os.path.lexists(C.PY):
        files.wrapper(C.PY, sys.executable)


def follow(jid, show, keep=None, timeout=300):
    """Polls the log by byte offset, as the panel does, until the record is
    final; prints its lines (with keep, those that keep(line) is true for).
    A line telling of trouble (checks.TROUBLE) fails the step."""
    offset, deadline = 0, time.time() + timeout
    while True:
        rec = J.get(jid)
        text, offset = J.log_text(jid, offset)
        for line in text.splitlines():
            if keep is None or keep(line):
                print("    | " + line)
            clean(line, "the log of job " + jid)
        if rec["status"] in ("done", "failed") and not text:
            return rec
        check(time.time() < deadline, "the job %s did not end within %d seconds" % (jid, timeout))
        time.sleep(0.2)


def done(rec):
    """Fails the step unless the job record ended "done"."""
    check(rec["status"] == "done", "the job %s %s: %s" % (rec["id"], rec["status"], rec.get("error")))
    return rec


def run(show):
    install()
    root = os.environ["QUILLMOOR_ROOT"]
    php_fixture.install_soft(root)
    show("PLUGIN and PLUGIN/lib after make install: the core libraries once, beside each interpreter's folder",
         lambda: (sorted(os.listdir(C.PLUGIN)), sorted(os.listdir(C.PLUGIN + "/lib"))),
         expect=lambda r: "job.py" in r[0] and {"libqm_common.so", "python3.12"} <= set(r[1]))

    rec = show("start('exts', None, {'php': '83', 'exts': ['fileinfo']}, ...): no systemd here, so detached",
               J.start, "exts", None, {"php": "83", "exts": ["fileinfo"]}, "Install PHP 8.3 extensions: fileinfo")
    print("\n>>> its log, polled by byte offset with log_text(id, offset)")
    exts_id = rec["id"]
    end = done(follow(rec["id"], show))
    show("get(id) once the runner is done", lambda: {k: end[k] for k in ("status", "result", "error", "pid")},
         expect=lambda r: r["status"] == "done")
    show("valid_id(id + '\\n') and get('../state')", lambda: (J.valid_id(rec["id"] + "\n"), J.get("../state")),
         expect=(False, None))

    if laravel.available():
        p = panel.Panel()
        sid, d = laravel.add_site(p, "notes.example.com", user=accounts.ISOLATED)
        app_site.own_pool(p, "notes.example.com", accounts.ISOLATED)
        site = C.aa_site(sid)

        def manage(st):
            import qm_apps as A
            st["apps"][str(sid)] = A.new_record(site, d, "adopt")
        C.update_state(manage)
    else:
        sid = artisan_app.make("notes.example.com").sid
    os.makedirs(root + "/run/systemd/system", exist_ok=True)   # from here the systemd-run stand-in launches
    rec = show("start('artisan', site, {'args': ['migrate', '--force']}): in unit quillmoor-job-<id>",
               J.start, "artisan", str(sid), {"args": ["migrate", "--force"]}, "Artisan: migrate --force")
    show("a second start for the same app while it runs is refused", J.start, "artisan", str(sid),
         {"args": ["about"]}, "x", refused=True)
    print("\n>>> the Artisan job's live log (colour codes removed)")
    done(follow(rec["id"], show))
    # Newest first is ids descending: two jobs started within one second
    # are ordered by the random part of their ids, not by their start.
    both = sorted([(rec["id"], "artisan"), (exts_id, "exts")], reverse=True)
    show("listing(5): newest first (ids descending)",
         lambda: [(r["id"], r["type"], r["status"], r["title"], r.get("unit", "-")) for r in J.listing(5)],
         expect=lambda jobs: [j[0] for j in jobs] == sorted((j[0] for j in jobs), reverse=True)
         and [(j[0], j[1]) for j in jobs] == both and all(j[2] == "done" for j in jobs))
    show("running_for(site) after it ended", J.running_for, sid, expect=lambda r: r is None)
    show("cancel(id) of the finished job is refused", J.cancel, rec["id"], refused=True)
    os.rmdir(root + "/run/systemd/system")
