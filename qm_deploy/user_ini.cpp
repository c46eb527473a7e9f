#include "user_ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "releases.hpp"

namespace qm::deploy {
namespace C = qm::common;

namespace {

// A settings file as text; nullopt when it is no regular file, cannot be read,
// is no UTF-8 or is bigger than any PHP settings file. Within the website
// only: `current` or `public` pointed at another website must not hand its
// open_basedir to this one.
std::optional<std::string> read_text(const std::string& path) {
    auto data = C::read_confined(path, 1 << 20);
    if (!data || !text::valid_utf8(*data)) return std::nullopt;
    return text::universal_newlines(*data);
}

}  // namespace

std::string open_basedir_ini(const Json& site) {
    const std::string base = site_base(site);
    for (const std::string& p : {base + "/current/public/.user.ini", base + "/public/.user.ini", base + "/.user.ini"}) {
        auto t = read_text(p);
        if (t && t->find("open_basedir") != std::string::npos) return *t;
    }
    return "open_basedir=" + base + "/:/tmp/";
}

void place_user_ini(const Json& site, const std::string& rel_dir) {
    // The release must lie in the website: a releases folder swapped for a
    // link to another website's places nothing there.
    errno = 0;
    C::Fd rel = C::open_confined(rel_dir, C::Opened::folder);
    if (!rel && C::out_of_room(errno)) throw OsError(errno, rel_dir);
    if (!rel) {
        if (C::is_dir(rel_dir))
            throw UserError("The release folder " + rel_dir + " leads outside the website folder " + site_base(site) +
                            "; no .user.ini was placed.");
        return;
    }
    C::Fd pub = C::open_dir_at(rel.fd, "public");
    if (!pub) return;
    // Built before anything is written: placing into the live release keeps its text.
    const std::string text = open_basedir_ini(site);
    const std::string target = rel_dir + "/public/.user.ini";
    const bool flags = chattr_found();

    // The flag goes on the very file written, through its descriptor, and
    // the name must still lead to it once flagged (a flagged file can no
    // longer be moved, removed or linked). Whatever the site user put there
    // in between is never flagged; the next try replaces it.
    for (int tries = 0; tries < 5; ++tries) {
        struct stat st;
        if (::fstatat(pub.fd, ".user.ini", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            if (::unlinkat(pub.fd, ".user.ini", 0) != 0 && errno != ENOENT) throw OsError(errno, target);
        }
        if (flags) unflag_at(pub.fd, ".user.ini");   // only the placed copy: root's, one link

        // a fresh name beside it, owner and mode on the descriptor, one rename
        C::Fd mine = C::replace_at(pub.fd, rel_dir + "/public", ".user.ini", text, 0644, C::Owner{0, 0}, ".qm-");
        if (flags) set_immutable(mine.fd, true);   // a file system without the flag keeps the file as it is
        // A rename in the folder that passed its checks before the flag holds
        // the folder's lock until it is done: renaming the name onto itself
        // (which changes nothing) waits for it, so what the pin finds next
        // stays (the pin's own wait is left out where no watch can be had).
        // The pin keeps the file only while the name holds it, its only name.
        ::renameat(pub.fd, ".user.ini", pub.fd, ".user.ini");
        struct stat own;
        if (::fstat(mine.fd, &own) != 0) throw OsError(errno, target);
        if (C::pin_checked(pub.fd, ".user.ini", own)) return;
        const int e = errno;
        if (flags) set_immutable(mine.fd, false);   // moved or linked before the flag: not the placed file
        // Only these say the name no longer holds the file placed; anything
        // else (out of descriptors) is told as it is.
        if (e != ESTALE && e != EMLINK && e != ENOENT && e != ELOOP) throw OsError(e, target);
    }
    throw UserError("The file " + target + " kept being replaced while it was placed; no .user.ini was placed.");
}

}  // namespace qm::deploy
