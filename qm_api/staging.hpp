// The staging page: making a staging copy of an app in a new website,
// refreshing a copy from its production app, and a website's password. The
// copying itself is the background jobs' work; the passwords go only to the
// panel, the job's parameters and the one reply that shows the protection's.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// Has the panel make the staging website (with a database of its own when
// production has a local one, unless declined), records it as "creating",
// a staging copy of production, and starts the create job. The reply holds
// the protection's user and password when asked for.
QM_API Json staging_create(Request& get);

// Starts the refresh job with the parts asked for (db, code, files).
QM_API Json staging_refresh(Request& get);

// Switches a managed app's password protection on (with the given or a new
// password, which the reply shows) or off.
QM_API Json staging_auth(Request& get);

}  // namespace qm::api
