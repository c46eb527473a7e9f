/*
 * Builds the panel's AddSite request for a PHP website and reads back what came of it. A caller
 * tests the name with site_named and the folder with has_entries, fills the keywords with
 * site_keywords, lets want_database extend them if a database is wanted, then passes them to
 * add_site. site_database comes last, as it needs the new website's id. No state is kept between
 * calls.
 */
#include "new_site.hpp"

#include <dirent.h>

#include <cerrno>

#include "qm_common/fs.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/util.hpp"

namespace qm::api {

namespace C = qm::common;
using qm::text::text_of;

std::string text_field(Request& get, const char* name, const std::string& def) {
    const Json v = get.arg(name);
    return C::truthy(v) ? text_of(v) : def;
}

std::string domain_field(Request& get) {
    return text::rstrip_chars(text::lower(text::strip(text_field(get, "domain"))), ".");
}

std::string site_folder(const std::string& domain) { return C::rooted("/www/wwwroot/") + domain; }

// A missing path raises as well, because opendir fails on it, so callers test for existence first.
bool has_entries(const std::string& dir) {
    DIR* h = ::opendir(dir.c_str());
    if (!h) throw OsError(errno, dir);
    bool any = false;
    errno = 0;
    while (const dirent* e = ::readdir(h)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            any = true;
            break;
        }
    }
    ::closedir(h);
    return any;
}

Json site_named(const std::string& domain) {
    Json found;
    for (const auto& s : C::aa_sites())
        if (s.contains("name") && s["name"] == domain) found = s;
    return found;
}

Json site_keywords(const std::string& domain, const std::string& php, const std::string& ps) {
    Json webname = Json::object();
    webname["domain"] = domain;
    webname["domainlist"] = Json::array();
    webname["count"] = 0;
    Json kw = Json::object();
    kw["webname"] = text::json_dumps(webname);
    kw["path"] = site_folder(domain);
    kw["type_id"] = "0";
    kw["type"] = "PHP";
    kw["version"] = php;
    kw["port"] = "80";
    kw["ps"] = ps;
    kw["ftp"] = "false";
    kw["sql"] = "false";
    kw["codeing"] = "utf8mb4";
    kw["project_type"] = "PHP";
    return kw;
}

Json want_database(Json& kw, const std::string& domain) {
    // Every character but a-z, 0-9 and "_" as "_", cut to 16, "_" trimmed.
    std::string user;
    for (char c : domain) user += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ? c : '_';
    // The trim follows the cut because the cut can end on "_": "staging.example.com" gives
    // "staging_example_" at 16 characters, then "staging_example".
    user = text::strip_chars(user.substr(0, 16), "_");
    std::string password = C::random_urlsafe(14);
    // The two signs of the URL-safe alphabet become letters one for one, so the length stays the
    // same.
    for (char& c : password) c = c == '-' ? 'x' : c == '_' ? 'y' : c;
    kw["sql"] = "true";
    kw["datauser"] = user;
    kw["datapassword"] = password;
    Json db = Json::object();
    db["user"] = user;
    db["password"] = password;
    return db;
}

std::pair<C::SiteInfo, std::string> add_site(const Json& kw, const std::string& domain) {
    // Must run before the lookup below, which would otherwise miss the new website.
    std::string msg = C::panel_ok(C::panel_call("panel_site_v2", "panelSite", "AddSite", kw)).second;
    return {site_named(domain), std::move(msg)};
}

// Only the password survives from db; the name and user listed by the panel replace those asked
// for.
Json site_database(const Json& site_id, Json db) {
    const Json dbs = C::site_dbs(site_id);
    if (dbs.empty()) return Json::object();
    db["name"] = dbs[0]["name"];
    db["user"] = dbs[0]["username"];
    return db;
}

}  // namespace qm::api
