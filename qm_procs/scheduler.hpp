// The app's Laravel scheduler: a cron file that runs "php artisan
// schedule:run" every minute as the site user and stamps the start of each
// run. The file exists exactly while the app's scheduler switch is on.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::procs {

using qm::Json;
using qm::common::SiteInfo;

// The five lines of the cron file. Refuses (UserError) an app folder, site
// name or site user holding CR, LF or NUL; a "%" in the command part is
// written "\%", as cron wants it.
QM_API std::string cron_text(const SiteInfo& site, const std::string& d, const std::string& user,
                             const std::string& php);
// Writes the cron file (enabled) or removes it (not enabled). Writing on a
// server without CRON_DIR is a CommandError: cron is not installed.
QM_API void apply_scheduler(const SiteInfo& site, const std::string& d, const std::string& user,
                            const std::string& php, const Json& enabled);
// {enabled, last, status (off/ok/late/waiting), cron_running, installed}.
QM_API Json scheduler_status(const Json& site_id, const Json& enabled);

}  // namespace qm::procs
