// The public side of deploy on push, used by the panel: the random URL
// tokens and signing secrets, the website's nginx location that passes the
// hook path to the listener on loopback, and the URL a git host is given.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::hook {

using qm::Json;
using qm::common::SiteInfo;

// The listener's TCP port on 127.0.0.1.
inline constexpr int PORT = 47817;

// 24 bytes of the secure random source as unpadded URL-safe Base64: 32
// characters of letters, digits, "-" and "_".
QM_API std::string new_token();

// EXT_DIR/<site name>/quillmoor-hook.conf. UserError for a name that is not
// one plain folder name.
QM_API std::string conf_path(const SiteInfo& site);

// The location file's text for the listener's port. Neither nginx's access
// log nor its error log gets the hook's requests: their path holds the token.
QM_API std::string hook_text();

// On: the folder made when missing, the location file written when its text
// differs, the vhost's include line added when missing. Off: the file
// deleted when it exists. nginx is tested and reloaded only when a file
// changed. Any failure (no root line, a failed test) puts back every file
// this call changed before it is raised, so nginx's next reload finds what
// it runs now.
QM_API void apply_nginx(const SiteInfo& site, bool enabled);

// The website's base URL (http://<name> when it has no domain) without a
// trailing "/", then "/_quillmoor/hook/<sid>/<token>".
QM_API std::string hook_url(const SiteInfo& site, const Json& sid, const Json& token);

}  // namespace qm::hook
