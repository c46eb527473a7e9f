// Putting back what a website had before the system pointed it at the app's
// public folder: its rewrite text and its running folder. Used when an app is
// unmanaged and the user wants the old web root back.
#pragma once
#include <optional>
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::apps {

using qm::Json;
using qm::common::SiteInfo;

// Writes rec["rewrite_before"] (when present) into the website's rewrite
// file, asks the panel to set rec["runpath_before"] (when present and not
// null) as the running folder, then tests and reloads nginx. A panel refusal
// does not stop it: it is logged and its message returned; nullopt when all
// went well. The record is not changed.
QM_API std::optional<std::string> restore_web_root(const SiteInfo& site, const Json& rec);

}  // namespace qm::apps
