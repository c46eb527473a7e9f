/*
 * Builds the overview of managed apps and repairs or ends the management of one. The overview
 * works on a loaded state that it never saves: one pass fixes the order of the entries, then pool
 * threads fill them in. The changing actions go through a state update under its lock, so they
 * work on the current record and not on an older copy. Unmanaging is the one with a strict order:
 * the tick lock, a second look at the record, the units, nginx, and the record last.
 */
#include "lifecycle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "qm_api/pages.hpp"
#include "qm_apps/apps.hpp"
#include "qm_apps/discovery.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/util.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_monitor/issues.hpp"
#include "qm_monitor/summary.hpp"
#include "qm_procs/fronts.hpp"
#include "qm_procs/scheduler.hpp"
#include "qm_procs/status.hpp"
#include "qm_procs/units.hpp"
#include "qm_procs/worker_record.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace J = qm::jobs;
namespace P = qm::procs;
namespace M = qm::monitor;
namespace T = qm::text;

using qm::text::at;
using qm::text::member;
using qm::text::text_of;

namespace {

// Its create job ended without making it ready (or there never was one),
// yet an app lies in its folder now.
bool came_by_hand(const Json& rec, const std::string& sid, const std::string& d) {
    auto st = rec.find("status");
    // A record without a status counts as ready elsewhere, so only the exact text "creating" goes
    // on to the file and job checks.
    if (st == rec.end() || *st != "creating") return false;
    if (!C::open_confined(d + "/artisan", C::Opened::file)) return false;
    // While the create job still runs, artisan may already lie there with the rest unfinished, so
    // the file alone proves nothing.
    return J::running_for(sid).is_null();
}

// stat follows symbolic links, so a link to a regular file counts; a missing path or any other
// failure gives false.
bool regular_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json worker_summaries(const std::string& sid, const Json& rec) {
    Json out = Json::array();
    const Json& ws = member(rec, "workers");
    for (const auto& [n, wid] : by_number(ws)) {
        const Json& w = ws[wid];
        // Status and running count are probed live, worker by worker, while the name and the
        // process count come from the record.
        const Json s = P::worker_status(sid, wid, w);
        out.push_back(Json{{"id", wid}, {"name", P::need(w, "name")}, {"status", s["status"]},
                           {"processes", P::need(w, "processes")}, {"running", s["running"]}});
    }
    return out;
}

// Runs on a pool thread: it only reads what it is given, since rec, site and vhosts belong to data
// the threads share, and returns an entry of its own.
Json overview_app(const std::string& sid, long long id, const Json& rec, const C::SiteInfo& site,
                  const C::VhostFolder& vhosts) {
    const std::string name = text_of(at(site, "name"));
    const auto [user, isolated] = C::site_user(sid);
    // Taken from the text of the website's vhost and not from the record, so it follows a change
    // made outside the record.
    const std::string php = C::php_of_conf(vhosts.text(name));
    Json workers = worker_summaries(sid, rec);
    const std::string d = text_of(at(rec, "dir"));
    std::optional<std::string> env;
    if (C::is_dir(d)) env = A::read_env(d);
    // An empty .env is treated like a missing one: env stays null and debug false in both cases.
    if (env && env->empty()) env.reset();

    Json e = Json::object();
    e["site_id"] = id;
    e["name"] = site["name"];
    e["dir"] = rec["dir"];
    e["php"] = php;
    e["user"] = user;
    e["isolated"] = isolated;
    e["laravel"] = A::laravel_version(d);
    Json app_env;
    if (env)
        if (auto v = A::env_get(*env, "APP_ENV")) app_env = *v;
    e["env"] = app_env;
    const std::string debug = env ? T::lower(A::env_get(*env, "APP_DEBUG").value_or("")) : "";
    // The value was lowered first, so TRUE and 1 count as on; "yes" or a missing key counts as
    // off.
    e["debug"] = debug == "true" || debug == "1";
    e["down"] = A::is_down(d);
    e["workers"] = std::move(workers);
    const Json& status = member(rec, "status");
    e["status"] = status.is_null() ? Json("ready") : status;
    e["scheduler"] = P::scheduler_status(sid, member(member(rec, "scheduler"), "enabled"));
    e["last_deploy"] = member(member(rec, "git"), "last");
    e["url"] = C::site_url(site);
    e["has_artisan"] = regular_file(d + "/artisan");
    e["job"] = member(J::running_for(sid), "title");
    e["staging_of"] = member(rec, "staging_of");
    e["monitor"] = Json{{"issues_open", M::issues(sid, "open").size()}, {"uptime", M::uptime_summary(sid)["state"]}};
    return e;
}

}  // namespace

Json get_info(Request&) {
    // Must outlive the pool run below, since apps and the records given to the threads are
    // references into it.
    const Json st = C::load_state();
    const Json& apps = st["apps"];
    const auto keys = by_number(apps);

    // One reading of the website list for every lookup by id; the first in
    // name order wins, as a lookup walking that list would find it.
    std::unordered_map<long long, const Json*> site_of;
    // With no managed app the website list is not asked for. site_of keeps pointers into this
    // array, so it must not change while they are in use.
    Json sites = keys.empty() ? Json::array() : C::aa_sites();
    for (const Json& s : sites) site_of.emplace(at(s, "id").get<long long>(), &s);

    Json entries = Json::array();
    std::vector<std::size_t> present;   // indexes of entries whose website exists
    for (const auto& [id, sid] : keys) {
        const Json& rec = apps[sid];
        if (!site_of.count(id)) {
            const Json& d = member(rec, "dir");
            entries.push_back(Json{{"site_id", id}, {"name", "(deleted site " + sid + ")"}, {"missing", true}, {"dir", d}});
            continue;
        }
        present.push_back(entries.size());
        // The null holds the place until the pool fills it, which keeps the order of keys. With
        // ids 3, 7 and 9 and website 7 deleted, entries has three elements and present is {0, 2}.
        entries.push_back(nullptr);
    }
    const C::VhostFolder vhosts;   // each vhost read once, relative to its folder
    // entries has its full size by now and each task writes a slot of its own, so no lock is
    // needed; adding elements here could move those other threads are writing.
    each_on_pool(present.size(), PAGE_THREADS, [&](std::size_t i) {
        const auto& [id, sid] = keys[present[i]];
        entries[present[i]] = overview_app(sid, id, apps[sid], *site_of.at(id), vhosts);
    });

    Json info = Json::object();
    info["apps"] = std::move(entries);
    info["candidates"] = A::candidates(st);
    Json php = Json::array();
    for (auto& t : C::installed_php()) php.push_back(std::move(t));
    info["php"] = std::move(php);
    info["composer"] = C::composer_ok();
    info["systemd"] = C::has_systemd();
    info["git"] = C::git_ok();
    info["now"] = C::now_s();
    info["hostname"] = C::hostname();
    return ok(std::move(info));
}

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
    // Filled inside the callback but kept outside it, because the callback returns null and the
    // reply is built from this list afterwards.
    Json out = Json::array();
    A::update_state_web_root([&](Json& st, A::WebRootChange& web) -> Json {
        A::AppRef app = A::get_app(st, sid);
        const std::string d = text_of(at(app.rec, "dir"));
        for (auto& c : web.set(app.site, d, app.rec)) out.push_back(std::move(c));
        // Runs even when web.set changed nothing, so an app whose web root was right from the
        // start can still leave "creating".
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
    // A missing record and an empty one both give null. The result is a copy, so it stays valid
    // after the loaded state it came from is gone.
    auto managed = [&sid](const Json& st) {
        auto it = st["apps"].find(sid);
        return it != st["apps"].end() && !it->empty() ? *it : Json();
    };
    // This first look answers for an unmanaged app without waiting for the tick lock. It is
    // repeated under the lock, as another request may have removed the app meanwhile.
    if (managed(C::load_state()).is_null()) return err("That app is not managed.");

    // An upkeep pass works from the records it read at its start; holding
    // its lock keeps a pass that still knows this app from writing its
    // units back after they are gone.
    C::Lock tick("tick");
    const Json rec = managed(C::load_state());
    if (rec.is_null()) return err("That app is not managed.");

    P::remove_app(sid, rec);
    const Json site = C::aa_site(sid);
    // A null site means the website itself is gone, which leaves no fronts to clear and no running
    // directory to restore.
    if (!site.is_null()) {
        // the Reverb snippet and an Octane rewrite would pass requests to
        // daemons that are gone now
        P::apply_nginx(site, Json{{"workers", Json::object()}});
        // A refusal throws before the record is erased, so the former values it keeps are still
        // there for another try.
        if (restore)
            if (auto refused = A::restore_web_root(site, rec))
                throw qm::CommandError("aaPanel could not set the running directory: " + *refused);
    }
    // Comes last, so an error in an earlier step leaves the record in place. Only this key is
    // erased from the state as it is now, which keeps what others saved in the meantime.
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
