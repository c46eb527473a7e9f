// JSON-shaped records: objects keep their member order, as the panel's
// interpreter keeps dict order.
#pragma once
#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::ordered_json;
}
