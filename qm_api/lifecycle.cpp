#include "lifecycle.hpp"

#include <fmt/format.h>

#include "qm_apps/apps.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_procs/fronts.hpp"
#include "qm_procs/units.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace J = qm::jobs;
namespace P = qm::procs;

using qm::text::at;
using qm::text::text_of;

namespace {

// Its create job ended without making it ready (or there never was one),
// yet an app lies in its folder now.
bool came_by_hand(const Json& rec, const std::string& sid, const std::string& d) {
    auto st = rec.find("status");
    if (st == rec.end() || *st != "creating") return false;
    if (!C::open_confined(d + "/artisan", C::Opened::file)) return false;
    return J::running_for(sid).is_null();
}

}  // namespace

Json fix_permissions(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    const std::string user = C::site_user(sid).first;
    const long long n = A::fix_permissions(text_of(at(app.rec, "dir")), user);
    return ok(n, fmt::format("storage/ and bootstrap/cache/ checked: {} item(s) fixed", n));
}

Json fix_web_root(Request& get) {
    const std::string sid = get.sid();
    Json out = Json::array();
    C::update_state([&](Json& st) -> Json {
        A::AppRef app = A::get_app(st, sid);
        const std::string d = text_of(at(app.rec, "dir"));
        for (auto& c : A::set_web_root(app.site, d, app.rec)) out.push_back(std::move(c));
        if (came_by_hand(app.rec, sid, d)) app.rec["status"] = "ready";
        return nullptr;
    });
    std::string msg;
    for (const auto& c : out) msg += (msg.empty() ? "" : ", ") + c.get<std::string>();
    return ok(out, out.empty() ? "Web root and rewrite rule are already right" : "Fixed: " + msg);
}

Json unmanage(Request& get) {
    const std::string sid = get.sid();
    const bool restore = get.flag("restore_root");
    auto managed = [&sid](const Json& st) {
        auto it = st["apps"].find(sid);
        return it != st["apps"].end() && !it->empty() ? *it : Json();
    };
    if (managed(C::load_state()).is_null()) return err("That app is not managed.");

    // An upkeep pass works from the records it read at its start; holding
    // its lock keeps a pass that still knows this app from writing its
    // units back after they are gone.
    C::Lock tick("tick");
    const Json rec = managed(C::load_state());
    if (rec.is_null()) return err("That app is not managed.");

    P::remove_app(sid, rec);
    const Json site = C::aa_site(sid);
    if (!site.is_null()) {
        // the Reverb snippet and an Octane rewrite would pass requests to
        // daemons that are gone now
        P::apply_nginx(site, Json{{"workers", Json::object()}});
        if (restore)
            if (auto refused = A::restore_web_root(site, rec))
                throw qm::CommandError("aaPanel could not set the running directory: " + *refused);
    }
    C::update_state([&](Json& st2) -> Json {
        st2["apps"].erase(sid);
        return nullptr;
    });
    C::log("unmanaged site " + sid);
    return ok(nullptr,
              "Quillmoor stopped managing this app. Its workers and scheduler were removed; the website and its "
              "files are unchanged.");
}

}  // namespace qm::api
