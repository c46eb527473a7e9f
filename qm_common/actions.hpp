// The action log: one line per event, "%Y-%m-%d %H:%M:%S <message>", appended
// by every process of the system in one write. Never fails.
#pragma once
#include <string>

#include "errors.hpp"

namespace qm::common {
QM_API void log(const std::string& msg) noexcept;
}
