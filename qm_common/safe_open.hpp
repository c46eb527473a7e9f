// Opening what a site user may have swapped: never through a link in the
// last component, folders entered one by one by descriptor, and a path that
// leads out of the user's own folder refused. The other safe helpers
// (safe_read.hpp, pin.hpp, walk.hpp) start from these descriptors.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "errors.hpp"
#include "fs.hpp"

namespace qm::common {

// Whether two statuses show the same entry: device and inode.
inline bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens path without following a link in its last component. -1 on failure
// (errno set); the caller decides whether that is an error.
QM_API Fd open_nofollow(const std::string& path, int flags, mode_t mode = 0);

// Opens the folder `name` inside dirfd for listing, refusing a link.
QM_API Fd open_dir_at(int dirfd, const char* name);

// Opens an absolute, already resolved folder path one component at a time
// from "/", following no link on the way: a path that a link was swapped into
// after it was resolved fails (ELOOP or ENOTDIR) instead of leading elsewhere.
QM_API Fd open_resolved_dir(const std::string& real);

// What open_confined opens: a regular file for reading (O_NONBLOCK, so a FIFO
// or device swapped in never blocks) or a folder for listing.
enum class Opened { file, folder };

// Opens path resolving every link by hand. Once the walk enters a folder that
// anyone but root can change (the website folder, a site user's log folder),
// what path names must lie strictly inside that folder, wherever the links on
// the way point; otherwise, or when it is not of the wanted kind, an empty Fd.
// *last_was_link tells whether the last component was a link.
QM_API Fd open_confined(const std::string& path, Opened kind = Opened::file, bool* last_was_link = nullptr);
// Whether an empty Fd from open_confined (errno cleared before the call) is
// for want of descriptors or memory rather than for where the path leads.
inline bool out_of_room(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Opens the regular file at path for reading or writing (flags: O_RDONLY or
// O_WRONLY; never O_CREAT) as a log or a file that a site user may have
// swapped: the folder holding it reached by open_confined (links on the way
// followed only within the user's folder), the file itself opened without
// following a link and without blocking. An empty Fd when it or its folder
// does not exist. A link there is OsError ELOOP, any other failure to open
// its OsError, a FIFO, device or folder UserError "Not a regular file:
// '<path>'", a folder leading elsewhere UserError "'<folder>' leads outside
// its own folder.". Only the final open runs under a caller's FileIdentity.
QM_API Fd open_regular(const std::string& path, int flags);

}  // namespace qm::common
