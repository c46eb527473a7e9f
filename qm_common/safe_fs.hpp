// Root working in folders that site users write. A user can plant a link or
// swap an entry at any moment, so these helpers never follow a link they did
// not check: opens use O_NOFOLLOW, walks go by descriptors (openat, fstatat,
// fchownat with AT_SYMLINK_NOFOLLOW), and a resolved path is accepted only
// inside a given folder. Callers: permissions, home and log folders, wrappers.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"

namespace qm::common {

// Opens path without following a link in its last component. -1 on failure
// (errno set); the caller decides whether that is an error.
QM_API Fd open_nofollow(const std::string& path, int flags, mode_t mode = 0);

// Opens the folder `name` inside dirfd for listing, refusing a link.
QM_API Fd open_dir_at(int dirfd, const char* name);

// Opens an absolute, already resolved folder path one component at a time
// from "/", following no link on the way: a path that a link was swapped into
// after it was resolved fails (ELOOP or ENOTDIR) instead of leading elsewhere.
QM_API Fd open_resolved_dir(const std::string& real);

// The real path of `path` when it lies strictly inside one of `folders`
// (each resolved too); nullopt otherwise or when it cannot be resolved.
QM_API std::optional<std::string> resolve_inside(const std::string& path,
                                                 const std::vector<std::string>& folders);
// Plain text test on resolved paths: real is folder itself or below it.
QM_API bool path_within(const std::string& real, const std::string& folder, bool strict);

// Owner and mode changes of an entry of dirfd that never follow a link; 0 or -1 (errno).
QM_API int chown_at(int dirfd, const char* name, uid_t uid, gid_t gid);
QM_API int chmod_at(int dirfd, const char* name, mode_t mode);

// Top-down walk of the folder open at `top`: `entry` sees every entry of every
// folder reached (fstatat without following links), a sub-folder before it is
// entered. Only real folders are entered (opened with O_NOFOLLOW, never by a
// path), so a link or a swapped entry cannot lead the walk out of the tree.
// A folder that cannot be opened or listed is passed over.
using WalkEntry = std::function<void(int dirfd, const char* name, const struct stat& st)>;
QM_API void walk_tree(Fd top, const WalkEntry& entry);

// Replaces path with data: writes path + ".tmp" (exclusive between writers by
// a lock on the temporary file, never through a link), sets mode exactly,
// renames it over path and syncs the folder before the lock is let go.
QM_API void replace_file(const std::string& path, const std::string& data, mode_t mode);

}  // namespace qm::common
