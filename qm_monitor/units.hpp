// The checks of what the workers module runs for an app: its queue workers
// and daemons (crash loops, processes gone, running again) and its Laravel
// scheduler (late runs). The monitor does not load the workers module; its
// caller hands it in as a Procs.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// What the checks ask of the workers module. The site id is decimal text.
struct QM_API Procs {
    virtual ~Procs() = default;
    // SchedulerStatus: {enabled, last, status, ...}.
    virtual Json scheduler_status(const std::string& site_id, bool enabled) = 0;
    // WorkerStatus: {status, running, procs: [{restarts, ...}]}.
    virtual Json worker_status(const std::string& site_id, const std::string& wid, const Json& w) = 0;
};

// Samples every enabled worker into workers.json (a 600-second window) and
// alerts crash loops, workers down and workers running again.
QM_API void workers_tick(Json& st, const Json& site, const Json& a, Procs& P);
// Alerts a switched-on scheduler whose last run is over 600 seconds old, and
// its return.
QM_API void scheduler_tick(Json& st, const Json& site, const Json& a, Procs& P);

// The sum of `restarts` over a WorkerStatus's instances.
QM_API long long restart_total(const Json& status);

inline constexpr long long WORKER_WINDOW = 600;
inline constexpr long long CRASH_RESTARTS = 5;
inline constexpr long long SCHEDULER_LATE = 600;

}  // namespace qm::monitor
