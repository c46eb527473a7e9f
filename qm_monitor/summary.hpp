// What the panel shows of an app's monitoring at a glance, from what the
// minute upkeep stored: uptime figures, the certificate, open issues and the
// last Composer audit. Reads only (the certificate live only when no check
// was ever stored).
#pragma once
#include <optional>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// {state, since, last, percent_24h, avg_ms, checks} of uptime.json.
QM_API Json uptime_summary(const Json& sid);
// The stored audit result, or null.
QM_API Json audit_result(const Json& sid);
// {uptime, ssl, issues_open, audit}; issues_open counted from the store
// unless the caller read it already.
QM_API Json summary(const Json& sid, const Json& site, std::optional<long long> issues_open = std::nullopt);

}  // namespace qm::monitor
