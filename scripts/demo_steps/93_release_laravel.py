"""Zero-downtime releases of the real Laravel app: two commits released, then a rollback, each while a reader polls the site over HTTP."""
import http.client
import importlib
import os
import re
import threading
import time

import nginx
import origin
import panel

import qm_api as API
import qm_common as C

from demo_steps import app_site
from demo_steps.checks import check

NAME = "store.example.com"
EDITION = re.compile(r"<p>Edition: ([^<]*)</p>")


class Reader(threading.Thread):
    """GETs / of the store through nginx, one request after another, until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.done = threading.Event()
        self.requests, self.failed, self.seen = 0, {}, []

    def run(self):
        while not self.done.is_set():
            self.requests += 1
            try:
                status, body = app_site.nginx.get(NAME, "/")
            except (OSError, http.client.HTTPException) as e:
                self.fail(type(e).__name__)
                continue
            if not 200 <= status < 300:
                self.fail("HTTP %d" % status)
                continue
            m = EDITION.search(body)
            edition = m.group(1) if m else "-"
            if not self.seen or self.seen[-1] != edition:
                self.seen.append(edition)

    def fail(self, why):
        self.failed[why] = self.failed.get(why, 0) + 1

    def stop(self):
        self.done.set()
        self.join()
        return self


def edition(view, name):
    """The app's welcome page with a line naming its edition."""
    return view.replace("</h1>\n", "</h1>\n    <p>Edition: %s</p>\n", 1) % name


def run(show):
    jobs = importlib.import_module("demo_steps.60_jobs")
    o = origin.laravel_origin("store")
    app = origin.release_app(NAME, o, laravel_env={"APP_NAME": "My Store"})
    nginx.loopback_vhost(panel.Panel(), NAME, app.dir + "/current/public", app_site.php)
    sid, api = app.sid, API.Api()

    def live():
        status, body = app_site.nginx.get(NAME, "/")
        m = EDITION.search(body)
        return os.readlink(app.dir + "/current"), status, m.group(0) if m else body[:200]

    show("the PHP-FPM behind it lets running requests finish when it reloads", lambda: [
        line for line in open(app_site.fpm.conf).read().splitlines() if line.startswith("process_control")],
        expect=["process_control_timeout = %d" % app_site.DRAIN])
    show("the store's website folder: shared/ only, no release yet", lambda: sorted(os.listdir(app.dir)),
         expect=lambda names: "shared" in names and "releases" not in names and "current" not in names)
    show("Api.git_save: its repository, branch main, no script of its own (the release default runs)",
         api.git_save, {"site_id": sid, "repo": o.url, "branch": "main", "script": ""})
    show("Api.deploy_settings: keep 5 releases, health check GET /health answering 200",
         api.deploy_settings, {"site_id": sid, "keep": "5", "health_path": "/health", "health_status": "200",
                               "health_enabled": "1"})
    with open(o.work + "/resources/views/welcome.blade.php") as f:
        view = f.read()

    def job(label, action, params, edition, keep=None, poll=True):
        """The job the action starts, followed (keep: the log lines shown) while a reader polls the store;
        afterwards the store shows that edition."""
        reader = Reader()
        if poll:
            reader.start()
        r = show(label, action, dict(params, site_id=sid))
        print("\n>>> the job's live log" + (", its main lines" if keep else ""))
        rec = jobs.done(jobs.follow(r["data"]["job"], show, keep))
        if poll:
            reader.stop()
            show("the reader meanwhile: requests, failed ones, editions it saw in turn: none failed",
                 lambda: (reader.requests, reader.failed, reader.seen),
                 expect=lambda r: r[0] > 0 and not r[1] and r[2][-1] == edition)
        show("current, and GET http://store.example.com/", live,
             expect=lambda r: r[1:] == (200, "<p>Edition: %s</p>" % edition))
        return rec["result"]

    def release(label, name, poll=True):
        return job("Api.deploy({'site_id': %d}): %s" % (sid, label), api.deploy, {}, name, lambda line: line.startswith(
            ("Deploying", "$ git archive", "$ php", "Switching", "Health check", "Done", "FAILED")), poll)

    with app_site.served():
        o.commit({"resources/views/welcome.blade.php": edition(view, "first")}, "First edition")
        release("the first release brings the site up", "first", poll=False)
        names = []
        for name in ("spring", "summer"):
            time.sleep(1.05)   # a release is named by the second it is made in
            o.commit({"resources/views/welcome.blade.php": edition(view, name)}, "Edition " + name)
            names.append(release("edition " + name, name)["release"])
        show("the deploy history: release, commit, ok", lambda: [
            (h["release"], h["commit"], h["ok"]) for h in C.load_state()["apps"][str(sid)]["deploy"]["history"]],
            expect=lambda h: [x[1].split(" ", 1)[1] for x in h] == ["Edition summer", "Edition spring",
                                                                    "First edition"] and all(x[2] for x in h))
        job("Api.rollback({'site_id': %d, 'release': %r})" % (sid, names[0]), api.rollback, {"release": names[0]},
            "spring")
