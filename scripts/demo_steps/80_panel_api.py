"""The panel's door: the installed entry script answering actions as the panel calls them."""
import os
import subprocess
import sys

import qm_common as C

from demo_steps import app_site

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# What the panel does for POST /plugin?action=a&name=quillmoor&s=<method>:
# its own interpreter, in its folder, imports the plugin's entry script by
# name, makes one instance and calls the method with its request object.
PANEL_CALLS = r"""
import os, sys
plugin_dir, calls = sys.argv[1], sys.argv[2:]
sys.path.insert(0, plugin_dir)
import public
import quillmoor_main
plugin = quillmoor_main.quillmoor_main()
import qm_api
print("    qm_api loaded from " + os.path.dirname(qm_api.__file__))
for call in calls:
    method, _, fields = call.partition("?")
    get = public.dict_obj()
    for pair in filter(None, fields.split("&")):
        k, _, v = pair.partition("=")
        setattr(get, k, v)
    print("\n>>> s=%s %s" % (method, fields))
    print("    " + repr(getattr(plugin, method)(get)))
"""


def run(show):
    subprocess.run([SRC + "/scripts/install-plugin", SRC + "/build"], check=True, stdout=subprocess.DEVNULL)
    sid = app_site.site_id
    # Something to repair: a log root wrote, and a static rule put back by hand.
    log = C.load_state()["apps"][str(sid)]["dir"] + "/storage/logs/root-wrote-this.log"
    with open(log, "w") as f:
        f.write("x\n")
    os.chmod(log, 0o600)
    rewrite = C.REWRITE_DIR + "/" + app_site.NAME + ".conf"
    with open(rewrite, "w") as f:
        f.write("location / {\n    try_files $uri $uri/ =404;\n}\n")
    with open(C.PLUGIN + "/info.json") as f:
        show("the installed plugin folder and its info.json", lambda: (sorted(os.listdir(C.PLUGIN)), f.read()))
    env = dict(os.environ, PYTHONPATH=C.PANEL + "/class")
    subprocess.run([sys.executable, "-c", PANEL_CALLS, C.PLUGIN,
                    "fix_permissions?site_id=%d" % sid,
                    "fix_web_root?site_id=%d" % sid,
                    "fix_permissions?",
                    "fix_web_root?site_id=999",
                    "fix_permissions?site_id=12a"],
                   cwd=C.PANEL, env=env, check=True, timeout=120)
    show("the log's owner and mode, the rewrite file, and what the record keeps for a later restore", lambda: (
        os.stat(log).st_uid, oct(os.stat(log).st_mode & 0o777), open(rewrite).read(),
        C.load_state()["apps"][str(sid)].get("rewrite_before")))
