// Password protection of a staging website: nginx basic auth that requests
// from the server itself (loopback) pass without a password. It lives only in
// files, read anew on every question: the password file HTPASS/<site id>.htpasswd
// (one "user:hash" line, 0640 root:www) and the snippet quillmoor-auth.conf in
// the website's extension folder, pulled in by the vhost's include line.
// Callers: the staging create job, and the panel's switch and app page.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::staging {

using qm::Json;
using qm::common::SiteInfo;

// TOOLS + "/htpasswd": the folder of every password file.
QM_API std::string HTPASS();

// EXT_DIR/<site name>/quillmoor-auth.conf; builds the path only.
QM_API std::string conf_path(const SiteInfo& site);
// HTPASS/<site id>.htpasswd
QM_API std::string pass_path(const SiteInfo& site);
// The snippet's seven lines for a password file path.
QM_API std::string auth_text(const std::string& pass_file);

// The rules apply_auth holds a user and a password to: the whole text of
// ^[A-Za-z0-9._\-]{1,32}$ (no final line feed slips through); at least 8
// characters without ":", CR or LF (a CR ends nginx's reading of the line
// as much as a LF does).
QM_API bool good_user(const std::string& u);
QM_API bool good_password(const std::string& p);

// Puts the website behind user/password: a new password file (a fresh
// exclusive name, 0640 root:www, renamed over the old one), the snippet, the
// include line, then nginx tested and reloaded. Refusals are UserErrors
// (nothing touched); when anything after the password file fails, the
// earlier password file and snippet are put back as they were (new ones
// removed) before the error goes on, so no password that nobody was shown
// comes into force with a later reload.
QM_API void apply_auth(const SiteInfo& site, const Json& user, const Json& password);
// Removes the snippet (then tests and reloads nginx; a failed test puts the
// snippet back and raises) and the password file, each when present.
QM_API void remove_auth(const SiteInfo& site);
// Whether the snippet exists.
QM_API bool auth_on(const SiteInfo& site);
// The text before the first colon of the password file; "" on any error.
QM_API std::string auth_user(const SiteInfo& site) noexcept;
// 16 URL-safe Base64 characters from 12 secure random bytes.
QM_API std::string new_password();

}  // namespace qm::staging
