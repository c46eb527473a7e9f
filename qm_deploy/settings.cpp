/*
 * Readers get an app record's deploy settings as a filled-in copy, so defaults never enter the
 * stored state, whereas history_add edits the caller's state in place and does not save it.
 */
#include "settings.hpp"

#include <algorithm>

#include "qm_apps/apps.hpp"
#include "qm_common/pytext.hpp"
#include "releases.hpp"

namespace qm::deploy {

Json health_defaults() {
    return Json{{"enabled", true}, {"path", "/"}, {"status", "200-399"}, {"tries", 3}};
}

Json deploy_settings(const Json& rec) {
    Json d = Json::object();
    if (rec.is_object()) {
        auto it = rec.find("deploy");
        if (it != rec.end() && it->is_object()) d = *it;
    }
    Json out = Json::object();
    // A null counts as absent. Defaults are not merged inside a value: a stored health of {"path":
    // "/up"} comes back without tries or status.
    auto take = [&](const char* key, Json def) {
        auto it = d.find(key);
        out[key] = (it == d.end() || it->is_null()) ? std::move(def) : *it;
    };
    take("mode", "inplace");
    take("keep", KEEP_DEFAULT);
    // A stored keep of 0 is replaced too, giving 5.
    if (!text::truthy(out["keep"])) out["keep"] = KEEP_DEFAULT;
    take("snapshot", true);
    take("health", health_defaults());
    take("webhook", Json{{"enabled", false}});
    take("meta", Json::object());
    take("history", Json::array());
    for (auto it = d.begin(); it != d.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = *it;
    return out;
}

void history_add(Json& st, const Json& sid, const Json& entry, long long keep) {
    if (!st.is_object()) return;
    auto apps = st.find("apps");
    if (apps == st.end() || !apps->is_object()) return;
    auto a = apps->find(qm::apps::app_key(sid));
    if (a == apps->end()) return;
    if (!a->is_object()) throw KeyError("deploy");
    // Indexing inserts null for a missing key, which the next line turns into an object.
    Json& dep = (*a)["deploy"];
    if (dep.is_null()) dep = Json::object();
    if (!dep.is_object()) throw KeyError("history");
    Json& hist = dep["history"];
    if (hist.is_null()) hist = Json::array();
    if (!hist.is_array()) throw UserError("deploy history is not a list");
    hist.insert(hist.begin(), entry);
    long long n = (long long)hist.size();
    // Clamped to 0..n so the erase below stays in range: 31 entries with keep 30 lose the oldest,
    // 5 with keep -1 leave 4.
    long long cut = keep < 0 ? std::max(0LL, n + keep) : std::min(keep, n);   // del h[keep:]
    hist.erase(hist.begin() + cut, hist.end());
}

}  // namespace qm::deploy
