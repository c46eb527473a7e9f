// The texts the safe file helpers read and build around paths: the
// /proc/self/fd/N name of a descriptor and the path the kernel gives for it,
// the text of a link, a path taken apart into its names. Shared by opening,
// resolving and pinning (safe_open.hpp, resolve.hpp, pin.hpp).
#pragma once
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace qm::common {

// "/proc/self/fd/N": a name that reaches what the descriptor is open on
// (for the calls that take no descriptor), built without allocating.
struct ProcFd {
    char text[32];
    explicit ProcFd(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// The path the kernel gives for an open descriptor ("" when it has none).
QM_API std::string fd_path(int fd);

// The text of the link `name` in dirfd (AT_FDCWD: a path), whatever its
// length; "" when it cannot be read (errno set; no link has an empty text).
QM_API std::string read_link(int dirfd, const char* name);

// The names of path ("/"-separated, empty ones dropped) put in front of parts.
QM_API void push_front_parts(std::deque<std::string>& parts, std::string_view path);

// dir + "/" + name, without doubling the slash of "/".
QM_API std::string join_name(const std::string& dir, const std::string& name);

}  // namespace qm::common
