// The pass's call of the per-app monitor run, which reads worker and
// scheduler status through the workers service it is handed and starts a
// due audit beside the pass, out of the pass's share of audit starts.
#pragma once
#include <string>

#include "qm_common/json.hpp"
#include "qm_monitor/tick.hpp"
#include "qm_monitor/uptime.hpp"

namespace qm::tick {
using qm::Json;

// The app's uptime check takes its probe from probes, started before the
// walk; a due audit is started beside the pass, within what audits allows.
void monitor_app(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php,
                 qm::monitor::Probes& probes, qm::monitor::AuditStarts& audits);

}  // namespace qm::tick
