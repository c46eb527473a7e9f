"""Deploy on push: git settings and the hook switched on through the entry script, then a push through nginx deploys the new commit."""
import hashlib
import hmac
import http.client
import importlib
import json
import sys
import time

import hook_listener
import ports
import qm_common as C
import qm_jobs as J

from demo_steps import app_site

ROUTE = "\nRoute::get('/pushed', function () {\n    return 'deployed on push';\n});\n"


def run(show):
    with app_site.served():
        on_push(show)


def on_push(show):
    entry_calls = importlib.import_module("demo_steps.80_panel_api").entry_calls
    jobs = importlib.import_module("demo_steps.60_jobs")
    sid, o = app_site.site_id, app_site.origin   # the shop's repository, from the in-place step
    entry_calls(show, [("git_save?site_id=%d&repo=%s&branch=main&script=php artisan optimize" % (sid, o.url), False),
                       ("webhook_set?site_id=%d&on=1" % sid, False)])
    hook = C.load_state()["apps"][str(sid)]["deploy"]["webhook"]
    import qm_hook as H
    url = H.hook_url(C.aa_site(sid), sid, hook["token"])
    show("the hook URL the git host is given", lambda: url, expect=lambda u: hook["token"] in u)
    show("the nginx location in front of the listener", lambda: open(H.conf_path(C.aa_site(sid))).read(),
         expect=lambda t: "proxy_pass http://127.0.0.1:%d;" % H.PORT in t)
    with open(o.work + "/routes/web.php") as f:
        routes = f.read()
    o.commit({"routes/web.php": routes + ROUTE}, "Pushed page")
    show("a new commit in the repository", lambda: o.head()[1], expect=lambda h: h.endswith("Pushed page"))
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
            show("a push signed with a wrong secret is refused", push, {"X-Hub-Signature-256": "sha256=" + "0" * 64},
                 expect=lambda r: r[0] == 403)
            answer = show("a push signed with the app's secret starts a deploy", push, {"X-Hub-Signature-256": sig},
                          expect=lambda r: r[0] == 202)
            jid = json.loads(answer[1])["job"]
            show("the job it started", lambda: {k: J.get(jid)[k] for k in ("type", "site_id", "params", "title")},
                 expect=lambda j: j["type"] == "deploy" and j["params"]["trigger"] == "webhook")
            show("a second push at once is turned away", push, {"X-Hub-Signature-256": sig},
                 expect=lambda r: r[0] == 429)
        finally:
            listener.stop()
    print("\n>>> the push's deploy job, its commands")
    jobs.done(jobs.follow(jid, show, lambda line: line.startswith(("$ ", "Done", "FAILED"))))
    deadline = time.time() + 5   # PHP-FPM's OPcache looks at changed files again every 2 seconds
    while app_site.get("/pushed")[0] == 404 and time.time() < deadline:
        time.sleep(0.2)
    show("GET http://shop.example.com/pushed after the push", app_site.page, "/pushed",
         expect=lambda t: t.startswith("HTTP 200") and "deployed on push" in t)
