"""The job actions of the panel, each against a baseline in the same run:
- Api.job_log at the end of a 1 GiB log against a 1 MiB log (the same
  512 KiB window is read);
- Api.jobs over a jobs folder of 20,000 records with a site filter that
  matches nothing, against the same listing in CPython (os.listdir, sort,
  json.load of the 400 newest)."""
import benchlib

import json
import os
import time

import qm_api as API
import qm_common as C
import qm_jobs as J

RECORDS = 20000


def bench_job_log(api):
    big, small = "20240102-000000-00000b", "20240102-000000-00000a"
    for jid in (big, small):
        J._save({"id": jid, "type": "artisan", "site_id": "1", "params": {}, "title": "T", "status": "done",
                 "created": 1, "result": None, "error": ""})
    benchlib.big_and_small_log(J._lpath(big), J._lpath(small))
    o = benchlib.best(lambda: api.job_log({"id": big, "offset": "0"}), 7, 20)
    b = benchlib.best(lambda: api.job_log({"id": small, "offset": "0"}), 7, 20)
    benchlib.report("Api.job_log: 1 GiB log vs 1 MiB log", o, b, 1.2)
    for jid in (big, small):
        os.unlink(J._lpath(jid))
        os.unlink(J._jpath(jid))


def python_jobs(site_id):
    names = sorted((n for n in os.listdir(C.JOBS) if n.endswith(".json")), reverse=True)
    out = []
    for n in names[:400]:
        try:
            with open(os.path.join(C.JOBS, n)) as f:
                rec = json.load(f)
        except (OSError, ValueError):
            continue
        if rec and str(rec.get("site_id")) == site_id:
            out.append(rec)
            if len(out) >= 40:
                break
    return out


def bench_jobs(api):
    t = int(time.time()) - 3600
    for i in range(RECORDS):
        jid = "20240101-%06d-%06x" % (i // 100, i)
        J._save({"id": jid, "type": "artisan", "site_id": str(1 + i % 10), "params": {"args": ["migrate"]},
                 "title": "Artisan: migrate", "status": "done", "created": t, "result": None, "error": "",
                 "pid": 1000 + i, "started": t, "ended": t + 5})
    time.sleep(2.2)   # records settled before they are read, as every ended job's are
    api.jobs({"site_id": "999"})   # cold pass fills the cache
    o = benchlib.best(lambda: api.jobs({"site_id": "999"}), 5)
    b = benchlib.best(lambda: python_jobs("999"), 3)
    benchlib.report("Api.jobs over %d records, a filter matching nothing (warm)" % RECORDS, o, b, 0.1)


def main():
    try:
        C.ensure_dirs()
        api = API.Api()
        bench_job_log(api)
        bench_jobs(api)
    finally:
        benchlib.cleanup()


if __name__ == "__main__":
    main()
