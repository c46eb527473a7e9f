// What systemd runs for one worker: the Artisan argument list, the shared
// FrankenPHP launcher, and the template unit text around the worker's shell
// line. apply_worker writes the unit; these only build texts (and make sure
// of the PHP wrappers, the user's home and the launcher they rely on).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::procs {

using qm::Json;
using qm::common::SiteInfo;

// The argument list of a queue worker, Horizon, Reverb or Octane on Swoole or
// RoadRunner; nullopt for Octane on FrankenPHP and custom daemons. Pure.
QM_API std::optional<std::vector<std::string>> worker_argv(const std::string& php, const Json& w);

// The launcher's four lines (a shell script shared by every app).
QM_API std::string octane_launcher_text();
// Writes the launcher when its text differs and returns the command line
// that starts this worker's Octane on FrankenPHP through it.
QM_API std::string octane_frankenphp_cmd(const std::string& php, const Json& w, const std::string& home,
                                         const Json& site_id, const Json& wid);

// The whole template unit text (25 lines). Refuses (UserError) an app folder,
// site name, site user or record value holding CR, LF or NUL.
QM_API std::string worker_unit_text(const SiteInfo& site, const std::string& d, const std::string& user,
                                    const std::string& php, const Json& wid, const Json& w);

// One word of a POSIX shell line (shlex.quote).
QM_API std::string quote(const std::string& s);
// "%" doubled, for unit lines in which systemd expands specifiers.
QM_API std::string unit_escape(const std::string& s);

// Whether a shell line holds a comment: an unquoted, unescaped "#" that
// starts a word. Errs towards yes where the shell's grammar is richer.
QM_API bool has_shell_comment(const std::string& cmd);
// A custom daemon's shell line with its output appended to the log:
// "<cmd> >> <log> 2>&1", or, when the command holds a comment that would
// swallow that, "exec >> <log> 2>&1; <cmd>".
QM_API std::string custom_line(const std::string& cmd, const std::string& logp);
// The ExecStart= value that has systemd hand `line` to /bin/sh -c exactly:
// the shell word with backslash, "$" and "%" escaped for systemd.
QM_API std::string exec_start(const std::string& line);

}  // namespace qm::procs
