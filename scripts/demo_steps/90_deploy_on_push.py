"""Deploy on push: git settings and the hook switched on through the entry script, then a push through nginx."""
import hashlib
import hmac
import http.client
import os
import subprocess
import sys
import time

import hook_listener
import ports
import qm_common as C
import qm_jobs as J

from demo_steps import app_site

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(show):
    with app_site.served():
        on_push(show)


def on_push(show):
    panel_api = __import__("demo_steps.80_panel_api", fromlist=["PANEL_CALLS"])
    sid = app_site.site_id
    env = dict(os.environ, PYTHONPATH=C.PANEL + "/class")
    subprocess.run([sys.executable, "-c", panel_api.PANEL_CALLS, C.PLUGIN,
                    "git_save?site_id=%d&repo=https://git.example/you/shop.git&branch=main" % sid,
                    "webhook_set?site_id=%d&on=1" % sid],
                   cwd=C.PANEL, env=env, check=True, timeout=120)
    hook = C.load_state()["apps"][str(sid)]["deploy"]["webhook"]
    import qm_hook as H
    url = H.hook_url(C.aa_site(sid), sid, hook["token"])
    show("the hook URL the git host is given", lambda: url)
    show("the nginx location in front of the listener", lambda: open(H.conf_path(C.aa_site(sid))).read())
    with ports.hook_port():
        listener = hook_listener.Listener([sys.executable, C.PLUGIN + "/hook.py"])
        try:
            body = b'{"ref": "refs/heads/main"}'
            sig = "sha256=" + hmac.new(hook["secret"].encode(), body, hashlib.sha256).hexdigest()

            def push(headers):
                c = http.client.HTTPConnection(app_site.nginx.host, app_site.nginx.port, timeout=10)
                c.request("POST", url.split(app_site.NAME, 1)[1], body=body,
                          headers=dict({"Host": app_site.NAME, "X-GitHub-Event": "push"}, **headers))
                r = c.getresponse()
                out = (r.status, r.read().decode())
                c.close()
                return out
            for _ in range(50):   # until every worker has the new location
                if push({"X-Hub-Signature-256": "sha256=" + "0" * 64})[0] == 403:
                    break
                time.sleep(0.1)
            show("a push signed with a wrong secret", push, {"X-Hub-Signature-256": "sha256=" + "0" * 64})
            answer = show("a push signed with the app's secret", push, {"X-Hub-Signature-256": sig})
            if isinstance(answer, tuple) and answer[0] == 202:
                import json
                job = J.get(json.loads(answer[1])["job"])
                show("the job it started", lambda: {k: job[k] for k in ("type", "site_id", "params", "title")})
            show("a second push at once", push, {"X-Hub-Signature-256": sig})
        finally:
            listener.stop()
