// Owners and modes of what a Laravel app writes at run time (storage and
// bootstrap/cache), and the app's folder for worker and scheduler logs. Both
// run as root inside folders the site user writes, so they go by descriptors
// and never follow a link the user could have planted (safe_fs.hpp).
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::apps {

// Hands storage and bootstrap/cache of app folder d to the site user:
// owner and group from user_ids; folders 0775 and files 0664 for "www"; for
// a dedicated user modes only lose bits, to at most 0750 and 0640, with the
// owner's read and write (and search) kept; ".php" files keep their mode;
// links are never changed nor entered. Links on the way to the app folder
// and its trees are followed only while they stay inside the website folder
// (the first folder on the path that anyone but root can change), and a tree
// must really lie inside the app's folder (for a release: inside the
// layout's shared or releases folder); its top folder is then treated like
// the rest, also when the tree is a link. Returns how many entries changed
// owner.
QM_API long long fix_permissions(const std::string& d, const std::string& user);

// APP_LOGS/<site id>, mode 0750, handed (with its direct entries) to the user.
QM_API std::string ensure_log_dir(const Json& site_id, const std::string& user);

}  // namespace qm::apps
