// The saved .env versions of an app: one file per version in ENV_HIST/<site
// id>, named "<unix seconds>-<6 hex digits>.env" by the .env saving. This is
// the reader side: the folder, the listing and one version's text.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::apps {

// One listed version: {"id": name without ".env", "at": the save time (0
// when the name does not begin with decimal digits and a hyphen), "size":
// bytes}.
using EnvVersion = Json;

// ENV_HIST/<site id as decimal>, created (0700) when missing. A site id that
// is not an integer ("../x") is a UserError.
QM_API std::string env_history_dir(const Json& site_id);

// The versions newest first (names in descending order), as EnvVersion
// entries; a file deleted while the listing runs is left out.
QM_API Json env_versions(const Json& site_id);

// The whole text of one version, line ends read as LF. `vid` must consist of
// 0-9, a-f and "-" only, else UserError "bad version"; a file that is not
// valid UTF-8 is a UserError with the interpreter's decoding message.
QM_API std::string env_version_text(const Json& site_id, const Json& vid);

}  // namespace qm::apps
