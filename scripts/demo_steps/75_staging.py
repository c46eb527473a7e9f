"""Staging: a password-protected copy of the shop made by the staging create job, then refreshed from production."""
import os
import subprocess
import sys
import time

import files
import panel

import qm_apps as A
import qm_common as C
import qm_jobs as J
import qm_staging as S

from demo_steps import app_site

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NAME = "staging.shop.example.com"


def wait(jid):
    deadline = time.time() + 120
    while J.get(jid)["status"] in ("queued", "running") and time.time() < deadline:
        time.sleep(0.2)
    return J.get(jid)


def from_elsewhere(auth=None):
    """The status of GET / from 127.0.0.2, which the password rule does not let through."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--interface", "127.0.0.2",
           "-H", "Host: " + NAME, "http://%s:%d/health" % (app_site.nginx.host, app_site.nginx.port)]
    if auth:
        cmd[1:1] = ["-u", auth]
    deadline, got = time.time() + 10, None
    while time.time() < deadline:   # a reload replaces nginx's workers gradually
        got = subprocess.run(cmd, stdout=subprocess.PIPE, universal_newlines=True, timeout=10).stdout
        if got == ("200" if auth else "401"):
            break
        time.sleep(0.1)
    return got


def run_job(show, kind, sid, params, title, refusal=None):
    """Starts the job and shows how it ended: "done", or failed with the
    message refusal when the step shows that refusal on purpose."""
    job = show("start(%r, %d, %r)" % (kind, sid, params), J.start, kind, sid, params, title)
    rec = wait(job["id"])
    show("the job record when it ended: status, result, error, params",
         lambda: (rec["status"], rec["result"], rec["error"], rec["params"]),
         expect=lambda r: r[0] == "done" if refusal is None else r[:3] == ("failed", None, refusal))
    show("log_text(job id)", lambda: J.log_text(job["id"])[0])
    if refusal is not None:
        print("    (refused, as it should be)")
    return rec


def run(show):
    subprocess.run([SRC + "/scripts/install-plugin", SRC + "/build"], check=True, stdout=subprocess.DEVNULL)
    if not os.path.lexists(C.PY):
        files.wrapper(C.PY, sys.executable)
    with app_site.served():   # an earlier step may have stopped the sandbox's nginx
        copy_and_refresh(show)


def copy_and_refresh(show):
    prod = app_site.site_id
    # The shop's configuration cache names the shop's own folder and URL: the copy starts without one.
    cache = app_site.path + "/bootstrap/cache/config.php"
    if os.path.exists(cache):
        os.unlink(cache)
    p = panel.Panel()
    # What the panel's staging action prepares: the website, and the record "creating".
    sid = p.add_site(NAME, php=app_site.php)
    d = p.site_path(sid)
    with open(d + "/index.html", "w") as f:
        f.write("aaPanel's starter page\n")
    site = C.aa_site(sid)

    def add(st):
        rec = A.new_record(site, d, "staging")
        rec["status"], rec["staging_of"] = "creating", prod
        st["apps"][str(sid)] = rec
    C.update_state(add)

    password = S.new_password()
    run_job(show, "staging_create", sid, {"prod": str(prod), "php": app_site.php, "db": {},
                                           "auth": {"user": "qa", "password": password}},
            "Create staging copy of " + app_site.NAME)
    show("the staging record: status, staging_of", lambda: (
        C.load_state()["apps"][str(sid)]["status"], C.load_state()["apps"][str(sid)]["staging_of"]),
        expect=("ready", prod))
    show("the staging website's web root", C.site_root, NAME, "", expect=d + "/public")
    text = A.read_env(d)
    show("the staging .env: the keys the job set", lambda: [
        (k, A.env_get(text, k)) for k in ("APP_ENV", "APP_URL", "MAIL_MAILER", "SESSION_DOMAIN", "DB_CONNECTION")],
        expect=lambda r: r[:3] == [("APP_ENV", "staging"), ("APP_URL", "http://" + NAME), ("MAIL_MAILER", "log")])
    show("auth_on and auth_user of the staging website", lambda: (S.auth_on(site), S.auth_user(site)),
         expect=(True, "qa"))
    show("GET /health from 127.0.0.2 without the password", from_elsewhere, expect="401")
    show("GET /health from 127.0.0.2 as qa with the password", from_elsewhere, "qa:" + password, expect="200")
    # The job reloaded nginx twice (the password, then the web root). The
    # answer with the password above came from the last reload's worker,
    # but for a moment after a reload the one before it still takes
    # connections too: this request waits until the new one is alone.
    app_site.nginx.settled()
    show("GET /health from the server itself (127.0.0.1), as health checks do",
         lambda: app_site.nginx.get(NAME, "/health"), expect=lambda r: r[0] == 200)

    # Production moves on: a new upload and a new file in the code.
    with open(app_site.path + "/storage/app/report.csv", "w") as f:
        f.write("month,orders\n2025-01,42\n")
    with open(app_site.path + "/routes/extra.php", "w") as f:
        f.write("<?php\n// added in production after the copy\n")
    env_before = open(d + "/.env", "rb").read()
    run_job(show, "staging_refresh", sid, {"db": False, "code": True, "files": True},
            "Refresh staging from production")
    show("the refreshed copy: the new upload and code file, and its .env byte for byte as before", lambda: (
        os.path.exists(d + "/storage/app/report.csv"), os.path.exists(d + "/routes/extra.php"),
        open(d + "/.env", "rb").read() == env_before), expect=(True, True, True))
    print("\n>>> the database cannot be refreshed: the shop keeps its data in SQLite, a copy is only made of MySQL")
    run_job(show, "staging_refresh", sid, {"db": True, "code": False, "files": False},
            "Refresh staging from production",
            refusal="Both apps must use a MySQL database on this server to copy the data.")
