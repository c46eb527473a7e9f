// Root working in folders that site users write. A user can plant a link or
// swap an entry at any moment, so these helpers never follow a link they did
// not check: opens use O_NOFOLLOW, walks go by descriptors (openat, fstatat,
// fchownat with AT_SYMLINK_NOFOLLOW), and a resolved path is accepted only
// inside a given folder. Callers: permissions, home and log folders, wrappers.
#pragma once
#include <fcntl.h>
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

// What open_confined opens: a regular file for reading (O_NONBLOCK, so a FIFO
// or device swapped in never blocks) or a folder for listing.
enum class Opened { file, folder };

// Opens path resolving every link by hand. Once the walk enters a folder that
// anyone but root can change (the website folder, a site user's log folder),
// what path names must lie strictly inside that folder, wherever the links on
// the way point; otherwise, or when it is not of the wanted kind, an empty Fd.
// *last_was_link tells whether the last component was a link.
QM_API Fd open_confined(const std::string& path, Opened kind = Opened::file, bool* last_was_link = nullptr);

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

// Every read of a file a site user controls has its bound fixed before the
// read starts: read_capped takes the rest of the open file fd into out when
// its size (fstat) is at most max_bytes, and never reads more than one byte
// past the bound, so a file grown meanwhile (or a sparse one of any size)
// costs at most that. failed leaves errno set.
enum class ReadCapped { read, too_big, failed };
QM_API ReadCapped read_capped(int fd, std::size_t max_bytes, std::string& out);

// The whole of a regular file opened with open_confined, when it holds at most
// max_bytes; nullopt when it cannot be opened or read, or is bigger.
QM_API std::optional<std::string> read_confined(const std::string& path, std::size_t max_bytes);
// At most the first max_bytes of the regular file at path (the rest is not
// read). Folder links on the way are followed, since an app's vendor tree may
// link a framework installed elsewhere; a link as the last component is not,
// and a FIFO or device is refused without blocking. Only for reads whose
// result says nothing of the file beyond a version-like match.
QM_API std::optional<std::string> read_regular_head(const std::string& path, std::size_t max_bytes);

// The path the kernel gives for an open descriptor ("" when it has none).
QM_API std::string fd_path(int fd);

// The real path of `path` when it lies strictly inside one of `folders`
// (each resolved too); nullopt otherwise or when it cannot be resolved.
QM_API std::optional<std::string> resolve_inside(const std::string& path,
                                                 const std::vector<std::string>& folders);
// Plain text test on resolved paths: real is folder itself or below it.
QM_API bool path_within(const std::string& real, const std::string& folder, bool strict);

// The uid pin_checked is told an entry is handed to when it goes to nobody
// new (a flag or a mode changed, a file read).
inline constexpr uid_t TO_NOBODY = (uid_t)-1;

// Pins the entry `name` of dirfd for root to change, given `seen`, its status
// read by name without following a link (a walk's listing status serves).
// An entry other than a folder whose status shows a second link is refused
// (EMLINK): its other name may be another site's file. The name is then
// opened with O_NOFOLLOW|O_CLOEXEC and `flags` (O_PATH: never blocks, reads
// nothing) and kept only when the descriptor shows the same device, inode and
// file type and, for anything but a folder, a single link read while the
// entry opened never left the name: the folder is watched (inotify) from
// before the open until after that read (else ESTALE). So a hard link of
// someone else's file renamed over the name, and removed once root has opened
// it, is never what root changes. Before that read the watch waits for any
// change of the folder under way (it holds the folder's lock until it has
// told the watch), through a listing that takes the lock shared: the
// folder's user can keep listings of a huge folder running without end, and
// those it does not wait for, only for a change queued behind them.
// `to` is the user the entry is handed to (TO_NOBODY: none). With it, and
// while /proc/sys/fs/protected_hardlinks reads 1, an entry whose descriptor
// shows that no other user can have linked it in (that user owns it already,
// or nobody but its owner may write it) is kept without the watch and its
// wait. Without `to` nothing is left out. Where no watch can be had, only an
// entry that user owns already is kept, or, hard links protected, one nobody
// but its owner may write. *now (when given) receives the descriptor's status.
QM_API Fd pin_checked(int dirfd, const char* name, const struct stat& seen, int flags = O_PATH,
                      struct stat* now = nullptr, std::optional<uid_t> to = std::nullopt);
// Whether pin_checked would watch the folder for an entry whose status read
// by name is `seen` (and so may wait there): one other users could have
// linked in. A caller that pins many entries of one user's folder in a
// shared loop budgets these.
QM_API bool pin_watches(const struct stat& seen, std::optional<uid_t> to);

// For tests only, reached by no module's Python surface: pin_checked as if
// protected_hardlinks read `protected_hardlinks` (-1: unreadable; -2: what it
// really reads) and, with no_watch, as if no watch could be had.
namespace pin_testing {
QM_API void pretend(int protected_hardlinks, bool no_watch);
}

// Owner and mode changes of an entry of dirfd that never follow a link; 0 or
// -1 (errno). The entry is pinned by pin_checked on its status read by name
// (for uid; TO_NOBODY for a mode) and changed through that descriptor.
// chmod_at refuses a link itself (EOPNOTSUPP).
QM_API int chown_at(int dirfd, const char* name, uid_t uid, gid_t gid);
QM_API int chmod_at(int dirfd, const char* name, mode_t mode);
// The pinning those two do, for a caller that makes both changes: the entry
// read by name, then pinned by pin_checked for the user `to`, else an empty
// Fd (errno set); *is_link tells a link. Then changes through that descriptor.
QM_API Fd pin_changeable(int dirfd, const char* name, bool* is_link, uid_t to);
QM_API int chown_pinned(int fd, uid_t uid, gid_t gid);
QM_API int chmod_pinned(int fd, mode_t mode);   // not for a link

// Hands the link that root has just made at `name` of dirfd, with the text
// `target`, to uid:gid through a descriptor of that very link: what stands
// there must still be a link of root's with that text and a single name. The
// user may have renamed another entry over the name meanwhile (a hard link to
// someone else's file, say); that is left as it is: -1 with errno ESTALE.
// Other failures: -1 with their errno. *made (when given) receives the link's
// stat, so a caller can tell later whether a name still holds it.
QM_API int chown_new_link(int dirfd, const char* name, const std::string& target, uid_t uid, gid_t gid,
                          struct stat* made = nullptr);
// The same for a folder root has just made: still a real folder of root's,
// changed through its descriptor, which is returned (empty Fd, errno ESTALE
// or the failure's, otherwise).
QM_API Fd chown_new_dir(int dirfd, const char* name, uid_t uid, gid_t gid);

// One record of the getdents64 system call, which lists a folder open by
// descriptor in large batches (the listing walks read whole folders at once).
struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Top-down walk of the folder open at `top`: `entry` sees every entry of every
// folder reached (fstatat without following links), a sub-folder before it is
// entered. Only real folders are entered (opened with O_NOFOLLOW, never by a
// path), so a link or a swapped entry cannot lead the walk out of the tree.
// A folder that cannot be opened or listed is passed over.
// With helpers, a large tree is walked by up to that many more threads, so
// `entry` must then be safe to call from several at once; its first exception
// stops the walk and is thrown here.
using WalkEntry = std::function<void(int dirfd, const char* name, const struct stat& st)>;
QM_API void walk_tree(Fd top, const WalkEntry& entry, unsigned helpers = 0);
// Helpers worth giving walk_tree on this machine.
QM_API unsigned walk_helpers();

// Deletes the entry `name` of dirfd and, when it is a real folder, everything
// below it, walking by descriptors: links (at the top or anywhere below) are
// removed themselves, never followed. Errors are passed over; false when
// something could not be removed.
QM_API bool remove_tree_at(int dirfd, const char* name);
// remove_tree_at on the parent folder of path (opened without following a link
// in its last component).
QM_API bool remove_tree(const std::string& path);

// Replaces path with data: writes path + ".tmp" (exclusive between writers by
// a lock on the temporary file, never through a link), sets mode exactly,
// renames it over path and syncs the folder before the lock is let go.
QM_API void replace_file(const std::string& path, const std::string& data, mode_t mode);

// The whole content of the entry `name` of dirfd when it is a regular file of
// at most max_bytes: opened without following a link and without blocking
// on a FIFO; nullopt when it is missing, something else, bigger or unreadable.
QM_API std::optional<std::string> read_regular_at(int dirfd, const char* name, std::size_t max_bytes);

// os.path.realpath (not strict): every link along path resolved, relative
// targets taken from the link's folder; from a component that does not
// exist on, the rest is kept as written ("." and ".." folded).
QM_API std::string real_path_loose(const std::string& path);

// Replaces the entry `name` of the folder open at dirfd with data: a fresh
// temporary file beside it (name + stem + six random hex digits, created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted there is written through),
// owner (when given) and mode set on its descriptor, synced, renamed over
// name. Whatever stood at name (a file, a link) is replaced, never followed.
// On failure the temporary file is removed. `shown` names the folder in errors.
// Returns the written file's descriptor (open for writing), so a caller can
// tell whether name still names it.
struct QM_API Owner {
    uid_t uid;
    gid_t gid;
};
QM_API Fd replace_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data,
                       mode_t mode, const std::optional<Owner>& owner, const std::string& stem = ".tmp");

// A new file `name` in dirfd made with O_CREAT|O_EXCL|O_NOFOLLOW and mode,
// holding data (mode set again on the descriptor). OsError EEXIST when
// anything, a link included, stands there.
QM_API void create_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data,
                      mode_t mode);

// A path below a base folder, resolved by resolve_beneath.
struct QM_API Beneath {
    Fd fd;              // O_PATH descriptor of what path names; empty when a part is missing
    std::string path;   // base's real path and the resolved rest (missing parts as written)
};
// Resolves path, which names base or lies below it (as written, or below
// base's real path), one component at a time from base's real folder with
// no-follow opens: a link is followed only to a place inside base (an
// absolute target must lie below base or its real path) and ".." never climbs
// above base. Anything else is a UserError "<path> points outside <base>.".
// A missing component ends the walk (fd empty, the rest kept as written with
// "." and ".." folded), or with make_dirs is made as a folder (mode 0777 less
// the umask) and entered. A missing base gives real_path_loose(path).
QM_API Beneath resolve_beneath(const std::string& base, const std::string& path, bool make_dirs = false);

}  // namespace qm::common
