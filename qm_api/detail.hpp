// The page of one managed app: its website and PHP, .env facts, workers with
// their live instances, scheduler, git checkout and deploy key, the deploy
// section, package flags, requirements, logs size, jobs, monitoring, staging
// links and password protection, all read afresh on each call.
#pragma once
#include <string>

#include "qm_api/frame.hpp"

namespace qm::api {

// Reads the state once without the lock and writes none of it. The probes
// (systemctl, pgrep, git, php -m, Composer, Node.js) run side by side; the
// first failure in the page's own order is the reply.
QM_API Json app_detail(Request& get);

// The deploy section: settings as stored (defaults for absent keys only),
// the 15 newest history entries, snapshots, the app's database name, the
// deploy-on-push facts and, in the releases layout, the release folders.
// a: the app record, site: its website, sid: its site id. The hook's
// signature secret is shown only as a hint of its last characters.
QM_API Json deploy_info(const Json& a, const Json& site, const std::string& sid);

// {horizon, reverb, octane}: which of the three packages composer.json in
// the app folder d declares under require or require-dev. Never fails: a
// file that is missing, damaged, of another shape or oversized declares none.
QM_API Json packages(const Json& d);

}  // namespace qm::api
