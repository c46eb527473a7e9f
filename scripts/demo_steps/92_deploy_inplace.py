"""Deploying in place: the shop's folder as a checkout of a local repository, a new commit pushed, then a deploy job from the panel."""
import importlib
import time

import origin               # bare repositories the site user's git reaches over https addresses (tests/fixtures)

import qm_api as API
import qm_common as C

from demo_steps import app_site

IGNORE = "/.env\n/database/*.sqlite\n/storage/*.key\n"
SCRIPT = "php artisan migrate --force\nphp artisan optimize"
ABOUT = "\nRoute::get('/about', function () {\n    return config('app.name') . ', deployed in place';\n});\n"


def run(show):
    jobs = importlib.import_module("demo_steps.60_jobs")
    sid, d = app_site.site_id, app_site.path
    # The shop's folder becomes the first commit of its repository, as if it had been cloned from there.
    with open(d + "/.gitignore", "w") as f:
        f.write(IGNORE)
    o = app_site.origin = origin.Origin("shop", checkout=d)
    origin.chown_tree(d, app_site.user)
    origin.route(app_site.user)
    api = API.Api()
    show("Api.git_save: repository %s (the sandbox's own), branch main, deploy script" % o.url,
         api.git_save, {"site_id": sid, "repo": o.url, "branch": "main", "script": SCRIPT},
         expect=lambda r: r["status"] is True)
    with open(o.work + "/routes/web.php") as f:
        routes = f.read()
    o.commit({"routes/web.php": routes + ABOUT}, "About page")
    show("a second commit pushed to the repository", lambda: o.head()[1], expect=lambda h: h.endswith("About page"))
    with app_site.served():
        show("GET http://shop.example.com/about before the deploy: not there yet", lambda: app_site.get("/about")[0],
             expect=404)
        r = show("Api.deploy({'site_id': %d}): the app lives in one folder, so a pull and the script" % sid,
                 api.deploy, {"site_id": sid})
        print("\n>>> the job's live log, its commands")
        rec = jobs.done(jobs.follow(r["data"]["job"], show, lambda line: line.startswith(("$ ", "Done", "FAILED"))))
        show("the job's status and git.last of the app's record",
             lambda: (rec["status"], C.load_state()["apps"][str(sid)]["git"]["last"]),
             expect=lambda r: r[1]["ok"] is True and r[1]["commit"].endswith("About page"))
        # PHP-FPM's OPcache looks at changed files again every 2 seconds (revalidate_freq)
        deadline = time.time() + 5
        while app_site.get("/about")[0] == 404 and time.time() < deadline:
            time.sleep(0.2)
        show("GET http://shop.example.com/about after the deploy", app_site.page, "/about",
             expect=lambda t: t.startswith("HTTP 200") and "deployed in place" in t)
