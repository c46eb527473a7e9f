#include "shared_links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "qm_common/fs.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"

namespace qm::deploy {
namespace C = qm::common;

namespace {

const char* const SKELETON[] = {"storage/app/public", "storage/framework/cache/data", "storage/framework/sessions",
                                "storage/framework/views", "storage/logs"};

// Makes the folder `rel` below the folder open at top (shown as top_path),
// creating missing parents owned by root and the last one with the owner
// pair, handed over through its descriptor right after it is made (removed
// again when that fails, out of descriptors say: it is never left root's).
// Each folder made is told to made, with the folder it stands in held open
// from before the mkdir, so that a caller's undo can remove it by name with
// no descriptor more. An entry on the way that is not a real folder (a file,
// a link) is the already-exists error: nothing is created through it.
void ensure_below(int top, const std::string& top_path, const std::string& rel, const C::UserIds& ids,
                  const MadeFolder& made) {
    std::deque<std::string> parts;
    C::push_front_parts(parts, rel);
    C::Fd cur(::fcntl(top, F_DUPFD_CLOEXEC, 3));
    if (!cur) throw OsError(errno, top_path);
    std::string shown = top_path;
    for (size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        shown += "/" + parts[i];
        bool last = i + 1 == parts.size();
        C::Fd next = C::open_dir_at(cur.fd, name);
        if (!next) {
            if (errno != ENOENT) throw OsError(errno == ELOOP || errno == ENOTDIR ? EEXIST : errno, shown);
            C::Fd in;
            if (made && !(in = C::Fd(::fcntl(cur.fd, F_DUPFD_CLOEXEC, 3)))) throw OsError(errno, shown);
            const bool made_now = ::mkdirat(cur.fd, name, 0777) == 0;
            if (!made_now && errno != EEXIST) throw OsError(errno, shown);
            struct stat st;
            const bool mine = made_now && ::fstatat(cur.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
            if (mine && made) made(std::move(in), parts[i], st);
            // a folder the user renamed over the new one's name meanwhile is left as it is
            next = last ? C::chown_new_dir(cur.fd, name, ids.uid, ids.gid) : C::open_dir_at(cur.fd, name);
            if (!next && errno == ESTALE) next = C::open_dir_at(cur.fd, name);
            if (!next) {
                const int e = errno;
                struct stat now;
                if (last && mine && ::fstatat(cur.fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    C::same_inode(now, st) && now.st_uid == st.st_uid)
                    ::unlinkat(cur.fd, name, AT_REMOVEDIR);   // only while empty
                throw OsError(e == ELOOP || e == ENOTDIR ? EEXIST : e, shown);
            }
        }
        cur = std::move(next);
    }
}

// Names of the sub-folders of the folder open at fd (links to folders too).
void collect_dirs(int fd, const std::string& rel, std::vector<std::string>& out, int depth) {
    if (depth > 256) return;
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (!d) { ::close(dup); return; }
    std::vector<std::pair<std::string, bool>> subs;   // name, real folder
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        struct stat st;
        if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) subs.emplace_back(n, true);
        else if (S_ISLNK(st.st_mode) && ::fstatat(fd, n, &st, 0) == 0 && S_ISDIR(st.st_mode)) subs.emplace_back(n, false);
    }
    ::closedir(d);
    for (auto& [name, real] : subs) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        out.push_back(r);
        if (!real) continue;   // a link is listed, never entered
        C::Fd sub = C::open_dir_at(fd, name.c_str());
        if (sub) collect_dirs(sub.fd, r, out, depth + 1);
    }
}

// The link just made goes to the site user. What a user renamed over it
// meanwhile (another's file linked in) is left as it is.
void own_link(int dirfd, const char* name, const std::string& target, const std::string& shown,
              const C::UserIds& ids) {
    if (C::chown_new_link(dirfd, name, target, ids.uid, ids.gid) != 0 && errno != ESTALE) throw OsError(errno, shown);
}

}  // namespace

void link_shared(const std::string& rel, const std::string& user) {
    link_shared(rel, C::user_ids(user), nullptr);   // before anything changes
}

void link_shared(const std::string& rel, const C::UserIds& ids, const MadeFolder& made, bool keep,
                 std::vector<std::string>* kept) {
    const std::string shared = C::dirname(C::dirname(rel)) + "/shared";

    // Both inside the website, reached without following a link: releases
    // or shared swapped for a link to another website's changes nothing there.
    const std::string base = C::dirname(C::dirname(rel));
    auto inside = [&](const std::string& p) {
        errno = 0;
        C::Fd fd = C::open_confined(p, C::Opened::folder);
        if (!fd && C::out_of_room(errno)) throw OsError(errno, p);
        if (!fd && C::is_dir(p))
            throw UserError("The folder " + p + " leads outside the website folder " + base + "; nothing was linked.");
        if (!fd) throw OsError(ENOENT, p);
        return fd;
    };
    C::Fd relfd = inside(rel);
    C::Fd basefd = inside(base);
    if (::mkdirat(basefd.fd, "shared", 0777) != 0 && errno != EEXIST) throw OsError(errno, shared);
    C::Fd shfd = inside(shared);

    for (const char* name : {".env", "storage"}) {
        const std::string dst = rel + "/" + name;
        const std::string text = std::string("../../shared/") + name;
        // The site user can put an entry back between the removal and the
        // link: that one goes the same way, a few times over.
        for (int tries = 1;; ++tries) {
            struct stat st;
            if (::fstatat(relfd.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISDIR(st.st_mode) && keep && name == std::string("storage")) {
                    C::move_into(relfd.fd, name, shfd.fd, name, dst, kept);
                } else if (S_ISDIR(st.st_mode)) {
                    // carry the release's folder tree (not its files) into shared/storage
                    std::vector<std::string> dirs;
                    C::Fd src = C::open_dir_at(relfd.fd, name);
                    if (src) collect_dirs(src.fd, "", dirs, 0);
                    src.close();
                    for (const auto& d : dirs) ensure_below(shfd.fd, shared, "storage/" + d, ids, made);
                    if (!C::remove_tree_at(relfd.fd, name)) throw OsError(ENOTEMPTY, dst);
                } else if (::unlinkat(relfd.fd, name, 0) != 0 && errno != ENOENT) {
                    throw OsError(errno, dst);
                }
            } else if (errno != ENOENT) {
                throw OsError(errno, dst);
            }
            if (::symlinkat(text.c_str(), relfd.fd, name) == 0) break;
            if (errno != EEXIST || tries == 5) throw OsError(errno, text, dst);
        }
        own_link(relfd.fd, name, text, dst, ids);
    }

    for (const char* sk : SKELETON) ensure_below(shfd.fd, shared, sk, ids, made);

    C::Fd pub = C::open_dir_at(relfd.fd, "public");   // a public link counts as none
    if (!pub) return;
    struct stat st;
    if (::fstatat(pub.fd, "storage", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
    if (::symlinkat("../storage/app/public", pub.fd, "storage") != 0) {
        if (errno == EEXIST) return;
        throw OsError(errno, "../storage/app/public", rel + "/public/storage");
    }
    own_link(pub.fd, "storage", "../storage/app/public", rel + "/public/storage", ids);
}

}  // namespace qm::deploy
