// Running programs as the caller (root): an argument list, never a shell
// line; both streams captured as text; a time limit; and a failure text that
// names the program and ends with the tail of what it printed.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "json.hpp"
#include "process.hpp"

namespace qm::common {

// (exit code, standard output, standard error); a signal gives minus its number.
struct QM_API CommandResult {
    int code = 0;
    std::string out, err;
};

struct QM_API RunOpts {
    bool check = true;
    Json timeout = 600;                   // seconds; null: no limit
    std::optional<std::string> input;     // nullopt: stdin inherited
    Json env = nullptr;                   // object of texts; null: the caller's
    std::optional<std::string> cwd;
};

QM_API CommandResult run(const std::vector<std::string>& cmd, const RunOpts& opts = {});
// Starts spec with both streams on pipes (stdin fed with input when given,
// else spec's own), collects them as text within timeout; TimeoutError when
// it runs out. Of each stream the last `keep` bytes stay; out_cut, when
// given, says whether the standard output held more. A spec with a session
// of its own is watched while it runs (WatchedGroup) and at the limit ended
// with its whole group.
QM_API CommandResult run_captured(const std::vector<std::string>& cmd, SpawnSpec& spec,
                                  const std::optional<std::string>& input, const Json& timeout,
                                  std::size_t keep = CAPTURE_KEEP, bool* out_cut = nullptr);
QM_API CommandResult systemctl(const std::vector<std::string>& args, bool check = false);
QM_API bool has_systemd();

// "<name> failed: <tail>": stderr if not empty, else stdout, stripped and cut
// to its last `limit` characters.
QM_API std::string failure_text(const std::string& program, const std::string& out,
                                const std::string& err, std::size_t limit = 800);
// "Command '['sleep', '5']' timed out after 0.2 seconds"
QM_API std::string timeout_text(const std::vector<std::string>& cmd, const Json& timeout);
// Captured bytes as text: UTF-8 with replacement, universal newlines.
QM_API std::string output_text(const std::string& bytes);
// Environment entries "K=V" from a mapping (values as their str() text).
QM_API std::vector<std::string> env_entries(const Json& env);
// Seconds of a timeout value: infinite for null (no limit); invalid_argument
// for a value that is no number.
QM_API double timeout_seconds(const Json& timeout);
// The checks the interpreter makes before starting anything: UserError
// "illegal environment variable name" for a name holding "=", "embedded null
// byte" for a NUL in an argument, an environment entry or the folder.
QM_API void check_command(const std::vector<std::string>& argv, const Json& env,
                          const std::optional<std::string>& cwd);

}  // namespace qm::common
