// The Composer audit: Composer's security report over an app's locked
// packages, run as the site user, kept as the app's audit.json, and one
// alert that lists the advisories the previous result did not have.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// {at, advisories, abandoned}, {error, at} when Composer gave no report,
// null when the app has no composer.lock or the tool copy of Composer is
// not usable. A time-out or a command that cannot start raises.
QM_API Json run_audit(const Json& site, const Json& a, const std::string& user, const std::string& php);
// run_audit stored as audit.json and its new advisories alerted; the result.
QM_API Json audit_tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php);

inline constexpr double AUDIT_TIMEOUT = 120;
inline constexpr std::size_t AUDIT_ALERT_LINES = 10;

}  // namespace qm::monitor
