// Deploys of an app that lives in one folder: the admin's deploy script run
// line by line as the site user, the migration preview with its safety
// snapshot (which the release job runs too), and the in-place deploy job
// that pulls, previews, runs the script and records the app's last deploy.
#pragma once
#include <exception>
#include <optional>
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/paths.hpp"
#include "qm_deploy/snapshots.hpp"

namespace qm::jobs {
using qm::Json;

// Every line of script (carriage returns dropped, each line stripped, empty
// and "#" lines skipped) as "/bin/sh -c <line>" through step in cwd, shown as
// written; the first failing line raises the step's error.
QM_API void run_script(const Json& job, const std::string& user, const std::string& cwd, const std::string& php,
                       const Json& script, const Json& genv);

// The preview of pending migrations when script holds "artisan migrate",
// and a database snapshot when some are pending (or the preview failed) and
// the app's snapshot switch is on. The snapshot's id, or nullopt.
QM_API std::optional<std::string> pre_migrate(const Json& job, const Json& a, const Json& site,
                                              const std::string& cwd, const std::string& user,
                                              const std::string& php, const Json& script);

// Rethrows failure with note appended to its text, or, for a failure shown
// with its trace, writes the note to the job's log first and rethrows it as
// it stands.
[[noreturn]] QM_API void rethrow_noting(std::exception_ptr failure, const std::string& jid, const std::string& note);

// text with every terminal escape sequence (ESC "[" [0-9;?]* letter) removed, in one pass.
QM_API std::string strip_ansi(const std::string& text);

// The git environment of a deploy: git_env plus every folder counted safe.
QM_API Json deploy_git_env(const std::string& user, const Json& site_id);

QM_API Json do_deploy(Json& job);

// The object a[key], or an empty one when a holds none there.
QM_API const Json& member_obj(const Json& a, const char* key);
using qm::common::limit_knob;

// How long one script line may run, in seconds.
inline constexpr int SCRIPT_TIMEOUT = 3600;

}  // namespace qm::jobs
