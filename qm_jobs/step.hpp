// One command of a job, run as the site user with its output in the job log:
// a "$ " line that shows it, then everything it prints, byte for byte, up to
// the log's cap. The command writes into a pipe that the job process drains
// into the log; the log's own descriptor never reaches the site user.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// Returns once the command ended with exit code 0. JobError "\"<cmd>\" ended
// with exit code N. See the log above." for another end; CommandError
// "Stopped after N minutes." at the time limit (its whole group ended).
// A git command is started with the addresses in argv freed of their user
// information, which git gets through a credential helper (GitCredentials);
// the log and the error show argv as given, masked. A command that needs an
// address's credentials without naming it (a fetch from a remote) passes
// GitCredentials' env() as extra_env. With `code`, the command's exit code
// (minus the signal's number for one a signal ended) is left there before
// the JobError.
QM_API void step(const Json& job, const std::string& user, const std::vector<std::string>& argv,
                 const std::string& cwd, const std::string& php, const Json& timeout = 1800,
                 const Json& extra_env = nullptr, const std::optional<std::string>& show = std::nullopt,
                 int* code = nullptr);

// An argument as the log shows it: the password of an address such as
// https://user:secret@host/ as "***", the rest byte for byte.
QM_API std::string mask_password(const std::string& arg);
// A repository address as titles and replies show it: whatever stands
// before the host of an http(s) address as "***" (https://***@host/...; a
// token alone is a credential too), other addresses as mask_password shows
// them. What is stored and what git receives stay whole.
QM_API std::string mask_credentials(const std::string& text);
// The "$ " line's words: each argument shell-quoted, its credentials masked
// as mask_credentials does, one blank apart. A shown text is masked alike.
QM_API std::string shown_command(const std::vector<std::string>& argv);

}  // namespace qm::jobs
