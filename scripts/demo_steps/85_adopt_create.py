"""Bringing apps under management through the entry script: adopting a website's app, and creating one from a local repository."""
import importlib
import os
import time

import panel

import qm_common as C
import qm_jobs as J

from demo_steps.checks import check

entry_calls = importlib.import_module("demo_steps.80_panel_api").entry_calls
# What the admin types: an HTTPS address with a token. git gets the token
# apart from the address, and the site user's git maps the host to the
# demo's local bare repositories (the create step made blog.git there).
HOST = "https://git.example.test/"
ADDRESS = "https://demo:s3cret-token@git.example.test/blog.git"


def run(show):
    root = os.environ["QUILLMOOR_ROOT"]
    p = panel.Panel()
    legacy = p.add_site("legacy.example.com", php="83")
    p.laravel_app(p.site_path(legacy))
    check(str(legacy) not in C.load_state()["apps"], "website %d is managed already" % legacy)
    home = C.user_home("www")
    with open(home + "/.gitconfig", "w") as f:
        f.write('[url "file://%s/repos/"]\n\tinsteadOf = %s\n' % (root, HOST))

    entry_calls(show, [("adopt?site_id=%d" % legacy, False),
                       ("adopt?site_id=00%d" % legacy, True),   # the same website, managed now
                       ("create_app?domain=News.Example.com&php=83&source=git&repo=%s&branch=main&app_name=News"
                        % ADDRESS, False),
                       ("create_app?domain=news.example.com&php=83&source=empty", True)])   # its name is taken
    show("the adopted app's record", lambda: C.load_state()["apps"][str(legacy)],
         expect=lambda r: r["dir"] == p.site_path(legacy) and r["created_by"] == "adopt")

    sid = [s["id"] for s in C.aa_sites() if s["name"] == "news.example.com"][0]
    job = J.listing(1, str(sid))[0]
    deadline = time.time() + 120
    while J.get(job["id"])["status"] in ("queued", "running") and time.time() < deadline:
        time.sleep(0.2)
    job = J.get(job["id"])
    show("the create job: its title, how it ended, and the address it was given (its token kept from the log)",
         lambda: (job["title"], job["status"], job["error"], job["params"]["repo"]),
         expect=lambda r: r[1] == "done" and "s3cret" not in r[0])
    show("the job log's first lines", lambda: J.log_text(job["id"])[0].splitlines()[:4],
         expect=lambda lines: "s3cret" not in "".join(lines) and lines[1].startswith("$ git clone"))
    show("the new app's record and web root", lambda: (
        C.load_state()["apps"][str(sid)]["status"], C.site_root("news.example.com", "")),
        expect=("ready", p.site_path(sid) + "/public"))
