#include "fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string_view>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "errors.hpp"

namespace qm::common {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        close();
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}
Fd::~Fd() { close(); }
void Fd::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string basename(const std::string& path) {
    auto i = path.rfind('/');
    return i == std::string::npos ? path : path.substr(i + 1);
}

std::string dirname(const std::string& path) {
    auto i = path.rfind('/');
    if (i == std::string::npos) return "";
    std::string head = path.substr(0, i + 1);
    // strip trailing slashes unless the head is all slashes
    if (head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/') head.pop_back();
    return head;
}

void makedirs(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return;
    int e = errno;
    if (e == EEXIST) {
        if (is_dir(path)) return;
        throw OsError(EEXIST, path);
    }
    if (e == ENOENT) {
        std::string parent = dirname(path);
        if (!parent.empty() && parent != path) {
            makedirs(parent, 0777);
            if (::mkdir(path.c_str(), mode) == 0) return;
            e = errno;
            if (e == EEXIST && is_dir(path)) return;
        }
    }
    throw OsError(e, path);
}

std::string read_all(int fd, const std::string& path) {
    // Straight into the result: a regular file's size (and one byte more,
    // for the read that sees its end) is known, anything else grows.
    std::string out;
    struct stat st;
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    out.resize(sized ? (std::size_t)st.st_size + 1 : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        if (n == 0) break;
        used += (std::size_t)n;
    }
    out.resize(used);
    if (!sized) out.shrink_to_fit();
    return out;
}

PageBuffer::~PageBuffer() { std::free(p_); }

void PageBuffer::reserve(std::size_t n, std::size_t used) {
    constexpr std::size_t page = 4096;
    n = (n + page - 1) / page * page;
    char* q = static_cast<char*>(std::aligned_alloc(page, n));
    if (!q) throw std::bad_alloc();
    if (used) std::memcpy(q, p_, used);
    std::free(p_);
    p_ = q;
    cap_ = n;
}

std::string_view PageBuffer::read(int fd, const std::string& path, std::size_t keep) {
    struct stat st;
    const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    const std::size_t want = sized ? (std::size_t)st.st_size + 1 : 65536;  // one more: the read that sees the end
    if (cap_ < want || (cap_ > keep && want <= keep)) reserve(want, 0);
    std::size_t used = 0;
    for (;;) {
        if (used == cap_) reserve(cap_ * 2, used);  // grown since its size was taken
        ssize_t n = ::read(fd, p_ + used, cap_ - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        if (n == 0) break;
        used += (std::size_t)n;
    }
    return std::string_view(p_, used);
}

std::string read_file(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) throw OsError(errno, path);
    return read_all(f.fd, path);
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) {
        if (errno == ENOENT) return std::nullopt;
        throw OsError(errno, path);
    }
    return read_all(f.fd, path);
}

void write_all(int fd, const std::string& data, const std::string& path) {
    const char* p = data.data();
    size_t left = data.size();
    while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        p += n;
        left -= n;
    }
}

namespace {

// An exclusive lock of the open file for the writers of one log, on the
// file description rather than with flock: a job log's flock already means
// a runner beginning against a cancel, and a line must not wait on that.
bool lock_for_append(int fd, short type) noexcept {
    struct flock lk{};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;   // the whole file, however far it grows
    int r;
    while ((r = ::fcntl(fd, F_OFD_SETLKW, &lk)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

}  // namespace

bool append_whole(int fd, std::string_view data, bool own_line) noexcept {
    if (data.empty()) return true;
    // Writers of one log take turns, so between this write and its cut-back
    // only a writer that takes no lock (an earlier version) adds anything.
    const bool locked = lock_for_append(fd, F_WRLCK);
    // A cut line left by a writer killed before its cut-back, or by one that
    // takes no lock, stays a line of its own instead of taking this one.
    char last = '\n';
    struct stat s{};
    if (own_line && locked && ::fstat(fd, &s) == 0 && s.st_size > 0 && ::pread(fd, &last, 1, s.st_size - 1) != 1)
        last = '\n';
    char nl = '\n';
    iovec iov[2] = {{&nl, 1}, {const_cast<char*>(data.data()), data.size()}};
    const int from = last == '\n' ? 1 : 0;   // the newline only after a cut line
    const std::size_t size = data.size() + 1 - (std::size_t)from;
    ssize_t n;
    while ((n = ::writev(fd, iov + from, 2 - from)) < 0 && errno == EINTR) {
    }
    const int err = n < 0 ? errno : ENOSPC;   // a short write to a local file: the disk is full
    if (n > 0 && (std::size_t)n < size) {
        // Appended, the offset is where the short write ended.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= n && ::fstat(fd, &s) == 0) {
            const off_t start = end - n;
            // Locked, whatever lies past start is these bytes or an unlocking
            // writer's, whose line it costs; unlocked, only bytes nothing
            // followed are cut, so no one else's line goes.
            if (locked ? s.st_size > start : s.st_size == end) {
                if (::ftruncate(fd, start) != 0) {
                    // the cut bytes stay: nothing else can be done for them
                }
            }
        }
    }
    if (locked) lock_for_append(fd, F_UNLCK);
    if (n >= 0 && (std::size_t)n == size) return true;
    errno = err;
    return false;
}

static std::string temp_name(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[64];
    snprintf(buf, sizeof buf, ".%d.%x%06llx.tmp", (int)::getpid(), counter++,
             (unsigned long long)(rng() & 0xffffff));
    return path + buf;
}

void sync_dir(const std::string& path) {
    std::string dir = dirname(path);
    if (dir.empty()) dir = ".";
    // A folder that cannot be opened for reading cannot be synced either; the
    // rename itself has happened. A file system without folder syncs answers
    // EINVAL.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d && ::fsync(d.fd) != 0 && errno != EINVAL && errno != EROFS) throw OsError(errno, dir);
}

namespace {

// The writer's pid of a temporary name made by temp_name
// ("<target>.<pid>.<hex>.tmp"), or 0 for any other name.
pid_t temp_owner(std::string_view name) {
    constexpr std::string_view ext = ".tmp";
    if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return 0;
    name.remove_suffix(ext.size());
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.size() - dot - 1 < 6) return 0;
    for (char c : name.substr(dot + 1))
        if (!std::isxdigit((unsigned char)c)) return 0;
    name = name.substr(0, dot);
    dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name.size() - dot - 1 > 9) return 0;
    pid_t pid = 0;
    for (char c : name.substr(dot + 1)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace

void remove_dead_temps(const std::string& path) {
    std::string dir = dirname(path);
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        pid_t pid = temp_owner(e->d_name);
        // A live pid may be a writer at work (this process's other threads
        // too); only a pid that no longer exists left its file for good.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(d);
}

namespace {
void write_atomic_impl(const std::string& path, const std::string& data, mode_t mode, bool exact_mode,
                       const uid_t* uid, const gid_t* gid) {
    remove_dead_temps(path);
    std::string tmp;
    Fd f;
    for (int tries = 0; tries < 100; ++tries) {
        tmp = temp_name(path);
        f = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (f || errno != EEXIST) break;
    }
    if (!f) throw OsError(errno, tmp);
    try {
        if (uid && ::fchown(f.fd, *uid, *gid) != 0) throw OsError(errno, tmp);
        if (exact_mode && ::fchmod(f.fd, mode) != 0) throw OsError(errno, tmp);
        write_all(f.fd, data, tmp);
        if (::fsync(f.fd) != 0) throw OsError(errno, tmp);
        int fd = f.release();
        if (::close(fd) != 0) throw OsError(errno, tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw OsError(errno, tmp, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The rename is durable before the caller acts on it (or lets go of its lock).
    sync_dir(path);
}
}  // namespace

void write_atomic(const std::string& path, const std::string& data, mode_t mode, bool exact_mode) {
    write_atomic_impl(path, data, mode, exact_mode, nullptr, nullptr);
}

void write_atomic_owned(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
    write_atomic_impl(path, data, mode, true, &uid, &gid);
}

}  // namespace qm::common
