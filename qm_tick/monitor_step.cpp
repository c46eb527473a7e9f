/*
 * Adapts the status functions of qm::procs to the interface the monitor reads workers through, and
 * lends that stateless adapter to one tick per call.
 */
#include "monitor_step.hpp"

#include "qm_monitor/tick.hpp"
#include "qm_procs/scheduler.hpp"
#include "qm_procs/status.hpp"

namespace qm::tick {

namespace {

// The workers module as the monitor reads it.
struct Workers final : qm::monitor::Procs {
    Json scheduler_status(const std::string& site_id, bool enabled) override {
        // Must stay qualified: the bare name would find this member and recurse without end; the
        // same holds for worker_status.
        return qm::procs::scheduler_status(site_id, enabled);
    }
    Json worker_status(const std::string& site_id, const std::string& wid, const Json& w) override {
        return qm::procs::worker_status(site_id, wid, w);
    }
};

}  // namespace

// Exceptions pass through: upkeep_app logs them and still cuts the app's logs.
void monitor_app(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php,
                 qm::monitor::Probes& probes, qm::monitor::AuditStarts& audits) {
    // Lives only until this call returns, so an audit running on beside the pass must not hold a
    // reference to it.
    Workers procs;
    qm::monitor::tick(st, site, a, user, php, procs, &probes, &audits);
}

}  // namespace qm::tick
