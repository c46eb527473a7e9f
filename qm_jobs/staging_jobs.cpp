#include "staging_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "create.hpp"
#include "deploy_jobs.hpp"
#include "db_copy.hpp"
#include "qm_apps/apps.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_deploy/snapshots.hpp"
#include "qm_procs/units.hpp"
#include "qm_staging/auth.hpp"
#include "staging_env.hpp"
#include "step.hpp"
#include "store.hpp"
#include "tree_copy.hpp"

namespace qm::jobs {
namespace A = qm::apps;
namespace C = qm::common;
namespace D = qm::deploy;
namespace P = qm::procs;
namespace S = qm::staging;

using qm::text::at;
using qm::text::text_of;

namespace {

const std::vector<std::string> SKIP_TOP{".env", "releases", "shared", "current", ".qm-repo.git", "frankenphp"};

const Json& param(const Json& prm, const char* key) {
    static const Json none;
    auto it = prm.find(key);
    return it == prm.end() ? none : *it;
}

// A param as text; "" when missing or null.
std::string param_text(const Json& prm, const char* key) {
    const Json& v = param(prm, key);
    return v.is_null() ? "" : text_of(v);
}

Json params_of(const Json& job) {
    auto it = job.find("params");
    return it != job.end() && it->is_object() ? *it : Json::object();
}

std::string trimmed(std::string p) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// The staging folder d, open without following a link on the way; d must
// lie in the staging website's folder.
C::Fd open_staging(const C::SiteInfo& site, const std::string& d) {
    C::Fd fd = C::open_resolved_dir(C::resolve_beneath(trimmed(text_of(at(site, "path"))), d).path);
    if (!fd) throw OsError(errno, d);
    return fd;
}

// Removes <d>/public/storage when something stands there (a link, also a
// dangling one, or a file): storage:link makes it anew, into the staging
// storage. A folder there is an error; a public that is no real folder is
// not entered.
void remove_public_storage(int dfd, const std::string& d) {
    C::Fd pub = C::open_dir_at(dfd, "public");
    if (!pub) return;
    struct stat s;
    if (::fstatat(pub.fd, "storage", &s, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (::unlinkat(pub.fd, "storage", 0) != 0) throw OsError(errno, d + "/public/storage");
}

D::Say log_to(const std::string& jid, const std::string& prefix = "") {
    return [jid, prefix](const std::string& msg) { say(jid, prefix + msg); };
}

}  // namespace

Json do_staging_create(Json& job) {
    const std::string jid = id_of(job);
    // 1. Params, then the record keeps no password.
    const Json prm = params_of(job);
    forget_passwords(jid);

    // 2. The staging website.
    Json st = C::load_state();
    const Json site_id = job.contains("site_id") ? job["site_id"] : Json(nullptr);
    const C::SiteInfo site = A::get_app(st, site_id).site;

    // 3. Production's files.
    const std::string src = std::get<2>(prod_source(st, at(prm, "prod")));

    // 4, 5. Identity and PHP.
    const std::string user = C::site_user(at(site, "id")).first;
    const std::string php = param_text(prm, "php");
    C::ensure_wrappers(php);

    // 6. The staging folder.
    const std::string d = trimmed(text_of(at(site, "path")));
    C::Fd dfd = open_staging(site, d);

    // The password first: until the web root points at public, the website
    // serves the whole copy, so no production file lands there unprotected.
    const Json& auth = param(prm, "auth");
    const bool protect = auth.is_object() && !auth.empty();
    if (protect) S::apply_auth(site, param(auth, "user"), param(auth, "password"));

    // 7. The panel's starter pages.
    remove_starter_files(dfd.fd, d);

    // 8. The app's files.
    say(jid, "Copying " + src + " -> " + d + " ...");
    copy_tree(src, d, user, SKIP_TOP);

    // 9. Links the copy brought over (the releases layout's shared entries).
    for (const char* name : {".env", "storage"}) {
        struct stat s;
        if (::fstatat(dfd.fd, name, &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(s.st_mode) &&
            ::unlinkat(dfd.fd, name, 0) != 0)
            throw OsError(errno, d + "/" + name);
    }

    // 10. Production's real storage, when step 8 did not bring it as a folder.
    {
        struct stat s;
        const std::string own = d + "/storage";
        const bool plain = ::fstatat(dfd.fd, "storage", &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(s.st_mode) &&
                           C::real_path_loose(own) == own;
        if (!plain) copy_tree(src + "/storage", own, user, {}, "storage");
    }

    // 11.
    say(jid, "Files copied (logs and caches left out).");

    // 12. What production has.
    const std::string text = A::read_env(src).value_or("");
    const Json& db_param = param(prm, "db");
    const Json db = db_param.is_object() ? db_param : Json::object();
    const std::string db_name = param_text(db, "name");
    const D::AppDb prod_db = D::find_app_db(src);

    // 13. Database.
    if (!db_name.empty() && prod_db.name) copy_db(*prod_db.name, db_name, log_to(jid));
    else if (!db_name.empty() && !prod_db.unlisted.empty())
        say(jid, D::unlisted_db_text(prod_db.unlisted) + " The staging database stays empty.");
    else if (!db_name.empty())
        say(jid, "Production does not use MySQL on this server: the staging database stays empty.");

    // 14, 15. The staging .env.
    std::string url = C::site_url(site);
    if (url.empty()) url = "http://" + text_of(at(site, "name"));
    const std::string env = staging_env(text, url, db_name.empty() ? Json(nullptr) : db);

    // 16. A fresh 0600 file, owner and mode set on it, then renamed over .env.
    const C::UserIds ids = C::user_ids(user);
    C::replace_at(dfd.fd, d, ".env", env, user == "www" ? 0640 : 0600, C::Owner{ids.uid, ids.gid}, ".qm-tmp.");

    // 17.
    say(jid, ".env: APP_ENV=staging, APP_URL=" + url + ", MAIL_MAILER=log" +
                 (db_name.empty() ? "" : ", own database " + db_name));

    // 18-20. Caches and the public storage link.
    remove_public_storage(dfd.fd, d);
    step(job, user, {"php", "artisan", "optimize:clear", "--no-interaction"}, d, php, 300);
    step(job, user, {"php", "artisan", "storage:link", "--no-interaction"}, d, php, 120);

    // 21.
    A::fix_permissions(d, user);

    // 22. Web root and "ready", under the state lock.
    const std::string key = A::app_key(at(site, "id"));
    A::update_state_web_root(
        [&](Json& st2, A::WebRootChange& web) -> Json {
            if (!st2.is_object() || !st2.contains("apps") || !st2["apps"].is_object()) return nullptr;
            auto it = st2["apps"].find(key);
            if (it == st2["apps"].end()) return nullptr;
            web.set(site, d, *it);
            (*it)["status"] = "ready";
            return nullptr;
        },
        nullptr, [&](const std::string& m) { say(jid, m); });

    // 23, 24.
    if (protect)
        say(jid, "Password protection on (user " + text_of(param(auth, "user")) +
                     "). This server itself can still reach the site (health checks, uptime).");
    say(jid, "Staging copy ready: " + url);
    return Json{{"url", url}};
}

Json do_staging_refresh(Json& job) {
    const std::string jid = id_of(job);
    // 1-3.
    const Json prm = params_of(job);
    Json st = C::load_state();
    const Json site_id = job.contains("site_id") ? job["site_id"] : Json(nullptr);
    A::AppContext c = A::app_ctx(st, site_id);
    const Json rec = c.rec;
    const std::string d = c.dir, user = c.user, php = c.php;

    // 4. Production's files, fixed once as a real path.
    const std::string src = std::get<2>(prod_source(st, at(rec, "staging_of")));

    // 5. Both databases, whatever is chosen.
    const D::AppDb stg = D::find_app_db(d), prod = D::find_app_db(src);
    const std::optional<std::string>& stg_db = stg.name;
    const std::optional<std::string>& prod_db = prod.name;

    const bool want_db = prm.contains("db") ? text::truthy(prm["db"]) : true;
    const bool want_code = text::truthy(param(prm, "code")), want_files = text::truthy(param(prm, "files"));

    // 6. Database, after a snapshot of what it replaces, held until a refresh
    // succeeds.
    D::HoldRun hold;
    if (want_db) {
        if (!stg.named.empty() && stg.named == prod.named)
            throw JobError("Staging and production use the same database; refusing to copy it onto itself.");
        for (const D::AppDb* db : {&stg, &prod})
            if (!db->unlisted.empty()) throw JobError(D::unlisted_db_text(db->unlisted));
        if (!stg_db || !prod_db)
            throw JobError("Both apps must use a MySQL database on this server to copy the data.");
        const std::optional<std::string> snap =
            D::snapshot(at(c.site, "id"), d, log_to(jid, "Staging before the refresh: "));
        hold = D::begin_hold(at(c.site, "id"), snap, "refresh");
        try {
            copy_db(*prod_db, *stg_db, log_to(jid));
        } catch (...) {
            if (!snap) throw;
            rethrow_noting(std::current_exception(), jid,
                           " The staging database may be partly copied, and " +
                               D::earlier_state_text(hold));
        }
    }

    // 7. Code: the app without its environment, storage and releases
    // machinery, then its public folder.
    if (want_code) {
        C::Fd dfd = open_staging(c.site, d);
        struct stat s;
        if (::fstatat(dfd.fd, ".git", &s, 0) == 0 && S_ISDIR(s.st_mode))
            throw JobError("The staging app is a git checkout: deploy its branch instead of copying the code.");
        std::vector<std::string> skip = SKIP_TOP;
        skip.insert(skip.end(), {"storage", "public"});
        copy_tree(src, d, user, skip);
        copy_tree(src + "/public", d + "/public", user);
        remove_public_storage(dfd.fd, d);
        step(job, user, {"php", "artisan", "storage:link", "--no-interaction"}, d, php, 120);
        say(jid, "Code copied from production.");
    }

    // 8. Uploaded files, from production's real storage.
    if (want_files) {
        copy_tree(src + "/storage/app", d + "/storage/app", user, {}, "storage/app");
        say(jid, "storage/app copied from production.");
    }

    // 9-11.
    step(job, user, {"php", "artisan", "optimize:clear", "--no-interaction"}, d, php, 300);
    A::fix_permissions(d, user);
    auto ws = rec.find("workers");
    P::restart_workers(at(c.site, "id"), ws != rec.end() ? *ws : Json::object());
    if (want_db) D::end_hold(hold);
    return Json{{"ok", true}};
}

}  // namespace qm::jobs
