#include "safe_fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

int chown_at(int dirfd, const char* name, uid_t uid, gid_t gid) {
    return ::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

int chmod_at(int dirfd, const char* name, mode_t mode) {
    // fchmodat2 refuses a link itself (EOPNOTSUPP); older kernels lack it.
    static std::atomic<bool> no_fchmodat2{false};
    if (!no_fchmodat2.load(std::memory_order_relaxed)) {
        long r = ::syscall(SYS_fchmodat2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
        if (r == 0) return 0;
        if (errno != ENOSYS) return -1;
        no_fchmodat2.store(true, std::memory_order_relaxed);
    }
    // Pin the entry itself, check it is no link, change it through its descriptor.
    Fd f(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!f) return -1;
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", f.fd);
    return ::chmod(proc, mode);
}

namespace {

struct Frame {
    Fd fd;
    std::vector<std::string> subdirs;
    size_t next = 0;
};

struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Lists one folder: every entry to `entry`, real sub-folders into f.subdirs.
void list_folder(Frame& f, std::vector<char>& buf, const WalkEntry& entry) {
    for (;;) {
        long n = ::syscall(SYS_getdents64, f.fd.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // cannot be listed: passed over
        }
        if (n == 0) return;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<Dirent64*>(buf.data() + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            struct stat st;
            if (::fstatat(f.fd.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            entry(f.fd.fd, name, st);
            if (S_ISDIR(st.st_mode)) f.subdirs.emplace_back(name);
        }
    }
}

}  // namespace

void walk_tree(Fd top, const WalkEntry& entry) {
    if (!top) return;
    std::vector<char> buf(1 << 16);
    std::vector<Frame> frames;
    frames.push_back(Frame{std::move(top), {}, 0});
    list_folder(frames.back(), buf, entry);
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.next == f.subdirs.size()) {
            frames.pop_back();
            continue;
        }
        Fd child = open_dir_at(f.fd.fd, f.subdirs[f.next++].c_str());
        if (!child) continue;  // gone, swapped for a link, or out of descriptors
        frames.push_back(Frame{std::move(child), {}, 0});
        list_folder(frames.back(), buf, entry);
    }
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

}  // namespace qm::common
