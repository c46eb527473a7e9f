// What the two actions that have the panel make a website share (a new app,
// a staging copy): the request's domain, the folder and the free-name tests,
// the AddSite keywords with the website's own database, and the lookup that
// alone decides whether the panel made the website.
#pragma once
#include <string>
#include <utility>

#include "qm_api/frame.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::api {

// A request field in its text form: def when empty by the truth test, else
// its str().
QM_API std::string text_field(Request& get, const char* name, const std::string& def = "");

// The domain field trimmed, lower-cased, trailing dots removed.
QM_API std::string domain_field(Request& get);

// "/www/wwwroot/<domain>" under the root.
QM_API std::string site_folder(const std::string& domain);

// Whether the folder holds an entry; an existing path that is no folder
// raises the system's error.
QM_API bool has_entries(const std::string& dir);

// The last website of that name in the panel's list; null when none.
QM_API Json site_named(const std::string& domain);

// The AddSite keyword set of a PHP website for the domain, without a
// database (sql "false").
QM_API Json site_keywords(const std::string& domain, const std::string& php, const std::string& ps);

// Asks for the website's own database in kw: a user named after the domain
// and a fresh password of 19 letters and digits. Returns {user, password}.
QM_API Json want_database(Json& kw, const std::string& domain);

// Has the panel make the website; the website of the domain afterwards
// (null when there is none, whatever the panel answered) and the panel's
// message.
QM_API std::pair<common::SiteInfo, std::string> add_site(const Json& kw, const std::string& domain);

// db ({user, password}) with the name and user of the website's first
// database as the panel lists it; {} when it lists none.
QM_API Json site_database(const Json& site_id, Json db);

}  // namespace qm::api
