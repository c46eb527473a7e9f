// The rollback job: `current` back to a release still on disk, PHP-FPM and
// the workers told, one history entry, then a health check that only warns.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_deploy/health.hpp"
#include "qm_deploy/php_reload.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_deploy/settings.hpp"
#include "qm_procs/units.hpp"
#include "release_job.hpp"
#include "runner.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace D = qm::deploy;
namespace P = qm::procs;

// Refuses an unknown or unfinished release before anything changes; once switch_release has run,
// no later step switches back.
Json do_rollback(Json& job) {
    JobContext c = ctx(job);
    // Must outlive params and dep, which may refer to it when the job or the app has no such
    // object.
    const Json empty = Json::object();
    auto p = job.find("params");
    const Json& params = p != job.end() && p->is_object() ? *p : empty;
    if (!params.contains("release")) throw qm::KeyError("release");
    const std::string name = text::text_of(params["release"]);
    const std::vector<std::string> names = D::releases(c.site);
    // The name has to equal one of the listed releases, so free text from the job never becomes
    // the target of `current`.
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw qm::JobError("Release " + name + " not found.");
    if (!D::release_built(c.site, name))
        throw qm::JobError("Release " + name + " cannot be made live: its build never finished.");
    // Read before the switch, since it is stored as "from" and shown in the log as the release
    // that was left.
    const std::string prev = D::current_release(c.site);
    const C::UserIds ids = C::user_ids(c.user);
    D::switch_release(c.site, name, C::Owner{ids.uid, ids.gid});
    D::reload_php(c.site, c.php);
    auto w = c.rec.find("workers");
    P::restart_workers(c.site.at("id"), w != c.rec.end() && w->is_object() ? *w : empty);
    const std::string jid = id_of(job);
    say(jid, "current -> releases/" + name + " (was " + prev + "). PHP-FPM reloaded, workers restarted.");

    const Json* dep = c.rec.contains("deploy") && c.rec["deploy"].is_object() ? &c.rec["deploy"] : &empty;
    // Stays empty when meta has no entry for this release or the entry has no commit; the rollback
    // goes ahead all the same.
    std::string commit;
    if (auto m = dep->find("meta"); m != dep->end() && m->is_object())
        if (auto e = m->find(name); e != m->end() && e->is_object())
            if (auto cm = e->find("commit"); cm != e->end() && text::truthy(*cm)) commit = text::text_of(*cm);
    Json rec = Json::object();
    rec["release"] = name;
    rec["commit"] = commit;
    rec["at"] = now_s();
    rec["job"] = jid;
    rec["ok"] = true;
    rec["took"] = 0;
    rec["trigger"] = "rollback";
    rec["from"] = prev;
    const Json sid = c.site.at("id");
    // Stored before the health check, so the entry reads ok: true even when the check then fails;
    // that result appears only as a warning in the job's log.
    C::update_state([&](Json& st) -> Json {
        D::history_add(st, sid, rec);
        return nullptr;
    });
    auto [ok, why] = D::health_check(c.site, *dep, [jid](const std::string& m) { say(jid, m); });
    if (!ok) say(jid, "Warning: health check after the rollback: " + why);
    return rec;
}

}  // namespace qm::jobs
