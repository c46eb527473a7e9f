#include "safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "pytext.hpp"
#include "util.hpp"

namespace qm::common {

Fd open_nofollow(const std::string& path, int flags, mode_t mode) {
    return Fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

Fd open_dir_at(int dirfd, const char* name) {
    return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd open_resolved_dir(const std::string& real) {
    if (real.empty() || real[0] != '/') {
        errno = EINVAL;
        return Fd();
    }
    Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t i = 1;
    while (cur && i < real.size()) {
        size_t j = real.find('/', i);
        if (j == std::string::npos) j = real.size();
        std::string comp = real.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        if (comp == "." || comp == "..") {
            errno = EINVAL;
            return Fd();
        }
        cur = open_dir_at(cur.fd, comp.c_str());
    }
    return cur;
}

bool path_within(const std::string& real, const std::string& folder, bool strict) {
    if (folder == "/") return !strict || real != "/";
    if (real == folder) return !strict;
    return real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0 &&
           real[folder.size()] == '/';
}

static std::optional<std::string> real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

std::optional<std::string> resolve_inside(const std::string& path, const std::vector<std::string>& folders) {
    auto r = real_path(path);
    if (!r) return std::nullopt;
    for (const auto& f : folders) {
        auto rf = real_path(f);
        if (rf && path_within(*r, *rf, true)) return r;
    }
    return std::nullopt;
}

namespace {

// Only root can change the entries of this folder (a sticky folder lets
// others add entries but not replace root's).
bool root_controlled(const struct stat& st) {
    return st.st_uid == 0 && (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the folder fd is `top` or lies below it, walking ".." by descriptors.
bool inside(int fd, const struct stat& top) {
    Fd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; cur && depth < 4096; ++depth) {
        struct stat st, up_st;
        if (::fstat(cur.fd, &st) != 0) return false;
        if (same_file(st, top)) return true;
        Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up || ::fstat(up.fd, &up_st) != 0 || same_file(up_st, st)) return false;
        cur = std::move(up);
    }
    return false;
}

std::string link_text(int dirfd, const std::string& name) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n < 0) return "";
        if ((size_t)n < buf.size()) return buf.substr(0, n);
        buf.resize(buf.size() * 2);
    }
}

void push_front_parts(std::deque<std::string>& parts, std::string_view path) {
    std::deque<std::string> head;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) head.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    parts.insert(parts.begin(), head.begin(), head.end());
}

}  // namespace

Fd open_confined(const std::string& path, Opened kind, bool* last_was_link) {
    if (last_was_link) *last_was_link = false;
    if (path.empty() || path.find('\0') != std::string::npos) return Fd();
    std::deque<std::string> parts;
    push_front_parts(parts, path);
    Fd dir(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool confined = false;
    struct stat area {};
    auto enter = [&](int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return false;
        if (!confined && !root_controlled(st)) {
            confined = true;
            area = st;
        }
        return true;
    };
    if (!dir || !enter(dir.fd)) return Fd();
    int links = 0;
    while (!parts.empty()) {
        const std::string name = std::move(parts.front());
        parts.pop_front();
        struct stat st;
        if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return Fd();
            if (!confined) {
                // A link someone else planted in a shared sticky folder (/tmp).
                struct stat ds;
                if (::fstat(dir.fd, &ds) != 0) return Fd();
                if ((ds.st_mode & S_ISVTX) && st.st_uid != ds.st_uid) return Fd();
            }
            const std::string target = link_text(dir.fd, name);
            if (target.empty()) return Fd();
            if (last_was_link) *last_was_link = parts.empty();
            if (target[0] == '/') {
                dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!dir || !enter(dir.fd)) return Fd();
            }
            push_front_parts(parts, target);
            continue;
        }
        if (parts.empty()) {
            if (name == "." || name == "..") return Fd();  // only a named entry can be inside
            if (confined && !inside(dir.fd, area)) return Fd();
            struct stat fs;
            if (kind == Opened::file) {
                if (!S_ISREG(st.st_mode)) return Fd();
                // No link is followed here and a FIFO swapped in does not block.
                Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                if (!f || ::fstat(f.fd, &fs) != 0 || !S_ISREG(fs.st_mode)) return Fd();
                return f;
            }
            if (!S_ISDIR(st.st_mode)) return Fd();
            Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!f || ::fstat(f.fd, &fs) != 0 || !S_ISDIR(fs.st_mode)) return Fd();
            return f;
        }
        if (!S_ISDIR(st.st_mode)) return Fd();
        Fd next(::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || !enter(next.fd)) return Fd();
        dir = std::move(next);
    }
    return Fd();  // the path ends in "/" or names "/" itself
}

Fd open_regular(const std::string& path, int flags) {
    const std::string folder = dirname(path), name = basename(path);
    Fd dir = open_confined(folder.empty() ? "." : folder, Opened::folder);
    if (!dir) {
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Fd();
        throw UserError(text::repr(folder) + " leads outside its own folder.");
    }
    Fd f(::openat(dir.fd, name.c_str(), (flags & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) {
        if (errno == ENOENT) return Fd();
        throw OsError(errno, path);
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw OsError(errno, path);
    if (!S_ISREG(st.st_mode)) throw UserError("Not a regular file: " + text::repr(path));
    return f;
}

namespace {

// Reads fd to its end, but never more than limit bytes; false on a read error.
bool read_up_to(int fd, std::string& out, std::size_t limit) {
    char buf[65536];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, (std::size_t)n);
    }
    return true;
}

}  // namespace

ReadCapped read_capped(int fd, std::size_t max_bytes, std::string& out) {
    out.clear();
    struct stat st;
    if (::fstat(fd, &st) != 0) return ReadCapped::failed;
    if ((unsigned long long)st.st_size > max_bytes) return ReadCapped::too_big;
    // One byte more than allowed tells a file that grew past the cap meanwhile.
    if (!read_up_to(fd, out, max_bytes + 1)) return ReadCapped::failed;
    if (out.size() > max_bytes) {
        out = std::string();
        return ReadCapped::too_big;
    }
    return ReadCapped::read;
}

std::optional<std::string> read_confined(const std::string& path, std::size_t max_bytes) {
    Fd f = open_confined(path);
    std::string data;
    if (!f || read_capped(f.fd, max_bytes, data) != ReadCapped::read) return std::nullopt;
    return data;
}

std::optional<std::string> read_regular_head(const std::string& path, std::size_t max_bytes) {
    Fd f = open_nofollow(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    if (!read_up_to(f.fd, data, max_bytes)) return std::nullopt;
    return data;
}

std::string fd_path(int fd) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(proc, buf.data(), buf.size());
    if (n <= 0 || (size_t)n >= buf.size()) return "";
    buf.resize((size_t)n);
    return buf;
}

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
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
        // The same folder still watched gives the same watch back.
        const int wd = ::inotify_add_watch(w_->in.fd, proc, LEAVES | IN_ONLYDIR);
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

}  // namespace

namespace {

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
        if (!same_file(st, seen) || (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) || (!dir && st.st_nlink != 1)) {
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
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode);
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

Fd chown_new_dir(int dirfd, const char* name, uid_t uid, gid_t gid) {
    Fd f = open_dir_at(dirfd, name);
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0) return Fd();
    if (st.st_uid != ::geteuid()) {
        errno = ESTALE;
        return Fd();
    }
    if (::fchown(f.fd, uid, gid) != 0) return Fd();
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

namespace {

struct Frame {
    Fd fd;
    std::vector<std::string> subdirs;
    size_t next = 0;
};

// Lists the folder open at fd: every entry to `entry`, the name of each real
// sub-folder to `subdir`. The entries seen.
template <class Subdir>
long long list_folder(int fd, std::vector<char>& buf, const WalkEntry& entry, Subdir&& subdir) {
    long long seen = 0;
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return seen;  // cannot be listed: passed over
        }
        if (n == 0) return seen;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<Dirent64*>(buf.data() + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            ++seen;
            entry(fd, name, st);
            if (S_ISDIR(st.st_mode)) subdir(name);
        }
    }
}

void walk_alone(Fd top, const WalkEntry& entry) {
    std::vector<char> buf(1 << 16);
    std::vector<Frame> frames;
    frames.push_back(Frame{std::move(top), {}, 0});
    auto listed = [&] {
        Frame& f = frames.back();
        list_folder(f.fd.fd, buf, entry, [&f](const char* name) { f.subdirs.emplace_back(name); });
    };
    listed();
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.next == f.subdirs.size()) {
            frames.pop_back();
            continue;
        }
        Fd child = open_dir_at(f.fd.fd, f.subdirs[f.next++].c_str());
        if (!child) continue;  // gone, swapped for a link, or out of descriptors
        frames.push_back(Frame{std::move(child), {}, 0});
        listed();
    }
}

// The same walk shared by the calling thread and up to `helpers` threads,
// started only once the tree has shown it is large. Folders wait on one stack
// as (open parent, name) and are opened when taken, so the descriptors held
// stay about as few as the walk alone holds.
class SharedWalk {
public:
    SharedWalk(const WalkEntry& entry, unsigned helpers) : entry_(entry), helpers_(helpers) {}

    void run(Fd top) {
        {
            std::lock_guard<std::mutex> l(mu_);
            stack_.push_back(Pending{nullptr, std::string(), std::make_shared<Fd>(std::move(top))});
        }
        guarded(true);
        for (auto& t : threads_) t.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Pending {
        std::shared_ptr<const Fd> parent;
        std::string name;
        std::shared_ptr<Fd> opened;   // the top, open already
    };

    // Entries listed before helpers are worth their start.
    static constexpr long long ALONE = 4096;

    const WalkEntry& entry_;
    unsigned helpers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Pending> stack_;
    unsigned busy_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;

    void start_helpers() {
        threads_.reserve(helpers_);
        for (unsigned i = 0; i < helpers_; ++i) {
            try {
                threads_.emplace_back([this] { guarded(false); });
            } catch (const std::system_error&) {
                break;   // no thread to be had: fewer hands
            }
        }
    }

    // The first failure anywhere stops every thread; the caller throws it.
    void guarded(bool caller) {
        try {
            work(caller);
        } catch (...) {
            std::lock_guard<std::mutex> l(mu_);
            if (!error_) error_ = std::current_exception();
            stop_ = true;
            cv_.notify_all();
        }
    }

    void work(bool caller) {
        std::vector<char> buf(1 << 16);
        long long seen = 0;
        std::vector<Pending> found;
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return stop_ || !stack_.empty() || busy_ == 0; });
            if (stop_ || stack_.empty()) break;
            Pending p = std::move(stack_.back());
            stack_.pop_back();
            ++busy_;
            l.unlock();
            std::shared_ptr<Fd> dir = p.opened;
            if (!dir) {
                Fd child = open_dir_at(p.parent->fd, p.name.c_str());
                if (child) dir = std::make_shared<Fd>(std::move(child));
            }
            p.parent.reset();
            if (dir) {   // else gone, swapped for a link, or out of descriptors
                seen += list_folder(dir->fd, buf, entry_,
                                    [&](const char* name) { found.push_back(Pending{dir, name, nullptr}); });
            }
            l.lock();
            for (auto it = found.rbegin(); it != found.rend(); ++it) stack_.push_back(std::move(*it));
            found.clear();
            --busy_;
            cv_.notify_all();
            if (caller && threads_.empty() && helpers_ > 0 && seen >= ALONE && stack_.size() > 1) {
                l.unlock();
                start_helpers();
                l.lock();
            }
        }
    }
};

}  // namespace

void walk_tree(Fd top, const WalkEntry& entry, unsigned helpers) {
    if (!top) return;
    if (helpers == 0) return walk_alone(std::move(top), entry);
    SharedWalk(entry, helpers).run(std::move(top));
}

unsigned walk_helpers() {
    // Read once: the count comes from a file under /sys on every call.
    static const unsigned helpers = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n > 1 ? std::min(n - 1, 3u) : 0u;
    }();
    return helpers;
}

namespace {

struct Entry {
    std::string name;
    unsigned char type;
};

// Every name of the folder open at fd, read in full before anything is
// removed (removing while reading could skip entries).
bool list_names(int fd, std::vector<Entry>& out, std::vector<char>& buf) {
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<Dirent64*>(buf.data() + off);
            off += d->d_reclen;
            const char* nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            out.push_back(Entry{nm, d->d_type});
        }
    }
}

// Empties the folder open at fd; true when everything below it went.
bool empty_folder(int fd, std::vector<char>& buf, int depth) {
    std::vector<Entry> names;
    bool ok = list_names(fd, names, buf);
    for (const Entry& e : names) {
        bool dir = e.type == DT_DIR;
        if (e.type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) { ok = false; continue; }
            dir = S_ISDIR(st.st_mode);
        }
        if (!dir) {
            if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) { ok = false; continue; }
            dir = true;  // swapped for a folder since the listing
        }
        if (depth > 4096) { ok = false; continue; }
        Fd sub = open_dir_at(fd, e.name.c_str());
        if (!sub) {
            // swapped for a link or a file: remove that entry itself
            if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
            continue;
        }
        if (!empty_folder(sub.fd, buf, depth + 1)) ok = false;
        sub.close();
        if (::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    }
    return ok;
}

}  // namespace

bool remove_tree_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return true;   // a file or a link: itself only
    if (errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    Fd top = open_dir_at(dirfd, name);
    if (!top) return errno == ENOENT;
    std::vector<char> buf(1 << 16);
    bool ok = empty_folder(top.fd, buf, 0);
    top.close();
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return errno == ENOENT ? ok : false;
    return ok;
}

bool remove_tree(const std::string& path) {
    std::string parent = dirname(path), name = basename(path);
    if (name.empty()) return false;
    Fd pd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pd) return errno == ENOENT;
    return remove_tree_at(pd.fd, name.c_str());
}

void replace_file(const std::string& path, const std::string& data, mode_t mode) {
    const std::string tmp = path + ".tmp";
    for (;;) {
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!f) throw OsError(errno, tmp);
        while (::flock(f.fd, LOCK_EX) != 0)
            if (errno != EINTR) throw OsError(errno, tmp);
        // Another writer may have renamed this very file while we waited.
        struct stat mine, now;
        if (::fstat(f.fd, &mine) != 0) throw OsError(errno, tmp);
        if (::lstat(tmp.c_str(), &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev) continue;
        if (::ftruncate(f.fd, 0) != 0) throw OsError(errno, tmp);
        write_all(f.fd, data, tmp);
        if (::fchmod(f.fd, mode) != 0) throw OsError(errno, tmp);
        if (::fsync(f.fd) != 0) throw OsError(errno, tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw OsError(errno, tmp, path);
        sync_dir(path);  // durable before the next writer may go on
        return;          // the lock goes with the descriptor
    }
}

std::optional<std::string> read_regular_at(int dirfd, const char* name, std::size_t max_bytes) {
    Fd f(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    if (read_capped(f.fd, max_bytes, data) != ReadCapped::read) return std::nullopt;
    return data;
}

// --- resolving and replacing ---------------------------------------------------

namespace {

std::string link_target(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::string();
        if ((size_t)n < buf.size()) return buf.substr(0, n);
        buf.resize(buf.size() * 2);
    }
}

std::string parent_of(const std::string& p) {
    size_t i = p.rfind('/');
    return i == 0 || i == std::string::npos ? std::string("/") : p.substr(0, i);
}

std::string join_name(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

std::string real_path_loose(const std::string& path) {
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) throw OsError(errno);
        start = std::string(cwd) + "/" + start;
    }
    std::deque<std::string> parts;
    push_front_parts(parts, start);
    std::string cur = "/";
    int links = 0;
    while (!parts.empty()) {
        std::string name = std::move(parts.front());
        parts.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            cur = parent_of(cur);
            continue;
        }
        const std::string next = join_name(cur, name);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {   // a missing entry is no link
            cur = next;
            continue;
        }
        if (++links > 40) {   // a loop: what is left stays as written
            cur = next;
            for (const auto& rest : parts) cur = join_name(cur, rest);
            return cur;
        }
        const std::string target = link_target(next);
        if (!target.empty() && target[0] == '/') cur = "/";
        push_front_parts(parts, target);
    }
    return cur;
}

Fd replace_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data, mode_t mode,
                const std::optional<Owner>& owner, const std::string& stem) {
    std::string tmp;
    Fd f;
    for (int tries = 0; !f; ++tries) {
        tmp = name + stem + random_hex(3);
        f = Fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f && (errno != EEXIST || tries > 20)) throw OsError(errno, join_name(shown, tmp));
    }
    try {
        write_all(f.fd, data, join_name(shown, tmp));
        if (owner && ::fchown(f.fd, owner->uid, owner->gid) != 0) throw OsError(errno, join_name(shown, tmp));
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
    if (::fchmod(f.fd, mode) != 0) throw OsError(errno, path);
}

namespace {

std::string trimmed(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The rest of p below folder ("" for folder itself), or nullopt when p is not there.
std::optional<std::string> below(const std::string& p, const std::string& folder) {
    if (p == folder) return std::string();
    if (folder == "/" && !p.empty() && p[0] == '/') return p.substr(1);
    if (p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/')
        return p.substr(folder.size() + 1);
    return std::nullopt;
}

}  // namespace

Beneath resolve_beneath(const std::string& base_in, const std::string& path_in, bool make_dirs) {
    const std::string base = trimmed(base_in), path = trimmed(path_in);
    const auto breal = real_path(base);
    auto outside = [&]() { return UserError(path_in + " points outside " + base + "."); };
    std::optional<std::string> rel = below(path, base);
    if (!rel && breal) rel = below(path, *breal);
    if (!rel) throw outside();
    if (!breal) return Beneath{Fd(), real_path_loose(path)};
    std::vector<Fd> stack;
    std::vector<std::string> names;
    stack.emplace_back(::open(breal->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!stack.back()) throw OsError(errno, *breal);
    auto text = [&](const std::deque<std::string>* rest) {
        std::vector<std::string> parts = names;
        if (rest)
            for (const auto& n : *rest) {
                if (n == "..") {
                    if (parts.empty()) throw outside();
                    parts.pop_back();
                }
                else if (n != "." && !n.empty()) parts.push_back(n);
            }
        std::string out = *breal == "/" ? "" : *breal;
        for (const auto& n : parts) out += "/" + n;
        return out.empty() ? std::string("/") : out;
    };
    std::deque<std::string> parts;
    push_front_parts(parts, *rel);
    int links = 0;
    while (!parts.empty()) {
        std::string name = std::move(parts.front());
        parts.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (stack.size() == 1) throw outside();
            stack.pop_back();
            names.pop_back();
            continue;
        }
        const int top = stack.back().fd;
        struct stat st;
        if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throw OsError(errno, path_in);
            if (!make_dirs) {
                parts.push_front(name);
                return Beneath{Fd(), text(&parts)};
            }
            if (::mkdirat(top, name.c_str(), 0777) != 0 && errno != EEXIST) throw OsError(errno, text(nullptr) + "/" + name);
            parts.push_front(name);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) throw OsError(ELOOP, path_in);
            std::string target = link_text(top, name);
            if (target.empty()) throw OsError(EINVAL, path_in);
            if (target[0] == '/') {
                std::string t = trimmed(target);
                std::optional<std::string> r = below(t, base);
                if (!r) r = below(t, *breal);
                if (!r) throw outside();
                stack.resize(1);
                names.clear();
                target = *r;
            }
            push_front_parts(parts, target);
            continue;
        }
        const bool last = std::all_of(parts.begin(), parts.end(), [](const std::string& n) { return n.empty() || n == "."; });
        if (!S_ISDIR(st.st_mode) && !last) throw OsError(ENOTDIR, path_in);
        Fd next(::openat(top, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
        if (!next) throw OsError(errno, path_in);
        stack.push_back(std::move(next));
        names.push_back(name);
    }
    std::string shown = text(nullptr);
    return Beneath{std::move(stack.back()), shown};
}

}  // namespace qm::common
