#include "pin.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "path_text.hpp"
#include "safe_open.hpp"
#include "walk.hpp"

namespace qm::common {

namespace {

// An inotify instance watching the folder it last pinned an entry in, lent
// to one pinning at a time (a walk's entries of one folder share a watch).
struct Watcher {
    Fd in;
    int wd = -1;
};

std::mutex watchers_mu;
std::vector<std::unique_ptr<Watcher>>& idle_watchers() {
    static auto* idle = new std::vector<std::unique_ptr<Watcher>>();   // lives as long as the process
    return *idle;
}

// What tells that an entry left its name: removed, moved away, replaced.
constexpr uint32_t LEAVES = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

class LentWatcher {
public:
    LentWatcher() {
        {
            std::lock_guard<std::mutex> lk(watchers_mu);
            auto& idle = idle_watchers();
            if (!idle.empty()) {
                w_ = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (!w_) {
            w_ = std::make_unique<Watcher>();
            w_->in = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        }
    }
    ~LentWatcher() {
        if (!w_->in) return;   // none to be had: the next one tries again
        const int saved = errno;   // the pinning's own, for its caller
        {
            std::lock_guard<std::mutex> lk(watchers_mu);
            idle_watchers().push_back(std::move(w_));
        }
        errno = saved;
    }
    LentWatcher(const LentWatcher&) = delete;
    LentWatcher& operator=(const LentWatcher&) = delete;

    // Watches the folder open at dirfd from now on, its queue emptied;
    // false when no watch can be had (no instance or watch left, no /proc).
    bool watch(int dirfd) {
        if (!w_->in) return false;
        events(nullptr);
        // The same folder still watched gives the same watch back.
        const int wd = ::inotify_add_watch(w_->in.fd, ProcFd(dirfd).text, LEAVES | IN_ONLYDIR);
        if (wd < 0) return false;
        if (wd != w_->wd) {
            if (w_->wd >= 0) ::inotify_rm_watch(w_->in.fd, w_->wd);
            w_->wd = wd;
        }
        return true;
    }

    // Reads every event queued; true when one tells that `name` left the
    // watched folder, or that events were lost or the watch is gone.
    bool events(const char* name) {
        alignas(struct inotify_event) char buf[8192];
        bool left = false;
        for (;;) {
            const ssize_t n = ::read(w_->in.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return left;   // EAGAIN: all read
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
                off += (ssize_t)(sizeof(struct inotify_event) + e->len);
                if (e->mask & IN_Q_OVERFLOW) left = true;
                if (e->wd != w_->wd) continue;
                if (e->mask & IN_IGNORED) left = true;
                if (name && e->len && (e->mask & LEAVES) && std::strcmp(e->name, name) == 0) left = true;
            }
        }
    }

private:
    std::unique_ptr<Watcher> w_;
};

// What /proc/sys/fs/protected_hardlinks reads: 1 when only a file's owner (or
// a user who may read and write it) can link it, 0 when anyone can, -1 when
// it cannot be read. Read once: it is the same for every pinning.
int protected_hardlinks_read() {
    static const int value = [] {
        Fd f(::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
        char c = 0;
        if (!f || ::read(f.fd, &c, 1) != 1) return -1;
        return c == '1' ? 1 : c == '0' ? 0 : -1;
    }();
    return value;
}

// Set by the tests' hook only: -2 where nothing is pretended.
std::atomic<int> pretend_protected{-2};
std::atomic<bool> pretend_no_watch{false};

int protected_hardlinks() {
    const int p = pretend_protected.load(std::memory_order_relaxed);
    return p == -2 ? protected_hardlinks_read() : p;
}

// The user the entry is handed to owns it already: nothing of another's.
bool theirs(const struct stat& st, std::optional<uid_t> to) {
    return to && *to != TO_NOBODY && st.st_uid == *to;
}

// While the kernel lets only a file's owner (or a user who may write it)
// link it, an entry nobody but its owner may write was linked in by nobody else.
bool unlinkable(const struct stat& st) {
    return protected_hardlinks() == 1 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Whether the watch can be left out for an entry whose status st shows.
bool needs_no_watch(const struct stat& st, std::optional<uid_t> to) {
    return to && protected_hardlinks() == 1 && (theirs(st, to) || unlinkable(st));
}

// Waits until no change of the folder open at dirfd is under way: each holds
// the folder's lock exclusively until it has told the watches. A listing
// takes that lock shared, so one into a buffer too small for any entry
// waits for such a change, but not for other listings, which a user can
// keep running without end in a huge folder of its own (a rename, which
// takes the lock exclusively, would wait for every one of them). The
// listing is of a descriptor of its own, leaving the caller's position.
// Where none can be had, renaming the name onto itself, which changes
// nothing, takes the lock too.
void settle(int dirfd, const char* name) {
    Fd again(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (again) {
        char none;
        const long r = ::syscall(SYS_getdents64, again.fd, &none, sizeof none);
        // EINVAL: no entry fits; ENOENT: the folder was removed; both after the lock.
        if (r >= 0 || errno == EINVAL || errno == ENOENT) return;
    }
    ::renameat(dirfd, name, dirfd, name);
}

}  // namespace

bool pin_watches(const struct stat& seen, std::optional<uid_t> to) {
    return !S_ISDIR(seen.st_mode) && !needs_no_watch(seen, to);
}

void pin_testing::pretend(int protected_hardlinks, bool no_watch) {
    pretend_protected.store(protected_hardlinks, std::memory_order_relaxed);
    pretend_no_watch.store(no_watch, std::memory_order_relaxed);
}

Fd pin_checked(int dirfd, const char* name, const struct stat& seen, int flags, struct stat* now,
               std::optional<uid_t> to) {
    const bool dir = S_ISDIR(seen.st_mode);
    if (!dir && seen.st_nlink > 1) {
        errno = EMLINK;
        return Fd();
    }
    struct stat st;
    // The name opened, kept only while it shows the entry seen, of the same
    // type and, for anything but a folder, with a single link.
    auto open_seen = [&]() {
        Fd f(::openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC));
        if (!f || ::fstat(f.fd, &st) != 0) return Fd();
        if (!same_inode(st, seen) || (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) || (!dir && st.st_nlink != 1)) {
            errno = ESTALE;
            return Fd();
        }
        return f;
    };
    // An entry no other user can have linked in needs no watch, nor its wait
    // for the folder's lock; what the name showed tells whether to try.
    if (dir || needs_no_watch(seen, to)) {
        Fd f = open_seen();
        if (f && (dir || needs_no_watch(st, to))) {
            if (now) *now = st;
            return f;
        }
        if (!f) return f;
    }
    // One link on the descriptor proves little by itself: the user may have
    // renamed a hard link of another's file over the name and removed it
    // right after the open (a status read by name can see the count drop
    // too, between its lookup and its read). So the folder is watched from
    // before the open until after the count is read: if the entry opened
    // never left its name meanwhile, that name counted, and was the only one.
    LentWatcher lent;
    const bool watched = !pretend_no_watch.load(std::memory_order_relaxed) && lent.watch(dirfd);
    Fd f = open_seen();
    if (!f) return f;
    bool ok;
    if (watched) {
        // A removal under way has taken the entry off the disk (and the
        // count down) before it tells the watch; it holds the folder's lock
        // until it has.
        settle(dirfd, name);
        ok = !lent.events(name);
    } else {
        // No watch to be had: only an entry that its new owner has already,
        // or (hard links protected) one nobody but its owner may write.
        ok = theirs(st, to) || unlinkable(st);
    }
    if (!ok) {
        errno = ESTALE;
        return Fd();
    }
    if (now) *now = st;
    return f;
}

Fd pin_changeable(int dirfd, const char* name, bool* is_link, uid_t to) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
    Fd f = pin_checked(dirfd, name, st, O_PATH, nullptr, to);
    if (f) *is_link = S_ISLNK(st.st_mode);
    return f;
}

int chown_pinned(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

int chmod_pinned(int fd, mode_t mode) {
    // fchmodat2 changes the pinned entry itself; older kernels lack it.
    static std::atomic<bool> no_fchmodat2{false};
    if (!no_fchmodat2.load(std::memory_order_relaxed)) {
        long r = ::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH);
        if (r == 0) return 0;
        if (errno != ENOSYS && errno != EINVAL) return -1;
        no_fchmodat2.store(true, std::memory_order_relaxed);
    }
    return ::chmod(ProcFd(fd).text, mode);
}

int chown_new_link(int dirfd, const char* name, const std::string& target, uid_t uid, gid_t gid,
                   struct stat* made) {
    Fd f(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0) return -1;
    if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (std::size_t)st.st_size != target.size()) {
        errno = ESTALE;
        return -1;
    }
    std::string text(target.size() + 1, '\0');
    ssize_t n = ::readlinkat(f.fd, "", text.data(), text.size());
    if (n < 0) return -1;
    if ((std::size_t)n != target.size() || text.compare(0, n, target) != 0) {
        errno = ESTALE;
        return -1;
    }
    if (::fchownat(f.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (made) *made = st;
    return 0;
}

namespace {

// Whether the folder open at fd holds no entry: 1, 0, or -1 with errno when
// it cannot be read. Read through fd itself (rewound after), so that it
// needs no descriptor more: the caller may be at its last one.
int empty_dir(int fd) {
    std::vector<char> buf(4096);
    bool empty = true;
    if (!list_dir(fd, buf, [&](const Dirent64&) { empty = false; })) return -1;
    ::lseek(fd, 0, SEEK_SET);
    return empty ? 1 : 0;
}

}  // namespace

Fd open_new_dir(int dirfd, const char* name) {
    Fd f = open_dir_at(dirfd, name);
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0) return Fd();
    // A folder just made is empty: a folder of root's that holds something
    // was renamed over the name (by its user, from beside it).
    const int empty = st.st_uid == ::geteuid() ? empty_dir(f.fd) : 0;
    if (empty < 0) return Fd();
    if (!empty) {
        errno = ESTALE;
        return Fd();
    }
    return f;
}

Fd chown_new_dir(int dirfd, const char* name, uid_t uid, gid_t gid) {
    Fd f = open_new_dir(dirfd, name);
    if (!f || ::fchown(f.fd, uid, gid) != 0) return Fd();
    return f;
}

int chown_at(int dirfd, const char* name, uid_t uid, gid_t gid) {
    bool link;
    Fd f = pin_changeable(dirfd, name, &link, uid);
    return f ? chown_pinned(f.fd, uid, gid) : -1;
}

int chmod_at(int dirfd, const char* name, mode_t mode) {
    bool link;
    Fd f = pin_changeable(dirfd, name, &link, TO_NOBODY);
    if (!f) return -1;
    if (link) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return chmod_pinned(f.fd, mode);
}

}  // namespace qm::common
