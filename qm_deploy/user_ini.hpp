// The per-release PHP settings file public/.user.ini: the website's
// open_basedir restriction, root-owned, 0644 and immutable where the file
// system allows, so the restriction follows every switch of `current`.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// The first of current/public/.user.ini, <base>/public/.user.ini and
// <base>/.user.ini that holds "open_basedir", whole; else
// "open_basedir=<base>/:/tmp/". Reads only regular files, through no link
// that leads out of the website's folder.
QM_API std::string open_basedir_ini(const Json& site);

// Writes <rel_dir>/public/.user.ini (nothing when public is no real folder):
// the text is built first, then written to a fresh temporary file, owned by
// root with mode 0644, renamed over the target and flagged immutable through
// its own descriptor (where chattr is installed and the file system allows).
// When the name no longer leads to that file once flagged, it tries again;
// UserError after a few tries.
QM_API void place_user_ini(const Json& site, const std::string& rel_dir);

}  // namespace qm::deploy
