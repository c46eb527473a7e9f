/*
 * Edits app records in a state object the caller passes in and leaves the saving to that caller. A
 * missing record is thrown at once, before anything is changed, while a web root failure is
 * returned as a value, so that the caller can still save the record first and raise it afterwards.
 */
#include "layout_records.hpp"

#include "qm_apps/apps.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_deploy/settings.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace A = qm::apps;
namespace D = qm::deploy;

std::function<void(const std::string&)> log_writer(const Json& job) {
    const std::string jid = id_of(job);
    // The id is captured by value, so the callback may outlive job.
    return [jid](const std::string& msg) { say(jid, msg); };
}

void rollback_history(Json& st2, const Json& site, const Json& rec) { D::history_add(st2, site.at("id"), rec, 30); }

Json& record_of(Json& st2, const Json& site) {
    const std::string key = A::app_key(site.at("id"));
    Json& apps = st2["apps"];
    if (!apps.is_object() || !apps.contains(key)) throw KeyError(key);
    return apps[key];
}

std::exception_ptr web_root_after_move(const Json& site, const std::string& d, Json& rec, Json* changed,
                                       A::WebRootChange* web) {
    try {
        Json labels = web ? web->set(site, d, rec) : A::set_web_root(site, d, rec);
        // Appended one by one, so labels the caller already collected stay; changed must be an
        // array or null.
        if (changed && labels.is_array())
            for (auto& l : labels) changed->push_back(l);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr unconvert_record(Json& st2, const Json& site, const std::string& base, A::WebRootChange* web) {
    Json& rec = record_of(st2, site);
    rec["dir"] = base;
    if (!rec.contains("deploy") || !rec["deploy"].is_object()) rec["deploy"] = Json::object();
    rec["deploy"]["mode"] = "inplace";
    // The record already says inplace here, so a failure handed back does not undo the new dir and
    // mode.
    return web_root_after_move(site, base, rec, nullptr, web);
}

}  // namespace qm::jobs
