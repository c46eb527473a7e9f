// nginx in front of Reverb and Octane, which listen on loopback only: the
// Reverb snippet in the website's extension folder passes its WebSocket
// paths on; for Octane the website's rewrite file sends every request that
// is not a static file to the Octane server. Changes are tested and
// reloaded together; a configuration that fails its test is taken back.
#pragma once
#include <functional>
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::procs {

using qm::Json;
using qm::common::SiteInfo;

inline constexpr const char* OCTANE_MARKER = "# Quillmoor Octane";

// EXT_DIR/<site name>/quillmoor-daemons.conf
QM_API std::string ext_conf_path(const SiteInfo& site);

// Makes sure the website's vhost includes its extension folder, adding the
// include line after the first root line. The vhost (a link is resolved
// first and stays) is replaced through a new file in its folder carrying the
// original's owner and mode. True when it inserted the line; false when the
// include is there or the vhost cannot be read as text. CommandError "Could not find
// the root line in <vhost>".
QM_API bool ensure_ext_include(const SiteInfo& site);
// The same for a caller that may have to take the line out again: when it
// was added, undo puts the vhost back as it was (and never raises).
QM_API bool ensure_ext_include_undo(const SiteInfo& site, std::function<void()>& undo);

// Brings the Reverb snippet and the Octane rewrite in line with the enabled
// workers of a (the record about to be stored); nginx is tested and reloaded
// when a file changed. When the test or any step fails, every file this call
// changed gets back what it held before, then the failure is raised. True
// when it wrote or removed a file.
QM_API bool apply_nginx(const SiteInfo& site, const Json& a);

QM_API std::string reverb_text(long long port);
QM_API std::string octane_text(long long port);

}  // namespace qm::procs
