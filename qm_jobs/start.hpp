// Starting and stopping jobs from the caller's process (the panel, or a
// request thread of the push listener). start writes the queued record and
// an empty log and launches the runner script in a transient systemd unit,
// or detached in a session of its own; cancel stops the job's own unit or
// signals the runner's process group (only while the record's pid still names
// that runner) and records the job as failed.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// UserError "unknown job", or "\"<title>\" is still running for this app.
// Wait for it to finish." (nothing written); TimeoutError when systemd-run
// takes over 30 seconds. Returns the queued record.
QM_API Json start(const std::string& jtype, const Json& site_id = nullptr, const Json& params = nullptr,
                  const Json& title = nullptr);
// UserError "That job is not running."; TimeoutError when stopping the unit
// takes over 60 seconds (the record then stays as it was).
QM_API void cancel(const Json& jid);

QM_API std::string unit_name(const std::string& jid);   // "quillmoor-job-<id>"
// PY, PLUGIN/job.py, the id.
QM_API std::vector<std::string> runner_command(const std::string& jid);

}  // namespace qm::jobs
