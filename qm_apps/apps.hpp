// The app record: the system's memory of one managed Laravel app, kept in the
// state file under "apps", keyed by the website id as decimal text. Panel
// actions and jobs that work inside one app reach it through get_app or
// app_ctx, whose refusals are the texts a user sees.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::apps {

using qm::Json;
using qm::common::SiteInfo;

// The deploy script a new record starts with, one command per line.
inline constexpr const char* DEFAULT_SCRIPT =
    "composer install --no-dev --no-interaction --prefer-dist --optimize-autoloader\n"
    "php artisan migrate --force\n"
    "php artisan optimize\n"
    "php artisan queue:restart\n";

// A new record (site_id, dir, adopted, created_by, workers, scheduler, git);
// only site["id"] is read. Stores nothing, checks nothing.
QM_API Json new_record(const SiteInfo& site, const std::string& d, const std::string& created_by);

// The record inside st (not a copy: changing it changes what is saved) and
// its website.
struct QM_API AppRef {
    Json& rec;
    SiteInfo site;
};
// UserError "That app is not managed by Quillmoor." or "The aaPanel website
// of this app was deleted."; an unmanaged id never reaches the panel database.
QM_API AppRef get_app(Json& st, const Json& site_id);

// What work inside one app needs: its record (inside st), website, folder,
// site user and PHP version tag (never "" or "00").
struct QM_API AppContext {
    Json& rec;
    SiteInfo site;
    std::string dir, user, php;
};
// get_app's refusals, and UserError "<name> has no PHP version set in aaPanel
// (static site). Pick a PHP version for it first."
QM_API AppContext app_ctx(Json& st, const Json& site_id);

// The state key of a site id: a text as it is, a number in its decimal form.
QM_API std::string app_key(const Json& site_id);

}  // namespace qm::apps
