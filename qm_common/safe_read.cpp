/*
 * Turns files that may change during the read into bounded strings, or into nullopt. Every path
 * opens a descriptor first and judges that descriptor rather than the path, so a swap after the
 * open changes nothing. Two loops of different strictness sit underneath: read_up_to simply stops
 * at its limit, while read_capped adds a size check and treats anything beyond the cap as a
 * refusal.
 */
#include "safe_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "safe_open.hpp"

namespace qm::common {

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
    // With a cap of 10, a file of 11 bytes stops here unread; one of 10 that grows to 500
    // meanwhile is read up to 11 bytes and refused below.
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
    // A longer file is no failure here: the loop stops at max_bytes and the head is returned.
    if (!read_up_to(f.fd, data, max_bytes)) return std::nullopt;
    return data;
}

std::optional<std::string> read_regular_at(int dirfd, const char* name, std::size_t max_bytes) {
    Fd f(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    if (read_capped(f.fd, max_bytes, data) != ReadCapped::read) return std::nullopt;
    return data;
}

}  // namespace qm::common
