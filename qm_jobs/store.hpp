// The job store: one record <id>.json and one log <id>.log per background
// job in the jobs folder. Records are shared by the panel, the push listener,
// the job's own process and the minute upkeep without a lock: every write
// replaces the whole file, and every writer but start's first re-reads the
// record just before writing and applies only its own keys.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "qm_common/clock.hpp"
#include "qm_common/errors.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// The job kinds, in order; the runner calls the body "_do_" + kind.
QM_API const std::vector<std::string>& TYPES();
QM_API bool known_type(const std::string& kind);
// Terminal escape sequences removed from log text before it is shown.
inline constexpr const char* ANSI_RE = "\\x1b\\[[0-9;?]*[A-Za-z]";
inline constexpr const char* ID_RE = "^[0-9]{8}-[0-9]{6}-[0-9a-f]{6}$";

QM_API std::string jpath(const std::string& jid);   // JOBS/<jid>.json, unchecked
QM_API std::string lpath(const std::string& jid);   // JOBS/<jid>.log, unchecked
// A text that is a whole job id (a trailing line feed makes it invalid).
QM_API bool valid_id(const Json& jid);
// The record of a valid id, or null (invalid id; missing, unreadable or
// damaged file; a file that holds no JSON object). Never raises for those.
QM_API Json get(const Json& jid);
// Writes the whole record atomically (mode 0600); errors pass to the caller.
QM_API void save(const Json& job);
// Blanks every "password" member of the record's params, at any depth. Each
// write that makes a record final (done or failed) does this first, so no
// ended job keeps one: the runner's, cancel's and the listing's.
QM_API void blank_params(Json& job);
// For a body that has taken what it needs from its params: re-reads the
// record and saves it with those passwords blanked, so a long job does not
// keep one on disk while it runs. A record that is gone stays gone.
QM_API void forget_passwords(const std::string& jid);
// A job record as a reply shows it: a copy whose params hold every
// "password" as "" (keys kept) and whose title and repository parameter show
// the credentials of any repository address masked. Every reply that carries job records uses it.
QM_API Json for_reply(Json job);
// Appends msg, its trailing line feeds reduced to one, to the job's log.
QM_API void say(const std::string& jid, const std::string& msg);
// Whether the job may still run: queued or running, and its runner's pid
// alive, or (no pid yet) fewer than 120 seconds since it was created. A
// record whose runner noted its start (pid_start) counts its pid alive only
// while that number names that very process (runner_by_start).
QM_API bool alive(const Json& job);
// For a record with pid_start: whether pid is its runner, a living process
// that started when the record says; nullopt for a record without one
// (written by an earlier version, which noted no start).
QM_API std::optional<bool> runner_by_start(const Json& job, pid_t pid);
// The record's id as text ("" when it has none).
QM_API std::string id_of(const Json& job);
// Sets every "password" member inside v, at any depth, to "".
QM_API void blank_passwords(Json& v);
// The job's log held with an exclusive flock while a runner takes a queued
// record to running, or a cancel marks a queued record failed, so a cancel
// before the runner began can never be overtaken by it. Empty when the log
// is missing (it is never created for this).
QM_API common::Fd lock_log(const std::string& jid);

// The wall clock of every stamp a job record carries.
using common::now_f;
using common::now_s;

}  // namespace qm::jobs
