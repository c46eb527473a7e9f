// Root changing an entry by name in a folder a site user writes: the entry
// is pinned (opened and checked to be the one looked at, still under its only
// name) and changed through that descriptor, never by name. The permission
// fix, the log folder and log cut, the .user.ini flag, SSH keys, and the
// links and folders that deploys, layout moves and staging copies make and
// hand over all go through here.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "errors.hpp"
#include "fs.hpp"

namespace qm::common {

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
// The same for a folder root has just made: still a real, empty folder of root's,
// changed through its descriptor, which is returned (empty Fd, errno ESTALE
// or the failure's, otherwise).
QM_API Fd chown_new_dir(int dirfd, const char* name, uid_t uid, gid_t gid);
// The folder root has just made at `name`, open while it is still a real
// folder of root's (else as chown_new_dir fails), for a caller that hands it
// over later through the descriptor.
QM_API Fd open_new_dir(int dirfd, const char* name);

}  // namespace qm::common
