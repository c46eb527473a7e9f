"""A new app created from a local git repository by the create job: its log, its new record and its web root."""
import os
import shutil
import subprocess
import sys
import time

import accounts
import create_app
import files
import laravel
import panel

import qm_apps as A
import qm_common as C
import qm_jobs as J

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(show):
    root = os.environ["QUILLMOOR_ROOT"]
    uid, gid = accounts.ensure()
    accounts.open_to_users(root)
    # The job runs in its own process: the installed job.py under this interpreter.
    subprocess.run([SRC + "/scripts/install-plugin", SRC + "/build"], check=True, stdout=subprocess.DEVNULL)
    if not os.path.lexists(C.PY):
        files.wrapper(C.PY, sys.executable)
    if not C.composer_ok():
        create_app.write_composer(C.COMPOSER_PHAR)   # a stand-in: the demo downloads nothing

    # The repository: the suites' real Laravel app when the packaged framework is there.
    work = root + "/work/blog"
    shutil.rmtree(work, ignore_errors=True)
    if laravel.available():
        shutil.copytree(laravel.APP, work, symlinks=True)
        for sub in ("storage/app/public", "storage/framework/cache/data", "storage/framework/sessions",
                    "storage/framework/views", "storage/logs", "bootstrap/cache"):
            os.makedirs(work + "/" + sub, exist_ok=True)
            open(work + "/" + sub + "/.gitkeep", "w").close()
    else:
        create_app.project(work)
    url = create_app.bare_repo(root, "blog", work, uid, gid)

    p = panel.Panel()
    sid = p.add_site("blog.example.com", php="83")
    d = p.site_path(sid)
    with open(d + "/index.html", "w") as f:
        f.write("aaPanel's starter page\n")
    site = C.aa_site(sid)

    def add(st):
        rec = A.new_record(site, d, "create")
        rec["status"] = "creating"
        rec["git"]["repo"], rec["git"]["branch"] = url, "main"
        st["apps"][str(sid)] = rec
    C.update_state(add)
    show("the new website's rewrite file and document root before the job",
         lambda: (open(p.rewrite_path("blog.example.com")).read(), C.site_root("blog.example.com", "")),
         expect=lambda r: r[1] == d)

    job = show("start('create', %d, {source: git, repo: %s, ...})" % (sid, url), J.start, "create", sid,
               {"source": "git", "repo": url, "branch": "main", "php": "83", "db": None, "app_name": "My Blog"},
               "Create blog.example.com")
    deadline = time.time() + 120
    while J.get(job["id"])["status"] in ("queued", "running") and time.time() < deadline:
        time.sleep(0.2)
    rec = J.get(job["id"])
    show("the job record when it ended: status, result, error",
         lambda: (rec["status"], rec["result"], rec["error"]), expect=lambda r: r[0] == "done")
    show("log_text(job id): what the panel shows", lambda: J.log_text(job["id"])[0],
         expect=lambda t: "Failed to clear cache" not in t and t.rstrip().endswith("Done."))
    show("the app record now: ready", lambda: C.load_state()["apps"][str(sid)],
         expect=lambda r: r["status"] == "ready")
    show("the web root and rewrite rule the job set",
         lambda: (C.site_root("blog.example.com", ""), open(p.rewrite_path("blog.example.com")).read()),
         expect=lambda r: r[0] == d + "/public" and "/index.php" in r[1])
    text = A.read_env(d)
    show("the app's .env: the job's keys, and an APP_KEY made by the app's own artisan (shown by its length)",
         lambda: [(k, A.env_get(text, k)) for k in ("APP_NAME", "APP_ENV", "APP_DEBUG", "APP_URL", "DB_CONNECTION")]
         + [("APP_KEY", "%d characters" % len(A.env_get(text, "APP_KEY") or ""))],
         expect=lambda r: r[0] == ("APP_NAME", "My Blog") and r[-1] != ("APP_KEY", "0 characters"))
