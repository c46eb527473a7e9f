// The fixed tables and patterns of the panel actions: the one-click Artisan
// actions, the report-only Artisan commands that run while the panel waits,
// and the three name patterns checked before a value reaches a command, a
// domain or a log path. All are read-only and shared by every call.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/regex.hpp"

namespace qm::api {

using qm::Json;

// key -> [the Artisan arguments, the job's title], in the table's order.
QM_API const Json& ARTISAN_ACTIONS();
// key -> the Artisan arguments of a command that only reports.
QM_API const Json& QUICK();

// A custom Artisan command's name (its first word).
inline constexpr const char* CMD_RE_TEXT = R"(^[a-z][a-z0-9:_\-]*$)";
// A website's domain name, already lower-cased.
inline constexpr const char* DOMAIN_RE_TEXT =
    R"(^(?=.{1,200}$)([a-z0-9]([a-z0-9\-]{0,61}[a-z0-9])?\.)+[a-z0-9][a-z0-9\-]{0,61}[a-z0-9]$)";
// The key of a log the log actions may read or clear.
inline constexpr const char* LOG_KEYS_TEXT =
    R"(^(laravel:[A-Za-z0-9_.\-]+|worker:\d+|schedule|nginx_error|nginx_access)$)";

// Compiled once. `$` also matches before a final line feed, as in the
// interpreter's re: check outside input with fullmatch.
QM_API const qm::Regex& CMD_RE();
QM_API const qm::Regex& DOMAIN_RE();
QM_API const qm::Regex& LOG_KEYS();

}  // namespace qm::api
