/*
 * Runs one app's monitoring pass: logs, uptime, workers and scheduler on each call, then
 * certificate and audit when their marks are old enough. A check that throws is logged by guarded,
 * so the later checks and the final save still happen, while errors raised before the first check
 * reach the caller. The marks are read once, changed in memory and written back.
 */
#include "tick.hpp"

#include <chrono>
#include <functional>

#include "audit.hpp"
#include "certificate.hpp"
#include "log_scan.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/pytext.hpp"
#include "store.hpp"
#include "uptime.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::text_of;
using text::truthy;

namespace {

// A check's failure costs one log line; the run goes on.
void guarded(const std::string& prefix, const std::function<void()>& check) {
    try {
        check();
    } catch (const std::exception& e) {
        C::log(prefix + e.what());
    }
}

// A missing or non-numeric mark reads as 0, the epoch, which makes its check due at once.
double mark(const Json& marks, const char* key) {
    const Json& v = member(marks, key);
    return v.is_number() ? v.get<double>() : 0;
}

}  // namespace

void tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php, Procs& P,
          Probes* probes, AuditStarts* audits) {
    const std::string sid = sid_text(text::at(site, "id"));
    if (const Json& m = member(a, "monitor"); truthy(m) && !m.is_object())
        throw UserError("the app's monitor settings are not an object");
    if (!truthy(member(app_cfg(a), "enabled"))) return;
    const std::string name = text_of(text::at(site, "name"));
    Json marks = rj(sid, "marks.json", Json::object());
    if (!marks.is_object()) marks = Json::object();
    const double now = C::now_f();

    const std::pair<const char*, std::function<void()>> checks[] = {
        {"logs", [&] { scan_logs(st, site, a); }},
        {"uptime", [&] { uptime_tick(st, site, a, probes); }},
        {"workers", [&] { workers_tick(st, site, a, P); }},
        {"scheduler", [&] { scheduler_tick(st, site, a, P); }},
    };
    for (const auto& [check, fn] : checks) guarded(name + ": monitor " + check + " failed: ", fn);

    if (now - mark(marks, "ssl") > SSL_EVERY) {
        // Moved before the check runs, so a failing check waits the full interval instead of
        // repeating on the next run.
        marks["ssl"] = now;
        guarded(name + ": ssl check failed: ", [&] { ssl_tick(st, site, a); });
    }
    if (now - mark(marks, "audit") > AUDIT_EVERY) {
        const std::string failed = name + ": composer audit failed: ";
        if (!audits) {
            marks["audit"] = now;
            // Saved before the audit runs inside this call, so that a process that dies during it
            // does not start the same audit again on its next run.
            wj(sid, "marks.json", marks);
            guarded(failed, [&] {
                try {
                    audit_locked(st, site, a, user, php);
                } catch (const LockBusy&) {
                    // the app's audit runs in another process: the day's
                }
            });
        } else {
            // Nothing to audit, or the app's audit runs already: the day's,
            // and nothing started. The mark moves once an audit started.
            bool start = false;
            // If either call throws, start stays false and done becomes true: the failure is
            // logged and the audit waits for the next day.
            guarded(failed, [&] { start = auditable(a) && !audit_running(sid); });
            bool done = !start;
            if (start && audits->left > 0 && audits->wait > 0) {
                --audits->left;
                const auto t0 = std::chrono::steady_clock::now();
                // If this throws, done stays false and the audit remains due, but the attempt has
                // used up one of left.
                guarded(failed, [&] { done = start_audit(site, audits->wait); });
                // A start that takes 1.5 s of 5 leaves 3.5 for the other apps. An overrun makes
                // wait negative, which the test above treats as used up.
                audits->wait -= std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            if (done) {
                marks["audit"] = now;
                wj(sid, "marks.json", marks);
            }
        }
    }
    // Needed when only the ssl mark moved; if the audit branch just saved the same marks, wj finds
    // the text unchanged.
    wj(sid, "marks.json", marks);
}

}  // namespace qm::monitor
