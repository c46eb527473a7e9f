// JSON-shaped records: objects keep their member order, as the panel's
// interpreter keeps dict order.
#pragma once
#include <cstddef>

#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::ordered_json;
}

namespace qm::json {
// The deepest nesting of containers the system reads, and so the deepest it
// writes: a value nested deeper is refused before anything is written, so no
// file it writes is later refused by a reader as damaged. Fixed, not the
// interpreter's limit, which differs between versions and with the caller's
// depth.
inline constexpr std::size_t max_depth = 1000;
}  // namespace qm::json
