#include "permissions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"

namespace C = qm::common;

namespace qm::apps {

namespace {

bool ends_with_php(const char* name) {
    size_t n = std::strlen(name);
    return n >= 4 && std::memcmp(name + n - 4, ".php", 4) == 0;
}

// Folders a tree of the app may really lie in: the app folder itself and, for
// a release of the releases layout (<base>/releases/<name>), <base>/shared and
// <base>/releases.
std::vector<std::string> allowed_roots(const std::string& real_d) {
    std::vector<std::string> roots{real_d};
    std::string parent = C::dirname(real_d);
    if (C::basename(parent) == "releases") {
        std::string base = C::dirname(parent);
        roots.push_back(base + "/shared");
        roots.push_back(parent);
    }
    return roots;
}

struct Fixer {
    uid_t uid;
    gid_t gid;
    bool shared_web;   // the panel's shared web user "www"
    std::atomic<long long> count{0};

    // The low nine bits an entry should have. The shared web user's entries
    // are set to 0775/0664; a dedicated user's only lose bits, down to at
    // most 0750/0640, keeping what the owner can do (read and write, and
    // search a folder), so a file the app made private stays private.
    mode_t wanted(mode_t have, bool dir) const {
        have &= 0777;
        if (shared_web) return dir ? 0775 : 0664;
        return dir ? (have & 0750) | 0700 : (have & 0640) | 0600;
    }

    // One entry of a folder, by the status read without following links.
    void entry(int dirfd, const char* name, const struct stat& st) {
        // A link, or a file linked in from elsewhere.
        if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1)) return;
        // A device node (only root makes one, say a tar run as root) would
        // hand the user the device itself.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return;
        const bool dir = S_ISDIR(st.st_mode);
        const mode_t want = wanted(st.st_mode, dir);
        const bool owner = st.st_uid != uid || st.st_gid != gid;
        const bool mode = (st.st_mode & 0777) != want && (dir || !ends_with_php(name));
        if (!owner && !mode) return;
        // Both changes reach this very entry: the one listed, still its only name.
        C::Fd f = C::pin_checked(dirfd, name, st, O_PATH, nullptr, uid);
        if (!f) return;
        if (owner) {
            if (C::chown_pinned(f.fd, uid, gid) != 0) return;
            ++count;
        }
        if (mode) C::chmod_pinned(f.fd, want);
    }

    // The top folder of a tree, by its own descriptor.
    void top(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return;
        if (st.st_uid != uid || st.st_gid != gid) {
            if (::fchown(fd, uid, gid) != 0) return;
            ++count;
        }
        const mode_t want = wanted(st.st_mode, true);
        if ((st.st_mode & 0777) != want) ::fchmod(fd, want);
    }
};

}  // namespace

long long fix_permissions(const std::string& d, const std::string& user) {
    C::UserIds ids = C::user_ids(user);
    Fixer fx{ids.uid, ids.gid, user == "www"};
    // The app folder and each tree are reached by descriptors, resolving links
    // by hand: once inside the website folder (the first folder the site user
    // can change), nothing outside it is reached, wherever a link such as
    // `current` points. Then the real place must also lie inside the app.
    C::Fd app = C::open_confined(d, C::Opened::folder);
    if (!app) return 0;
    const std::string real_d = C::fd_path(app.fd);
    if (real_d.empty()) return 0;
    const auto roots = allowed_roots(real_d);
    for (const char* tree : {"storage", "bootstrap/cache"}) {
        C::Fd top = C::open_confined(d + "/" + tree, C::Opened::folder);
        if (!top) continue;
        const std::string real = C::fd_path(top.fd);
        bool ok = false;
        for (const auto& r : roots) ok = ok || C::path_within(real, r, true);
        if (!ok) continue;
        // A linked tree's own folder (the releases layout's shared/storage)
        // is the app's like everything below it: it lies inside the app's
        // folders, or the tree was passed over above.
        fx.top(top.fd);
        // Each entry is changed by its own descriptor, so a large cache is
        // fixed by several threads at once.
        C::walk_tree(
            std::move(top), [&](int dirfd, const char* name, const struct stat& st) { fx.entry(dirfd, name, st); },
            C::walk_helpers());
    }
    return fx.count.load();
}

std::string ensure_log_dir(const Json& site_id, const std::string& user) {
    const std::string p = C::paths().APP_LOGS + "/" + C::site_key(site_id);
    C::makedirs(p, 0750);
    C::UserIds ids = C::user_ids(user);
    C::Fd f = C::open_nofollow(p, O_RDONLY | O_DIRECTORY);
    if (!f) throw OsError(errno, p);
    // What is right already is left alone: a change of the folder itself
    // waits for its lock, which its user's listings of a huge folder hold.
    struct stat fst;
    if (::fstat(f.fd, &fst) != 0) throw OsError(errno, p);
    const bool handed = fst.st_uid == ids.uid && fst.st_gid == ids.gid;
    if (!handed) ::fchown(f.fd, ids.uid, ids.gid);
    // One level only; the user owns the folder, so each entry is changed
    // through a descriptor of the entry listed, never through a link, and a
    // file linked in from elsewhere is left alone. A device node stays
    // root's: handing it over would hand over the device. One the user's
    // ids own already is neither pinned nor changed.
    C::Fd list(::openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = list ? ::fdopendir(list.fd) : nullptr;
    if (!dir) throw OsError(errno, p);
    list.release();
    while (dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (::fstatat(f.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) continue;
        if (st.st_uid == ids.uid && st.st_gid == ids.gid) continue;
        C::Fd pinned = C::pin_checked(f.fd, e->d_name, st, O_PATH, nullptr, ids.uid);
        if (pinned) C::chown_pinned(pinned.fd, ids.uid, ids.gid);
    }
    ::closedir(dir);
    if ((!handed || (fst.st_mode & 07777) != 0750) && ::fchmod(f.fd, 0750) != 0) throw OsError(errno, p);
    return p;
}

}  // namespace qm::apps
