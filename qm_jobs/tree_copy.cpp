#include "tree_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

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

struct Walk {
    C::UserIds ids;
    std::vector<std::string> skip_top;
    std::string src_in_app;
    std::vector<char> buf = std::vector<char>(1 << 16);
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

// Every entry of the folder open at fd; false when it cannot be listed.
bool list(int fd, std::vector<Entry>& out, std::vector<char>& buf) {
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<C::Dirent64*>(buf.data() + off);
            off += d->d_reclen;
            const char* nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            Entry e{nm, d->d_type};
            if (e.type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;   // gone meanwhile
                e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG
                                                                                                         : DT_UNKNOWN;
            }
            if (e.type == DT_LNK) {
                struct stat st;
                e.dir_link = ::fstatat(fd, nm, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            out.push_back(std::move(e));
        }
    }
}

std::string link_target(int dirfd, const std::string& name, const std::string& shown) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
        if (n < 0) throw OsError(errno, shown);
        if ((size_t)n < buf.size()) return buf.substr(0, n);
        buf.resize(buf.size() * 2);
    }
}

// Removes what stands at name in the target: a real folder with all below it
// (links inside removed, not followed), anything else itself.
void clear_target(int tfd, const std::string& name, const std::string& shown) {
    struct stat st;
    if (::fstatat(tfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw OsError(errno, shown);
    }
    if (S_ISDIR(st.st_mode)) {
        if (!C::remove_tree_at(tfd, name.c_str())) throw OsError(errno ? errno : ENOTEMPTY, shown);
    } else if (::unlinkat(tfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw OsError(errno, shown);
    }
}

// At most `size` bytes, the file's size when it was opened: a file its owner
// keeps growing cannot make the copy endless.
void copy_bytes(int in, int out, off_t size, const std::string& shown) {
    bool fallback = false;
    off_t done = 0;
    while (!fallback && done < size) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, (std::size_t)std::min<off_t>(size - done, 1 << 30), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EBADF || errno == EPERM))
            fallback = true;
        else
            throw OsError(errno, shown);
    }
    std::vector<char> buf(1 << 17);
    while (done < size) {
        ssize_t n = ::read(in, buf.data(), (std::size_t)std::min<off_t>(size - done, (off_t)buf.size()));
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, shown);
        }
        C::write_all(out, std::string(buf.data(), n), shown);
        done += n;
    }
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

void copy_file(const Walk& w, int sfd, int tfd, const std::string& name, const std::string& sshown,
               const std::string& tshown) {
    C::Fd in(::openat(sfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) throw OsError(errno, sshown);
    struct stat st;
    if (::fstat(in.fd, &st) != 0) throw OsError(errno, sshown);
    if (S_ISFIFO(st.st_mode)) throw std::runtime_error("`" + sshown + "` is a named pipe");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("`" + sshown + "` is not a regular file");
    C::Fd out(::openat(tfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno == EEXIST) {
        clear_target(tfd, name, tshown);
        out = C::Fd(::openat(tfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!out) throw OsError(errno, tshown);
    if (st.st_size > 0) copy_bytes(in.fd, out.fd, st.st_size, sshown);
    copy_xattrs(in.fd, out.fd);
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw OsError(errno, tshown);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0) throw OsError(errno, tshown);
    if (::fchown(out.fd, w.ids.uid, w.ids.gid) != 0) throw OsError(errno, tshown);
    if ((st.st_mode & S_ISUID) || (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        // the kernel drops these on the owner change; make sure of it
        struct stat now;
        if (::fstat(out.fd, &now) != 0) throw OsError(errno, tshown);
        if (now.st_mode & (S_ISUID | S_ISGID))
            if (::fchmod(out.fd, now.st_mode & 0777) != 0) throw OsError(errno, tshown);
    }
}

void copy_link(const Walk& w, int sfd, int tfd, const std::string& name, const std::string& sshown,
               const std::string& tshown) {
    const std::string target = link_target(sfd, name, sshown);
    if (::symlinkat(target.c_str(), tfd, name.c_str()) != 0) {
        if (errno != EEXIST) throw OsError(errno, target, tshown);
        clear_target(tfd, name, tshown);
        if (::symlinkat(target.c_str(), tfd, name.c_str()) != 0) throw OsError(errno, target, tshown);
    }
    if (::fchownat(tfd, name.c_str(), w.ids.uid, w.ids.gid, AT_SYMLINK_NOFOLLOW) != 0) throw OsError(errno, tshown);
}

// The folder `name` of the target folder ptfd, made when nothing stands there;
// anything but a real folder there is the error of an existing entry.
C::Fd target_dir(int ptfd, const std::string& name, const std::string& shown) {
    if (::mkdirat(ptfd, name.c_str(), 0777) != 0 && errno != EEXIST) throw OsError(errno, shown);
    C::Fd t(::openat(ptfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!t) throw OsError(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno, shown);
    return t;
}

// One folder of the walk: sfd is listed, then its target made (tfd given for
// the top), its files and links copied, then its real sub-folders visited.
void copy_folder(Walk& w, int sfd, C::Fd tfd, int ptfd, const std::string& rel, const std::string& sshown,
                 const std::string& tshown) {
    std::vector<Entry> ents;
    if (!list(sfd, ents, w.buf)) return;   // cannot be listed: passed over
    if (rel.empty())
        ents.erase(std::remove_if(ents.begin(), ents.end(),
                                  [&](const Entry& e) {
                                      return std::find(w.skip_top.begin(), w.skip_top.end(), e.name) !=
                                             w.skip_top.end();
                                  }),
                   ents.end());
    std::string key = join(w.src_in_app, rel.empty() ? "." : rel);
    std::replace(key.begin(), key.end(), '\\', '/');
    if (std::find(std::begin(STORAGE_DIRS), std::end(STORAGE_DIRS), key) != std::end(STORAGE_DIRS))
        ents.erase(std::remove_if(ents.begin(), ents.end(),
                                  [](const Entry& e) {
                                      const bool sub = e.type == DT_DIR || e.dir_link;
                                      return sub ? e.name != "data" : e.name != ".gitignore";
                                  }),
                   ents.end());
    if (!tfd) tfd = target_dir(ptfd, C::basename(tshown), tshown);
    if (::fchown(tfd.fd, w.ids.uid, w.ids.gid) != 0) throw OsError(errno, tshown);
    // files in listing order, then the links to folders, then the folders
    std::vector<const Entry*> order;
    for (const Entry& e : ents)
        if (e.type != DT_DIR && !e.dir_link) order.push_back(&e);
    for (const Entry& e : ents)
        if (e.dir_link) order.push_back(&e);
    for (const Entry* e : order) {
        if (e->name == ".user.ini") continue;
        const std::string sp = sshown + "/" + e->name, tp = tshown + "/" + e->name;
        if (e->type == DT_LNK) copy_link(w, sfd, tfd.fd, e->name, sp, tp);
        else copy_file(w, sfd, tfd.fd, e->name, sp, tp);
    }
    for (const Entry& e : ents) {
        if (e.type != DT_DIR) continue;
        C::Fd sub(::openat(sfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;   // gone or swapped since the listing: passed over
        copy_folder(w, sub.fd, C::Fd(), tfd.fd, join(rel, e.name), sshown + "/" + e.name, tshown + "/" + e.name);
    }
}

}  // namespace

void copy_tree(const std::string& src, const std::string& dst, const std::string& user,
               const std::vector<std::string>& skip_top, const std::string& src_in_app) {
    Walk w{C::user_ids(user), skip_top, trimmed(src_in_app)};
    const std::string s = trimmed(src), d = trimmed(dst);
    C::Beneath from = C::resolve_beneath(site_folder_of(s), s);
    if (!from.fd) return;   // nothing there: nothing to copy
    C::Fd sfd(::openat(from.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sfd) return;       // not a folder that can be listed: passed over
    C::Beneath to = C::resolve_beneath(site_folder_of(d), d, true);
    C::Fd tfd(::openat(to.fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tfd) throw OsError(errno == ENOTDIR ? EEXIST : errno, d);
    copy_folder(w, sfd.fd, std::move(tfd), -1, "", s, d);
}

}  // namespace qm::jobs
