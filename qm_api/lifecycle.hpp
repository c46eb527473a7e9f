// The actions of the panel's first page that begin, end and repair an app's
// life under the system.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// Hands the app's storage and bootstrap/cache trees to the site user; the
// reply carries how many entries changed owner. Writes no state.
QM_API Json fix_permissions(Request& get);

// Points the website at the app's public folder with the Laravel rewrite
// rule, all under the state lock, keeping the former values in the record.
// A record still "creating" with no live job and an artisan file in its
// folder becomes "ready": an app uploaded by hand into an empty folder.
QM_API Json fix_web_root(Request& get);

}  // namespace qm::api
