// Listing, walking and removing trees that a site user writes, by
// descriptors only: no link is entered or followed, whatever was swapped in
// meanwhile. The permission fix walks here; layout moves, deploys and
// staging copies remove here.
#pragma once
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"

namespace qm::common {

// One record of the getdents64 system call, which lists a folder open by
// descriptor in large batches (the listing walks read whole folders at once).
struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Lists the folder open at fd in batches as large as buf: fn(const Dirent64&)
// sees every entry but "." and "..". false when a read fails (errno set).
template <class Fn>
bool list_dir(int fd, std::vector<char>& buf, Fn&& fn) {
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const Dirent64*>(buf.data() + off);
            off += d->d_reclen;
            const char* nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            fn(*d);
        }
    }
}

// Top-down walk of the folder open at `top`: `entry` sees every entry of every
// folder reached (fstatat without following links), a sub-folder before it is
// entered. Only real folders are entered (opened with O_NOFOLLOW, never by a
// path), so a link or a swapped entry cannot lead the walk out of the tree.
// A folder that cannot be opened or listed is passed over.
// With helpers, a large tree is walked by up to that many more threads, so
// `entry` must then be safe to call from several at once; its first exception
// stops the walk and is thrown here.
using WalkEntry = std::function<void(int dirfd, const char* name, const struct stat& st)>;
QM_API void walk_tree(Fd top, const WalkEntry& entry, unsigned helpers = 0);
// Helpers worth giving walk_tree on this machine.
QM_API unsigned walk_helpers();

// Deletes the entry `name` of dirfd and, when it is a real folder, everything
// below it, walking by descriptors: links (at the top or anywhere below) are
// removed themselves, never followed. Errors are passed over; false when
// something could not be removed.
QM_API bool remove_tree_at(int dirfd, const char* name);
// Moves the entry `name` of from to the name `as` in the folder open at into,
// by renames only, so every file keeps its owner, mode and content (what
// root moves out of a folder the site user writes while the app may still
// write there). Where `as` is free the entry moves whole. Where a real
// folder stands there and the entry is one too, the entry's entries move
// into it the same way and the emptied folder goes (listed again while
// entries keep arriving, a few rounds). Any other entry whose name is taken
// moves beside it as "<as>.kept-<hex>" (a name too long for that suffix cut
// to fit, at a character boundary when it is UTF-8); so does a folder still
// filling after those rounds, or one MERGE_DEPTH folders down (descriptors
// stay bounded). Nothing but emptied folders is removed, nothing but folders
// is opened, no link is followed. An entry whose rename fails stays where it
// is, with the folders above it; every other entry moves all the same, and
// then the first such failure is raised as an OsError naming that entry
// (shown followed by its path below name). With kept,
// each "<name>.kept-<hex>" made is added to it as a path relative to into
// ("storage/logs/laravel.log.kept-1f2e3d"), so the caller can say where it is.
inline constexpr int MERGE_DEPTH = 64;
// A fresh "<as>.kept-<hex>", as cut to fit in a name as move_into does.
QM_API std::string kept_name(const std::string& as);
QM_API void move_into(int from, const char* name, int into, const char* as, const std::string& shown,
                      std::vector<std::string>* kept = nullptr);

// remove_tree_at on the parent folder of path (opened without following a link
// in its last component).
QM_API bool remove_tree(const std::string& path);

}  // namespace qm::common
