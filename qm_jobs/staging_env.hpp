// What the staging jobs share about their two apps: where production's files
// come from, and the .env a staging copy starts with. Both only read.
#pragma once
#include <string>
#include <tuple>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// (production record, its website, the record's dir with every link
// resolved): for the releases layout the release folder `current` points at
// now. The folder is resolved beneath the website folder; a link that leads
// out of it is a UserError naming the path. Whether it exists is not tested.
// get_app's refusals go on unchanged.
QM_API std::tuple<Json, Json, std::string> prod_source(Json& st, const Json& prod_sid);

// text with APP_ENV=staging, APP_URL=url, MAIL_MAILER=log,
// SESSION_DOMAIN=null and, when db is a non-empty mapping, its name, user
// and password as DB_DATABASE, DB_USERNAME, DB_PASSWORD; later lines that
// set one of these keys again are commented out, so the staging value is
// the one that counts.
QM_API std::string staging_env(const std::string& text, const std::string& url, const Json& db);

}  // namespace qm::jobs
