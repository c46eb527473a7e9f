/*
 * Reads symbolic links into strings, giving "" on failure, and splits and joins path text without
 * touching the disk.
 */
#include "path_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace qm::common {

std::string fd_path(int fd) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink(ProcFd(fd).text, buf.data(), buf.size());
    // A completely filled buffer may hold a cut-off path, so it counts as failure.
    if (n <= 0 || (size_t)n >= buf.size()) return "";
    buf.resize((size_t)n);
    return buf;
}

std::string read_link(int dirfd, const char* name) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
        if (n < 0) return "";
        // Only spare room proves the target is whole: 300 bytes fill 256, then fit in 512.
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
    // Empty pieces are gone and order is kept: "/a//b/" before [c] gives [a, b, c].
    parts.insert(parts.begin(), head.begin(), head.end());
}

std::string join_name(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace qm::common
