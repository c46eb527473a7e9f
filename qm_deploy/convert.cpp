#include "convert.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "qm_apps/env_save.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pin.hpp"
#include "qm_common/walk.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"
#include "qm_common/util.hpp"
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
// It goes with the move (the job caches the configuration again in the new
// place when it was cached): set aside under a name of its own before the
// folder goes live, put back when the move is taken back, and removed once
// it stands. Whatever stands there is renamed or unlinked, never followed;
// a folder in its place stays.
struct ConfigCache {
    C::Fd dir;           // the app's bootstrap/cache
    bool aside = false;  // config.php is held under ASIDE
    static constexpr const char* ASIDE = ".config.php.qm-moved";
};

void drop_config_cache(ConfigCache& c) {
    if (c.aside) ::unlinkat(c.dir.fd, ConfigCache::ASIDE, 0);
    c.aside = false;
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

// Every change of a layout move so far, taken back newest first when the
// move cannot be completed. An essential step puts an entry of the app back
// where it was; the first of those that fails is what undo() reports, and
// the other steps (folders made, owners, the layout's links) are tried all
// the same.
class Journal {
public:
    // left: where the entry stands when the step fails (what undo() lists)
    void add(std::function<void()> step, bool essential = false, std::string left = {}) {
        steps_.push_back({std::move(step), essential, std::move(left)});
    }
    // name moved from the folder open at from to the one open at to (both
    // kept open by the caller until undo has run)
    void moved(int from, const std::string& name, int to, const std::string& shown_from, const std::string& shown_to) {
        add([=] { move(to, name, from, shown_to, shown_from, RENAME_NOREPLACE); }, true,
            shown_to + " (from " + shown_from + ")");
        any_move_ = true;
    }
    bool any_move() const { return any_move_; }
    std::string undo() noexcept {
        std::string first;
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            try {
                it->fn();
            } catch (const std::exception& e) {
                if (it->essential && first.empty()) first = e.what();
                if (it->essential && !it->left.empty()) left_.push_back(it->left);
            } catch (...) {
                if (it->essential && first.empty()) first = "unknown error";
                if (it->essential && !it->left.empty()) left_.push_back(it->left);
            }
        }
        steps_.clear();
        std::reverse(left_.begin(), left_.end());
        return first;
    }
    // undo() after a failure, told to the caller through undone
    void undo_into(Undone* undone) noexcept {
        const bool moved = any_move_;
        std::string stuck = undo();
        stuck_ = stuck;
        if (!undone) return;
        undone->began = true;
        undone->back = moved && stuck.empty();
        undone->stuck = std::move(stuck);
    }
    // After undo_into: why an entry could not be put back ("" when all were),
    // and where each such entry stands now, oldest change first.
    const std::string& stuck() const { return stuck_; }
    const std::vector<std::string>& left() const { return left_; }

private:
    struct Step {
        std::function<void()> fn;
        bool essential;
        std::string left;
    };
    std::vector<Step> steps_;
    std::vector<std::string> left_;
    std::string stuck_;
    bool any_move_ = false;
};

void set_config_cache_aside(int appfd, Journal& j, ConfigCache& c) {
    C::Fd boot = C::open_dir_at(appfd, "bootstrap");
    c.dir = boot ? C::open_dir_at(boot.fd, "cache") : C::Fd();
    if (!c.dir) return;
    struct stat st;
    if (::fstatat(c.dir.fd, "config.php", &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
    if (::renameat(c.dir.fd, "config.php", c.dir.fd, ConfigCache::ASIDE) != 0) {
        ::unlinkat(c.dir.fd, "config.php", 0);   // no room beside it: it goes for good
        return;
    }
    c.aside = true;
    j.add([&c] {
        if (c.aside && ::renameat2(c.dir.fd, ConfigCache::ASIDE, c.dir.fd, "config.php", RENAME_NOREPLACE) == 0)
            c.aside = false;
    });
}

// A link of the app that a step of the layout replaces: its text and owner.
struct SavedLink {
    std::string text;
    uid_t uid;
    gid_t gid;
};

std::optional<SavedLink> link_at(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string text = C::read_link(dirfd, name);
    if (text.empty()) return std::nullopt;
    return SavedLink{text, st.st_uid, st.st_gid};
}

// Removes the link at name (never anything else standing there).
void drop_link(int dirfd, const char* name, const std::string& shown) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) && ::unlinkat(dirfd, name, 0) != 0 &&
        errno != ENOENT)
        throw OsError(errno, shown);
}

// The saved link back at name, in place of the link the layout put there.
void put_link(int dirfd, const char* name, const SavedLink& l, const std::string& shown) {
    drop_link(dirfd, name, shown);
    if (::symlinkat(l.text.c_str(), dirfd, name) != 0) throw OsError(errno, l.text, shown);
    // Only the link just made: what the user renamed over it meanwhile stays.
    C::chown_new_link(dirfd, name, l.text, l.uid, l.gid);
}

bool holds_files(int dirfd, const char* name) {
    bool files = false;
    C::walk_tree(C::open_dir_at(dirfd, name), [&](int, const char*, const struct stat& e) {
        files = files || !S_ISDIR(e.st_mode);
    });
    return files;
}

// The folder `name` that a move has just made in dirfd, open while it is
// still the folder root made: one the user renamed over the new name
// meanwhile stays as it is, and the move stops.
C::Fd made_dir(int dirfd, const char* name, const std::string& shown) {
    C::Fd f = C::open_new_dir(dirfd, name);
    if (f) return f;
    if (errno == ESTALE) throw std::runtime_error(shown + " was replaced while it was made");
    throw OsError(errno, shown);
}

// Whether `name` of dirfd still holds the folder open at fd: what a move
// made is removed again only there, never a folder put in its place.
bool holds(int dirfd, const char* name, int fd) {
    struct stat at, made;
    return ::fstatat(dirfd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &made) == 0 && C::same_inode(at, made);
}

// The folder root has just made at `name` of dirfd as its undo knows it,
// read right after the mkdir: the undo covers it also when opening it fails
// (out of descriptors, say). Only a folder of root's counts; anything else
// there was renamed over the name by the user and is not the move's to remove.
struct Made {
    bool ok = false;
    struct stat st {};
};
Made made_at(int dirfd, const char* name) {
    Made m;
    m.ok = ::fstatat(dirfd, name, &m.st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(m.st.st_mode) &&
           m.st.st_uid == ::geteuid();
    return m;
}
// Whether `name` of dirfd still holds that folder.
bool holds(int dirfd, const char* name, const Made& m) {
    struct stat at;
    return m.ok && ::fstatat(dirfd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && C::same_inode(at, m.st);
}

// A folder the move made goes again, unless something put files into it.
// An empty one goes without a descriptor: the undo may run out of them.
void remove_made(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return;
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!holds_files(dirfd, name)) C::remove_tree_at(dirfd, name);
}

// The regular file `name` of dirfd, pinned while its only name is this one
// (opened without following a link or blocking), when it is flagged
// immutable; else an empty Fd.
C::Fd open_immutable(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return C::Fd();
    C::Fd f = C::pin_checked(dirfd, name, st, O_RDONLY | O_NONBLOCK | O_NOCTTY, nullptr, C::TO_NOBODY);
    int flags = 0;
    if (f && ::ioctl(f.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) return f;
    return C::Fd();
}

// The flag back on the very file that was unflagged, through its descriptor:
// what stands at its name by then may be a hard link to another user's file.
void reflag(int fd) {
    if (fd >= 0) set_immutable(fd, true);
}

// The placed copy at public/.user.ini goes again: only a plain root-owned
// file with a single link, never what a site user put there.
void drop_placed_ini(int pub) {
    struct stat st;
    if (::fstatat(pub, ".user.ini", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        st.st_nlink != 1)
        return;
    unflag_at(pub, ".user.ini");
    ::unlinkat(pub, ".user.ini", 0);
}

// Whatever stood at a release's public/.user.ini before the layout's copy
// takes its place (the app's own file of any size or links, a link, a FIFO)
// is set aside by a rename into the release folder, out of the web root: the
// very entry comes back when the move is taken back, and goes once the layout
// stands. A folder there is left alone (the placing refuses it). A flagged
// file is unflagged only where the placing would unflag it (root's, one
// link); any other flagged file cannot be renamed, and the move fails before
// anything of it is lost.
struct AppIni {
    C::Fd* rel = nullptr;
    std::string aside;   // its name in the release folder; empty when nothing is held
    C::Fd flagged;       // the flagged file that was unflagged to be set aside
};

// noted(name, flagged) is told each name before the entry is renamed to it.
void set_ini_aside(C::Fd& pub, C::Fd& rel, const std::string& relshown, Journal& j, AppIni& held,
                   const std::function<void(const std::string&, bool)>& noted) {
    const std::string shown = relshown + "/public/.user.ini";
    struct stat st;
    if (!entry(pub.fd, ".user.ini", st, shown)) {
        j.add([&pub] { drop_placed_ini(pub.fd); });
        return;
    }
    if (S_ISDIR(st.st_mode)) return;
    if (S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) held.flagged = open_immutable(pub.fd, ".user.ini");
    const bool flagged = bool(held.flagged);
    bool unflagged = false;
    std::string aside;
    for (int tries = 0;; ++tries) {
        aside = ".qm-user.ini-" + C::random_hex(3);
        // written down before the flag comes off: a note that cannot be
        // written (full disk) or a kill right after leaves the flag on
        try {
            noted(aside, flagged);
        } catch (...) {
            if (unflagged) reflag(held.flagged.fd);
            throw;
        }
        if (flagged && !unflagged) {
            unflag_at(pub.fd, ".user.ini");
            unflagged = true;
        }
        if (::renameat2(pub.fd, ".user.ini", rel.fd, aside.c_str(), RENAME_NOREPLACE) == 0) break;
        const int e = errno;
        if (e == EEXIST && tries < 5) continue;
        if (flagged) reflag(held.flagged.fd);
        throw OsError(e, shown, relshown + "/" + aside);
    }
    held.rel = &rel;
    held.aside = aside;
    j.add(
        [&pub, &rel, &held, aside, flagged, shown, relshown] {
            drop_placed_ini(pub.fd);
            if (::renameat2(rel.fd, aside.c_str(), pub.fd, ".user.ini", RENAME_NOREPLACE) != 0)
                throw OsError(errno, relshown + "/" + aside, shown);
            held.aside.clear();
            if (flagged) reflag(held.flagged.fd);
        },
        true, relshown + "/" + aside + " (from " + shown + ")");
}

void drop_held_ini(AppIni& held) {
    if (held.rel && !held.aside.empty()) ::unlinkat(held.rel->fd, held.aside.c_str(), 0);
    held.aside.clear();
}

// A shared/.env that the app's .env is to replace is set aside under a name
// of its own in shared/ (aside receives it) until the move stands: the undo
// puts it back, after the app's .env has gone back to the website folder.
void set_env_aside(const C::Fd& shfd, const std::string& shared, Journal& j, std::string& aside,
                   const std::function<void(const std::string&)>& noted) {
    const std::string shown = shared + "/.env";
    if (!exists_at(shfd.fd, ".env", shown)) return;
    std::string name;
    for (int tries = 0;; ++tries) {
        name = ".qm-env-" + C::random_hex(3);
        noted(name);
        if (::renameat2(shfd.fd, ".env", shfd.fd, name.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno == EEXIST && tries < 5) continue;
        throw OsError(errno, shown, shared + "/" + name);
    }
    aside = name;
    j.add(
        [&shfd, &aside, name, shared, shown] {
            if (::renameat2(shfd.fd, name.c_str(), shfd.fd, ".env", RENAME_NOREPLACE) != 0)
                throw OsError(errno, shared + "/" + name, shown);
            aside.clear();
        },
        true, shared + "/" + name + " (from " + shown + ")");
}

// A real storage folder in the website folder open at basefd, made again
// after its storage moved into shared/: into shared/storage, whole or entry
// by entry. A link there is the user's and stays.
void gather_storage(int basefd, int shfd, const std::string& base, std::vector<std::string>* kept) {
    struct stat st;
    if (::fstatat(basefd, "storage", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    C::move_into(basefd, "storage", shfd, "storage", base + "/storage", kept);
}

// A path below a folder of the tenant's as the log shows it: cut to
// SHOWN_MAX code points, and written as Python's repr when anything in it is
// not plainly printable, so a line feed in a name cannot make a line of its own.
constexpr size_t SHOWN_MAX = 200;
std::string shown_rel(const std::string& rel) {
    std::u32string u = text::decode_lenient(rel);
    const bool cut = u.size() > SHOWN_MAX;
    if (cut) u.resize(SHOWN_MAX);
    const std::string plain = text::from_u32(u);
    const std::string r = text::repr(plain);
    std::string out = r == "'" + plain + "'" ? plain : r;
    return cut ? out + "..." : out;
}

// Names listed in the log at most; the rest are counted.
constexpr size_t KEPT_SHOWN = 1000;

// What a layout move writes down before its first change, in a folder of
// root's: each update replaces the file whole (synced), so a kill leaves
// either the note before or the note after it. Removed once the move stands
// or is taken back.
class MoveNote {
public:
    explicit MoveNote(const Json& site_id) : path_(qm::apps::move_note_path(site_id)) {}
    void start(Json note) {
        C::makedirs(C::dirname(path_), 0700);
        note_ = std::move(note);
        write();
    }
    // The note as read back, for a take-back to update as it goes.
    void resume(Json note) { note_ = std::move(note); }
    void set(const char* key, Json v) {
        note_[key] = std::move(v);
        write();
    }
    void done() {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path_);
        C::sync_dir(path_);
    }
    // done() where a failure cannot be told: a note left behind makes the
    // next run look at the move again, which finds it whole.
    void drop() noexcept {
        try {
            done();
        } catch (...) {
        }
    }

private:
    void write() { C::write_atomic(path_, note_.dump(), 0600, true); }
    std::string path_;
    Json note_;
};

// The move's stop check between its renames.
void check_stop(const std::function<bool()>& stopping) {
    if (stopping && stopping()) throw UserError("Stopped by the admin.");
}

Json link_note(int dirfd, const char* name) {
    auto l = link_at(dirfd, name);
    if (!l) return nullptr;
    return Json{{"text", C::hex_of(l->text)}, {"uid", (long long)l->uid}, {"gid", (long long)l->gid}};
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

// A text field of a note; "" when it has none.
std::string note_text(const Json& n, const char* key) {
    auto it = n.find(key);
    return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool note_flag(const Json& n, const char* key) {
    auto it = n.find(key);
    return it != n.end() && it->is_boolean() && it->get<bool>();
}

// The link at name, when it is one with exactly this text, removed.
void drop_link_to(int dirfd, const char* name, const std::string& text) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        C::read_link(dirfd, name) == text)
        ::unlinkat(dirfd, name, 0);
}

// name of from back at the same name in to. Whatever took that name
// meanwhile goes beside it ("<name>.kept-<hex>", added to aside). False when
// from has no such entry.
bool put_back(int from, const std::string& name, int to, const std::string& shown_from, const std::string& shown_to,
              std::vector<std::string>& aside) {
    for (int tries = 0;; ++tries) {
        if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == ENOENT) return false;
        if (errno != EEXIST || tries == 5) throw OsError(errno, shown_from, shown_to);
        const std::string alt = C::kept_name(name);
        if (::renameat2(to, name.c_str(), to, alt.c_str(), RENAME_NOREPLACE) == 0) aside.push_back(alt);
        else if (errno != ENOENT && errno != EEXIST) throw OsError(errno, shown_to);
    }
}

}  // namespace

void say_kept(const std::string& shared, const std::vector<std::string>& kept, const Say& say) {
    if (!say) return;
    for (size_t i = 0; i < kept.size() && i < KEPT_SHOWN; ++i)
        say("Written by the app meanwhile, kept beside a name already taken: " + shared + "/" + shown_rel(kept[i]));
    if (kept.size() > KEPT_SHOWN)
        say("... and " + std::to_string(kept.size() - KEPT_SHOWN) + " more such entries below " + shared +
            "/storage, each named <name>.kept-<hex>.");
}

void gather_stray_storage(const Json& site, std::vector<std::string>* kept) {
    const std::string base = site_base(site);
    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, base);
    struct stat st;
    if (::fstatat(basefd.fd, "storage", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    C::Fd shfd = C::open_dir_at(basefd.fd, "shared");
    if (!shfd) throw OsError(errno, base + "/shared");
    gather_storage(basefd.fd, shfd.fd, base, kept);
}

long long stray_storage_entries(const Json& site) {
    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, site_base(site));
    long long n = 0;
    C::walk_tree(C::open_dir_at(basefd.fd, "storage"), [&n](int, const char*, const struct stat&) { ++n; });
    return n;
}

std::string convert(const Json& site, const Json& a, const std::string& user, const Json& php, const Say& say,
                    const std::function<void(const std::string&)>& commit, Undone* undone,
                    const std::function<bool()>& stopping) {
    if (undone) *undone = Undone{};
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
    // Every change from here on is journalled; whatever fails (the caller's
    // commit included) takes them back, so the app is where it was and a
    // second try can run.
    Journal j;
    C::Fd relsfd, relfd, shfd, pub;
    ConfigCache cfg_cache;
    AppIni app_ini;
    std::string env_aside;
    // The folders link_shared makes below shared/ (the storage skeleton and
    // its parents, root's): removed again, newest first, while each is still
    // the one made and empty, through the folder it stands in.
    struct Below {
        C::Fd in;
        std::string name;
        struct stat st;
    };
    std::vector<Below> below;
    std::vector<std::string> kept;   // below shared/, what went beside a taken name
    long count = 0;
    // What a kill would leave to be taken back, before anything changes.
    MoveNote note(site.at("id"));
    {
        C::Fd bpub = C::open_dir_at(basefd.fd, "public");
        Json n{{"kind", "convert"}, {"release", name}, {"env", has_env}, {"storage", real_storage},
               {"storage_link", link_note(basefd.fd, "storage")},
               {"pub_storage", bpub && exists_at(bpub.fd, "storage", base + "/public/storage")},
               {"pub_ini", bpub && exists_at(bpub.fd, ".user.ini", base + "/public/.user.ini")}};
        struct stat sh;
        if (entry(basefd.fd, "shared", sh, shared)) {
            n["shared_was"] = Json{{"uid", (long long)sh.st_uid}, {"gid", (long long)sh.st_gid},
                                   {"mode", (long long)(sh.st_mode & 07777)}};
            C::Fd s = C::open_dir_at(basefd.fd, "shared");
            n["shared_storage"] = s && exists_at(s.fd, "storage", shared + "/storage");
        }
        note.start(std::move(n));
    }
    try {
        if (::mkdirat(basefd.fd, "releases", 0777) != 0) throw OsError(errno, base + "/releases");
        const Made rels_made = made_at(basefd.fd, "releases");
        j.add([&, rels_made] {
            if (holds(basefd.fd, "releases", rels_made)) ::unlinkat(basefd.fd, "releases", AT_REMOVEDIR);
        });
        relsfd = made_dir(basefd.fd, "releases", base + "/releases");
        if (::mkdirat(relsfd.fd, name.c_str(), 0777) != 0) throw OsError(errno, rel);
        const Made rel_made = made_at(relsfd.fd, name.c_str());
        j.add([&, rel_made] {
            if (holds(relsfd.fd, name.c_str(), rel_made)) ::unlinkat(relsfd.fd, name.c_str(), AT_REMOVEDIR);
        });
        relfd = made_dir(relsfd.fd, name.c_str(), rel);
        bool made_shared = false;
        if (::mkdirat(basefd.fd, "shared", 0777) == 0) made_shared = true;
        else if (errno != EEXIST) throw OsError(errno, shared);
        if (made_shared) {
            const Made sh_made = made_at(basefd.fd, "shared");
            j.add([&, sh_made] {
                if (holds(basefd.fd, "shared", sh_made)) remove_made(basefd.fd, "shared");
            });
        }
        shfd = made_shared ? made_dir(basefd.fd, "shared", shared) : C::open_dir_at(basefd.fd, "shared");
        if (!shfd) throw OsError(errno, shared);
        struct stat was;
        if (!made_shared && ::fstat(shfd.fd, &was) == 0)
            j.add([&, was] {
                if (::fchown(shfd.fd, was.st_uid, was.st_gid) == 0) ::fchmod(shfd.fd, was.st_mode & 07777);
            });
        own(relsfd.fd, ids, layout_mode(user), base + "/releases");
        own(shfd.fd, ids, layout_mode(user), shared);

        if (has_env) {
            set_env_aside(shfd, shared, j, env_aside, [&note](const std::string& n) { note.set("env_aside", n); });
            check_stop(stopping);
            note.set("env_moving", true);
            move(basefd.fd, ".env", shfd.fd, base + "/.env", shared + "/.env", RENAME_NOREPLACE);
            j.moved(basefd.fd, ".env", shfd.fd, base + "/.env", shared + "/.env");
        }
        if (real_storage && entry(basefd.fd, "storage", sst, base + "/storage") && S_ISDIR(sst.st_mode)) {
            check_stop(stopping);
            note.set("storage_moving", true);
            move(basefd.fd, "storage", shfd.fd, base + "/storage", shared + "/storage");
            j.moved(basefd.fd, "storage", shfd.fd, base + "/storage", shared + "/storage");
        }
        for (const std::string& n : names_of(basefd.fd, base)) {
            if (one_of(n, KEPT, std::size(KEPT))) continue;
            check_stop(stopping);
            if (::renameat2(basefd.fd, n.c_str(), relfd.fd, n.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == ENOENT) continue;   // gone meanwhile
                throw OsError(errno, base + "/" + n, rel + "/" + n);
            }
            j.moved(basefd.fd, n, relfd.fd, base + "/" + n, rel + "/" + n);
            ++count;
        }

        // What the links into shared/ take the place of: a link of the app
        // (a storage link) comes back, the layout's own links go.
        for (const char* n : {".env", "storage"}) {
            const std::string shown = rel + "/" + n;
            if (auto l = link_at(relfd.fd, n)) j.add([&, n, l, shown] { put_link(relfd.fd, n, *l, shown); }, true);
            else j.add([&, n, shown] { drop_link(relfd.fd, n, shown); });
        }
        if (!exists_at(shfd.fd, "storage", shared + "/storage")) j.add([&] { remove_made(shfd.fd, "storage"); });
        pub = C::open_dir_at(relfd.fd, "public");
        if (pub && !exists_at(pub.fd, "storage", rel + "/public/storage"))
            j.add([&] { drop_link(pub.fd, "storage", rel + "/public/storage"); });
        j.add([&below] {
            for (auto it = below.rbegin(); it != below.rend(); ++it) {
                struct stat at;
                if (::fstatat(it->in.fd, it->name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && C::same_inode(at, it->st))
                    ::unlinkat(it->in.fd, it->name.c_str(), AT_REMOVEDIR);
            }
        });
        // A storage folder in the release now was made while the app moved
        // (a request writing a log line meanwhile): its files are the app's.
        link_shared(
            rel, ids, [&below](C::Fd in, const std::string& n, const struct stat& st) { below.push_back({std::move(in), n, st}); },
            true, &kept);
        set_config_cache_aside(relfd.fd, j, cfg_cache);
        if (pub)
            set_ini_aside(pub, relfd, rel, j, app_ini, [&note](const std::string& n, bool flagged) {
                if (flagged) note.set("ini_flagged", true);
                note.set("ini_aside", n);
            });
        place_user_ini(site, rel);
        if (::fchown(relfd.fd, ids.uid, ids.gid) != 0) throw OsError(errno, rel);
        j.add([&] {
            drop_link(basefd.fd, "current.qm-new", base + "/current.qm-new");
            drop_link(basefd.fd, "current", base + "/current");
        });
        check_stop(stopping);
        switch_release(site, name, C::Owner{ids.uid, ids.gid});
        check_stop(stopping);
        if (commit) commit(name);
    } catch (...) {
        j.undo_into(undone);
        // A release folder that had to stay holds the app's entries: the
        // site user's, as it would have been once the layout stood.
        if (relfd) ::fchown(relfd.fd, ids.uid, ids.gid);
        // What could not be put back stays noted, for the next run to take back.
        if (j.stuck().empty()) note.drop();
        throw;
    }
    drop_config_cache(cfg_cache);
    drop_held_ini(app_ini);
    if (!env_aside.empty()) ::unlinkat(shfd.fd, env_aside.c_str(), 0);
    note.drop();   // the next run finds the move recorded and only drops the note
    try {
        gather_storage(basefd.fd, shfd.fd, base, &kept);
    } catch (...) {
        // the move stands; what stays in place is the job's to gather again
    }
    if (say)
        say("Moved " + std::to_string(count) + " items into releases/" + name + "; .env and storage/ now in shared/.");
    say_kept(shared, kept, say);
    return name;
}

namespace {

// The entries a move cut short gives back, each by put_back: what went
// beside a returning entry, and the first failure (the others are tried all
// the same).
struct Giving {
    std::vector<std::string> aside;
    std::string stuck;
    void failed(const std::exception& e) {
        if (stuck.empty()) stuck = e.what();
    }
    void operator()(int from, const std::string& name, int to, const std::string& shown_from,
                    const std::string& shown_to) {
        try {
            put_back(from, name, to, shown_from, shown_to, aside);
        } catch (const std::exception& e) {
            failed(e);
        }
    }
    // name of from into to beside the name ("<name>.kept-<hex>"): an entry
    // that never moved with the app and must not take the place of to's own.
    void beside(int from, const std::string& name, int to, const std::string& shown_from, const std::string& to_dir) {
        for (int tries = 0;; ++tries) {
            const std::string alt = C::kept_name(name);
            if (::renameat2(from, name.c_str(), to, alt.c_str(), RENAME_NOREPLACE) == 0) {
                aside.push_back(alt);
                return;
            }
            if (errno == ENOENT) return;
            if (errno != EEXIST || tries == 5) return failed(OsError(errno, shown_from, to_dir + "/" + alt));
        }
    }
};

// The flag back on public/.user.ini that a move cut short had taken off:
// only on a plain file of root's with one link, through its descriptor.
void reflag_ini(int pub) {
    struct stat st, at;
    C::Fd f(::openat(pub, ".user.ini", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f && ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
        ::fstatat(pub, ".user.ini", &at, AT_SYMLINK_NOFOLLOW) == 0 && C::same_inode(at, st))
        reflag(f.fd);
}

// A move to the releases layout cut short: taken back entry by entry from
// what stands on disk, guided by its note (root's); what the site user could
// have changed meanwhile is looked at, never trusted: only links of the
// layout's own texts are removed, only empty folders, and nothing is followed.
void take_back_convert(const Json& site, const Json& n, const std::string& user, const Say& say) {
    const std::string base = site_base(site);
    const std::string name = note_text(n, "release");
    if (!is_release_name(name)) throw UserError("The note of a cut layout move names no release; nothing was changed.");
    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, base);
    const std::string rel = base + "/releases/" + name, shared = base + "/shared";
    Giving back;
    drop_link_to(basefd.fd, "current", "releases/" + name);
    drop_link_to(basefd.fd, "current.qm-new", "releases/" + name);
    C::Fd relsfd = C::open_dir_at(basefd.fd, "releases");
    C::Fd relfd = relsfd ? C::open_dir_at(relsfd.fd, name.c_str()) : C::Fd();
    C::Fd shfd = C::open_dir_at(basefd.fd, "shared");
    if (relfd) {
        if (C::Fd pub = C::open_dir_at(relfd.fd, "public")) {
            // the layout's copy is there only where the app had none or its own is aside
            const std::string ini = note_text(n, "ini_aside");
            const bool aside = !ini.empty() && exists_at(relfd.fd, ini.c_str(), rel + "/" + ini);
            if (!note_flag(n, "pub_ini") || aside) drop_placed_ini(pub.fd);
            if (aside) back(relfd.fd, ini, pub.fd, rel + "/" + ini, rel + "/public/.user.ini");
            if (note_flag(n, "ini_flagged")) reflag_ini(pub.fd);
            if (!note_flag(n, "pub_storage")) drop_link_to(pub.fd, "storage", "../storage/app/public");
        }
        if (C::Fd boot = C::open_dir_at(relfd.fd, "bootstrap"))
            if (C::Fd cache = C::open_dir_at(boot.fd, "cache"))
                ::renameat2(cache.fd, ConfigCache::ASIDE, cache.fd, "config.php", RENAME_NOREPLACE);
        drop_link_to(relfd.fd, ".env", "../../shared/.env");
        drop_link_to(relfd.fd, "storage", "../../shared/storage");
        // a name of the layout's own there never moved with the app (the move
        // leaves those in place): planted, it goes beside, never in their place
        for (const std::string& e : names_of(relfd.fd, rel)) {
            if (one_of(e, KEPT, std::size(KEPT))) back.beside(relfd.fd, e, basefd.fd, rel + "/" + e, base);
            else back(relfd.fd, e, basefd.fd, rel + "/" + e, base + "/" + e);
        }
        auto l = n.find("storage_link");
        if (l != n.end() && l->is_object() && !exists_at(basefd.fd, "storage", base + "/storage")) {
            const std::string text = unhex(note_text(*l, "text"));
            if (!text.empty() && ::symlinkat(text.c_str(), basefd.fd, "storage") == 0)
                C::chown_new_link(basefd.fd, "storage", text, (uid_t)l->value("uid", 0LL), (gid_t)l->value("gid", 0LL));
        }
    }
    if (shfd) {
        if (note_flag(n, "env")) {
            // shared/.env is the app's only once its move was noted: before, an older one
            if (note_flag(n, "env_moving") && exists_at(shfd.fd, ".env", shared + "/.env")) {
                back(shfd.fd, ".env", basefd.fd, shared + "/.env", base + "/.env");
                // the older one comes back to shared/.env next: a run after a
                // kill from here on must not take it for the app's
                if (!exists_at(shfd.fd, ".env", shared + "/.env")) {
                    MoveNote note(site.at("id"));
                    note.resume(n);
                    note.set("env_moving", false);
                }
            }
            const std::string ea = note_text(n, "env_aside");
            if (!ea.empty() && ::renameat2(shfd.fd, ea.c_str(), shfd.fd, ".env", RENAME_NOREPLACE) != 0 &&
                errno != ENOENT)
                back.failed(OsError(errno, shared + "/" + ea, shared + "/.env"));
        }
        struct stat st;
        if (note_flag(n, "storage_moving") && entry(shfd.fd, "storage", st, shared + "/storage") && S_ISDIR(st.st_mode)) {
            // what requests wrote meanwhile into a storage made again joins it first
            try {
                if (entry(basefd.fd, "storage", st, base + "/storage") && S_ISDIR(st.st_mode))
                    C::move_into(basefd.fd, "storage", shfd.fd, "storage", base + "/storage", &back.aside);
                back(shfd.fd, "storage", basefd.fd, shared + "/storage", base + "/storage");
            } catch (const std::exception& e) {
                back.failed(e);
            }
        } else if (!note_flag(n, "storage") && !note_flag(n, "shared_storage")) {
            remove_made(shfd.fd, "storage");
        }
        auto was = n.find("shared_was");
        if (was != n.end() && was->is_object()) {
            if (::fchown(shfd.fd, (uid_t)was->value("uid", 0LL), (gid_t)was->value("gid", 0LL)) == 0)
                ::fchmod(shfd.fd, (mode_t)was->value("mode", 0700LL));
        } else {
            shfd.close();
            remove_made(basefd.fd, "shared");
        }
    }
    relfd.close();
    if (relsfd) ::unlinkat(relsfd.fd, name.c_str(), AT_REMOVEDIR);
    relsfd.close();
    ::unlinkat(basefd.fd, "releases", AT_REMOVEDIR);
    (void)user;
    for (const auto& k : back.aside)
        if (say) say("Kept beside the name of an entry that came back: " + base + "/" + shown_rel(k));
    if (!back.stuck.empty())
        throw UserError("A move to the releases layout was cut short, and taking it back failed (" + back.stuck +
                        "). Try again; nothing was removed.");
    if (exists_at(basefd.fd, "releases", base + "/releases"))
        throw UserError("A move to the releases layout was cut short and was taken back, but " + base +
                        "/releases still holds entries; move them back into " + base + " and try again.");
}

// A move to the releases layout that the record already names: what it
// held aside until it stood goes.
void finish_convert(const Json& site, const Json& n) {
    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, site_base(site));
    const std::string name = note_text(n, "release");
    C::Fd relsfd = C::open_dir_at(basefd.fd, "releases");
    C::Fd relfd = relsfd && is_release_name(name) ? C::open_dir_at(relsfd.fd, name.c_str()) : C::Fd();
    if (relfd) {
        if (C::Fd boot = C::open_dir_at(relfd.fd, "bootstrap"))
            if (C::Fd cache = C::open_dir_at(boot.fd, "cache")) ::unlinkat(cache.fd, ConfigCache::ASIDE, 0);
        const std::string ini = note_text(n, "ini_aside");
        if (!ini.empty()) ::unlinkat(relfd.fd, ini.c_str(), 0);
    }
    const std::string ea = note_text(n, "env_aside");
    if (C::Fd shfd = C::open_dir_at(basefd.fd, "shared"); shfd && !ea.empty()) ::unlinkat(shfd.fd, ea.c_str(), 0);
}

// The link a note recorded, made again at name when nothing stands there.
void relink(int dirfd, const char* name, const Json& l) {
    if (!l.is_object()) return;
    const std::string text = unhex(note_text(l, "text"));
    if (text.empty() || ::symlinkat(text.c_str(), dirfd, name) != 0) return;
    C::chown_new_link(dirfd, name, text, (uid_t)l.value("uid", 0LL), (gid_t)l.value("gid", 0LL));
}

// A move back to one folder cut short: completed when the record a names the
// website folder, else taken back into the release, as its note says.
// True when it was completed.
bool take_back_or_finish_unconvert(const Json& site, const Json& a, const Json& n, const std::string& user,
                                   const Say& say) {
    const std::string base = site_base(site);
    const std::string cur = note_text(n, "release"), hold_name = note_text(n, "hold");
    if (!is_release_name(cur) || hold_name.rfind(".qm-old-", 0) != 0 || hold_name.find('/') != std::string::npos)
        throw UserError("The note of a cut layout move names no release; nothing was changed.");
    C::Fd basefd = open_base(site);
    if (!basefd) throw OsError(errno, base);
    const std::string hold = base + "/" + hold_name, rel = base + "/releases/" + cur;
    C::Fd holdfd = C::open_dir_at(basefd.fd, hold_name.c_str());
    const bool landed = a.is_object() && a.value("dir", Json()) == Json(base) && a.contains("deploy") &&
                        a["deploy"].is_object() && a["deploy"].value("mode", Json()) == Json("inplace");
    if (C::Fd boot = C::open_dir_at(basefd.fd, "bootstrap"))
        if (C::Fd cache = C::open_dir_at(boot.fd, "cache")) {
            if (landed) ::unlinkat(cache.fd, ConfigCache::ASIDE, 0);
            else ::renameat2(cache.fd, ConfigCache::ASIDE, cache.fd, "config.php", RENAME_NOREPLACE);
        }
    if (landed) {
        if (say) say("The move back to one folder was cut short once the app record named " + base + "; it stands.");
        if (holdfd) {
            bool empty = names_of(holdfd.fd, hold).empty();
            if (!empty) {
                const C::UserIds ids = C::user_ids(user);
                own(holdfd.fd, ids, layout_mode(user), hold);
                if (C::Fd hs = C::open_dir_at(holdfd.fd, "shared")) own(hs.fd, ids, layout_mode(user), hold + "/shared");
                if (say) say("Entries the app folder had in the release's way are kept in " + hold + ".");
            }
            holdfd.close();
            if (empty) ::unlinkat(basefd.fd, hold_name.c_str(), AT_REMOVEDIR);
        }
        drop_link(basefd.fd, "current", base + "/current");
        C::remove_tree_at(basefd.fd, "releases");
        C::remove_tree_at(basefd.fd, "shared");
        C::remove_tree_at(basefd.fd, ".qm-repo.git");
        return true;
    }
    if (say) say("The move back to one folder was cut short; taking it back first.");
    C::Fd relsfd = C::open_dir_at(basefd.fd, "releases");
    C::Fd relfd = relsfd ? C::open_dir_at(relsfd.fd, cur.c_str()) : C::Fd();
    if (!relfd) throw UserError("A move back to one folder was cut short, and " + rel + " is gone; nothing was changed.");
    C::Fd shfd = C::open_dir_at(basefd.fd, "shared");
    C::Fd hs = holdfd ? C::open_dir_at(holdfd.fd, "shared") : C::Fd();
    Giving back;
    for (const char* nm : {".env", "storage"}) {
        const std::string to = note_text(n, nm[0] == '.' ? "env_to" : "storage_to");
        if (!shfd || exists_at(shfd.fd, nm, base + "/shared/" + nm)) continue;
        if (to == "base") back(basefd.fd, nm, shfd.fd, base + "/" + nm, base + "/shared/" + nm);
        else if (to == "hold" && hs) back(hs.fd, nm, shfd.fd, hold + "/shared/" + nm, base + "/shared/" + nm);
    }
    std::vector<std::string> names;
    if (auto it = n.find("names"); it != n.end() && it->is_array())
        for (const auto& h : *it)
            if (h.is_string()) names.push_back(unhex(h.get<std::string>()));
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::string& nm = *it;
        if (nm.empty() || nm.find('/') != std::string::npos || nm == "." || nm == "..") continue;
        // the release's links into shared/ were removed, never moved: what
        // stands at their names in the website folder is its own
        const bool was_link = (nm == ".env" || nm == "storage") &&
                              n.value(nm == ".env" ? "env_link" : "storage_link", Json()).is_object();
        if (!was_link && !exists_at(relfd.fd, nm.c_str(), rel + "/" + nm))
            back(basefd.fd, nm, relfd.fd, base + "/" + nm, rel + "/" + nm);
        if (holdfd && exists_at(holdfd.fd, nm.c_str(), hold + "/" + nm))
            back(holdfd.fd, nm, basefd.fd, hold + "/" + nm, base + "/" + nm);
    }
    for (const char* nm : {".env", "storage"})
        if (!exists_at(relfd.fd, nm, rel + "/" + nm)) relink(relfd.fd, nm, n.value(nm[0] == '.' ? "env_link" : "storage_link", Json()));
    if (note_flag(n, "ini_flagged"))
        if (C::Fd pub = C::open_dir_at(relfd.fd, "public")) reflag_ini(pub.fd);
    hs.close();
    if (holdfd) ::unlinkat(holdfd.fd, "shared", AT_REMOVEDIR);
    holdfd.close();
    ::unlinkat(basefd.fd, hold_name.c_str(), AT_REMOVEDIR);
    for (const auto& k : back.aside)
        if (say) say("Kept beside the name of an entry that came back: " + shown_rel(k));
    if (!back.stuck.empty())
        throw UserError("A move back to one folder was cut short, and taking it back failed (" + back.stuck +
                        "). Try again; nothing was removed.");
    if (say) say("Took back the move cut short: the app is whole in " + rel + " again.");
    return false;
}

}  // namespace

Recovered recover_move(const Json& site, const Json& a, const std::string& user, const Say& say) {
    Recovered out;
    const std::string path = qm::apps::move_note_path(site.at("id"));
    std::optional<std::string> text = C::read_file_if_exists(path);
    if (!text) return out;
    Json n = Json::parse(*text, nullptr, false);
    if (!n.is_object()) n = Json::object();
    const std::string kind = note_text(n, "kind");
    const std::string base = site_base(site);
    if (kind == "convert") {
        const std::string name = note_text(n, "release");
        const bool landed = a.is_object() && a.value("dir", Json()) == Json(base + "/current") && a.contains("deploy") &&
                            a["deploy"].is_object() && a["deploy"].contains("meta") && a["deploy"]["meta"].is_object() &&
                            a["deploy"]["meta"].contains(name);
        if (landed) {
            if (say) say("The move to the releases layout was cut short once the app record named releases/" + name +
                         "; it stands.");
            finish_convert(site, n);
            out = Recovered{"convert", name};
        } else {
            if (say) say("The move to the releases layout was cut short; taking it back first.");
            take_back_convert(site, n, user, say);
            if (say) say("Took back the move cut short: the app is whole in " + base + " again.");
        }
    } else if (kind == "unconvert") {
        if (take_back_or_finish_unconvert(site, a, n, user, say)) out.completed = "unconvert";
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
    C::sync_dir(path);
    return out;
}

std::string convert(const Json& site, const Json& a, const std::string& user, const Json& php, const Say& say) {
    return convert(site, a, user, php, say, nullptr, nullptr, nullptr);
}

void unconvert(const Json& site, const Json& a, const std::string& user, const Say& say,
               const std::function<void()>& commit, Undone* undone, const std::function<bool()>& stopping) {
    if (undone) *undone = Undone{};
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

    // Every step from here to the record update is journalled: whatever fails
    // (a move, the update itself) takes them all back, newest first, so the
    // app stays in its release and the workers can run from there again.
    Journal j;
    const std::string hold_name = ".qm-old-" + local_time("%Y%m%d%H%M%S");
    const std::string hold = base + "/" + hold_name;
    C::Fd pub, holdfd, hs, placed_ini;
    std::vector<std::string> kept;
    bool set_aside = false;
    ConfigCache cfg_cache;
    // What was left where after a failure, handed to the site user when the
    // holding folder had to stay (it holds the app's entries then).
    auto hand_over = [&] {
        try {
            const C::UserIds ids = C::user_ids(user);
            own(holdfd.fd, ids, layout_mode(user), hold);
            // its shared/ too, or what it keeps there stays out of the user's reach
            if (hs) own(hs.fd, ids, layout_mode(user), hold + "/shared");
        } catch (...) {
            // stays root's: its entries keep their own owners either way
        }
    };
    auto take_back = [&] {
        j.undo_into(undone);
        try {
            if (holdfd && exists_at(basefd.fd, hold_name.c_str(), hold)) hand_over();
        } catch (...) {
            // stays root's, as above
        }
    };
    std::string doing;   // the step under way, as the error names it
    // What a kill would leave to be taken back, before anything changes:
    // among others the names that move, as the website folder has its own.
    MoveNote note(site.at("id"));
    {
        Json names = Json::array();
        for (const std::string& n : names_of(relfd.fd, rel)) names.push_back(C::hex_of(n));
        C::Fd p = C::open_dir_at(relfd.fd, "public");
        C::Fd ini = p ? open_immutable(p.fd, ".user.ini") : C::Fd();
        note.start(Json{{"kind", "unconvert"}, {"release", cur}, {"hold", hold_name}, {"names", std::move(names)},
                        {"env_link", link_note(relfd.fd, ".env")}, {"storage_link", link_note(relfd.fd, "storage")},
                        {"ini_flagged", bool(ini)}});
    }
    try {
        for (const char* n : {".env", "storage"}) {
            const std::string shown = rel + "/" + n;
            auto l = link_at(relfd.fd, n);
            if (!l) continue;
            doing = "remove the link " + shown;
            drop_link(relfd.fd, n, shown);
            j.add([&, n, l, shown] { put_link(relfd.fd, n, *l, shown); }, true, "no link at " + shown);
        }
        pub = C::open_dir_at(relfd.fd, "public");
        if (pub) {
            placed_ini = open_immutable(pub.fd, ".user.ini");
            if (placed_ini) j.add([&] { reflag(placed_ini.fd); });
            unflag_at(pub.fd, ".user.ini");
        }

        // Root's own until the end: nobody can plant anything in it meanwhile.
        doing = "make the holding folder " + hold;
        if (::mkdirat(basefd.fd, hold_name.c_str(), 0700) != 0) throw OsError(errno, hold);
        const Made hold_made = made_at(basefd.fd, hold_name.c_str());
        j.add([&, hold_made] {
            if (holds(basefd.fd, hold_name.c_str(), hold_made)) ::unlinkat(basefd.fd, hold_name.c_str(), AT_REMOVEDIR);
        });
        holdfd = made_dir(basefd.fd, hold_name.c_str(), hold);

        doing = "list " + rel;
        for (const std::string& n : names_of(relfd.fd, rel)) {
            doing = "look at " + base + "/" + n;
            if (exists_at(basefd.fd, n.c_str(), base + "/" + n)) {
                doing = "set aside " + base + "/" + n + ", which is in the way of the release's " + n;
                move(basefd.fd, n, holdfd.fd, base + "/" + n, hold + "/" + n, RENAME_NOREPLACE);
                j.moved(basefd.fd, n, holdfd.fd, base + "/" + n, hold + "/" + n);
                set_aside = true;
            }
            doing = "move " + rel + "/" + n + " into " + base;
            check_stop(stopping);
            move(relfd.fd, n, basefd.fd, rel + "/" + n, base + "/" + n, RENAME_NOREPLACE);
            j.moved(relfd.fd, n, basefd.fd, rel + "/" + n, base + "/" + n);
        }

        // A shared .env or storage that cannot come back is kept, never removed.
        if (shfd) {
            for (const char* n : {".env", "storage"}) {
                const std::string from = base + "/shared/" + n;
                doing = "look at " + from;
                if (!exists_at(shfd.fd, n, from)) continue;
                if (!exists_at(basefd.fd, n, base + "/" + n)) {
                    doing = "move " + from + " into " + base;
                    note.set(n[0] == '.' ? "env_to" : "storage_to", "base");
                    move(shfd.fd, n, basefd.fd, from, base + "/" + n, RENAME_NOREPLACE);
                    j.moved(shfd.fd, n, basefd.fd, from, base + "/" + n);
                    continue;
                }
                doing = "keep " + from + " in " + hold + "/shared";
                if (!hs) {
                    if (::mkdirat(holdfd.fd, "shared", 0700) != 0 && errno != EEXIST)
                        throw OsError(errno, hold + "/shared");
                    j.add([&] { ::unlinkat(holdfd.fd, "shared", AT_REMOVEDIR); });
                    hs = C::open_dir_at(holdfd.fd, "shared");
                    if (!hs) throw OsError(errno, hold + "/shared");
                }
                note.set(n[0] == '.' ? "env_to" : "storage_to", "hold");
                move(shfd.fd, n, hs.fd, from, hold + "/shared/" + n, RENAME_NOREPLACE);
                j.moved(shfd.fd, n, hs.fd, from, hold + "/shared/" + n);
                kept.push_back(std::string("Kept shared/") + n + " as " + hold + "/shared/" + n +
                               ": the app folder has its own " + n + ".");
            }
        }

        set_config_cache_aside(basefd.fd, j, cfg_cache);
        doing = "move the app back";
        check_stop(stopping);
    } catch (const std::exception& e) {
        take_back();
        if (j.stuck().empty()) note.drop();
        if (std::string(e.what()) == "Stopped by the admin.") throw;
        std::string why = e.what();
        if (why.empty() || why.back() != '.') why += ".";
        std::string msg = "Could not " + doing + ": " + why;
        if (j.stuck().empty()) {
            msg += " Everything was put back: the app stays in " + rel + ".";
        } else {
            std::string where;
            const size_t shown_max = 10;
            for (size_t i = 0; i < j.left().size() && i < shown_max; ++i) where += (i ? ", " : "") + j.left()[i];
            if (j.left().size() > shown_max) where += " and " + std::to_string(j.left().size() - shown_max) + " more";
            msg += " Putting it back failed too (" + j.stuck() + "); still out of place: " + where +
                   "; everything else is back where it was, the app in " + rel + ".";
        }
        throw UserError(msg);
    } catch (...) {
        take_back();
        if (j.stuck().empty()) note.drop();
        throw;
    }
    if (commit) {
        try {
            commit();
        } catch (...) {
            take_back();
            if (j.stuck().empty()) note.drop();
            throw;
        }
    }

    drop_config_cache(cfg_cache);
    // What the website folder had in the release's way stays where the admin
    // can find it; an empty holding folder goes. Before anything below can
    // fail: the entries it keeps must not stay in a folder of root's.
    bool hold_kept = !holds(basefd.fd, hold_name.c_str(), holdfd.fd) ||
                     ::unlinkat(basefd.fd, hold_name.c_str(), AT_REMOVEDIR) != 0;
    if (hold_kept) hand_over();
    hs.close();
    holdfd.close();
    if (::unlinkat(basefd.fd, "current", 0) != 0) throw OsError(errno, base + "/current");
    for (const std::string& r : releases(site)) {
        try {
            remove_release(site, r);
        } catch (...) {
            // a release that cannot be removed goes with releases/ below
        }
    }
    pub.close();
    relfd.close();
    relsfd.close();
    shfd.close();
    C::remove_tree_at(basefd.fd, "releases");
    C::remove_tree_at(basefd.fd, "shared");
    C::remove_tree_at(basefd.fd, ".qm-repo.git");
    note.drop();   // the next run finds the move recorded and only drops the note
    if (!say) return;
    say("Back to one app folder: " + base);
    for (const auto& k : kept) say(k);
    if (set_aside) say("Entries the app folder had in the release's way are kept in " + hold + ".");
}

void unconvert(const Json& site, const Json& a, const std::string& user, const Say& say) {
    unconvert(site, a, user, say, nullptr, nullptr, nullptr);
}

}  // namespace qm::deploy
