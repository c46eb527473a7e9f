// Following a job's log by byte offset: what was written since the offset,
// at most the newest 512 KiB, decoded with U+FFFD for broken characters and
// with terminal escape sequences removed, and the offset for the next poll.
#pragma once
#include <string>
#include <utility>

#include "qm_common/errors.hpp"

namespace qm::jobs {

inline constexpr long long LOG_WINDOW = 524288;

// (text, next offset); ("", 0) on any failure (no log, an offset that stays negative).
QM_API std::pair<std::string, long long> log_text(const std::string& jid, long long offset = 0);

}  // namespace qm::jobs
