#include "auth.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/users.hpp"
#include "qm_procs/files.hpp"
#include "qm_procs/fronts.hpp"
#include "qm_procs/worker_record.hpp"

namespace qm::staging {

namespace C = qm::common;
namespace P = qm::procs;
namespace T = qm::text;

namespace {

constexpr const char* SNIPPET = "quillmoor-auth.conf";
constexpr const char* USER_MSG = "User name: letters, digits, . _ - (up to 32).";
constexpr const char* PASS_MSG = "Password: at least 8 characters (no colon).";

// The website's name as a folder name: one plain path component.
std::string site_name(const SiteInfo& site) {
    const Json& n = P::need(site, "name");
    std::string s = n.is_string() ? n.get<std::string>() : T::py_str(n);
    P::check_one_line(s, "the site name");
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos)
        throw UserError("Invalid website name: " + T::repr(s));
    return s;
}

std::string pass_name(const SiteInfo& site) { return C::site_key(P::need(site, "id")) + ".htpasswd"; }

// A file as it stood before this call changed it, to put it back.
struct Before {
    std::optional<std::string> data;   // nullopt: there was none
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
};

Before keep(int dirfd, const std::string& shown, const char* name) {
    Before b;
    C::Fd f(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) {
        if (errno == ENOENT) return b;
        throw OsError(errno, shown + "/" + name);
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw OsError(errno, shown + "/" + name);
    if (!S_ISREG(st.st_mode)) throw OsError(EINVAL, shown + "/" + name);
    b.data = C::read_all(f.fd, shown + "/" + name);
    b.mode = st.st_mode & 07777;
    b.uid = st.st_uid;
    b.gid = st.st_gid;
    return b;
}

void put_back(int dirfd, const std::string& shown, const char* name, const Before& b) noexcept {
    try {
        if (!b.data) ::unlinkat(dirfd, name, 0);
        else C::replace_at(dirfd, shown, name, *b.data, b.mode, C::Owner{b.uid, b.gid});
    } catch (...) {
        // the failure that made us put things back is what the caller must see
    }
}

C::Fd open_folder(const std::string& path) {
    C::Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) throw OsError(errno, path);
    return d;
}

std::string ext_folder(const SiteInfo& site) { return P::EXT_DIR() + "/" + site_name(site); }

}  // namespace

bool good_user(const std::string& u) {
    if (u.empty() || u.size() > 32) return false;
    for (unsigned char c : u)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

bool good_password(const std::string& p) {
    return T::length(p) >= 8 && p.find_first_of(":\n\r") == std::string::npos;
}

std::string HTPASS() { return C::paths().TOOLS + "/htpasswd"; }

std::string conf_path(const SiteInfo& site) { return ext_folder(site) + "/" + SNIPPET; }

std::string pass_path(const SiteInfo& site) { return HTPASS() + "/" + pass_name(site); }

std::string auth_text(const std::string& pass_file) {
    return "# Quillmoor: staging password (written by the plugin, do not edit)\n"
           "satisfy any;\n"
           "allow 127.0.0.1;\n"
           "allow ::1;\n"
           "deny all;\n"
           "auth_basic \"Staging\";\n"
           "auth_basic_user_file " + pass_file + ";\n";
}

void apply_auth(const SiteInfo& site, const Json& user, const Json& password) {
    if (!user.is_string() || !good_user(user.get<std::string>())) throw UserError(USER_MSG);
    if (!password.is_string() || !good_password(password.get<std::string>())) throw UserError(PASS_MSG);
    const std::string u = user.get<std::string>(), pw = password.get<std::string>();
    const std::string name = pass_name(site), folder = ext_folder(site);
    const std::string dir = HTPASS();
    C::makedirs(dir, 0755);
    C::RunOpts o;
    o.input = pw + "\n";
    o.timeout = 30;
    const std::string hash = T::strip(C::run({"openssl", "passwd", "-apr1", "-stdin"}, o).out);
    if (hash.empty() || hash.find_first_of(": \t\r\n") != std::string::npos)
        throw CommandError("openssl failed: no password hash in its output");

    C::Fd pd = open_folder(dir);
    const Before old_pass = keep(pd.fd, dir, name.c_str());
    const gid_t www = C::www_gid();
    std::optional<C::Owner> owner;
    if (www != 0) owner = C::Owner{0, www};
    C::replace_at(pd.fd, dir, name, u + ":" + hash + "\n", 0640, owner);
    std::optional<Before> old_conf;
    C::Fd ed;
    try {
        C::makedirs(folder, 0777);
        ed = open_folder(folder);
        old_conf = keep(ed.fd, folder, SNIPPET);
        P::write_if_changed(folder + "/" + SNIPPET, auth_text(dir + "/" + name));
        P::ensure_ext_include(site);
        C::nginx_test_reload();
    } catch (...) {
        if (old_conf) put_back(ed.fd, folder, SNIPPET, *old_conf);
        put_back(pd.fd, dir, name.c_str(), old_pass);
        throw;
    }
}

void remove_auth(const SiteInfo& site) {
    const std::string folder = ext_folder(site);
    C::Fd ed(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (ed) {
        const Before old_conf = keep(ed.fd, folder, SNIPPET);
        if (old_conf.data) {
            if (::unlinkat(ed.fd, SNIPPET, 0) != 0) throw OsError(errno, folder + "/" + SNIPPET);
            try {
                C::nginx_test_reload();
            } catch (...) {
                put_back(ed.fd, folder, SNIPPET, old_conf);
                throw;
            }
        }
    } else if (errno != ENOENT) {
        throw OsError(errno, folder);
    }
    const std::string p = pass_path(site);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) throw OsError(errno, p);
}

bool auth_on(const SiteInfo& site) {
    struct stat st;
    return ::stat(conf_path(site).c_str(), &st) == 0;
}

std::string auth_user(const SiteInfo& site) noexcept {
    try {
        std::string t = T::decode_utf8(C::read_file(pass_path(site)));
        return t.substr(0, t.find(':'));
    } catch (...) {
        return "";
    }
}

std::string new_password() {
    unsigned char b[12];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno);
        }
        got += (size_t)n;
    }
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < sizeof b; i += 3) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += A[(v >> k) & 63];
    }
    return out;
}

}  // namespace qm::staging
