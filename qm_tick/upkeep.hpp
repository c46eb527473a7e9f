// The minute upkeep: one pass over every managed app, run by the timer's
// service under the "tick" lock. It works on its own copy of the state,
// loaded without a lock at the start, and never saves that copy: at the end
// it merges only its own results (dropped apps, what its units were last
// written for, the auto-scaled counts) into the state file as it then is,
// so whatever panel actions and jobs changed meanwhile stays.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::tick {
using qm::Json;

// Seconds a pass waits for another pass's "tick" lock before it skips.
inline constexpr double TICK_WAIT = 5;

// One pass under the "tick" lock; returns quietly when a lock stays busy.
QM_API void main();
// One pass over all apps. The uptime probes of the monitored apps and the
// backlog readings of the auto-scaled workers start together before the
// walk (the readings end at most READINGS_S after the pass began); each
// app's check and scale step take their own in its turn. The walk's alerts
// are queued, for a sender beside the pass (qm_monitor's outbox.hpp). An
// error in one app's steps goes to the action log as "<website>: upkeep
// failed: <error>" and the next app follows.
QM_API void run();
// Carries the pass's results from its copy st into the fresh state st2:
// the removal of the dropped apps, php_seen, user_seen and units_v, and
// processes and last_size of the workers the pass auto-scaled.
QM_API void merge(const Json& st, Json& st2, const std::vector<std::string>& dropped);
// The worker and scheduler log limit in bytes (log_max_mb MiB, 50 when unset).
QM_API long long log_limit(const Json& st);

}  // namespace qm::tick
