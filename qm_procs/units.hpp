// Keeping systemd in line with an app's worker records: each worker is one
// template unit with instances 1..processes, enabled and running exactly
// while the record wants them. The record says what is wanted; the unit
// files, the enablement links and systemd's loaded units say what is there.
// systemctl's exit codes are never looked at: failures show in the status.
// Each step (enable, start, restart, stop, disable) is one systemctl call
// naming every instance it concerns, never one call per instance.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::procs {

using qm::Json;
using qm::common::SiteInfo;

// The folder of enablement links of multi-user.target (fixed, not UNIT_DIR).
QM_API const std::string& WANTS_DIR();

// Known instance numbers of a worker, ascending: enablement links and the
// units systemd lists as loaded (one list-units).
QM_API std::vector<long long> instances(const Json& site_id, const Json& wid);

// Writes the worker's unit (reloading systemd when it changed), stops and
// disables instances above the wanted count (highest first), then enables
// and starts the wanted ones; running ones are restarted only when the unit
// changed and restart is true.
QM_API void apply_worker(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php,
                         const Json& wid, const Json& w, bool restart = true);
// Stops and disables every known instance, deletes the unit, reloads, and
// forgets failed instances.
QM_API void remove_worker(const Json& site_id, const Json& wid);
// Restarts every known instance of each worker in the map, in map order;
// workers whose record has enabled false are left alone.
QM_API void restart_workers(const Json& site_id, const Json& workers);
// Every worker of the record, then the scheduler.
QM_API void apply_app(const SiteInfo& site, const Json& a, const std::string& user, const std::string& php,
                      bool restart = true);
// Every worker of the record and stray units of the app left in the unit
// folder (removed together, as remove_worker does one), then the cron file.
QM_API void remove_app(const Json& site_id, const Json& a);

}  // namespace qm::procs
