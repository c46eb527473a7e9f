/*
 * Makes, refreshes and protects staging copies, leaving the copying itself to background jobs.
 * Creation runs in a fixed order: check the request, have the panel make the website, write the
 * app record, then start the job that fills it. Refresh only checks the record and starts a job,
 * while the protection switch acts at once. The record's staging_of field links a copy to its
 * production app, and both creation and refresh decide by it.
 */
#include "staging.hpp"

#include "qm_api/new_site.hpp"
#include "qm_api/tables.hpp"
#include "qm_apps/apps.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/util.hpp"
#include "qm_deploy/snapshots.hpp"
#include "qm_jobs/start.hpp"
#include "qm_staging/auth.hpp"

namespace qm::api {

namespace A = qm::apps;
namespace C = qm::common;
namespace D = qm::deploy;
namespace J = qm::jobs;
namespace S = qm::staging;

using qm::text::at;
using qm::text::text_of;
using qm::text::truthy;

namespace {

const char* const AUTH_MSG =
    "Password protection: user name of letters/digits, password of at least 8 characters (no colon).";

// The database switch: on when missing or empty.
bool db_wanted(Request& get) { return truthy(get.arg("db")) ? get.flag("db") : true; }

}  // namespace

// Every refusal about the request comes before add_site, so a rejected request leaves no website
// behind. From then on the website exists, and the record has to be written before the job for its
// id is started.
Json staging_create(Request& get) {
    const std::string prod = get.sid();
    const std::string domain = domain_field(get);
    if (!DOMAIN_RE().fullmatch(domain)) return err("Enter a domain for the staging copy, e.g. staging.shop.example.com");
    Json st = C::load_state();
    const A::AppContext c = A::app_ctx(st, prod);
    // A copy cannot serve as production for another copy.
    if (truthy(c.rec.value("staging_of", Json()))) return err("This app is a staging copy itself.");
    const std::string prod_name = text_of(at(c.site, "name"));

    // Held from the name test until the record is written (the create action
    // takes the same name), so two requests for one domain cannot both find
    // it free.
    C::Lock held("create-" + domain);
    if (!site_named(domain).is_null()) return err("A website called " + domain + " already exists in aaPanel.");
    const std::string folder = site_folder(domain);
    // An existing but empty folder is accepted. The existence test comes first because has_entries
    // raises on a missing path.
    if (C::exists(folder) && has_entries(folder)) return err(folder + " already exists and is not empty.");

    // Stays null without protection, and goes as null into both the job's parameters and the
    // reply.
    Json auth;
    if (get.flag("protect")) {
        const std::string user = text_field(get, "auth_user", "staging");
        const Json pw = get.arg("auth_password");
        const std::string password = truthy(pw) ? text_of(pw) : S::new_password();
        // Checked here, before the website is made; a generated password passes through the same
        // test as a given one.
        if (!S::good_user(user) || !S::good_password(password)) return err(AUTH_MSG);
        auth = Json::object();
        auth["user"] = user;
        auth["password"] = password;
    }

    const D::AppDb prod_db = D::find_app_db(C::real_path_loose(c.dir));
    // A database found but not listed stops the request only while a copy of it is wanted; with
    // the db switch off, creation goes on without one.
    if (!prod_db.unlisted.empty() && db_wanted(get)) return err(D::unlisted_db_text(prod_db.unlisted));
    const bool with_db = prod_db.name.has_value() && db_wanted(get);
    Json kw = site_keywords(domain, c.php, "Staging of " + prod_name + " (Quillmoor)");
    // want_database also changes kw, so this must come before add_site. An empty object tells the
    // job that there is no database.
    Json db = with_db ? want_database(kw, domain) : Json::object();

    const auto made = add_site(kw, domain);
    const C::SiteInfo& site = made.first;
    // The lookup decides, not the panel's answer: its message is used only to explain why no
    // website was found.
    if (site.is_null()) return err("aaPanel could not create the website: " + made.second);
    const long long id = at(site, "id").get<long long>();
    if (with_db) db = site_database(id, std::move(db));
    const std::string sid = std::to_string(id);
    // Ids are texts as keys of apps but a number in staging_of: production "7" with a new website
    // 12 gives apps["12"] with staging_of 7.
    const long long prod_id = std::stoll(prod);

    // The state loaded at the start may be out of date once the panel has made the website, so the
    // record is added to the state as it is now, and only if production is still in it.
    C::update_state([&](Json& st2) -> Json {
        // production read again under the lock: its git settings as they are now
        if (!st2.contains("apps") || !st2["apps"].is_object() || !st2["apps"].contains(prod))
            throw UserError("The production app is no longer managed by Quillmoor.");
        Json& apps = st2["apps"];
        const Json& from = apps[prod];
        Json rec = A::new_record(site, text_of(at(site, "path")), "staging");
        rec["status"] = "creating";
        rec["staging_of"] = prod_id;
        const Json git = from.is_object() ? from.value("git", Json()) : Json();
        const bool has_git = git.is_object();
        const Json repo = has_git ? git.value("repo", Json()) : Json();
        const Json branch = has_git ? git.value("branch", Json()) : Json();
        // A production app without git settings gives an empty repo and branch "main"; the two
        // defaults apply separately, so a repo without a branch keeps its repo.
        rec["git"]["repo"] = repo.is_null() ? Json("") : repo;
        rec["git"]["branch"] = branch.is_null() ? Json("main") : branch;
        apps[sid] = std::move(rec);
        return nullptr;
    });
    held.release();

    A::ensure_log_dir(sid, C::site_user(sid).first);
    Json params = Json::object();
    params["prod"] = prod;
    params["php"] = c.php;
    params["db"] = db;
    params["auth"] = auth;
    const Json job = J::start("staging_create", sid, params, "Create staging copy of " + prod_name);

    Json data = Json::object();
    data["site_id"] = id;
    data["job"] = job["id"];
    data["auth"] = auth;
    return ok(std::move(data), "Staging website created. Copying the app...");
}

// The three parts are independent and passed on as they are: db alone gives {db: true, code:
// false, files: false}. At least one must be set, or no job is started.
Json staging_refresh(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    const A::AppRef a = A::get_app(st, sid);
    if (!truthy(a.rec.value("staging_of", Json()))) return err("This app is not a staging copy.");
    const bool db = get.flag("db"), code = get.flag("code"), files = get.flag("files");
    if (!db && !code && !files) return err("Pick what to copy from production.");
    Json params = Json::object();
    params["db"] = db;
    params["code"] = code;
    params["files"] = files;
    const Json job = J::start("staging_refresh", sid, params, "Refresh staging from production");
    Json data = Json::object();
    data["job"] = job["id"];
    return ok(std::move(data), "");
}

Json staging_auth(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    const A::AppRef a = A::get_app(st, sid);
    // Switching off ignores any user or password sent along.
    if (!get.flag("on")) {
        S::remove_auth(a.site);
        return ok(nullptr, "Password protection off");
    }
    const Json pw = get.arg("password"), user = get.arg("user");
    // Switching on without a password draws a new one each time, so the reply is where the user
    // learns it.
    const std::string password = truthy(pw) ? text_of(pw) : S::new_password();
    S::apply_auth(a.site, truthy(user) ? Json(text_of(user)) : Json("staging"), password);
    Json data = Json::object();
    data["password"] = password;
    return ok(std::move(data), "Password protection on");
}

}  // namespace qm::api
