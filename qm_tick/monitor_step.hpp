// The pass's call of the per-app monitor run, which reads worker and
// scheduler status through the workers service it is handed.
#pragma once
#include <string>

#include "qm_common/json.hpp"

namespace qm::tick {
using qm::Json;

void monitor_app(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php);

}  // namespace qm::tick
