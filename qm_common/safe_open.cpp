/*
 * Opens files and folders by walking paths one component at a time on descriptors, so a name
 * swapped during the walk makes an open fail or is caught by a later check. open_confined does the
 * main work: it expands links itself, remembers the first folder that others than root can change,
 * and tests the final entry's folder against it. open_regular reaches the holding folder through
 * open_confined, then opens the file by name in that descriptor. Refusals come back as an empty
 * Fd, except that open_regular throws for what is present but unacceptable.
 */
#include "safe_open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "path_text.hpp"
#include "pytext.hpp"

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
    // Repeated and trailing slashes give empty components, which are skipped: "/a//b" opens "a",
    // then "b". For "/" alone the loop never runs and the root descriptor is returned.
    size_t i = 1;
    while (cur && i < real.size()) {
        size_t j = real.find('/', i);
        if (j == std::string::npos) j = real.size();
        std::string comp = real.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        // A resolved path holds neither name, and ".." would climb without being a link, so
        // O_NOFOLLOW would not stop it.
        if (comp == "." || comp == "..") {
            errno = EINVAL;
            return Fd();
        }
        cur = open_dir_at(cur.fd, comp.c_str());
    }
    return cur;
}

namespace {

// Only root can change the entries of this folder (a sticky folder lets
// others add entries but not replace root's).
bool root_controlled(const struct stat& st) {
    return st.st_uid == 0 && (!(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX));
}

// Whether the folder fd is `top` or lies below it, walking ".." by descriptors.
bool inside(int fd, const struct stat& top) {
    Fd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; cur && depth < 4096; ++depth) {
        struct stat st, up_st;
        if (::fstat(cur.fd, &st) != 0) return false;
        if (same_inode(st, top)) return true;
        Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        // At "/" the parent is the folder itself, which ends the climb without a match.
        if (!up || ::fstat(up.fd, &up_st) != 0 || same_inode(up_st, st)) return false;
        cur = std::move(up);
    }
    return false;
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
    // Must run on every folder the walk stands in, the starting one included. Only the first
    // folder not controlled by root sets area; later ones leave it unchanged, so a deeper folder
    // cannot move the boundary.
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
            // Counts links over the whole walk, so a link to itself ends at the 41st expansion.
            if (++links > 40) return Fd();
            if (!confined) {
                // A link someone else planted in a shared sticky folder (/tmp).
                struct stat ds;
                if (::fstat(dir.fd, &ds) != 0) return Fd();
                if ((ds.st_mode & S_ISVTX) && st.st_uid != ds.st_uid) return Fd();
            }
            const std::string target = read_link(dir.fd, name.c_str());
            if (target.empty()) return Fd();
            if (last_was_link) *last_was_link = parts.empty();
            // A relative target goes on from dir, still the link's folder. An absolute one
            // restarts at "/", but confined and area persist: a link in a user's folder to
            // /etc/passwd is walked, then refused by the inside test.
            if (target[0] == '/') {
                dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!dir || !enter(dir.fd)) return Fd();
            }
            push_front_parts(parts, target);
            continue;
        }
        if (parts.empty()) {
            if (name == "." || name == "..") return Fd();  // only a named entry can be inside
            // Testing the holding folder, not the entry, makes the result strictly inside: area
            // itself, reached from its parent, fails.
            if (confined && !inside(dir.fd, area)) return Fd();
            struct stat fs;
            if (kind == Opened::file) {
                if (!S_ISREG(st.st_mode)) return Fd();
                // No link is followed here and a FIFO swapped in does not block.
                Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                // The entry may have been swapped since fstatat, so the type is checked again on
                // the descriptor.
                if (!f || ::fstat(f.fd, &fs) != 0 || !S_ISREG(fs.st_mode)) return Fd();
                return f;
            }
            if (!S_ISDIR(st.st_mode)) return Fd();
            Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!f || ::fstat(f.fd, &fs) != 0 || !S_ISDIR(fs.st_mode)) return Fd();
            return f;
        }
        if (!S_ISDIR(st.st_mode)) return Fd();
        // O_NOFOLLOW makes the open fail if a link replaced the folder after fstatat.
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
        // Separates a missing folder from a refused one. stat follows links, but its result only
        // selects the error; a dangling link counts as missing.
        if (::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Fd();
        throw UserError(text::repr(folder) + " leads outside its own folder.");
    }
    // O_ACCMODE keeps only the access mode, so O_CREAT or O_TRUNC passed by a caller has no
    // effect.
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

}  // namespace qm::common
