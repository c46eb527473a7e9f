// Where a Laravel app lives inside a panel website, which websites could
// still be adopted, and what an app folder tells of itself. Read-only probes:
// nothing is written, locked or run.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::apps {

using qm::Json;
using qm::common::SiteInfo;

// The app folder (one holding a regular file "artisan") of a website: its
// releases layout (path + "/current"), its own folder, or the folder above a
// web root ending in "/public"; "" when none. Reads site["path"] and ["name"].
QM_API std::string find_app_dir(const SiteInfo& site);

// The unmanaged PHP websites, by name: [{id, name, path, laravel, dir, php}].
// Only the keys of st["apps"] are read; each vhost is read once.
QM_API Json candidates(const Json& st);

// The installed Laravel version, "requires <constraint>" from composer.json,
// or ""; never fails.
QM_API std::string laravel_version(const std::string& d);

// Whether the app is in maintenance mode (storage/framework/down or
// maintenance.php exists); never fails.
QM_API bool is_down(const std::string& d);

}  // namespace qm::apps
