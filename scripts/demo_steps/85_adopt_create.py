"""Bringing apps under management through the entry script: adopting a website's app, and creating one from a local repository."""
import importlib
import os
import subprocess
import sys
import time

import panel

import qm_common as C
import qm_jobs as J

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PANEL_CALLS = importlib.import_module("demo_steps.80_panel_api").PANEL_CALLS
# What the admin types: an HTTPS address with a token. The site user's git
# maps it to the demo's local bare repository (made by the create step).
ADDRESS = "https://demo:s3cret-token@git.example.test/blog.git"


def run(show):
    root = os.environ["QUILLMOOR_ROOT"]
    p = panel.Panel()
    legacy = p.add_site("legacy.example.com", php="83")
    p.laravel_app(p.site_path(legacy))
    os.makedirs(C.HOMES + "/www", exist_ok=True)
    with open(C.HOMES + "/www/.gitconfig", "w") as f:
        f.write('[url "file://%s/repos/blog.git"]\n\tinsteadOf = %s\n' % (root, ADDRESS))

    env = dict(os.environ, PYTHONPATH=C.PANEL + "/class")
    subprocess.run([sys.executable, "-c", PANEL_CALLS, C.PLUGIN,
                    "adopt?site_id=%d" % legacy,
                    "adopt?site_id=00%d" % legacy,
                    "create_app?domain=News.Example.com&php=83&source=git&repo=%s&branch=main&app_name=News"
                    % ADDRESS,
                    "create_app?domain=news.example.com&php=83&source=empty"],
                   cwd=C.PANEL, env=env, check=True, timeout=120)
    show("the adopted app's record", lambda: C.load_state()["apps"][str(legacy)])

    sid = [s["id"] for s in C.aa_sites() if s["name"] == "news.example.com"][0]
    job = J.listing(1, str(sid))[0]
    deadline = time.time() + 120
    while J.get(job["id"])["status"] in ("queued", "running") and time.time() < deadline:
        time.sleep(0.2)
    job = J.get(job["id"])
    show("the create job: its title, how it ended, and the address it was given",
         lambda: (job["title"], job["status"], job["error"], job["params"]["repo"]))
    show("the job log's first lines", lambda: J.log_text(job["id"])[0].splitlines()[:4])
    show("the new app's record and web root", lambda: (
        C.load_state()["apps"][str(sid)]["status"], C.site_root("news.example.com", "")))
