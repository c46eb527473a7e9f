/*
 * Puts new contents under a name by writing a temporary file beside it and renaming that over the
 * name, so a reader sees the old file or the new one, not half of either. replace_file uses one
 * fixed temporary name and a lock to queue its writers; replace_at works from an open folder with
 * a random name and needs no lock. create_at writes straight to a name that must be free.
 */
#include "replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "path_text.hpp"
#include "safe_open.hpp"
#include "util.hpp"

namespace qm::common {

void replace_file(const std::string& path, const std::string& data, mode_t mode) {
    const std::string tmp = path + ".tmp";
    for (;;) {
        // No O_TRUNC here: another writer may be filling this file under its lock, so it is
        // emptied only once the lock is ours.
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!f) throw OsError(errno, tmp);
        while (::flock(f.fd, LOCK_EX) != 0)
            if (errno != EINTR) throw OsError(errno, tmp);
        // Another writer may have renamed this very file while we waited.
        struct stat mine, now;
        if (::fstat(f.fd, &mine) != 0) throw OsError(errno, tmp);
        // The locked file may by now stand at path, and writing it would change the live file in
        // place. Start over with whatever tmp names now.
        if (::lstat(tmp.c_str(), &now) != 0 || !same_inode(now, mine)) continue;
        if (::ftruncate(f.fd, 0) != 0) throw OsError(errno, tmp);
        write_all(f.fd, data, tmp);
        // The umask trims the mode given to open, and a leftover temporary file keeps its old one.
        if (::fchmod(f.fd, mode) != 0) throw OsError(errno, tmp);
        // The data must be on disk before the rename, or a crash could leave path naming an
        // incomplete file.
        if (::fsync(f.fd) != 0) throw OsError(errno, tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw OsError(errno, tmp, path);
        sync_dir(path);  // durable before the next writer may go on
        return;          // the lock goes with the descriptor
    }
}

Fd replace_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data, mode_t mode,
                const std::optional<Owner>& owner, const std::string& stem) {
    std::string tmp;
    Fd f;
    // Only a taken name is tried again, with new random digits; after 22 attempts, or at once on
    // another error, it throws.
    for (int tries = 0; !f; ++tries) {
        tmp = name + stem + random_hex(3);
        // Nobody but the creating user can open the file until its owner and mode are set below.
        f = Fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f && (errno != EEXIST || tries > 20)) throw OsError(errno, join_name(shown, tmp));
    }
    try {
        write_all(f.fd, data, join_name(shown, tmp));
        if (owner && ::fchown(f.fd, owner->uid, owner->gid) != 0) throw OsError(errno, join_name(shown, tmp));
        // Set after fchown, because a change of owner can clear the set-user-ID and set-group-ID
        // bits.
        if (::fchmod(f.fd, mode) != 0) throw OsError(errno, join_name(shown, tmp));
        if (::fsync(f.fd) != 0) throw OsError(errno, join_name(shown, tmp));
        if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0)
            throw OsError(errno, join_name(shown, tmp), join_name(shown, name));
    } catch (...) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        throw;
    }
    return f;
}

void create_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data, mode_t mode) {
    const std::string path = join_name(shown, name);
    Fd f(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) throw OsError(errno, path);
    write_all(f.fd, data, path);
    // With umask 022 a mode of 0666 is created as 0644; this makes it 0666.
    if (::fchmod(f.fd, mode) != 0) throw OsError(errno, path);
}

}  // namespace qm::common
