// The Composer audit: Composer's security report over an app's locked
// packages, run as the site user, kept as the app's audit.json, and one
// alert that lists the advisories the last good report did not have. The
// panel runs it in its own process; the upkeep starts it beside its pass,
// in a process of its own (watch_audit); either holds the app's audit lock,
// so one runs per app at a time.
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
// run_audit's result from what `composer audit --format=json` printed: the
// report read from stdout's first "{" on, else {error, at} with the end of
// what it said. A report of an unknown form is a UserError.
QM_API Json audit_of_output(const std::string& out, const std::string& err);
// run_audit stored as audit.json and its new advisories alerted; the result.
// New are those the last good report did not hold: a failure in between
// (audit.json holding its error) keeps that report in AUDIT_GOOD.
QM_API Json audit_tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php);
// audit_tick under the app's audit lock, taken at once: LockBusy naming the
// lock while another audit of the app runs, so Composer never runs twice
// for one app and no advisory is alerted twice.
QM_API Json audit_locked(Json& st, const Json& site, const Json& a, const std::string& user,
                         const std::string& php);
// The advisories a result reports: those kept and those only counted.
QM_API long long advisory_count(const Json& res);
// The lock every audit of the app holds: "audit-<id>".
QM_API std::string audit_lock(const Json& site_id);

// Whether the app has anything to audit: a regular composer.lock in its
// folder (a link to one counts) and a usable tool copy of Composer.
QM_API bool auditable(const Json& a);

// The upkeep's audit of one app, run by plugin/audit.py with the site id:
// under the app's audit lock (when another process holds it, an audit of
// the app runs already and nothing is done), the app's record, website, PHP
// version and site user as the upkeep finds them, then audit_tick. A website
// gone or an app no longer monitored: nothing is done. A failure, raised or
// Composer's answer without a report, is the action log line
// "<site name>: composer audit failed: <error>". From then on the process's
// Composer runs in its process group (run_as's caller_group), which
// watch_audit ends whole.
QM_API void audit_app(const Json& site_id);
// The audit process that the upkeep starts: audit_app in a process group
// (and session) of its own, ended whole when audit_app's process ends or
// once audit_run_limit has passed, so nothing of the audit outlives it,
// Composer least of all, and the app's lock is free again.
QM_API void watch_audit(const Json& site_id);
// Whether an audit of the app runs now (its lock is held).
QM_API bool audit_running(const Json& site_id);
// Starts watch_audit for the website's app in a process of its own and
// returns without waiting for the audit: in the transient unit audit_unit,
// with a run-time limit a little beyond the watch's, where systemd runs the
// machine; else detached in a session of its own; from the panel folder.
// Whether it started: systemd-run failing, or giving no answer within wait
// seconds (then killed), is logged and starts nothing. Where systemd runs
// the audit is never started outside its unit, as whatever stays in the
// upkeep's cgroup ends with the upkeep's service.
QM_API bool start_audit(const Json& site, double wait);
QM_API std::string audit_unit(const Json& site_id);   // "quillmoor-audit-<id>"
// PY, PLUGIN/audit.py, the site id: the watched audit. With RUN_HERE before
// the id, audit_app itself.
QM_API std::vector<std::string> audit_command(const Json& site_id);
inline constexpr const char* RUN_HERE = "--run";

// How long one audit process may run in all: Composer's AUDIT_TIMEOUT with
// room for loading the state and sending the alert. A test root may
// shorten it (QM_AUDIT_RUN_LIMIT).
inline constexpr int AUDIT_RUN_LIMIT = 300;
QM_API Json audit_run_limit();   // seconds
// The last good report while audit.json holds a failure.
inline constexpr const char* AUDIT_GOOD = "audit_good.json";

inline constexpr double AUDIT_TIMEOUT = 120;
inline constexpr std::size_t AUDIT_ALERT_LINES = 10;

}  // namespace qm::monitor
