#include "user_ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "releases.hpp"

namespace qm::deploy {
namespace C = qm::common;

namespace {

std::optional<std::string> read_regular(const std::string& path) {
    // Within the website only: `current` or `public` pointed at another
    // website must not hand its open_basedir to this one.
    const auto data = C::read_confined(path, 64u << 20);
    if (!data || !text::valid_utf8(*data)) return std::nullopt;   // undecodable: skipped
    return text::universal_newlines(*data);
}

}  // namespace

std::string open_basedir_ini(const Json& site) {
    const std::string base = site_base(site);
    for (const std::string& p : {base + "/current/public/.user.ini", base + "/public/.user.ini", base + "/.user.ini"}) {
        auto t = read_regular(p);
        if (t && t->find("open_basedir") != std::string::npos) return *t;
    }
    return "open_basedir=" + base + "/:/tmp/";
}

void place_user_ini(const Json& site, const std::string& rel_dir) {
    // The release must lie in the website: a releases folder swapped for a
    // link to another website's places nothing there.
    C::Fd rel = C::open_confined(rel_dir, C::Opened::folder);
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

    struct stat st;
    if (::fstatat(pub.fd, ".user.ini", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (::unlinkat(pub.fd, ".user.ini", 0) != 0 && errno != ENOENT) throw OsError(errno, target);
    }
    chattr_at("-i", pub.fd, ".user.ini");

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    C::Fd f;
    for (int i = 0; i < 100 && !f; ++i) {
        char name[64];
        snprintf(name, sizeof name, ".user.ini.qm-%d-%016llx", (int)::getpid(), (unsigned long long)rng());
        tmp = name;
        f = C::Fd(::openat(pub.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f && errno != EEXIST) throw OsError(errno, rel_dir + "/public/" + tmp);
    }
    if (!f) throw OsError(EEXIST, rel_dir + "/public/" + tmp);
    try {
        C::write_all(f.fd, text, target);
        if (::fchown(f.fd, 0, 0) != 0) throw OsError(errno, target);
        if (::fchmod(f.fd, 0644) != 0) throw OsError(errno, target);
        f.close();
        if (::renameat(pub.fd, tmp.c_str(), pub.fd, ".user.ini") != 0) throw OsError(errno, target);
    } catch (...) {
        ::unlinkat(pub.fd, tmp.c_str(), 0);
        throw;
    }
    chattr_at("+i", pub.fd, ".user.ini");
}

}  // namespace qm::deploy
