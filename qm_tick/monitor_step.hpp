// The pass's call of the per-app monitor run, which reads worker and
// scheduler status through the workers service it is handed.
#pragma once
#include <string>

#include "qm_common/json.hpp"
#include "qm_monitor/uptime.hpp"

namespace qm::tick {
using qm::Json;

// The app's uptime check takes its probe from probes, started before the walk.
void monitor_app(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php,
                 qm::monitor::Probes& probes);

}  // namespace qm::tick
