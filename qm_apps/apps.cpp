/*
 * Builds app records and looks them up in the state. app_ctx starts from get_app and adds what
 * running something in the app needs. Both throw instead of returning a partial result, so callers
 * need no null checks. The references they return point into st and must not outlive it.
 */
#include "apps.hpp"

#include "qm_common/clock.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"

namespace qm::apps {

namespace C = qm::common;
using C::truthy;

using qm::text::at;
using qm::text::text_of;

namespace {

}  // namespace

std::string app_key(const Json& site_id) { return text_of(site_id); }

Json new_record(const SiteInfo& site, const std::string& d, const std::string& created_by) {
    Json rec = Json::object();
    rec["site_id"] = at(site, "id");
    rec["dir"] = d;
    rec["adopted"] = C::now_s();
    rec["created_by"] = created_by;
    rec["workers"] = Json::object();
    rec["scheduler"] = Json{{"enabled", false}};
    Json git = Json::object();
    git["repo"] = "";
    git["branch"] = "main";
    git["script"] = DEFAULT_SCRIPT;
    git["last"] = nullptr;
    rec["git"] = std::move(git);
    return rec;
}

AppRef get_app(Json& st, const Json& site_id) {
    Json* rec = nullptr;
    if (st.is_object()) {
        auto apps = st.find("apps");
        if (apps != st.end() && apps->is_object()) {
            // The lookup uses app_key, so the number 7 and the text "7" reach the same record. An
            // empty or null record counts as unmanaged.
            auto it = apps->find(app_key(site_id));
            if (it != apps->end() && truthy(*it)) rec = &*it;
        }
    }
    if (!rec) throw qm::UserError("That app is not managed by Quillmoor.");
    Json site = C::aa_site(site_id);
    if (site.is_null()) throw qm::UserError("The aaPanel website of this app was deleted.");
    return AppRef{*rec, std::move(site)};
}

AppContext app_ctx(Json& st, const Json& site_id) {
    AppRef r = get_app(st, site_id);
    const std::string name = text_of(at(r.site, "name"));
    std::string php = C::site_php(name);
    if (php.empty() || php == "00")
        throw qm::UserError(name + " has no PHP version set in aaPanel (static site). Pick a PHP version for it first.");
    std::string user = C::site_user(at(r.site, "id")).first;
    const Json& d = at(r.rec, "dir");
    // r.site can be moved here because name is a copy and d refers to the record, not to the
    // website.
    return AppContext{r.rec, std::move(r.site), text_of(d), std::move(user), std::move(php)};
}

}  // namespace qm::apps
