/*
 * Keeps an app's stored workers and scheduler switch in step with what runs on the server. The app
 * is looked up inside the update_state callback, and the record found there is edited in place
 * through references, so nothing has to be copied back. The callbacks throw UserError for a
 * refusal before they call into the process layer. Where nginx is re-applied, that comes last,
 * because apply_nginx takes the whole record and has to see the finished change.
 */
#include "workers.hpp"

#include <algorithm>

#include "new_site.hpp"
#include "qm_apps/apps.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/state.hpp"
#include "qm_procs/fronts.hpp"
#include "qm_procs/scheduler.hpp"
#include "qm_procs/units.hpp"
#include "qm_procs/worker_record.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace P = qm::procs;
namespace T = qm::text;

namespace {

struct Package {
    const char* kind;
    const char* folder;
    const char* missing;
};

// Daemons that run a Laravel package's own command: the package must be in
// the live code, not only listed in composer.json.
const Package PACKAGES[] = {
    {"octane", "vendor/laravel/octane",
     "laravel/octane is not installed in this app. Use \"Install Octane\" (or add it to composer.json for "
     "zero-downtime deploys) first."},
    {"horizon", "vendor/laravel/horizon", "laravel/horizon is not installed in this app (composer require laravel/horizon)."},
    {"reverb", "vendor/laravel/reverb", "laravel/reverb is not installed in this app (php artisan install:broadcasting)."},
};

// Kinds that are not in PACKAGES pass unchecked. For kind "horizon" and folder /srv/app the test
// is whether /srv/app/vendor/laravel/horizon is a directory.
void check_package(const Json& kind, const std::string& d) {
    for (const Package& p : PACKAGES)
        if (kind == p.kind && !C::is_dir(d + "/" + p.folder)) throw UserError(p.missing);
}

// One above the highest id in use; a freed top id is given out again.
std::string next_id(const Json& workers) {
    // Ids are compared as numbers, so "10" ranks above "9", and keys that are not integers are
    // skipped. Workers "1" and "3" give "4", leaving the gap at 2 open; an empty object gives "1".
    long long top = 0;
    for (auto it = workers.begin(); it != workers.end(); ++it)
        if (auto n = T::try_int(it.key())) top = std::max(top, *n);
    return std::to_string(top + 1);
}

// The entry of id in the record's workers, or null when there is none.
Json* worker_of(Json& rec, const std::string& id) {
    // The pointer leads into rec itself, so writing through it changes the state being saved. Do
    // not keep it across adding or removing a worker, which can move the entries.
    auto ws = rec.find("workers");
    if (ws == rec.end() || !ws->is_object()) return nullptr;
    auto w = ws->find(id);
    return w == ws->end() ? nullptr : &*w;
}

}  // namespace

Json worker_save(Request& get) {
    const std::string sid = get.sid();
    const std::string id = text_field(get, "id");
    Json raw = get.jarg("worker", Json::object());
    // An empty value of another type, such as null or "", is taken as an empty object and left to
    // clean_worker; a non-empty list or text is refused on the next line.
    if (!T::truthy(raw)) raw = Json::object();
    if (!raw.is_object()) throw UserError("The worker must be a JSON object.");
    if (!C::has_systemd()) return err("Queue workers need systemd, which this server does not run.");
    std::string saved;
    bool running = false;
    C::update_state([&](Json& st) -> Json {
        A::AppContext ctx = A::app_ctx(st, sid);
        if (!ctx.rec.contains("workers") || !ctx.rec["workers"].is_object()) ctx.rec["workers"] = Json::object();
        Json& workers = ctx.rec["workers"];
        // Must come before workers[id] is read below: on an unknown key that operator would insert
        // a null entry, and an edit of a deleted worker would go on as if it existed.
        if (!id.empty() && !workers.contains(id)) throw UserError("That worker was removed.");
        Json w = P::clean_worker(raw, id.empty() ? Json(nullptr) : workers[id], st, sid, id);
        check_package(w["kind"], ctx.dir);
        const std::string wid = id.empty() ? next_id(workers) : id;
        // Stored before the apply calls because apply_nginx reads the record, not w.
        workers[wid] = w;
        P::apply_worker(ctx.site, ctx.dir, ctx.user, ctx.php, wid, w);
        P::apply_nginx(ctx.site, ctx.rec);
        // Handed out of the callback for the reply, which is built only after update_state has
        // returned.
        saved = wid;
        running = T::truthy(w["enabled"]);
        return nullptr;
    });
    return ok(Json{{"id", saved}}, running ? "Worker saved and started" : "Worker saved (stopped)");
}

Json worker_delete(Request& get) {
    const std::string sid = get.sid();
    const std::string id = T::text_of(get.arg("id", ""));
    C::update_state([&](Json& st) -> Json {
        // Uses get_app, not app_ctx, so a worker can still be removed after the website's PHP
        // version was unset.
        A::AppRef app = A::get_app(st, sid);
        if (!worker_of(app.rec, id)) throw UserError("That worker was already removed.");
        P::remove_worker(sid, id);
        // The entry goes only after remove_worker has returned, and before apply_nginx, which must
        // see the record without this worker.
        app.rec["workers"].erase(id);
        P::apply_nginx(app.site, app.rec);
        return nullptr;
    });
    return ok(nullptr, "Worker removed");
}

Json worker_action(Request& get) {
    const std::string sid = get.sid();
    const std::string id = T::text_of(get.arg("id", ""));
    const std::string act = T::text_of(get.arg("act", ""));
    if (act != "restart" && act != "start" && act != "stop") return err("Unknown action.");
    C::update_state([&](Json& st) -> Json {
        A::AppContext ctx = A::app_ctx(st, sid);
        Json* w = worker_of(ctx.rec, id);
        // Stricter than worker_delete, which asks only that the id exists: a null or empty entry
        // cannot be started, but it can still be deleted.
        if (!w || !w->is_object() || w->empty()) throw UserError("Worker not found.");
        if (act == "restart") {
            // Builds a one-entry object in the shape of the record's workers, so only this worker
            // is restarted. Returning here leaves enabled as it was.
            P::restart_workers(sid, Json{{id, *w}});
            return nullptr;
        }
        (*w)["enabled"] = act == "start";
        P::apply_worker(ctx.site, ctx.dir, ctx.user, ctx.php, id, *w);
        P::apply_nginx(ctx.site, ctx.rec);
        return nullptr;
    });
    if (act == "restart") return ok(nullptr, "Worker restarted");
    return ok(nullptr, act == "start" ? "Worker started" : "Worker stopped");
}

Json scheduler_set(Request& get) {
    const std::string sid = get.sid();
    const bool on = get.flag("on");
    C::update_state([&](Json& st) -> Json {
        A::AppContext ctx = A::app_ctx(st, sid);
        // Only a missing or misshapen scheduler is replaced; otherwise just enabled is overwritten
        // and other keys stay.
        if (!ctx.rec.contains("scheduler") || !ctx.rec["scheduler"].is_object()) ctx.rec["scheduler"] = Json::object();
        ctx.rec["scheduler"]["enabled"] = on;
        P::apply_scheduler(ctx.site, ctx.dir, ctx.user, ctx.php, on);
        return nullptr;
    });
    return ok(nullptr, on ? "Scheduler on: php artisan schedule:run runs every minute" : "Scheduler off");
}

}  // namespace qm::api
