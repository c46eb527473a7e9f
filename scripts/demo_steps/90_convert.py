"""Zero-downtime layout: the demo's Laravel app converted to releases and back as jobs started from the panel."""
import importlib
import os

import laravel

import qm_api as API
import qm_common as C
import qm_deploy as D
import qm_jobs as J

from demo_steps import app_site
from demo_steps.checks import check

LAYOUT = (".env", "current", "releases", "shared", "storage", "public")


def entries(base):
    out = {}
    for n in LAYOUT:
        p = base + "/" + n
        out[n] = ("-> " + os.readlink(p)) if os.path.islink(p) else ("folder" if os.path.isdir(p) else
                                                                      ("file" if os.path.exists(p) else None))
    return out


def run(show):
    sid, base = str(app_site.site_id), app_site.path
    api = API.Api()
    # Each release is built from the repository: the Deploy tab saves one first.
    C.update_state(lambda st: st["apps"][sid]["git"].update(repo="https://git.example.com/shop.git"))
    # The panel's own settings file, with the framework's folder readable by PHP.
    laravel.user_ini(base)

    with app_site.served():
        convert_and_back(show, sid, base, api)


def convert_and_back(show, sid, base, api):
    jobs = importlib.import_module("demo_steps.60_jobs")
    # Earlier steps left a hand-made configuration cache: the app's own one, as its user builds it.
    for n in ("config.php", "services.php", "packages.php"):
        if os.path.exists(base + "/bootstrap/cache/" + n):
            os.unlink(base + "/bootstrap/cache/" + n)
    show("php artisan config:cache as www: the app's configuration is cached before the move",
         lambda: C.run_as("www", ["php", "artisan", "config:cache"], base, app_site.php)[0], expect=0)
    one_folder = {".env": "file", "current": None, "releases": None, "shared": None, "storage": "folder",
                  "public": "folder"}
    show("the website folder before", entries, base, expect=one_folder)
    steps = (("convert_releases", "current/public", base + "/current", "releases"),
             ("unconvert_releases", "public again", base, "inplace"))
    for action, served, d, mode in steps:
        r = show("Api.%s({'site_id': %s})" % (action, sid), getattr(api, action), {"site_id": sid})
        print("\n>>> the job's live log")
        rec = jobs.done(jobs.follow(r["data"]["job"], show))
        log = J.log_text(rec["id"])[0]
        if action == "convert_releases":
            check("Health check shop.example.com/: HTTP 200" in log and "does not answer" not in log,
                  "the site did not pass the health check after the move")
        show("the job's status and result", lambda: (rec["status"], rec["result"], rec["error"]))
        show("the website folder after", entries, base, expect=lambda e: (e == one_folder) == (mode == "inplace"))
        show("the record's dir and deploy mode", lambda: (C.load_state()["apps"][sid]["dir"],
                                                          C.load_state()["apps"][sid]["deploy"]["mode"]),
             expect=(d, mode))
        show("the site's web root", C.site_root, app_site.NAME, "", expect=d + "/public")
        show("GET http://shop.example.com/health, served from " + served, app_site.page, "/health",
             expect=lambda t: t.startswith("HTTP 200"))
        show("Api.%s again is refused" % action, getattr(api, action), {"site_id": sid}, refused=True)
    show("releases(site): none left", D.releases, C.aa_site(int(sid)), expect=[])
