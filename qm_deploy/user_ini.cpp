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
    C::Fd f = C::open_nofollow(path, O_RDONLY);
    if (!f) return std::nullopt;
    struct stat st;
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, n);
        if (data.size() > (64u << 20)) return std::nullopt;
    }
    if (!text::valid_utf8(data)) return std::nullopt;   // undecodable: skipped
    return text::universal_newlines(data);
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
    chattr("+i", target);
}

}  // namespace qm::deploy
