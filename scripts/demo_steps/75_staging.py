"""Staging: a password-protected copy of the shop made by the staging create job, then refreshed from production."""
import os
import subprocess
import sys
import time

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


def run_job(show, kind, sid, params, title):
    job = show("start(%r, %d, %r)" % (kind, sid, params), J.start, kind, sid, params, title)
    rec = wait(job["id"])
    show("the job record when it ended: status, result, error, params",
         lambda: (rec["status"], rec["result"], rec["error"], rec["params"]))
    show("log_text(job id)", lambda: J.log_text(job["id"])[0])
    return rec


def run(show):
    subprocess.run([SRC + "/scripts/install-plugin", SRC + "/build"], check=True, stdout=subprocess.DEVNULL)
    if not os.path.lexists(C.PY):
        os.makedirs(os.path.dirname(C.PY), exist_ok=True)
        os.symlink(sys.executable, C.PY)
    with app_site.served():   # an earlier step may have stopped the sandbox's nginx
        copy_and_refresh(show)


def copy_and_refresh(show):
    prod = app_site.site_id
    # The configuration cache that root's 'artisan optimize' left in the shop holds no configuration;
    # a copy of it would start without its framework's commands.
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
        C.load_state()["apps"][str(sid)]["status"], C.load_state()["apps"][str(sid)]["staging_of"]))
    show("the staging website's web root", C.site_root, NAME, "")
    text = A.read_env(d)
    show("the staging .env: the keys the job set", lambda: [
        (k, A.env_get(text, k)) for k in ("APP_ENV", "APP_URL", "MAIL_MAILER", "SESSION_DOMAIN", "DB_CONNECTION")])
    show("auth_on and auth_user of the staging website", lambda: (S.auth_on(site), S.auth_user(site)))
    show("GET /health from 127.0.0.2 without the password", from_elsewhere)
    show("GET /health from 127.0.0.2 as qa with the password", from_elsewhere, "qa:" + password)
    show("GET /health from the server itself (127.0.0.1), as health checks do",
         lambda: app_site.nginx.get(NAME, "/health"))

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
        open(d + "/.env", "rb").read() == env_before))
    run_job(show, "staging_refresh", sid, {"db": True, "code": False, "files": False},
            "Refresh staging from production")
