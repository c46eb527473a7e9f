"""The panel's door: the installed entry script answering actions as the panel calls them."""
import json
import os
import subprocess
import sys

import qm_common as C

from demo_steps import app_site
from demo_steps.checks import check

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# What the panel does for POST /plugin?action=a&name=quillmoor&s=<method>:
# its own interpreter, in its folder, imports the plugin's entry script by
# name, makes one instance and calls the method with its request object.
PANEL_CALLS = r"""
import json, os, sys
plugin_dir, calls = sys.argv[1], sys.argv[2:]
sys.path.insert(0, plugin_dir)
import public
import quillmoor_main
plugin = quillmoor_main.quillmoor_main()
import qm_api
print(json.dumps(os.path.dirname(qm_api.__file__)))
for call in calls:
    method, _, fields = call.partition("?")
    get = public.dict_obj()
    for pair in filter(None, fields.split("&")):
        k, _, v = pair.partition("=")
        setattr(get, k, v)
    print(json.dumps(getattr(plugin, method)(get)))
"""


def entry_calls(show, calls):
    """Each (call, refused) of calls, "method?field=value&...", made through
    the installed entry script in one interpreter of the panel's kind; shown
    and checked as show does (refused: the reply must be a refusal). The
    replies, in order."""
    env = dict(os.environ, PYTHONPATH=C.PANEL + "/class")
    out = subprocess.run([sys.executable, "-c", PANEL_CALLS, C.PLUGIN] + [c for c, _ in calls], cwd=C.PANEL,
                         env=env, stdout=subprocess.PIPE, universal_newlines=True, check=True,
                         timeout=120).stdout.splitlines()
    lib = json.loads(out[0])
    print("    qm_api loaded from " + lib)
    check(lib == C.PLUGIN + "/lib/python%d.%d" % sys.version_info[:2], "qm_api came from " + lib)
    replies = [json.loads(line) for line in out[1:]]
    for (call, refused), reply in zip(calls, replies):
        method, _, fields = call.partition("?")
        show("s=%s %s" % (method, fields), lambda: reply, refused=refused)
    return replies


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
        show("the installed plugin folder and its info.json", lambda: (sorted(os.listdir(C.PLUGIN)), f.read()),
             expect=lambda r: "quillmoor_main.py" in r[0] and '"name": "quillmoor"' in r[1])
    entry_calls(show, [("fix_permissions?site_id=%d" % sid, False),
                       ("fix_web_root?site_id=%d" % sid, False),
                       ("fix_permissions?", True),
                       ("fix_web_root?site_id=999", True),
                       ("fix_permissions?site_id=12a", True)])
    show("the log's owner and mode, the rewrite file, and what the record keeps for a later restore", lambda: (
        os.stat(log).st_uid, oct(os.stat(log).st_mode & 0o777), open(rewrite).read(),
        C.load_state()["apps"][str(sid)].get("rewrite_before")),
        expect=lambda r: r[0] != 0 and "/index.php" in r[2] and "=404" in r[3])
