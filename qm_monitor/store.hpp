// The monitor's store: one folder of small JSON files per app under MON, two
// server-wide files beside them, and the two settings types of monitoring
// (the server's alert settings inside the state, an app's monitor settings
// inside its record) completed with their defaults.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/regex.hpp"

namespace qm::monitor {
using qm::Json;

// WORK + "/monitor".
QM_API const std::string& MON();

// Log levels that count as errors.
QM_API const std::vector<std::string>& LEVELS();
QM_API bool is_error_level(std::string_view level);

inline constexpr const char* HEAD_RE_TEXT =
    "^\\[(\\d{4}-\\d\\d-\\d\\d[ T][\\d:.+\\-]+)\\]\\s+[\\w\\-]+\\."
    "(DEBUG|INFO|NOTICE|WARNING|ERROR|CRITICAL|ALERT|EMERGENCY):\\s?(.*)$";
inline constexpr const char* EXC_RE_TEXT = "\\(([\\w\\\\]+)\\(code: [^)]*\\): (.*?) at (\\S.*?):(\\d+)\\)\\s*$";
// Header line of a Laravel log entry (no flags) and the exception context of
// an entry (multi-line).
QM_API const Regex& head_re();
QM_API const Regex& exc_re();

inline constexpr int MAX_ISSUES = 500;

// Alert event keys and their labels, in the order the panel shows them.
QM_API const std::vector<std::pair<std::string, std::string>>& EVENTS();
QM_API const Json& DEFAULT_ALERTS();
QM_API const Json& DEFAULT_MON();

// The app's monitor folder MON/<sid>, made 0700 when missing (MON with it).
// A site id that would name another folder is refused.
QM_API std::string mdir(const Json& sid);
// read_json / write_json of a file in that folder.
QM_API Json rj(const Json& sid, const std::string& name, const Json& def);
QM_API void wj(const Json& sid, const std::string& name, const Json& data);

// The AlertSettings inside st, completed in place with their defaults; the
// reference is to the object in st.
QM_API Json& settings(Json& st);
// A new MonitorConfig: DEFAULT_MON overlaid by the record's `monitor`.
QM_API Json app_cfg(const Json& a);

// The site id as the text that names its folder and keys its marks.
QM_API std::string sid_text(const Json& sid);

}  // namespace qm::monitor
