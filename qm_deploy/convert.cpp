#include "convert.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"
#include "releases.hpp"
#include "shared_links.hpp"
#include "user_ini.hpp"

namespace qm::deploy {
namespace C = qm::common;

namespace {

// Entries of the website folder that belong to the layout (or the panel) and
// never move with the app.
const char* const KEPT[] = {"releases", "shared", ".user.ini", ".qm-repo.git", "current"};
// Names a release must not hold at its top level: moving them into the
// website folder would put them in place of the layout's own.
const char* const LAYOUT[] = {"shared", "releases", "current", ".qm-repo.git"};

bool one_of(const std::string& n, const char* const* list, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (n == list[i]) return true;
    return false;
}

// The entry's lstat; false when it does not exist (any other failure raises).
bool entry(int dirfd, const char* name, struct stat& st, const std::string& shown) {
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) throw OsError(errno, shown);
    return false;
}
bool exists_at(int dirfd, const char* name, const std::string& shown) {
    struct stat st;
    return entry(dirfd, name, st, shown);
}

// Names in the folder open at fd, in the order the listing gives.
std::vector<std::string> names_of(int fd, const std::string& shown) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) throw OsError(errno, shown);
    DIR* d = ::fdopendir(dup);
    if (!d) {
        int e = errno;
        ::close(dup);
        throw OsError(e, shown);
    }
    ::rewinddir(d);
    std::vector<std::string> out;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) out.emplace_back(n);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) throw OsError(err, shown);
    return out;
}

// releases and shared must be real folders when they exist: a link there
// would carry the app's files (or its .env) into another website.
void refuse_unreal(int basefd, const std::string& base, const char* name) {
    struct stat st;
    if (entry(basefd, name, st, base + "/" + name) && !S_ISDIR(st.st_mode))
        throw UserError(base + "/" + name + " is not a real folder (a link or a file); nothing was moved.");
}

mode_t layout_mode(const std::string& user) { return user == "www" ? 0750 : 0710; }

void own(int fd, const C::UserIds& ids, mode_t mode, const std::string& shown) {
    if (::fchown(fd, ids.uid, ids.gid) != 0 || ::fchmod(fd, mode) != 0) throw OsError(errno, shown);
}

// A configuration cached before a move names the old folder's paths (its
// storage, file cache and compiled views): clearing the caches would look
// for them there and fail, and the app would write where it no longer is.
// It goes with the move; the job caches the configuration again in the new
// place when it was cached. Whatever stands there is unlinked, never
// followed; a folder in its place stays.
void drop_config_cache(int appfd) {
    C::Fd boot = C::open_dir_at(appfd, "bootstrap");
    C::Fd cache = boot ? C::open_dir_at(boot.fd, "cache") : C::Fd();
    if (cache) ::unlinkat(cache.fd, "config.php", 0);
}

// One rename done, kept so that a later failure can take it back.
struct Move {
    int from;
    std::string name;
    int to;
};

void move(int from, const std::string& name, int to, const std::string& shown_from, const std::string& shown_to,
          unsigned flags = 0) {
    if (::renameat2(from, name.c_str(), to, name.c_str(), flags) != 0) throw OsError(errno, shown_from, shown_to);
}

}  // namespace

std::string convert(const Json& site, const Json& a, const std::string& user, const Json& php, const Say& say) {
    const std::string base = site_base(site);
    if (!a.is_object() || !a.contains("dir")) throw KeyError("dir");
    std::string d = text::text_of(a["dir"]);
    while (!d.empty() && d.back() == '/') d.pop_back();
    if (d != base) throw UserError("Zero-downtime deploys need the app in the website folder itself (" + base + ").");
    struct stat st;
    if (::lstat((base + "/current").c_str(), &st) == 0 || ::stat((base + "/releases").c_str(), &st) == 0)
        throw UserError(base + " already has releases/ or current: this app looks converted already.");

    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, base);
    refuse_unreal(basefd.fd, base, "releases");
    refuse_unreal(basefd.fd, base, "shared");
    const C::UserIds ids = C::user_ids(user);

    // What would make a move into shared/ fail is refused before anything moves.
    const std::string shared = base + "/shared";
    // .env as a folder, or storage as anything but a folder or a link, would
    // end in the release where the shared links take their place.
    struct stat est, sst;
    const bool has_env = entry(basefd.fd, ".env", est, base + "/.env");
    if (has_env && S_ISDIR(est.st_mode)) throw UserError(base + "/.env is a folder; nothing was moved.");
    const bool has_storage = entry(basefd.fd, "storage", sst, base + "/storage");
    if (has_storage && !S_ISDIR(sst.st_mode) && !S_ISLNK(sst.st_mode))
        throw UserError(base + "/storage is neither a folder nor a link; nothing was moved.");
    const bool real_storage = has_storage && S_ISDIR(sst.st_mode);
    if (C::Fd shfd = C::open_dir_at(basefd.fd, "shared")) {
        struct stat t;
        if (has_env && entry(shfd.fd, ".env", t, shared + "/.env") && S_ISDIR(t.st_mode))
            throw UserError(shared + "/.env is a folder, in the way of the app's .env; nothing was moved.");
        if (real_storage && entry(shfd.fd, "storage", t, shared + "/storage")) {
            bool empty = false;
            if (S_ISDIR(t.st_mode))
                if (C::Fd s = C::open_dir_at(shfd.fd, "storage")) empty = names_of(s.fd, shared + "/storage").empty();
            if (!empty)
                throw UserError(shared + "/storage already holds files, in the way of the app's storage; "
                                "nothing was moved.");
        }
    }

    const std::string name = local_time("%Y%m%d-%H%M%S");
    const std::string rel = base + "/releases/" + name;
    if (::mkdirat(basefd.fd, "releases", 0777) != 0) throw OsError(errno, base + "/releases");
    C::Fd relsfd = C::open_dir_at(basefd.fd, "releases");
    if (!relsfd) throw OsError(errno, base + "/releases");
    if (::mkdirat(relsfd.fd, name.c_str(), 0777) != 0) throw OsError(errno, rel);
    C::Fd relfd = C::open_dir_at(relsfd.fd, name.c_str());
    if (!relfd) throw OsError(errno, rel);
    bool made_shared = false;
    if (::mkdirat(basefd.fd, "shared", 0777) == 0) made_shared = true;
    else if (errno != EEXIST) throw OsError(errno, shared);
    C::Fd shfd = C::open_dir_at(basefd.fd, "shared");
    if (!shfd) throw OsError(errno, shared);
    own(relsfd.fd, ids, layout_mode(user), base + "/releases");
    own(shfd.fd, ids, layout_mode(user), shared);

    // Every move is a rename between descriptors; one that fails takes back
    // those before it, so the app is where it was and a second try can run.
    std::vector<Move> done;
    long count = 0;
    try {
        if (has_env) {
            move(basefd.fd, ".env", shfd.fd, base + "/.env", shared + "/.env");
            done.push_back({basefd.fd, ".env", shfd.fd});
        }
        if (real_storage && entry(basefd.fd, "storage", sst, base + "/storage") && S_ISDIR(sst.st_mode)) {
            move(basefd.fd, "storage", shfd.fd, base + "/storage", shared + "/storage");
            done.push_back({basefd.fd, "storage", shfd.fd});
        }
        for (const std::string& n : names_of(basefd.fd, base)) {
            if (one_of(n, KEPT, std::size(KEPT))) continue;
            if (::renameat2(basefd.fd, n.c_str(), relfd.fd, n.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == ENOENT) continue;   // gone meanwhile
                throw OsError(errno, base + "/" + n, rel + "/" + n);
            }
            done.push_back({basefd.fd, n, relfd.fd});
            ++count;
        }
    } catch (...) {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            ::renameat2(it->to, it->name.c_str(), it->from, it->name.c_str(), RENAME_NOREPLACE);
        ::unlinkat(relsfd.fd, name.c_str(), AT_REMOVEDIR);
        ::unlinkat(basefd.fd, "releases", AT_REMOVEDIR);
        if (made_shared) ::unlinkat(basefd.fd, "shared", AT_REMOVEDIR);
        throw;
    }

    link_shared(rel, user);
    drop_config_cache(relfd.fd);
    place_user_ini(site, rel);
    if (::fchown(relfd.fd, ids.uid, ids.gid) != 0) throw OsError(errno, rel);
    switch_release(site, name, C::Owner{ids.uid, ids.gid});
    if (say)
        say("Moved " + std::to_string(count) + " items into releases/" + name + "; .env and storage/ now in shared/.");
    return name;
}

void unconvert(const Json& site, const Json& a, const std::string& user, const Say& say) {
    const std::string cur = current_release(site);
    if (cur.empty()) throw UserError("No current release.");
    const std::string base = site_base(site);
    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, base);
    refuse_unreal(basefd.fd, base, "releases");
    refuse_unreal(basefd.fd, base, "shared");
    const std::string rel = base + "/releases/" + cur;
    C::Fd relsfd = C::open_dir_at(basefd.fd, "releases");
    if (!relsfd) throw OsError(errno, base + "/releases");
    C::Fd relfd = C::open_dir_at(relsfd.fd, cur.c_str());
    if (!relfd) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw UserError(rel + " is not a real folder (a link or a file); nothing was moved.");
        throw OsError(errno, rel);
    }
    for (const std::string& n : names_of(relfd.fd, rel))
        if (one_of(n, LAYOUT, std::size(LAYOUT)))
            throw UserError("The release " + cur + " holds " + n +
                            " at its top level, a name of the releases layout; nothing was moved.");
    C::Fd shfd = C::open_dir_at(basefd.fd, "shared");   // none: nothing comes from it

    for (const char* n : {".env", "storage"}) {
        struct stat st;
        if (entry(relfd.fd, n, st, rel + "/" + n) && S_ISLNK(st.st_mode) && ::unlinkat(relfd.fd, n, 0) != 0 &&
            errno != ENOENT)
            throw OsError(errno, rel + "/" + n);
    }
    if (C::Fd pub = C::open_dir_at(relfd.fd, "public")) chattr_at("-i", pub.fd, ".user.ini");

    // Root's own until the end: nobody can plant anything in it meanwhile.
    const std::string hold_name = ".qm-old-" + local_time("%Y%m%d%H%M%S");
    const std::string hold = base + "/" + hold_name;
    if (::mkdirat(basefd.fd, hold_name.c_str(), 0700) != 0) throw OsError(errno, hold);
    C::Fd holdfd = C::open_dir_at(basefd.fd, hold_name.c_str());
    if (!holdfd) throw OsError(errno, hold);

    bool set_aside = false;
    for (const std::string& n : names_of(relfd.fd, rel)) {
        if (exists_at(basefd.fd, n.c_str(), base + "/" + n)) {
            move(basefd.fd, n, holdfd.fd, base + "/" + n, hold + "/" + n, RENAME_NOREPLACE);
            set_aside = true;
        }
        move(relfd.fd, n, basefd.fd, rel + "/" + n, base + "/" + n, RENAME_NOREPLACE);
    }

    // A shared .env or storage that cannot come back is kept, never removed.
    std::vector<std::string> kept;
    if (shfd) {
        for (const char* n : {".env", "storage"}) {
            if (!exists_at(shfd.fd, n, base + "/shared/" + n)) continue;
            if (!exists_at(basefd.fd, n, base + "/" + n)) {
                move(shfd.fd, n, basefd.fd, base + "/shared/" + n, base + "/" + n, RENAME_NOREPLACE);
                continue;
            }
            if (::mkdirat(holdfd.fd, "shared", 0700) != 0 && errno != EEXIST) throw OsError(errno, hold + "/shared");
            C::Fd hs = C::open_dir_at(holdfd.fd, "shared");
            if (!hs) throw OsError(errno, hold + "/shared");
            move(shfd.fd, n, hs.fd, base + "/shared/" + n, hold + "/shared/" + n, RENAME_NOREPLACE);
            kept.push_back(std::string("Kept shared/") + n + " as " + hold + "/shared/" + n +
                           ": the app folder has its own " + n + ".");
        }
    }

    drop_config_cache(basefd.fd);
    if (::unlinkat(basefd.fd, "current", 0) != 0) throw OsError(errno, base + "/current");
    for (const std::string& r : releases(site)) {
        try {
            remove_release(site, r);
        } catch (...) {
            // a release that cannot be removed goes with releases/ below
        }
    }
    relfd.close();
    relsfd.close();
    shfd.close();
    C::remove_tree_at(basefd.fd, "releases");
    // What the website folder had in the release's way stays where the admin
    // can find it; an empty holding folder goes.
    bool hold_kept = ::unlinkat(basefd.fd, hold_name.c_str(), AT_REMOVEDIR) != 0;
    if (hold_kept) {
        try {
            own(holdfd.fd, C::user_ids(user), layout_mode(user), hold);
        } catch (...) {
            // stays root's: its entries keep their own owners either way
        }
    }
    holdfd.close();
    C::remove_tree_at(basefd.fd, "shared");
    C::remove_tree_at(basefd.fd, ".qm-repo.git");
    if (!say) return;
    say("Back to one app folder: " + base);
    for (const auto& k : kept) say(k);
    if (set_aside) say("Entries the app folder had in the release's way are kept in " + hold + ".");
}

}  // namespace qm::deploy
