"""Deploying in place: the shop's folder as a checkout of a local repository, a new commit pushed, then a deploy job from the panel."""
import importlib
import time

import origin               # bare repositories the site user's git reaches over https addresses (tests/fixtures)

import qm_api as API
import qm_common as C
import qm_jobs as J

from demo_steps import app_site

IGNORE = "/.env\n/database/*.sqlite\n/storage/*.key\n"
SCRIPT = "php artisan migrate --force\nphp artisan optimize"
ABOUT = "\nRoute::get('/about', function () {\n    return config('app.name') . ', deployed in place';\n});\n"


def run(show):
    follow = importlib.import_module("demo_steps.60_jobs").follow
    sid, d = app_site.site_id, app_site.path
    deadline = time.time() + 60
    while J.running_for(sid) and time.time() < deadline:   # the job the push step started
        time.sleep(0.2)
    # The shop's folder becomes the first commit of its repository, as if it had been cloned from there.
    with open(d + "/.gitignore", "w") as f:
        f.write(IGNORE)
    o = origin.Origin("shop", checkout=d)
    origin.chown_tree(d, app_site.user)
    origin.route(app_site.user)
    api = API.Api()
    show("Api.git_save: repository %s (the sandbox's own), branch main, deploy script" % o.url,
         api.git_save, {"site_id": sid, "repo": o.url, "branch": "main", "script": SCRIPT})
    with open(o.work + "/routes/web.php") as f:
        routes = f.read()
    o.commit({"routes/web.php": routes + ABOUT}, "About page")
    show("a second commit pushed to the repository", lambda: o.head()[1])
    with app_site.served():
        show("GET http://shop.example.com/about before the deploy", lambda: app_site.get("/about")[0])
        r = show("Api.deploy({'site_id': %d}): the app lives in one folder, so a pull and the script" % sid,
                 api.deploy, {"site_id": sid})
        print("\n>>> the job's live log, its commands")
        rec = follow(r["data"]["job"], show, lambda line: line.startswith(("$ ", "Done", "FAILED")))
        if rec["status"] != "done":
            raise RuntimeError("the deploy failed: " + rec["error"])
        show("the job's status and git.last of the app's record",
             lambda: (rec["status"], C.load_state()["apps"][str(sid)]["git"]["last"]))
        # PHP-FPM's OPcache looks at changed files again every 2 seconds (revalidate_freq)
        deadline = time.time() + 5
        while app_site.get("/about")[0] == 404 and time.time() < deadline:
            time.sleep(0.2)
        show("GET http://shop.example.com/about after the deploy", app_site.page, "/about")
