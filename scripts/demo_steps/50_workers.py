"""Workers and the scheduler: a checked worker record, its systemd unit, and the app's cron file."""
import os

import qm_apps as A
import qm_common as C
import qm_procs as P

from demo_steps import app_site


def run(show):
    st = C.load_state()
    sid = str(app_site.site_id)
    rec, site, d, user, php = A.app_ctx(st, sid)
    os.makedirs(C.UNIT_DIR, exist_ok=True)
    os.makedirs(P.CRON_DIR, exist_ok=True)

    show("clean_worker({'name': 'Mail/Jobs!', 'queue': 'mail,default', 'processes': '2'})",
         P.clean_worker, {"name": "Mail/Jobs!", "queue": "mail,default", "processes": "2"},
         expect=lambda w: (w["name"], w["processes"]) == ("MailJobs", 2))
    show("clean_worker({'queue': 'high, default'}) refuses the blank", P.clean_worker, {"queue": "high, default"},
         refused=True)
    show("clean_worker({'kind': 'reverb'}, st=state): the first free port from PORT_BASE",
         lambda: P.clean_worker({"kind": "reverb"}, st=st)["port"], expect=P.PORT_BASE)
    w = P.clean_worker({"name": "mail", "queue": "mail,default", "processes": 2})
    show("worker_argv(%r, w)" % php, P.worker_argv, php, w,
         expect=lambda a: a[1:3] == ["artisan", "queue:work"] and "--queue=mail,default" in a)
    show("worker_unit_text(site, %r, %r, %r, '1', w): the template unit %s" % (d, user, php, P.unit_file(sid, 1)),
         P.worker_unit_text, site, d, user, php, "1", w, expect=lambda t: "\nUser=www\n" in t)
    show("worker_unit_text with a custom command holding quotes, $ and %", P.worker_unit_text, site, d, user, php,
         "2", P.clean_worker({"kind": "custom", "command": "php artisan pulse:check --tag='a b' --home=\"$HOME\" --pct=100%"}),
         expect=lambda t: '--home="$$HOME" --pct=100%%' in t)
    show("worker_unit_text with a line feed in the app folder is refused",
         P.worker_unit_text, site, d + "\nUser=root", user, php, "1", w, refused=True)
    P.apply_scheduler(site, d, user, php, True)
    show("apply_scheduler(site, ..., True): the demo app's cron file %s" % P.cron_file(sid),
         lambda: open(P.cron_file(sid)).read(), expect=lambda t: "php artisan schedule:run" in t)
    show("scheduler_status(%s, True): no stamp yet" % sid, P.scheduler_status, sid, True,
         expect=lambda s: (s["last"], s["installed"]) == (0, True))

    # --- units in systemd (the stand-in systemctl records and answers) ---
    import systemd
    systemd.reset()
    show("apply_worker(site, ..., '1', w): the systemctl calls", lambda: (
        P.apply_worker(site, d, user, php, "1", w), [" ".join(c) for c in systemd.calls()])[1],
         expect=lambda calls: calls[0] == "daemon-reload" and calls[-1].startswith("enable --now"))
    show("worker_status(%s, '1', w)" % sid, P.worker_status, sid, "1", w,
         expect=lambda s: (s["status"], s["running"]) == ("running", 2))
    systemd.clear_calls()
    show("apply_worker again with the same record: no daemon-reload, nothing restarted", lambda: (
        P.apply_worker(site, d, user, php, "1", w), [" ".join(c) for c in systemd.calls()])[1],
         expect=lambda calls: "daemon-reload" not in calls and not [c for c in calls if "restart" in c])
    w3 = dict(w, processes=3)
    show("apply_worker with processes 3, then worker_status", lambda: (
        P.apply_worker(site, d, user, php, "1", w3), P.worker_status(sid, "1", w3))[1],
         expect=lambda s: s["running"] == 3)

    # --- a Reverb front, tested and reloaded by the real nginx ---
    ngx = app_site.nginx
    with app_site.served():
        st = C.load_state()
        reverb = P.clean_worker({"kind": "reverb", "name": "ws"}, st=st, site_id=sid, wid="2")
        a = dict(rec, workers={"1": w3, "2": reverb})
        ngx.clear_calls()
        show("apply_nginx(site, a) with a Reverb worker on port %d" % reverb["port"], P.apply_nginx, site, a,
             expect=True)
        show("the snippet %s" % P.ext_conf_path(site), lambda: open(P.ext_conf_path(site)).read(),
             expect=lambda t: "proxy_pass http://127.0.0.1:%d;" % reverb["port"] in t)
        show("the vhost's include line", lambda: [l for l in open(C.site_conf(site["name"])).read().splitlines()
                                                  if "Quillmoor" in l], expect=lambda lines: len(lines) == 1)
        show("nginx calls: the real nginx tested and reloaded", ngx.calls, expect=[["-t"], ["-s", "reload"]])
        ngx.clear_calls()
        show("apply_nginx(site, a) again: nothing written, no reload", lambda: (P.apply_nginx(site, a), ngx.calls()),
             expect=(False, []))
