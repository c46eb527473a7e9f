/*
 * Judges an app's queue workers and scheduler from what the caller's Procs reports, and turns the
 * result into alerts. workers_tick keeps a short history per worker in workers.json and compares
 * the newest sample with it, while scheduler_tick keeps none and goes by the last run's age and
 * the reported status. A problem and its all-clear go to alert_once under the same key, the
 * all-clear with a final false.
 */
#include "units.hpp"

#include "alerts.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/pytext.hpp"
#include "store.hpp"

namespace qm::monitor {
using text::member;
using text::text_of;
using text::truthy;

namespace {

// Reads a count from loosely typed JSON: 2.9 gives 2, true gives 1 and null gives 0. Other kinds
// are turned into text and parsed.
long long int_of(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return (long long)v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_null()) return 0;
    return text::parse_int(text_of(v));
}

const char* const WORKER_LOG_HINT = "See its log in Quillmoor (Queue workers > Log).";

}  // namespace

long long restart_total(const Json& status) {
    long long total = 0;
    if (const Json& procs = member(status, "procs"); procs.is_array())
        for (const Json& p : procs) total += int_of(member(p, "restarts"));
    return total;
}

void workers_tick(Json& st, const Json& site, const Json& a, Procs& P) {
    const std::string sid = sid_text(text::at(site, "id"));
    Json hist = rj(sid, "workers.json", Json::object());
    if (!hist.is_object()) hist = Json::object();
    const long long now = qm::common::now_s();
    const Json& workers = member(a, "workers");
    if (workers.is_object()) {
        for (auto it = workers.begin(); it != workers.end(); ++it) {
            const std::string wid = it.key();
            const Json& w = *it;
            // A disabled worker gets no sample, and its stored history stays untouched.
            if (!truthy(member(w, "enabled"))) continue;
            const Json s = P.worker_status(sid, wid, w);
            const long long rs = restart_total(s);
            const long long running = int_of(member(s, "running"));
            // h refers into hist, so what is set on it is part of the save at the end. A new
            // worker id starts as null and becomes an object on the next line.
            Json& h = hist[wid];
            if (!h.is_object()) h = Json::object();
            Json samples = Json::array();
            if (const Json& old = member(h, "samples"); old.is_array())
                for (const Json& smp : old)
                    if (smp.is_array() && smp.size() == 3 && smp[0].is_number() &&
                        (double)now - smp[0].get<double>() <= (double)WORKER_WINDOW)
                        samples.push_back(smp);
            samples.push_back(Json::array({now, rs, running}));
            h["samples"] = samples;
            const std::size_t n = samples.size();
            const long long first_rs = int_of(samples[0][1]);
            // Restart totals of 2, 4 and 7 over three samples give 7 - 2 = 5, which counts as a
            // loop. A total that fell gives a negative difference and does not.
            const bool loop = n > 2 && rs - first_rs >= CRASH_RESTARTS;
            // samples[n - 1] is the one just added, so this asks for two samples in a row without
            // a process; a single zero raises nothing.
            const bool down = running == 0 && n >= 2 && int_of(samples[n - 2][2]) == 0;
            const std::string key = "worker-" + wid;
            const std::string title = text_of(text::at(site, "name")) + ": worker \"" + text_of(member(w, "name")) + "\"";
            // Tested before down because a looping worker can also show no process, and both share
            // one key.
            if (loop)
                alert_once(st, sid, key, std::string("worker"), title + " keeps crashing",
                           std::to_string(rs - first_rs) + " restarts in 10 minutes. " + WORKER_LOG_HINT);
            else if (down)
                alert_once(st, sid, key, std::string("worker"), title + " is down",
                           std::string("No process is running. ") + WORKER_LOG_HINT);
            else if (text_of(member(s, "status")) == "running" && n > 2)
                alert_once(st, sid, key, std::string("worker"), title + " is running again", "All processes are up.",
                           false);
        }
    }
    // An exception from worker_status skips this save, leaving the file as the previous run wrote
    // it.
    wj(sid, "workers.json", hist);
}

void scheduler_tick(Json& st, const Json& site, const Json& a, Procs& P) {
    const std::string sid = sid_text(text::at(site, "id"));
    const Json& sch = member(a, "scheduler");
    if (!truthy(sch) || !truthy(member(sch, "enabled"))) return;
    const Json s = P.scheduler_status(sid, true);
    const long long last = int_of(member(s, "last"));
    const std::string name = text_of(text::at(site, "name"));
    const long long age = qm::common::now_s() - last;
    // A last of 0 is not judged by age, which would count from the epoch. An age of exactly 600 is
    // not late yet; 660 is reported as 11 minutes.
    if (last != 0 && age > SCHEDULER_LATE) {
        const long long mins = age / 60;
        alert_once(st, sid, "scheduler", std::string("scheduler"), name + ": scheduler not running",
                   "php artisan schedule:run last ran " + std::to_string(mins) + " minutes ago.");
    } else if (text_of(member(s, "status")) == "ok") {
        alert_once(st, sid, "scheduler", std::string("scheduler"), name + ": scheduler running again",
                   "It runs every minute again.", false);
    }
}

}  // namespace qm::monitor
