// The job bodies of the panel's snapshot and restore actions: they glue the
// job machinery (context, log) to the database snapshots of qm_deploy, where
// every check and all database work lie.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// {"snapshot": id}; JobError when the app has no database to dump.
QM_API Json do_snapshot(Json& job);
// {"before": id of the safety snapshot, or null}; params.snapshot names the one to load.
QM_API Json do_restore_db(Json& job);

}  // namespace qm::jobs
