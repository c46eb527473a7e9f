/*
 * Resolves paths and decides whether they stay inside a folder. resolve_inside asks the system for
 * real paths and compares them as text, while real_path_loose and resolve_beneath walk a queue of
 * components and put a link's target back into the queue in place of the link. resolve_beneath
 * also holds an open descriptor for each folder it enters, so its checks and opens start from
 * folders already reached and not from a path text that may change meaning meanwhile.
 */
#include "resolve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

#include "path_text.hpp"
#include "pin.hpp"

namespace qm::common {

// Both paths must be resolved and without a closing slash. The character after the prefix must be
// a slash, so "/srv/ab" is not within "/srv/a". With strict, the folder itself does not count.
bool path_within(const std::string& real, const std::string& folder, bool strict) {
    // The root already ends in its slash, so the test below would look for a second one.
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

// A folder that cannot be resolved is passed over and the others are still tried.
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

// "/a/b" gives "/a"; "/a" and "/" both give "/", so ".." at the root stays there.
std::string parent_of(const std::string& p) {
    size_t i = p.rfind('/');
    return i == 0 || i == std::string::npos ? std::string("/") : p.substr(0, i);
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
        // cur holds no links by now, so cutting its last name gives the real parent: with /a/l
        // linking to /x/y, "/a/l/.." becomes "/x".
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
        // Forty links are followed; the next one ends the walk.
        if (++links > 40) {   // a loop: what is left stays as written
            cur = next;
            for (const auto& rest : parts) cur = join_name(cur, rest);
            return cur;
        }
        const std::string target = read_link(AT_FDCWD, next.c_str());
        // cur was not moved on to the link, so a relative target continues from the link's own
        // folder and only an absolute one restarts at the root.
        if (!target.empty() && target[0] == '/') cur.assign(1, '/');
        push_front_parts(parts, target);
    }
    return cur;
}

namespace {

std::string trimmed(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The rest of p below folder ("" for folder itself), or nullopt when p is not there.
std::optional<std::string> below(const std::string& p, const std::string& folder) {
    // "/srv/a/x" below "/srv/a" gives "x". This is a text test that resolves nothing, so ".." in
    // the rest is left to the walk.
    if (p == folder) return std::string();
    if (folder == "/" && !p.empty() && p[0] == '/') return p.substr(1);
    if (p.size() > folder.size() && p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/')
        return p.substr(folder.size() + 1);
    return std::nullopt;
}

}  // namespace

// Every way out of the base throws the same UserError, whether by the path itself, by ".." or by a
// link.
Beneath resolve_beneath(const std::string& base_in, const std::string& path_in, bool make_dirs,
                        const std::optional<Owner>& made_owner) {
    const std::string base = trimmed(base_in), path = trimmed(path_in);
    const auto breal = real_path(base);
    auto outside = [&]() { return UserError(path_in + " points outside " + base + "."); };
    std::optional<std::string> rel = below(path, base);
    // A caller may hold the path as configured or already resolved, so both spellings of the base
    // are accepted.
    if (!rel && breal) rel = below(path, *breal);
    if (!rel) throw outside();
    if (!breal) return Beneath{Fd(), real_path_loose(path)};
    std::vector<Fd> stack;
    std::vector<std::string> names;
    // stack[0] is the base and each entry of names has its descriptor one place later, so stack is
    // always one longer than names. Both must be pushed and popped together.
    stack.emplace_back(::open(breal->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!stack.back()) throw OsError(errno, *breal);
    // Builds the path reached so far from names, then folds in the unwalked rest. With names "a"
    // and a rest of "b/../c" it gives base/a/c; a ".." too many throws.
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
            // Going up returns to the descriptor we came from instead of opening "..", so a folder
            // moved elsewhere meanwhile cannot lead out of the base.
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
                // The missing name was already taken off the queue and has to be in the reported
                // path.
                parts.push_front(name);
                return Beneath{Fd(), text(&parts)};
            }
            if (::mkdirat(top, name.c_str(), 0777) == 0) {
                // Whatever the user renamed over the new name meanwhile stays
                // as it is; the walk takes it by the rules above.
                if (made_owner && !chown_new_dir(top, name.c_str(), made_owner->uid, made_owner->gid) &&
                    errno != ESTALE && errno != ELOOP && errno != ENOTDIR && errno != ENOENT)
                    throw OsError(errno, text(nullptr) + "/" + name);
            } else if (errno != EEXIST) {
                throw OsError(errno, text(nullptr) + "/" + name);
            }
            // The name is looked up again instead of being taken for the new folder: after EEXIST,
            // or a swap, it may be a link or a file, and the checks below must judge it.
            parts.push_front(name);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) throw OsError(ELOOP, path_in);
            std::string target = read_link(top, name.c_str());
            if (target.empty()) throw OsError(EINVAL, path_in);
            if (target[0] == '/') {
                std::string t = trimmed(target);
                std::optional<std::string> r = below(t, base);
                if (!r) r = below(t, *breal);
                if (!r) throw outside();
                // An absolute target is walked again from the base, with only its part below the
                // base left in the queue, so links within it are checked as well.
                stack.resize(1);
                names.clear();
                target = *r;
            }
            push_front_parts(parts, target);
            continue;
        }
        // "f/" and "f/." still count as the last component. Only there may something other than a
        // folder stand.
        const bool last = std::all_of(parts.begin(), parts.end(), [](const std::string& n) { return n.empty() || n == "."; });
        if (!S_ISDIR(st.st_mode) && !last) throw OsError(ENOTDIR, path_in);
        // For a folder, O_DIRECTORY makes the open fail if a link has taken its place since
        // fstatat. For anything else, O_PATH with O_NOFOLLOW opens the entry itself and reads
        // nothing from it.
        Fd next(::openat(top, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
        if (!next) throw OsError(errno, path_in);
        stack.push_back(std::move(next));
        names.push_back(name);
    }
    std::string shown = text(nullptr);
    // When path names the base itself the loop adds nothing, and the base's own descriptor is
    // handed over.
    return Beneath{std::move(stack.back()), shown};
}

}  // namespace qm::common
