/*
 * Answers questions about one website from the panel's files: its vhost text, web root, PHP tag,
 * system user and address, and applies nginx changes. Vhost lookups run through conf_at, which
 * turns failure into an empty text, and the two regex parsers then work on that text. The
 * isolation lookup instead walks a JSON state with the checks and error texts of Python, so a
 * state of the wrong shape throws while a missing entry falls back to "www".
 */
#include "site_conf.hpp"

#include <fcntl.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "fs.hpp"
#include "panel.hpp"
#include "panel_db.hpp"
#include "paths.hpp"
#include "pytext.hpp"
#include "regex.hpp"
#include "run.hpp"
#include "state.hpp"

namespace qm::common {

namespace {

// Python's names for the JSON types, used in error texts that read like the interpreter's own.
const char* py_type(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        case Json::value_t::number_float: return "float";
        default: return "int";
    }
}

// v.get(key) of the interpreter: only a mapping has it.
const Json* get(const Json& v, const std::string& key) {
    if (!v.is_object()) throw std::runtime_error(std::string("'") + py_type(v) + "' object has no attribute 'get'");
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// The account's uid, or nullopt when the user database has no such name.
std::optional<uid_t> user_uid(const std::string& name) {
    // c_str() would end at the NUL, so "bob\0x" would otherwise be looked up as "bob".
    if (name.find('\0') != std::string::npos) return std::nullopt;
    std::vector<char> buf(16384);
    struct passwd pw, *res = nullptr;
    // ERANGE means the record did not fit. The buffer doubles from 16 KiB up to 1 MiB; if that is
    // still too small, res stays null and the account counts as missing.
    while (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!res) return std::nullopt;
    return res->pw_uid;
}

// The key under which the state holds a site. Text that parses as an integer is written out again
// from its number, so 7 and "7" find the same entry.
std::string id_text(const Json& site_id) {
    if (site_id.is_string()) {
        if (auto n = text::try_int(site_id.get_ref<const std::string&>())) return std::to_string(*n);
        return site_id.get<std::string>();
    }
    if (site_id.is_number_integer()) return std::to_string(site_id.get<long long>());
    return text::py_str(site_id);
}

}  // namespace

std::string site_conf(const std::string& name) { return paths().NGX_VHOST + "/" + name + ".conf"; }

namespace {

// A vhost's text read from file (relative to dirfd): "" when it cannot be
// read or decoded, or when name is not a plain file name.
std::string conf_at(int dirfd, const std::string& name, const std::string& file) {
    // A slash could lead out of the vhost folder, and a NUL would cut the file name short before
    // ".conf".
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return "";
    Fd f(::openat(dirfd, file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return "";
    try {
        std::string bytes = read_all(f.fd, file);
        if (!text::valid_utf8(bytes)) return "";
        if (bytes.find('\r') == std::string::npos) return bytes;
        return text::universal_newlines(bytes);
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

std::string site_conf_text(const std::string& name) { return conf_at(AT_FDCWD, name, site_conf(name)); }

// A failed open does not throw; it leaves dir_ empty, which text() checks on each call.
VhostFolder::VhostFolder() : dir_(::open(paths().NGX_VHOST.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

std::string VhostFolder::text(const std::string& name) const {
    if (!dir_) return site_conf_text(name);  // no folder now: the plain read gives the same answer
    return conf_at(dir_.fd, name, name + ".conf");
}

std::string root_of_conf(const std::string& conf, const std::string& fallback) {
    static const Regex re(R"(^\s*root\s+([^;]+);)", Regex::MULTILINE);
    if (conf.empty()) return fallback;
    auto m = re.find(conf);
    if (!m) return fallback;
    // Blanks go first, then quotes, then slashes: `"/srv/a/"` becomes /srv/a. The slash inside the
    // quotes can only be reached once they are gone.
    std::string r = text::strip_chars(text::strip(m->str(1)), "\"'");
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string php_of_conf(const std::string& conf) {
    // Both enable-php-83.conf and enable-php-83-wpfastcgi.conf give "83"; the first include in the
    // text decides.
    static const Regex re(R"(include\s+enable-php-(\d+)(?:-wpfastcgi)?\.conf)");
    auto m = re.find(conf);
    return m ? m->str(1) : "";
}

std::string site_root(const std::string& name, const std::string& path) {
    return root_of_conf(site_conf_text(name), path);
}

std::string site_php(const std::string& name) { return php_of_conf(site_conf_text(name)); }

std::pair<std::string, bool> site_user(const Json& site_id) {
    Json st = read_json(paths().SI_STATE, Json::object());
    // An empty or null state, site list, entry or user means "not isolated". A non-empty value of
    // the wrong type throws instead, from get or from the string check below.
    if (!truthy(st)) st = Json::object();
    const Json* sites = get(st, "sites");
    Json empty = Json::object();
    if (!sites || !truthy(*sites)) sites = &empty;
    const Json* entry = get(*sites, id_text(site_id));
    if (entry && truthy(*entry)) {
        const Json* user = get(*entry, "user");
        if (user && truthy(*user)) {
            if (!user->is_string())
                throw std::runtime_error(std::string("getpwnam(): argument 1 must be str, not ") + py_type(*user));
            const std::string& name = user->get_ref<const std::string&>();
            // root is never a website's user: commands "as the site user"
            // would run with every right on the server.
            auto uid = user_uid(name);
            // An account that no longer exists and one with uid 0 both fall through to the shared
            // "www" user.
            if (uid && *uid != 0) return {name, true};
        }
    }
    return {"www", false};
}

std::string site_url(const Json& site) {
    auto id = site.find("id");
    if (id == site.end()) throw qm::KeyError("id");
    std::vector<std::string> domains = site_domains(*id);
    // This return comes before the name is looked up, so a site without domains needs no `name`,
    // while a missing `id` always throws.
    if (domains.empty()) return "";
    auto name = site.find("name");
    if (name == site.end()) throw qm::KeyError("name");
    std::string n = name->is_string() ? name->get<std::string>() : text::py_str(*name);
    bool cert = exists(paths().PANEL + "/vhost/cert/" + n + "/fullchain.pem");
    return (cert ? "https://" : "http://") + domains.front();
}

void nginx_test_reload() {
    const std::string& ngx = paths().NGX_BIN;
    if (!exists(ngx)) return;
    RunOpts o;
    // With check off, a failing test comes back as an exit code, so the error below can carry
    // nginx's own output.
    o.check = false;
    o.timeout = 60;
    CommandResult t = run({ngx, "-t"}, o);
    if (t.code != 0) throw CommandError(failure_text("nginx -t", t.out, t.err, 500));
    run({ngx, "-s", "reload"}, o);
}

}  // namespace qm::common
