// The staging copy jobs: fill a new staging website with a copy of a
// production app, and later bring its database, code or uploaded files up
// to date from production. They run as root in folders that both sites'
// users write: every copy stays inside its own website folder, and what the
// jobs write or remove in the staging folder is reached by descriptor.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// Body of "staging_create". params: prod (production site id), php, db
// ({name, user, password}, or empty when the website has no database of its
// own), auth ({user, password} or null). The password goes on before any
// file is copied; the record becomes "ready" with the web root set in one
// state update. Returns {"url"}.
QM_API Json do_staging_create(Json& job);

// Body of "staging_refresh". params: db (default true), code, files
// (default false). The database is copied after a snapshot of the staging
// one; the staging .env is never touched. Returns {"ok": true}.
QM_API Json do_staging_refresh(Json& job);

}  // namespace qm::jobs
