/*
 * Each body builds the app's context from the job record, passes site id, folder and a log writer
 * to qm_deploy, and wraps the id it gets back as the job's result.
 */
#include "snapshot_jobs.hpp"

#include "layout_records.hpp"
#include "qm_deploy/snapshots.hpp"
#include "runner.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace D = qm::deploy;

Json do_snapshot(Json& job) {
    JobContext c = ctx(job);
    auto id = D::snapshot(c.site.at("id"), c.dir, log_writer(job));
    if (!id) throw qm::JobError("The app does not use a local MySQL database (DB_CONNECTION=mysql on this server).");
    return Json{{"snapshot", *id}};
}

Json do_restore_db(Json& job) {
    JobContext c = ctx(job);
    auto p = job.find("params");
    // Missing params, params that are no object and an absent key end in the same KeyError, before
    // the restore is called.
    if (p == job.end() || !p->is_object() || !p->contains("snapshot")) throw qm::KeyError("snapshot");
    auto before = D::restore_snapshot(c.site.at("id"), c.dir, (*p)["snapshot"], log_writer(job));
    return Json{{"before", before ? Json(*before) : Json(nullptr)}};
}

}  // namespace qm::jobs
