// Queue workers that follow their backlog: once a minute the upkeep reads
// how many jobs wait in a worker's queues (the app's own queue:monitor) and
// grows the worker at once to what the backlog needs, or shrinks it by one
// after three low readings in a row. The low readings between minutes are
// kept in the counters file, keyed "<site id>:<worker id>".
#pragma once
#include <optional>
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::procs {

using qm::Json;
using qm::common::SiteInfo;

// Jobs waiting in the worker's queues, summed over the sizes queue:monitor
// prints; nullopt when it fails or prints none. Runs as the site user, 60 s.
QM_API std::optional<long long> queue_size(const SiteInfo& site, const std::string& d, const std::string& user,
                                           const std::string& php, const Json& w);

// One minute's step for one worker: changes w (processes, last_size) and
// low_counts in place, applies the new count without restarting running
// instances and logs the change. nullopt when the backlog could not be
// read (nothing changes then). When applying fails, processes and the
// counter get back their values before the call and the failure is raised.
QM_API std::optional<long long> autoscale(const SiteInfo& site, const Json& a, const std::string& user,
                                          const std::string& php, const Json& wid, Json& w, Json& low_counts);

// WORK/autoscale.json, its map (empty on any failure) and its writing.
QM_API std::string counters_file();
QM_API Json load_counters();
QM_API void save_counters(const Json& counts);

}  // namespace qm::procs
