// The app's .env: reading it from the app folder, and taking out, setting and
// checking single values in its text. Only read_env touches the disk; the
// others work on text alone, so any thread may call them.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::apps {

// The most of a .env (or of a .env.example made into one) root reads: the
// site user sets the file's size, not root's memory.
inline constexpr std::size_t ENV_FILE_MAX = 1 << 20;

// The text of <d>/.env, decoded as UTF-8 with U+FFFD for bad bytes and with
// CR LF and lone CR read as LF; nullopt when it cannot be read or is bigger
// than ENV_FILE_MAX. Never throws.
// Runs as root in folders that site users write: once the walk to the file
// enters such a folder, links (shared/.env in the releases layout) are
// followed only to a regular file inside that folder.
QM_API std::optional<std::string> read_env(std::string_view d) noexcept;

// The value that the first line setting `key` gives (quotes removed, \" and
// \\ inside double quotes read back as " and \, a trailing " # note" cut
// from unquoted values); nullopt when no line sets it.
QM_API std::optional<std::string> env_get(std::string_view text, std::string_view key);

// `text` with key=value written over the first line that sets the key or has
// it commented out, else appended. The value is double-quoted when it needs
// to be. A key or value holding CR or LF is a UserError: it would become a
// second line for every reader of the file.
// A value that is not text is written as the interpreter's str() of it (5, True).
QM_API std::string env_set(std::string_view text, std::string_view key, const Json& value);

// The warnings the panel shows with the .env editor; nullopt means no file.
QM_API std::vector<std::string> env_warnings(const std::optional<std::string>& text);

// `text` with "# " put before every line after the first one that sets
// `key` (or has it commented out) that sets it too, so that first line is
// the only one a reader of the file takes.
QM_API std::string env_comment_later(std::string_view text, std::string_view key);

}  // namespace qm::apps
