/*
 * One function looks an app up in the state and resolves its folder to a real path; the other
 * builds a list of keys and applies it to an .env text passed in and returned as a string.
 */
#include "staging_env.hpp"

#include "qm_apps/apps.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"

namespace qm::jobs {

namespace A = qm::apps;
namespace C = qm::common;

std::tuple<Json, Json, std::string> prod_source(Json& st, const Json& prod_sid) {
    A::AppRef ref = A::get_app(st, prod_sid);
    const Json& d = qm::text::at(ref.rec, "dir");
    const std::string dir = d.is_string() ? d.get<std::string>() : qm::text::py_str(d);
    const Json& p = qm::text::at(ref.site, "path");
    const std::string base = p.is_string() ? p.get<std::string>() : "";
    // A site path that is missing its text leaves no folder to hold dir in, so its links are
    // resolved without that bound.
    std::string real = base.empty() ? C::real_path_loose(dir) : C::resolve_beneath(base, dir).path;
    return {ref.rec, ref.site, real};
}

std::string staging_env(const std::string& text, const std::string& url, const Json& db) {
    std::vector<std::pair<const char*, Json>> keys = {
        {"APP_ENV", "staging"}, {"APP_URL", url}, {"MAIL_MAILER", "log"}, {"SESSION_DOMAIN", "null"}};
    // With null or {} the list stays at four keys; a filled db makes it seven, and must then hold
    // name, user and password.
    if (db.is_object() && !db.empty()) {
        keys.emplace_back("DB_DATABASE", qm::text::at(db, "name"));
        keys.emplace_back("DB_USERNAME", qm::text::at(db, "user"));
        keys.emplace_back("DB_PASSWORD", qm::text::at(db, "password"));
    }
    std::string t = text;
    for (const auto& [k, v] : keys) t = A::env_set(t, k, v);
    for (const auto& [k, v] : keys) t = A::env_comment_later(t, k);
    return t;
}

}  // namespace qm::jobs
