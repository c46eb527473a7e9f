// The panel's SQLite database (PANEL + "/data/default.db"), read with SELECTs
// only. The panel owns the list of websites; every call reads it anew, so a
// website added, changed or deleted in the panel counts from the next call.
#pragma once
#include <string>
#include <vector>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

// One panel website, an object with exactly these keys in this order:
//   id      integer  sites.id as an integer: the site id everything is keyed by
//   name    text     sites.name; names the vhost file and the certificate folder
//   path    text     sites.path; null -> "", every trailing "/" removed ("/" -> "")
//   status  as stored
//   type    text     sites.project_type; null or "" -> "PHP", else unchanged
//   ps      text     sites.ps; null -> ""
using SiteInfo = Json;

// A failure of the database (cannot open, locked past the busy time-out, no
// such table...); the text is SQLite's own message.
struct QM_API DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The rows of one statement with "?" placeholders bound to args (an array):
// a list of objects, column name -> value as SQLite types it, in SELECT order.
// Connections are kept per thread and prepared statements reused; a database
// that is replaced on disk is reopened. A missing database file is never made:
// every read fails with SQLite's "unable to open database file".
QM_API Json db_rows(const std::string& sql, const Json& args = Json::array());

// Every website, sorted by name by the database.
QM_API Json aa_sites();
// The first website (in name order) whose id equals int(site_id); null when
// none. site_id is converted only when there is a row to compare with, so an
// empty panel gives null even for text that is no number.
QM_API Json aa_site(const Json& site_id);
// The website's domain names in the database's row order; site_id is checked
// before the database is opened (UserError for text that is no integer).
QM_API std::vector<std::string> site_domains(const Json& site_id);
// The website's databases: objects {name, username}, in row order.
QM_API Json site_dbs(const Json& site_id);

}  // namespace qm::common
