/*
 * Answers the page's requests about background jobs from the job store of qm_jobs and keeps
 * nothing between calls. Records leave through J::for_reply, and a log is read in steps, each
 * reply giving the offset from which the next request goes on.
 */
#include "jobs_tab.hpp"

#include "qm_common/pytext.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_jobs/log_read.hpp"
#include "qm_jobs/start.hpp"
#include "qm_jobs/step.hpp"
#include "qm_jobs/store.hpp"

namespace qm::api {

namespace J = qm::jobs;
namespace T = qm::text;

Json jobs(Request& get) {
    const std::string sid = T::text_of(get.arg("site_id", ""));
    // Only a text of digits becomes a filter; anything else, an absent field included, is passed
    // on as null instead of being refused.
    const Json filter = T::isdigit(sid) ? Json(sid) : Json(nullptr);
    Json out = Json::array();
    for (auto& rec : J::listing(40, filter)) out.push_back(J::for_reply(std::move(rec)));
    return ok(std::move(out));
}

Json job_log(Request& get) {
    const std::string jid = T::text_of(get.arg("id", ""));
    Json job = J::get(jid);
    if (!job.is_object()) return err("Job not found.");
    const std::string off = T::text_of(get.arg("offset", ""));
    const long long offset = off.empty() ? 0 : T::parse_int(off);
    auto [text, next] = J::log_text(jid, offset);
    const Json status = job.value("status", Json(nullptr));
    if ((status == "queued" || status == "running") && !J::alive(job)) {
        J::listing(5);
        // The second read replaces the first only if it finds the record; otherwise the first copy
        // is sent.
        Json again = J::get(jid);
        // one beyond the five newest is settled here, so a dead job never reads as running
        if (again.is_object()) {
            J::settle_dead(again, J::jpath(jid));
            job = std::move(again);
        }
    }
    Json data = Json::object();
    data["job"] = J::for_reply(std::move(job));
    data["text"] = text;
    data["offset"] = next;
    return ok(std::move(data));
}

Json job_cancel(Request& get) {
    J::cancel(T::text_of(get.arg("id", "")));
    return ok(nullptr, "Job stopped");
}

}  // namespace qm::api
