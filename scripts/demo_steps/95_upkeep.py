"""The minute upkeep: passes over the demo apps through the timer's service command, one after a website was deleted in the panel."""
import os
import re
import subprocess

import nginx
import panel

import qm_common as C

from demo_steps import app_site


def log_from(offset):
    with open(C.LOG_FILE, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace").rstrip("\n")


def run(show):
    p = panel.Panel()
    gone = p.add_site("gone.example.com", php="83")
    rec = {"site_id": gone, "dir": p.site_path(gone), "workers": {}, "scheduler": {"enabled": False}}
    C.update_state(lambda st: st["apps"].__setitem__(str(gone), rec))
    p.delete_site(gone)
    # Every app's website answers where the uptime probe asks, on 127.0.0.1:80.
    names = {s["id"]: s["name"] for s in C.aa_sites()}
    for sid in C.load_state()["apps"]:
        name = names.get(int(sid))
        if name and "listen 127.0.0.1:80;" not in open(p.vhost_path(name)).read():
            nginx.also_on_loopback(p, name)

    with open(C.PLUGIN + "/quillmoor-tick.service") as f:
        unit = f.read()
    cmd = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1).split()
    show("the timer's service runs, as root, every minute", lambda: " ".join(cmd),
         expect=lambda c: c.endswith("/tick.py"))

    def one_pass():
        start = os.path.getsize(C.LOG_FILE) if os.path.exists(C.LOG_FILE) else 0
        subprocess.run(cmd, cwd=C.PANEL, check=True, timeout=300)
        return log_from(start)

    with app_site.served():
        show("one pass (site %d was deleted in the panel): its action log lines" % gone, one_pass,
             expect=lambda t: "site %d was deleted in aaPanel: workers and scheduler removed" % gone in t
             and " is down" not in t)
        show("what each app's units were last written for", lambda: "\n".join(
            "%s: php_seen %r, user_seen %r, units_v %r" % (sid, a.get("php_seen"), a.get("user_seen"), a.get("units_v"))
            for sid, a in sorted(C.load_state()["apps"].items(), key=lambda kv: int(kv[0]))),
            expect=lambda t: str(gone) + ":" not in t)
        mtime = os.stat(C.STATE_FILE).st_mtime_ns
        show("the next pass: units in line, and every app answers", one_pass,
             expect=lambda t: "updated" not in t and " is down" not in t)
        show("state.json left as it was by that pass", lambda: os.stat(C.STATE_FILE).st_mtime_ns == mtime,
             expect=True)
