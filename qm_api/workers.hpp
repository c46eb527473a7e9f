// The actions of the panel's workers page: an app's queue workers and
// daemons and its scheduler switch. Each reads its fields first, then makes
// every change in one state callback: the record, the units, the cron file
// and the nginx fronts follow together under the state lock, and a failing
// step leaves state.json as it was.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// Creates (empty id: the next free number) or edits a worker; the reply's
// data is {"id": the worker id}, its message whether the stored worker runs.
QM_API Json worker_save(Request& get);

// Removes the worker's units, its entry and its share of the nginx fronts.
QM_API Json worker_delete(Request& get);

// act "start"/"stop" switch the record's enabled and re-apply the worker;
// "restart" restarts its known instances and changes no record.
QM_API Json worker_action(Request& get);

// Records the scheduler switch and installs or removes the cron file.
QM_API Json scheduler_set(Request& get);

}  // namespace qm::api
