"""Workers and the scheduler: a checked worker record, its systemd unit, and the app's cron file."""
import os

import qm_apps as A
import qm_common as C
import qm_procs as P


def run(show):
    st = C.load_state()
    sid = sorted(st["apps"], key=int)[0]
    rec, site, d, user, php = A.app_ctx(st, sid)
    os.makedirs(C.UNIT_DIR, exist_ok=True)
    os.makedirs(P.CRON_DIR, exist_ok=True)

    show("clean_worker({'name': 'Mail/Jobs!', 'queue': 'mail,default', 'processes': '2'})",
         P.clean_worker, {"name": "Mail/Jobs!", "queue": "mail,default", "processes": "2"})
    show("clean_worker({'queue': 'high, default'}) refuses the blank", P.clean_worker, {"queue": "high, default"})
    show("clean_worker({'kind': 'reverb'}, st=state): the first free port from PORT_BASE",
         lambda: P.clean_worker({"kind": "reverb"}, st=st)["port"])
    w = P.clean_worker({"name": "mail", "queue": "mail,default", "processes": 2})
    show("worker_argv(%r, w)" % php, P.worker_argv, php, w)
    show("worker_unit_text(site, %r, %r, %r, '1', w): the template unit %s" % (d, user, php, P.unit_file(sid, 1)),
         P.worker_unit_text, site, d, user, php, "1", w)
    show("worker_unit_text with a custom command holding quotes, $ and %", P.worker_unit_text, site, d, user, php,
         "2", P.clean_worker({"kind": "custom", "command": "php artisan pulse:check --tag='a b' --home=\"$HOME\" --pct=100%"}))
    show("worker_unit_text with a line feed in the app folder",
         P.worker_unit_text, site, d + "\nUser=root", user, php, "1", w)
    P.apply_scheduler(site, d, user, php, True)
    show("apply_scheduler(site, ..., True): the demo app's cron file %s" % P.cron_file(sid),
         lambda: open(P.cron_file(sid)).read())
    show("scheduler_status(%s, True): no stamp yet" % sid, P.scheduler_status, sid, True)
