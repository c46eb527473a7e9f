#include "log_cut.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qm_common/fs.hpp"

namespace qm::tick {

namespace C = qm::common;

namespace {

// Appends everything from off to the end of the file; false on a read error.
bool read_from(int fd, off_t off, std::string& out) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, (size_t)n);
        off += n;
    }
}

bool write_at0(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, (off_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

}  // namespace

void cut_at(int dirfd, const char* name, long long max_bytes, long long keep) noexcept {
    try {
        // A file within the limit costs this one look and is never opened.
        struct stat ls;
        if (::fstatat(dirfd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ls.st_mode)) return;
        if ((long long)ls.st_size <= max_bytes) return;
        // A link, FIFO or device swapped in since is refused here or by fstat,
        // without blocking; a second link may lead to a file outside the folder.
        C::Fd f(::openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!f) return;
        struct stat fs;
        if (::fstat(f.fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_nlink != 1) return;
        if ((long long)fs.st_size <= max_bytes) return;
        const long long start = (long long)fs.st_size - keep;
        if (start < 0) return;
        std::string head;
        if (!read_from(f.fd, (off_t)start, head)) return;
        const off_t end = (off_t)(start + (long long)head.size());
        std::string out = CUT_MARK;
        size_t nl = head.find('\n');
        const bool at_line = nl != std::string::npos;
        if (at_line) out.append(head, nl + 1, std::string::npos);
        head = std::string();
        // What was appended while the tail was read, taken just before the
        // rewrite: only what lands after this read is lost to the cut.
        if (at_line) {
            if (!read_from(f.fd, end, out)) return;
        } else {
            std::string more;
            if (!read_from(f.fd, end, more)) return;
            nl = more.find('\n');
            if (nl != std::string::npos) out.append(more, nl + 1, std::string::npos);
        }
        if (!write_at0(f.fd, out)) return;
        (void)!::ftruncate(f.fd, (off_t)out.size());
    } catch (...) {
        // memory for the tail: the file stays as it is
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
        cut_at(d.fd, name.c_str(), max_bytes, keep);
    } catch (...) {
    }
}

}  // namespace qm::tick
