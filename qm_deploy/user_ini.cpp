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

// A settings file as text; nullopt when it is no regular file, cannot be read
// is no UTF-8 or is bigger than any PHP settings file (links may not lead out
// of the website's folder).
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
    C::Fd rel(::open(rel_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rel) return;
    C::Fd pub = C::open_dir_at(rel.fd, "public");
    if (!pub) return;
    // Built before anything is written: placing into the live release keeps its text.
    const std::string text = open_basedir_ini(site);
    const std::string target = rel_dir + "/public/.user.ini";

    struct stat st;
    if (::fstatat(pub.fd, ".user.ini", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlinkat(pub.fd, ".user.ini", 0) != 0 && errno != ENOENT) throw OsError(errno, target);
    }
    chattr("-i", target);

    // a fresh name beside it, owner and mode on the descriptor, one rename
    C::replace_at(pub.fd, rel_dir + "/public", ".user.ini", text, 0644, C::Owner{0, 0}, ".qm-");
    chattr("+i", target);
}

}  // namespace qm::deploy
