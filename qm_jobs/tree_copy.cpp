#include "tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "qm_common/fs.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"

namespace qm::jobs {

namespace C = qm::common;

namespace {

constexpr const char* STORAGE_DIRS[] = {"storage/logs", "storage/framework/cache", "storage/framework/sessions",
                                        "storage/framework/views"};

struct Entry {
    std::string name;
    unsigned char type;   // DT_DIR, DT_LNK, DT_REG, ...
    bool dir_link = false;
};

// Folders of the walk that stay open at once (beside the top): a deeper
// folder's ancestors are opened again by name when the walk comes back.
constexpr std::size_t OPEN_LEVELS = 32;

// One folder on the way down: its name in the parent, the real sub-folders
// still to visit, and the two folders pinned while they are open.
struct Level {
    std::string name;
    std::vector<std::string> subs;
    std::size_t next = 0;
    C::Fd sfd, tfd;
    struct stat sst {}, tst {};   // each folder as first seen, to know it again
};

struct Walk {
    C::UserIds ids;
    std::vector<std::string> skip_top;
    std::string src_in_app;
    std::string src, dst;   // as given, for the paths in errors
    std::vector<Level> levels;
    std::vector<char> buf = std::vector<char>(1 << 16);

    // The path of `name` in the folder being copied; built only for an error,
    // since a deep tree's paths are long.
    std::string path(bool target, const std::string& name = "") const {
        std::string p = path(target, levels.size() - 1);
        if (!name.empty()) p += "/" + name;
        return p;
    }
    // The path of level `upto`.
    std::string path(bool target, std::size_t upto) const {
        std::string p = target ? dst : src;
        for (std::size_t i = 1; i <= upto && i < levels.size(); ++i) p += "/" + levels[i].name;
        return p;
    }
};

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string trimmed(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The panel website folder that holds p (as written, or below its real path), the deepest one.
std::string site_folder_of(const std::string& p) {
    std::string best;
    for (const Json& row : C::db_rows("SELECT path FROM sites")) {
        if (!row["path"].is_string()) continue;
        std::string sp = trimmed(row["path"].get<std::string>());
        if (sp.empty() || sp == "/") continue;
        std::string real = C::real_path_loose(sp);
        if ((C::path_within(p, sp, false) || C::path_within(p, real, false)) && sp.size() > best.size()) best = sp;
    }
    if (best.empty()) throw UserError(p + " is not inside a website folder.");
    return best;
}

// Every entry of the folder open at fd; false when the folder was removed
// meanwhile (passed over). Any other failure is an OsError.
bool list(Walk& w, int fd, std::vector<Entry>& out) {
    const bool listed = C::list_dir(fd, w.buf, [&](const C::Dirent64& d) {
        const char* nm = d.d_name;
        Entry e{nm, d.d_type};
        if (e.type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) return;   // gone meanwhile
            e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG
                                                                                                     : DT_UNKNOWN;
        }
        if (e.type == DT_LNK) {
            struct stat st;
            e.dir_link = ::fstatat(fd, nm, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(e));
    });
    if (listed) return true;
    if (errno == ENOENT) return false;
    throw OsError(errno, w.path(false));
}

// Removes what stands at name in the target: a real folder with all below it
// (links inside removed, not followed), anything else itself.
void clear_target(int tfd, const std::string& name, const Walk& w) {
    struct stat st;
    if (::fstatat(tfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw OsError(errno, w.path(true, name));
    }
    if (S_ISDIR(st.st_mode)) {
        if (!C::remove_tree_at(tfd, name.c_str())) throw OsError(errno ? errno : ENOTEMPTY, w.path(true, name));
    } else if (::unlinkat(tfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw OsError(errno, w.path(true, name));
    }
}

// Bytes [from, to) of in written at the same offsets of out: by
// copy_file_range, or read and written where the two files do not allow it
// (`plain` then stays set for the file). False when the source ends first.
bool copy_span(Walk& w, int in, int out, off_t from, off_t to, bool& plain, const std::string& name) {
    off_t pos = from;
    while (!plain && pos < to) {
        loff_t a = pos, b = pos;
        ssize_t n = ::copy_file_range(in, &a, out, &b, (std::size_t)std::min<off_t>(to - pos, 1 << 30), 0);
        if (n > 0) {
            pos += n;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
            errno == EPERM)
            plain = true;
        else
            throw OsError(errno, w.path(false, name));
    }
    while (pos < to) {
        ssize_t n = ::pread(in, w.buf.data(), (std::size_t)std::min<off_t>(to - pos, (off_t)w.buf.size()), pos);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, w.path(false, name));
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t m = ::pwrite(out, w.buf.data() + done, n - done, pos + done);
            if (m < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno, w.path(true, name));
            }
            done += m;
        }
        pos += n;
    }
    return true;
}

// At most the size the file had when it was opened, so a file its owner keeps
// growing cannot make the copy endless; of a file with holes (fewer blocks
// than its size) only the data, so the copy takes no more disk than the file.
void copy_data(Walk& w, int in, int out, const struct stat& st, const std::string& name) {
    const off_t size = st.st_size;
    bool plain = false;
    if ((off_t)st.st_blocks * 512 >= size) {
        copy_span(w, in, out, 0, size, plain, name);
        return;
    }
    for (off_t pos = 0; pos < size;) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;   // a hole to the end
        if (data < 0) throw OsError(errno, w.path(false, name));
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 && errno == ENXIO) break;   // cut short meanwhile
        if (hole < 0) throw OsError(errno, w.path(false, name));
        hole = std::min(hole, size);
        if (!copy_span(w, in, out, data, hole, plain, name)) return;   // cut short: what was there
        pos = hole;
    }
    if (::ftruncate(out, size) != 0) throw OsError(errno, w.path(true, name));
}

// Extended attributes, as far as the file system takes them; a file
// capability never travels (the owner change would drop it anyway).
void copy_xattrs(int in, int out) {
    ssize_t len = ::flistxattr(in, nullptr, 0);
    if (len <= 0) return;
    std::string names(len, '\0');
    len = ::flistxattr(in, names.data(), names.size());
    if (len <= 0) return;
    std::string val;
    for (size_t i = 0; i < (size_t)len;) {
        const char* nm = names.c_str() + i;
        i += std::strlen(nm) + 1;
        if (std::strcmp(nm, "security.capability") == 0) continue;
        ssize_t vl = ::fgetxattr(in, nm, nullptr, 0);
        if (vl < 0) continue;
        val.resize(vl);
        vl = ::fgetxattr(in, nm, val.data(), val.size());
        if (vl < 0) continue;
        ::fsetxattr(out, nm, val.data(), vl, 0);
    }
}

void copy_file(Walk& w, int sfd, int tfd, const std::string& name) {
    C::Fd in(::openat(sfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) throw OsError(errno, w.path(false, name));
    struct stat st;
    if (::fstat(in.fd, &st) != 0) throw OsError(errno, w.path(false, name));
    if (S_ISFIFO(st.st_mode)) throw std::runtime_error("`" + w.path(false, name) + "` is a named pipe");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("`" + w.path(false, name) + "` is not a regular file");
    C::Fd out(::openat(tfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno == EEXIST) {
        clear_target(tfd, name, w);
        out = C::Fd(::openat(tfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!out) throw OsError(errno, w.path(true, name));
    if (st.st_size > 0) copy_data(w, in.fd, out.fd, st, name);
    copy_xattrs(in.fd, out.fd);
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw OsError(errno, w.path(true, name));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0) throw OsError(errno, w.path(true, name));
    if (::fchown(out.fd, w.ids.uid, w.ids.gid) != 0) throw OsError(errno, w.path(true, name));
    if ((st.st_mode & S_ISUID) || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        // the kernel drops these on the owner change; make sure of it
        struct stat now;
        if (::fstat(out.fd, &now) != 0) throw OsError(errno, w.path(true, name));
        if (now.st_mode & (S_ISUID | S_ISGID))
            if (::fchmod(out.fd, now.st_mode & 0777) != 0) throw OsError(errno, w.path(true, name));
    }
}

// The link is made in a folder the site user writes: its owner changes only
// through a descriptor of the link made here, never by name.
void copy_link(Walk& w, int sfd, int tfd, const std::string& name) {
    const std::string target = C::read_link(sfd, name.c_str());
    if (target.empty()) throw OsError(errno, w.path(false, name));
    if (::symlinkat(target.c_str(), tfd, name.c_str()) != 0) {
        if (errno != EEXIST) throw OsError(errno, target, w.path(true, name));
        clear_target(tfd, name, w);
        if (::symlinkat(target.c_str(), tfd, name.c_str()) != 0) throw OsError(errno, target, w.path(true, name));
    }
    if (C::chown_new_link(tfd, name.c_str(), target, w.ids.uid, w.ids.gid) != 0) {
        if (errno == ESTALE) throw std::runtime_error("`" + w.path(true, name) + "` was replaced while it was copied");
        throw OsError(errno, w.path(true, name));
    }
}

void seen(const C::Fd& fd, struct stat& st, const std::string& shown) {
    if (::fstat(fd.fd, &st) != 0) throw OsError(errno, shown);
}

// The folder `name` of the target folder ptfd, merged into when it exists;
// anything but a real folder there is the error of an existing entry. One
// made here is handed over at once, only while it is still the folder root
// made (*made then set): a folder the user renamed over the new name
// meanwhile stays as it is, and the copy stops there.
C::Fd target_dir(int ptfd, const std::string& name, const Walk& w, bool* made) {
    *made = ::mkdirat(ptfd, name.c_str(), 0777) == 0;
    if (!*made && errno != EEXIST) throw OsError(errno, w.path(true));
    C::Fd t = *made ? C::chown_new_dir(ptfd, name.c_str(), w.ids.uid, w.ids.gid) : C::open_dir_at(ptfd, name.c_str());
    if (!t && errno == ESTALE) throw std::runtime_error("`" + w.path(true) + "` was replaced while it was copied");
    if (!t) throw OsError(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno, w.path(true));
    return t;
}

// Opens the two folders of level i again, from the nearest open level above
// it, by name and without following a link; each must be the folder first
// seen there. The levels up to OPEN_LEVELS above i stay open for the walk back.
void reopen(Walk& w, std::size_t i) {
    std::size_t a = i;
    while (!w.levels[a].sfd) --a;   // the top stays open
    C::Fd s, t;                     // a level passed on the way
    int ps = w.levels[a].sfd.fd, pt = w.levels[a].tfd.fd;
    // the folder of level j in parent, pinned: the very one first seen there
    auto again = [&](int parent, std::size_t j, const struct stat& st, bool target) {
        C::Fd f = C::pin_checked(parent, w.levels[j].name.c_str(), st, O_RDONLY | O_DIRECTORY);
        if (f) return f;
        if (errno == ESTALE) throw std::runtime_error("`" + w.path(target, j) + "` was moved while it was copied");
        throw OsError(errno, w.path(target, j));
    };
    for (std::size_t j = a + 1; j <= i; ++j) {
        Level& l = w.levels[j];
        C::Fd ns = again(ps, j, l.sst, false);
        C::Fd nt = again(pt, j, l.tst, true);
        if (j + OPEN_LEVELS > i) {
            l.sfd = std::move(ns);
            l.tfd = std::move(nt);
            ps = l.sfd.fd;
            pt = l.tfd.fd;
        } else {
            s = std::move(ns);
            t = std::move(nt);
            ps = s.fd;
            pt = t.fd;
        }
    }
}

// The deepest level, its source folder open: listed, its target folder made
// (already open for the top), its files and links copied and its real
// sub-folders kept for the walk. False when it was removed meanwhile.
bool fill(Walk& w) {
    const std::size_t depth = w.levels.size() - 1;
    std::vector<Entry> ents;
    if (!list(w, w.levels.back().sfd.fd, ents)) return false;
    if (depth == 0)
        ents.erase(std::remove_if(ents.begin(), ents.end(),
                                  [&](const Entry& e) {
                                      return std::find(w.skip_top.begin(), w.skip_top.end(), e.name) !=
                                             w.skip_top.end();
                                  }),
                   ents.end());
    if (depth <= 3) {   // the four storage folders lie at most three deep
        std::string rel = depth == 0 ? "." : w.levels[1].name;
        for (std::size_t i = 2; i <= depth; ++i) rel += "/" + w.levels[i].name;
        std::string key = join(w.src_in_app, rel);
        std::replace(key.begin(), key.end(), '\\', '/');
        if (std::find(std::begin(STORAGE_DIRS), std::end(STORAGE_DIRS), key) != std::end(STORAGE_DIRS))
            ents.erase(std::remove_if(ents.begin(), ents.end(),
                                      [](const Entry& e) {
                                          const bool sub = e.type == DT_DIR || e.dir_link;
                                          return sub ? e.name != "data" : e.name != ".gitignore";
                                      }),
                       ents.end());
    }
    Level& l = w.levels.back();
    bool made = false;
    if (!l.tfd) l.tfd = target_dir(w.levels[depth - 1].tfd.fd, l.name, w, &made);
    seen(l.tfd, l.tst, w.path(true));
    if (!made && ::fchown(l.tfd.fd, w.ids.uid, w.ids.gid) != 0) throw OsError(errno, w.path(true));
    // files in listing order, then the links to folders, then the folders
    for (int pass = 0; pass < 2; ++pass)
        for (const Entry& e : ents) {
            if (e.type == DT_DIR || e.dir_link != (pass == 1) || e.name == ".user.ini") continue;
            if (e.type == DT_LNK) copy_link(w, l.sfd.fd, l.tfd.fd, e.name);
            else copy_file(w, l.sfd.fd, l.tfd.fd, e.name);
        }
    for (Entry& e : ents)
        if (e.type == DT_DIR) l.subs.push_back(std::move(e.name));
    return true;
}

// Top down, each folder before the folders inside it, with a stack of levels
// instead of recursion: descriptors stay bounded (OPEN_LEVELS) and memory
// grows with the names on the way down, not with the depth squared.
void walk(Walk& w) {
    if (!fill(w)) return;
    while (!w.levels.empty()) {
        const std::size_t i = w.levels.size() - 1;
        if (w.levels[i].next == w.levels[i].subs.size()) {
            w.levels.pop_back();
            continue;
        }
        if (!w.levels[i].sfd) reopen(w, i);
        Level& up = w.levels[i];
        std::string name = std::move(up.subs[up.next++]);
        C::Fd sub(::openat(up.sfd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;   // gone or swapped since the listing
            throw OsError(errno, w.path(false, name));
        }
        w.levels.emplace_back();
        Level& l = w.levels.back();
        l.name = std::move(name);
        l.sfd = std::move(sub);
        seen(l.sfd, l.sst, w.path(false));
        if (!fill(w)) {
            w.levels.pop_back();   // removed meanwhile: passed over
            continue;
        }
        if (w.levels.back().subs.empty()) {
            w.levels.pop_back();
            continue;
        }
        const std::size_t deep = w.levels.size() - 1;
        if (deep > OPEN_LEVELS) {
            Level& old = w.levels[deep - OPEN_LEVELS];
            old.sfd.close();
            old.tfd.close();
        }
    }
}

}  // namespace

void copy_tree(const std::string& src, const std::string& dst, const std::string& user,
               const std::vector<std::string>& skip_top, const std::string& src_in_app) {
    const std::string s = trimmed(src), d = trimmed(dst);
    Walk w;
    w.ids = C::user_ids(user);
    w.skip_top = skip_top;
    w.src_in_app = trimmed(src_in_app);
    w.src = s;
    w.dst = d;
    C::Beneath from = C::resolve_beneath(site_folder_of(s), s);
    if (!from.fd) return;   // nothing there: nothing to copy
    C::Fd sfd(::openat(from.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sfd) {
        if (errno == ENOTDIR || errno == ENOENT) return;   // not a folder: passed over
        throw OsError(errno, s);
    }
    // the folders made on the way are the user's too: a job that fails
    // before its permission reset leaves none the user cannot write
    C::Beneath to = C::resolve_beneath(site_folder_of(d), d, true, C::Owner{w.ids.uid, w.ids.gid});
    C::Fd tfd(::openat(to.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tfd) throw OsError(errno == ENOTDIR ? EEXIST : errno, d);
    w.levels.emplace_back();
    w.levels[0].sfd = std::move(sfd);
    w.levels[0].tfd = std::move(tfd);
    walk(w);
}

}  // namespace qm::jobs
