// The per-app monitor run of the minute upkeep: the four cheap checks every
// minute, each guarded on its own, then the certificate check every 12 hours
// and the Composer audit every 24, their start times kept in marks.json.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "units.hpp"

namespace qm::monitor {
using qm::Json;

// Audits a pass of the upkeep starts at most: after an install every app's
// audit is due at once, and hundreds of Composers at a time would swamp the
// server.
inline constexpr int AUDIT_STARTS = 4;

// Seconds a pass waits for systemd-run in all, over all its audit starts
// (with --no-block it answers at once): a busy systemd must not hold the
// pass for the other apps.
inline constexpr double AUDIT_START_WAIT = 5;

// What the upkeep's pass hands every app's run so that a due audit runs
// beside the pass (start_audit) instead of in it: `left` more may be tried
// in this pass, waiting `wait` more seconds in all. An app whose audit runs
// already starts none and counts it as this day's; an app left over, or
// whose audit did not start, keeps its audit due (its mark unchanged) for a
// later pass, which meets the apps in the same order, so none starves.
struct AuditStarts {
    int left = AUDIT_STARTS;
    double wait = AUDIT_START_WAIT;
};

class Probes;

// One run for one app; errors of the checks end as action log lines. The
// uptime check takes the app's probe from probes when it holds one. Without
// audits a due audit runs inside the run, under the app's audit lock (none
// while another audit of the app runs).
QM_API void tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php,
                 Procs& P, Probes* probes = nullptr, AuditStarts* audits = nullptr);

inline constexpr double SSL_EVERY = 43200;
inline constexpr double AUDIT_EVERY = 86400;

}  // namespace qm::monitor
