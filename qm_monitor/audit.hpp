// The Composer audit: Composer's security report over an app's locked
// packages, run as the site user, kept as the app's audit.json, and one
// alert that lists the advisories the previous result did not have. The
// panel runs it in its own process; the upkeep starts it beside its pass,
// in a process of its own (audit_app), at most one per app at a time.
#pragma once
#include <string>
#include <vector>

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

// Whether the app has anything to audit: a regular composer.lock in its
// folder (a link to one counts) and a usable tool copy of Composer.
QM_API bool auditable(const Json& a);

// The upkeep's audit of one app, run by plugin/audit.py with the site id:
// under the app's audit lock (when another process holds it, an audit of
// the app runs already and nothing is done), the app's record, website, PHP
// version and site user as the upkeep finds them, then audit_tick. A website
// gone or an app no longer monitored: nothing is done. A failure is the
// action log line "<site name>: composer audit failed: <error>".
QM_API void audit_app(const Json& site_id);
// Whether an audit_app of the app runs now (its lock is held).
QM_API bool audit_running(const Json& site_id);
// Starts audit_app for the website's app in a process of its own and
// returns without waiting: in the transient unit audit_unit where systemd
// runs the machine (the upkeep's service ends whatever stays in its
// cgroup), else detached in a session of its own, from the panel folder.
// TimeoutError when systemd-run takes over 30 seconds.
QM_API void start_audit(const Json& site);
QM_API std::string audit_unit(const Json& site_id);   // "quillmoor-audit-<id>"
// PY, PLUGIN/audit.py, the site id.
QM_API std::vector<std::string> audit_command(const Json& site_id);

inline constexpr double AUDIT_TIMEOUT = 120;
inline constexpr std::size_t AUDIT_ALERT_LINES = 10;

}  // namespace qm::monitor
