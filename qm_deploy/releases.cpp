/*
 * Lists, switches and removes the releases of a website and keeps track of unfinished ones.
 * Listing, removal and the marks work relative to a descriptor of releases/ opened without
 * following links, so a link put in its place leads nowhere. The current link decides which
 * release is live, and remove_release refuses that one. A mark file beside a release, its name
 * plus BUILDING_SUFFIX, stands for a build or removal not yet finished: mark_building has to come
 * before the folder is made, and drop_building_mark after the work is done.
 */
#include "releases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/process.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/run.hpp"
#include "qm_common/safe_fs.hpp"

namespace qm::deploy {
namespace C = qm::common;

const std::string& SNAPS() {
    static const std::string s = C::paths().WORK + "/snapshots";
    return s;
}

// The whole name has to match, not a part of it; remove_release relies on this before it uses the
// name as a folder entry.
bool is_release_name(const std::string& name) {
    static const Regex re(REL_RE_TEXT);
    return re.fullmatch(name).has_value();
}

bool is_releases(const Json& a) {
    if (!a.is_object()) throw KeyError("deploy");
    auto it = a.find("deploy");
    if (it == a.end() || !text::truthy(*it)) return false;
    if (!it->is_object()) throw KeyError("mode");
    auto m = it->find("mode");
    return m != it->end() && m->is_string() && m->get_ref<const std::string&>() == "releases";
}

std::string site_base(const Json& site) {
    if (!site.is_object() || !site.contains("path")) throw KeyError("path");
    const Json& p = site["path"];
    std::string s = p.is_string() ? p.get<std::string>() : text::py_str(p);
    while (!s.empty() && s.back() == '/') s.pop_back();
    // A path of "/" ends up empty here. Adding "/current" to it still gives a proper path, and
    // open_base turns the empty text back into "/".
    return s;
}

Json release_paths(const Json& site) {
    std::string b = site_base(site);
    Json j = Json::object();
    j["base"] = b;
    j["releases"] = b + "/releases";
    j["shared"] = b + "/shared";
    j["current"] = b + "/current";
    j["mirror"] = b + "/.qm-repo.git";
    return j;
}

namespace {

// releases/ of the website, opened without following a link a site user put
// there (the website folder itself is the panel's to place).
C::Fd open_releases(const Json& site) {
    C::Fd b = open_base(site);
    return b ? C::open_dir_at(b.fd, "releases") : C::Fd();
}

}  // namespace

C::Fd open_base(const Json& site) {
    const std::string base = site_base(site);
    return C::Fd(::open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string local_time(const char* fmt) {
    const time_t now = (time_t)C::now_s();
    struct tm tm;
    ::localtime_r(&now, &tm);
    // fmt may give 63 characters at most, as the closing zero needs a byte too.
    char buf[64];
    strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

std::vector<std::string> releases(const Json& site) {
    std::vector<std::string> out;
    try {
        // releases swapped for a link to another website lists nothing
        C::Fd fd = open_releases(site);
        if (!fd) return out;
        std::vector<char> buf(32768);
        C::list_dir(fd.fd, buf, [&](const C::Dirent64& d) {
            std::string name = d.d_name;
            if (!is_release_name(name)) return;
            bool dir_ok = d.d_type == DT_DIR;
            // Some file systems report no entry type, so stat settles those as well. It follows
            // links, and a link whose target is gone fails and is not listed.
            if (d.d_type == DT_LNK || d.d_type == DT_UNKNOWN) {
                struct stat st;   // a link to a folder counts
                dir_ok = ::fstatat(fd.fd, d.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            if (dir_ok) out.push_back(std::move(name));
        });
        std::sort(out.begin(), out.end(), std::greater<>());
    } catch (...) {
        // A listing broken off halfway gives nothing rather than a part that could pass for the
        // full list.
        out.clear();
    }
    return out;
}

std::string current_release(const Json& site) noexcept {
    try {
        const std::string cur = site_base(site) + "/current";
        // Only the last part of the link's text counts: "releases/x/" gives "x". The target is not
        // looked at, so a name comes back even when its folder is gone.
        std::string buf = C::read_link(AT_FDCWD, cur.c_str());
        while (!buf.empty() && buf.back() == '/') buf.pop_back();
        return C::basename(buf);
    } catch (...) {
        return "";
    }
}

// Makes the new link under a temporary name and renames it over current. The rename replaces the
// old link in one step, so no request finds current missing; a real folder at current makes it
// fail instead. The name is not checked here, so the caller has to pass an existing release.
void switch_release(const Json& site, const std::string& name, const std::optional<C::Owner>& owner) {
    const std::string base = site_base(site);
    const std::string cur = base + "/current";
    const std::string tmp = cur + ".qm-new";
    // Relative to the website folder, so the link stays right when that folder is moved or
    // renamed.
    const std::string target = "releases/" + name;
    C::Fd b = open_base(site);
    if (!b) throw OsError(errno, base);
    // the remainder of an interrupted switch
    if (::unlinkat(b.fd, "current.qm-new", 0) != 0 && errno != ENOENT) {
        // What stands there may be a folder, for which unlink gives EISDIR on Linux and EPERM
        // elsewhere. It is removed only when empty.
        if (errno == EISDIR || errno == EPERM) {
            if (::unlinkat(b.fd, "current.qm-new", AT_REMOVEDIR) != 0) throw OsError(errno, tmp);
        } else {
            throw OsError(errno, tmp);
        }
    }
    if (::symlinkat(target.c_str(), b.fd, "current.qm-new") != 0) throw OsError(errno, target, tmp);
    struct stat made;
    if (owner && C::chown_new_link(b.fd, "current.qm-new", target, owner->uid, owner->gid, &made) != 0) {
        if (errno == ESTALE) throw std::runtime_error(tmp + " was replaced while current was switched.");
        throw OsError(errno, tmp);
    }
    if (::renameat(b.fd, "current.qm-new", b.fd, "current") != 0) throw OsError(errno, tmp, cur);
    if (!owner) return;
    // With an owner given, current must now be the very link that was made and handed over above.
    // Another inode means that a different entry took its place in between, so the switch counts
    // as failed.
    struct stat now;
    if (::fstatat(b.fd, "current", &now, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno, cur);
    if (!C::same_inode(now, made)) throw std::runtime_error(cur + " was replaced while it was switched.");
}

// Reads the flags first and changes one bit, so the others are kept. True without a write when the
// bit is already as wanted; false when the flags cannot be read or set, for instance on a file
// system without them.
bool set_immutable(int fd, bool on) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    const int want = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return want == flags || ::ioctl(fd, FS_IOC_SETFLAGS, &want) == 0;
}

// Touches only a regular file owned by root, and checks the owner again on the opened file, as the
// entry may change after the first look. O_NONBLOCK keeps the open from hanging on a pipe put
// there meanwhile.
void unflag_at(int dirfd, const char* name) {
    struct stat st, now;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return;
    if (!chattr_found()) return;
    C::Fd f = C::pin_checked(dirfd, name, st, O_RDONLY | O_NONBLOCK | O_NOCTTY, &now, C::TO_NOBODY);
    if (f && now.st_uid == 0) set_immutable(f.fd, false);
}

bool chattr_found() {
    try {
        C::find_program("chattr", nullptr);
        return true;
    } catch (const OsError&) {
        return false;
    }
}

void chattr(const std::string& flag, const std::string& path) {
    // Only the entry itself: a link a site user put in its place would make
    // the tool change the flag of whatever it points at.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if (!chattr_found()) return;
    C::RunOpts o;
    // A failing exit code is let pass, so a file system without such flags does not stop the
    // caller.
    o.check = false;
    o.timeout = nullptr;
    try {
        C::run({"chattr", flag, path}, o);
    } catch (const OsError&) {
        // not startable: as if it were missing
    }
}

// A bad name and the live release raise. A releases folder that cannot be opened, or something
// other than a folder in the release's place, ends the call quietly with nothing removed.
void remove_release(const Json& site, const Json& name) {
    std::string n = name.is_string() ? name.get<std::string>() : (name.is_null() ? "" : text::py_str(name));
    if (!is_release_name(n)) throw UserError("bad release");
    // The release `current` points at is what the website serves.
    if (current_release(site) == n) throw UserError("The live release cannot be removed.");
    // releases swapped for a link (to another website's) removes nothing there
    C::Fd parent = open_releases(site);
    if (!parent) return;
    struct stat st;
    if (::fstatat(parent.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The folder is already gone, but a removal cut short just after it may have left the
        // mark.
        if (errno == ENOENT) drop_building_mark(parent.fd, n);
        return;
    }
    // a link in the release's place stays: nothing is removed through it
    if (!S_ISDIR(st.st_mode)) return;
    // An immutable .user.ini cannot be deleted even by root and would keep the tree from going, so
    // its flag is lifted first. Without a public folder there is nothing to lift.
    C::Fd rel = C::open_dir_at(parent.fd, n.c_str());
    C::Fd pub = rel ? C::open_dir_at(rel.fd, "public") : C::Fd();
    if (pub) unflag_at(pub.fd, ".user.ini");
    pub.close();
    rel.close();
    C::remove_tree_at(parent.fd, n.c_str());
    // after the folder: a removal cut short still reads as unfinished
    drop_building_mark(parent.fd, n);
}

// False, with no mark made, when something already stands at the name. A mark left by an earlier
// build that never made its folder is taken over, hence EEXIST is no error.
bool mark_building(int rfd, const std::string& name) {
    struct stat st;
    if (::fstatat(rfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    // before the folder exists, so that no moment shows it unmarked
    const std::string mark = name + BUILDING_SUFFIX;
    C::Fd f(::openat(rfd, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f && errno != EEXIST) throw OsError(errno, mark);
    return true;
}

// True when no mark is left, whether it was removed now or was not there.
bool drop_building_mark(int rfd, const std::string& name) {
    const std::string mark = name + BUILDING_SUFFIX;
    return ::unlinkat(rfd, mark.c_str(), 0) == 0 || errno == ENOENT;
}

// Any error other than ENOENT counts as not built. The release folder itself is not looked at: a
// name without folder and mark also gives true.
bool release_built(const Json& site, const std::string& name) {
    C::Fd fd = open_releases(site);
    if (!fd) return false;
    struct stat st;
    const std::string mark = name + BUILDING_SUFFIX;
    return ::fstatat(fd.fd, mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::vector<std::string> unfinished_releases(const Json& site) {
    std::vector<std::string> out;
    try {
        C::Fd fd = open_releases(site);
        if (!fd) return out;
        std::vector<char> buf(32768);
        const std::string suffix = BUILDING_SUFFIX;
        C::list_dir(fd.fd, buf, [&](const C::Dirent64& d) {
            const std::string n = d.d_name;
            // The name must be longer than the suffix, so a bare suffix is skipped. A mark counts
            // even when its release folder does not exist.
            if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0) return;
            std::string stem = n.substr(0, n.size() - suffix.size());
            if (is_release_name(stem)) out.push_back(std::move(stem));
        });
        std::sort(out.begin(), out.end(), std::greater<>());
    } catch (...) {
        out.clear();
    }
    return out;
}

}  // namespace qm::deploy
