// Small utilities shared by many modules: the last lines of a file, byte
// counts for display, the server's name and the size of a folder tree.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"
#include "json.hpp"

namespace qm::common {

// Last n lines of a regular file, reading at most max_bytes from its end
// (plus as much again appended meanwhile); [] on failure. Links are followed
// only inside a folder a site user can change (open_confined).
QM_API std::vector<std::string> tail(const std::string& path, long n = 300, long long max_bytes = 2097152);
// "1023 B", "1.2 KB", ... "1024.0 TB"; "-" when n is no number.
QM_API std::string human(const Json& n);
// The host's fully qualified name; "aapanel" when none can be found.
QM_API std::string hostname();
// Bytes of every non-folder entry below path (links count with their own size).
QM_API long long dir_size(const std::string& path);
// The same for the folder open at top (nothing for an empty Fd).
QM_API long long tree_size(Fd top);
// Lower-case hexadecimal text of the bytes.
QM_API std::string hex_of(std::string_view bytes);
// Lower-case hexadecimal text of n bytes from the secure random source.
QM_API std::string random_hex(std::size_t nbytes);
// n bytes from the secure random source in the URL-safe Base64 alphabet,
// without padding (secrets.token_urlsafe): 16 bytes give 22 characters.
QM_API std::string random_urlsafe(std::size_t nbytes);

}  // namespace qm::common
