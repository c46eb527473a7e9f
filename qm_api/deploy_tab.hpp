// The Deploy tab's actions: the Deploy button, the deploy settings of an
// app (releases kept, snapshot before migrations, the health check), a
// rollback to an earlier release as a job, the removal of a release that is
// not live, and the app's database snapshots.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// A release job for an app in the releases layout, an in-place deploy job
// for any other.
QM_API Json deploy(Request& get);
// Every field is tested before the state lock; one callback writes them all.
QM_API Json deploy_settings(Request& get);
QM_API Json rollback(Request& get);
// A success only once the release folder is gone.
QM_API Json release_delete(Request& get);
// Taking and restoring run as jobs; deleting is done at once.
QM_API Json snapshot_now(Request& get);
QM_API Json snapshot_restore(Request& get);
QM_API Json snapshot_delete(Request& get);

}  // namespace qm::api
