// The log check: what an app's Laravel logs gained since the last run, split
// into entries, its error entries merged into the issue store, and the alerts
// for new and recurring issues and for error spikes.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// One entry of a Laravel log: header time stamp, level, the rest of the
// header line, and the header with at most 59 following lines.
struct QM_API LogEntry {
    std::string t, level, first, full;
};
QM_API std::vector<LogEntry> parse_entries(std::string_view text);
// The same walk, handing each entry to fn; `full` is built only for the
// entries whose level `want` accepts (others get it empty).
QM_API void each_entry(std::string_view text, const std::function<bool(std::string_view level)>& want,
                       const std::function<void(LogEntry&)>& fn);

// (issues created or reopened, error entries read).
QM_API std::pair<long long, long long> scan_logs(Json& st, const Json& site, const Json& a);

inline constexpr std::size_t LOG_FILES = 3;
inline constexpr long long FIRST_READ = 262144;
inline constexpr long long MAX_READ = 8388608;
inline constexpr double HOLD_BACK_S = 2;
inline constexpr std::size_t ENTRY_LINES = 60;
inline constexpr double SPIKE_EVERY = 3600;

}  // namespace qm::monitor
