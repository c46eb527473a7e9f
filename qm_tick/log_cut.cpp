#include "log_cut.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "qm_common/actions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/safe_fs.hpp"

namespace qm::tick {

namespace C = qm::common;

namespace {

// Appends the bytes [off, off + len) of the file to out; fewer when the file
// is shorter now. Never more: a file its writer keeps growing costs no more
// than the window. false (errno set) on a read error.
bool read_window(int fd, off_t off, std::size_t len, std::string& out) {
    const std::size_t base = out.size();
    out.resize(base + len);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out.data() + base + got, len - got, off + (off_t)got);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.resize(base);
            return false;
        }
        if (n == 0) break;
        got += (std::size_t)n;
    }
    out.resize(base + got);
    return true;
}

bool write_span(int fd, const char* data, size_t len, off_t at) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, data + done, len - done, at + (off_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Writes data from the file's start. Whole blocks of zeros become holes
// rather than written zeros: a tail of holes its user made sparse must not
// cost the disk more once root rewrites it (root's writes pass any quota).
bool write_at0(int fd, const std::string& data) {
    constexpr size_t BLOCK = 4096;
    static const char zeros[BLOCK] = {};
    bool punch = true;
    auto zero = [&](size_t at) { return std::memcmp(data.data() + at, zeros, BLOCK) == 0; };
    size_t from = 0;   // start of the bytes not yet written
    size_t at = 0;
    while (at + BLOCK <= data.size()) {
        if (!zero(at)) {
            at += BLOCK;
            continue;
        }
        size_t end = at + BLOCK;
        while (end + BLOCK <= data.size() && zero(end)) end += BLOCK;
        if (!write_span(fd, data.data() + from, at - from, (off_t)from)) return false;
        if (!punch || ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)at, (off_t)(end - at)) != 0) {
            punch = false;   // a file system without holes: the zeros are written
            if (!write_span(fd, data.data() + at, end - at, (off_t)at)) return false;
        }
        from = at = end;
    }
    return write_span(fd, data.data() + from, data.size() - from, (off_t)from);
}

// A log that cannot be cut stays as it is; the reason goes to the action log
// (the path quoted as the interpreter would: the user chose the file's name).
void failed(const std::string& shown, int err) noexcept {
    try {
        C::log(std::string("log not cut: ") + OsError(err, shown).what());
    } catch (...) {
    }
}

}  // namespace

void cut_at(int dirfd, const char* name, long long max_bytes, uid_t owner, long long keep) noexcept {
    // A file within the limit costs this one look and is never opened.
    struct stat ls;
    if (::fstatat(dirfd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) return;
    cut_seen(dirfd, name, ls, max_bytes, owner, keep);
}

void cut_seen(int dirfd, const char* name, const struct stat& ls, long long max_bytes, uid_t owner,
              long long keep) noexcept {
    std::string shown;   // the log's path, for the action log
    try {
        if (!S_ISREG(ls.st_mode) || (long long)ls.st_size <= max_bytes) return;
        // Only the file looked at, while its only name is this one: a second
        // link may lead to a file outside the folder, and a link, FIFO or
        // device swapped in since is refused without blocking.
        struct stat fs;
        const std::optional<uid_t> to = owner == (uid_t)-1 ? std::nullopt : std::optional<uid_t>(owner);
        C::Fd f = C::pin_checked(dirfd, name, ls, O_RDWR | O_NONBLOCK | O_NOCTTY, &fs, to);
        if (!f) return;
        if ((long long)fs.st_size <= max_bytes) return;
        const long long start = (long long)fs.st_size - keep;
        if (start < 0 || keep <= 0) return;
        shown = C::fd_path(f.fd);
        if (shown.empty()) shown = name;
        // The window is fixed by the size this descriptor gave: the last keep
        // bytes, whatever the writer does to the file meanwhile.
        std::string out = CUT_MARK;
        bool at_line;
        {
            // Holes hold no line feed: the window is read from its first data
            // on, and one of holes alone (a sparse file's) is not read at all.
            off_t from = (off_t)start;
            const off_t data = ::lseek(f.fd, from, SEEK_DATA);
            if (data > from) from = std::min(data, (off_t)fs.st_size);
            else if (data < 0 && errno == ENXIO) from = (off_t)fs.st_size;
            std::string win;
            if (!read_window(f.fd, from, (std::size_t)((off_t)fs.st_size - from), win)) return failed(shown, errno);
            const size_t nl = win.find('\n');
            at_line = nl != std::string::npos;
            if (at_line) out.append(win, nl + 1, std::string::npos);
        }
        // What was appended while the window was read, taken just before the
        // rewrite so that little of a writer's output is lost: up to keep
        // bytes more. A writer that added more than that meanwhile is not
        // one whose lines can be kept.
        const off_t end = (off_t)fs.st_size;
        struct stat now;
        if (::fstat(f.fd, &now) != 0) return failed(shown, errno);
        const long long more = (long long)now.st_size - (long long)end;
        if (more > 0 && more <= keep) {
            const size_t from = out.size();
            if (!read_window(f.fd, end, (std::size_t)more, out)) return failed(shown, errno);
            if (!at_line) {
                const size_t nl = out.find('\n', from);
                out.erase(from, nl == std::string::npos ? std::string::npos : nl + 1 - from);
            }
        }
        if (!write_at0(f.fd, out)) return failed(shown, errno);
        if (::ftruncate(f.fd, (off_t)out.size()) != 0) return failed(shown, errno);
    } catch (...) {
        // memory for the tail: the file stays as it is
        if (!shown.empty()) failed(shown, ENOMEM);
    }
}

void cut(const std::string& path, long long max_bytes, long long keep) noexcept {
    try {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty()) return;
        C::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) return;
        cut_at(d.fd, name.c_str(), max_bytes, (uid_t)-1, keep);
    } catch (...) {
    }
}

}  // namespace qm::tick
