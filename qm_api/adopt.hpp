// The two ways an app comes under management: adopting the Laravel app that
// already lies in a panel website, and creating a new website whose app a
// background job then fetches. Both key the record by the website's own id.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// Records the website's app (its folder, its checkout's remote and branch),
// points the website at the app's public folder with the Laravel rewrite
// rule, all under the state lock, then readies the PHP wrappers, the log
// folder and the permissions. The reply's notes list what changed.
QM_API Json adopt(Request& get);

// Has the panel make a PHP website (and a database when asked), records it
// as "creating" and starts the create job. The database password goes only
// to the panel and into the job's parameters.
QM_API Json create_app(Request& get);

}  // namespace qm::api
