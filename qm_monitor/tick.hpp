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

class Probes;

// One run for one app; errors of the checks end as action log lines. The
// uptime check takes the app's probe from probes when it holds one.
QM_API void tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php,
                 Procs& P, Probes* probes = nullptr);

inline constexpr double SSL_EVERY = 43200;
inline constexpr double AUDIT_EVERY = 86400;

}  // namespace qm::monitor
