#include "discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <unordered_set>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"

namespace qm::apps {

namespace C = qm::common;

using qm::text::text_of;

namespace {

bool is_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string field(const SiteInfo& site, const char* key) {
    auto it = site.find(key);
    if (it == site.end()) throw qm::KeyError(key);
    return text_of(*it);
}

std::string join(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// find_app_dir with the vhost text read at most once: conf is filled in the
// first time it is needed.
std::string app_dir(const SiteInfo& site, std::optional<std::string>& conf) {
    const std::string p = field(site, "path");
    if (is_file(p + "/current/artisan")) return p + "/current";
    if (is_file(p + "/artisan")) return p;
    const std::string name = field(site, "name");
    if (!conf) conf = C::site_conf_text(name);
    const std::string root = C::root_of_conf(*conf, p);
    static const std::string pub = "/public";
    if (root.size() >= pub.size() && root.compare(root.size() - pub.size(), pub.size(), pub) == 0) {
        std::string up = C::dirname(root);
        if (is_file(join(up, "artisan"))) return up;
    }
    return "";
}

// A composer.json is a few kilobytes; a bigger file in its place is refused.
constexpr std::size_t COMPOSER_JSON_MAX = 1 << 20;

// Up to n code points of a file's start, as text; nullopt when it cannot be
// read or decoded. A regular file only, never blocking on a FIFO.
std::optional<std::string> head_text(const std::string& path, std::size_t n) {
    auto head = C::read_regular_head(path, n * 4 + 4);
    if (!head) return std::nullopt;
    std::string& bytes = *head;
    // Cut at n code points, leaving an incomplete sequence at the end of a
    // long read to the next character that is never decoded.
    std::size_t i = 0, count = 0;
    while (i < bytes.size() && count < n) {
        unsigned char c = bytes[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > bytes.size()) break;
        i += len;
        ++count;
    }
    bytes.resize(i);
    if (!qm::text::valid_utf8(bytes)) return std::nullopt;
    return qm::text::universal_newlines(bytes);
}

}  // namespace

std::string find_app_dir(const SiteInfo& site) {
    std::optional<std::string> conf;
    return app_dir(site, conf);
}

Json candidates(const Json& st) {
    std::unordered_set<std::string> managed;
    if (st.is_object()) {
        auto apps = st.find("apps");
        if (apps != st.end() && apps->is_object())
            for (auto it = apps->begin(); it != apps->end(); ++it) managed.insert(it.key());
    }
    Json out = Json::array();
    const C::VhostFolder vhosts;  // each vhost read once, relative to its folder
    for (const Json& site : C::aa_sites()) {
        if (managed.count(text_of(site["id"]))) continue;
        const Json& type = site["type"];
        std::string t = type.is_string() && !type.get_ref<const std::string&>().empty() ? type.get<std::string>()
                                                                                       : std::string("PHP");
        for (char& c : t) c = (char)std::toupper((unsigned char)c);
        if (t != "PHP") continue;
        std::optional<std::string> conf = vhosts.text(text_of(site["name"]));
        std::string dir = app_dir(site, conf);
        Json c = Json::object();
        Json::object_t::Container& m = c.get_ref<Json::object_t&>();
        m.reserve(6);
        m.emplace_back("id", site["id"]);
        m.emplace_back("name", site["name"]);
        m.emplace_back("path", site["path"]);
        m.emplace_back("laravel", !dir.empty());
        m.emplace_back("dir", std::move(dir));
        m.emplace_back("php", C::php_of_conf(*conf));
        out.push_back(std::move(c));
    }
    return out;
}

std::string laravel_version(const std::string& d) {
    static const qm::Regex version_re(R"(const\s+VERSION\s*=\s*'([^']+)')");
    if (auto t = head_text(d + "/vendor/laravel/framework/src/Illuminate/Foundation/Application.php", 20000))
        if (auto m = version_re.find(*t)) return m->str(1);
    auto raw = C::read_confined(d + "/composer.json", COMPOSER_JSON_MAX);
    if (!raw) return "";
    std::optional<Json> j;
    try {
        j = qm::text::json_loads(*raw);
    } catch (const std::exception&) {
        return "";
    }
    if (!j || !j->is_object()) return "";
    // A missing, null or empty `require` counts as empty; any other shape fails.
    auto req = j->find("require");
    if (req == j->end() || !req->is_object()) return "";
    auto v = req->find("laravel/framework");
    if (v == req->end() || !v->is_string() || v->get_ref<const std::string&>().empty()) return "";
    return "requires " + v->get<std::string>();
}

bool is_down(const std::string& d) {
    return C::exists(d + "/storage/framework/down") || C::exists(d + "/storage/framework/maintenance.php");
}

}  // namespace qm::apps
