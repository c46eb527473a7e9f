#include "create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm_apps/apps.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_apps/git.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/users.hpp"
#include "runner.hpp"
#include "step.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace A = qm::apps;

using qm::text::at;

namespace {

std::string text_of(const Json& v) {
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text::py_str(v);
}

// params[key] as text; "" when missing or null.
std::string param_text(const Json& prm, const char* key) {
    if (!prm.is_object()) return "";
    auto it = prm.find(key);
    return it == prm.end() ? "" : text_of(*it);
}

// Values from the request go into .env lines: one line each, or every
// reader of the file would see a second setting.
void one_line(const std::string& value, const char* what) {
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw UserError(std::string("The ") + what + " must be one line of text (no line breaks or NUL characters).");
}

// The entry name of dirfd as lstat sees it; nullopt when nothing is there.
std::optional<struct stat> entry_at(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    throw OsError(errno, name);
}

std::vector<std::string> names_in(int dirfd, const std::string& shown) {
    const int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0) ::close(dup);
        throw OsError(errno, shown);
    }
    std::vector<std::string> out;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err) throw OsError(err, shown);
    return out;
}

}  // namespace

void move_into_place(int dfd, const std::string& d) {
    const std::string tmp_shown = d + "/" + CREATE_TMP;
    C::Fd tmp = C::open_dir_at(dfd, CREATE_TMP);
    if (!tmp) throw OsError(errno, tmp_shown);
    for (const std::string& name : names_in(tmp.fd, tmp_shown)) {
        if (auto st = entry_at(dfd, name.c_str())) {
            if (S_ISDIR(st->st_mode)) C::remove_tree_at(dfd, name.c_str());
            else if (::unlinkat(dfd, name.c_str(), 0) != 0) throw OsError(errno, d + "/" + name);
        }
        if (::renameat(tmp.fd, name.c_str(), dfd, name.c_str()) != 0)
            throw OsError(errno, tmp_shown + "/" + name, d + "/" + name);
    }
    if (::unlinkat(dfd, CREATE_TMP, AT_REMOVEDIR) != 0) throw OsError(errno, tmp_shown);
}

void move_into_place(const std::string& d) {
    C::Fd dfd = C::open_resolved_dir(C::real_path_loose(d));
    if (!dfd) throw OsError(errno, d);
    move_into_place(dfd.fd, d);
}

void remove_starter_files(int dfd, const std::string& d) {
    for (const char* name : {"index.html", "404.html", "502.html", "index.php"}) {
        struct stat s;
        if (::fstatat(dfd, name, &s, 0) == 0 && S_ISREG(s.st_mode) && ::unlinkat(dfd, name, 0) != 0)
            throw OsError(errno, d + "/" + name);
    }
}

namespace {

// The text of <d>/.env.example when it is a plain file (no link followed),
// decoded as .env is read; nullopt otherwise.
std::optional<std::string> example_text(int dfd) {
    const auto raw = C::read_regular_at(dfd, ".env.example", A::ENV_FILE_MAX);
    if (!raw) return std::nullopt;
    return text::universal_newlines(text::decode_utf8(*raw));
}

// An empty database/database.sqlite for the site user, made only where
// nothing stands (a planted link is left alone, never written through).
void make_sqlite_file(int dfd, const std::string& d, const C::UserIds& ids) {
    C::Fd db = C::open_dir_at(dfd, "database");
    if (!db) throw OsError(errno, d + "/database");
    if (entry_at(db.fd, "database.sqlite")) return;
    C::Fd f(::openat(db.fd, "database.sqlite", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!f) throw OsError(errno, d + "/database/database.sqlite");
    if (::fchown(f.fd, ids.uid, ids.gid) != 0) throw OsError(errno, d + "/database/database.sqlite");
}

}  // namespace

Json do_create(Json& job) {
    const std::string jid = id_of(job);
    const Json prm = job.contains("params") && job["params"].is_object() ? job["params"] : Json::object();

    // 1. Load.
    Json st = C::load_state();
    const Json site_id = job.contains("site_id") ? job["site_id"] : Json(nullptr);
    A::AppRef app = A::get_app(st, site_id);
    const C::SiteInfo site = app.site;
    const std::string d = text_of(at(app.rec, "dir"));
    const std::string php = param_text(prm, "php");
    const std::string user = C::site_user(at(site, "id")).first;
    const std::string source = param_text(prm, "source");
    const std::string app_name = param_text(prm, "app_name");
    Json db = prm.contains("db") && prm["db"].is_object() ? prm["db"] : Json::object();
    const std::string db_name = param_text(db, "name"), db_user = param_text(db, "user"),
                      db_password = param_text(db, "password");
    one_line(app_name, "app name");
    one_line(db_name, "database name");
    one_line(db_user, "database user");
    one_line(db_password, "database password");
    C::ensure_wrappers(php);

    // 2. Composer on demand.
    const bool fetches = source == "fresh" || source == "git";
    if (fetches && !C::composer_ok()) {
        say(jid, "Composer is not installed yet: downloading composer.phar ...");
        C::install_composer();
    }

    // 3. Identity.
    const C::UserIds ids = C::user_ids(user);

    // The website folder, resolved once while it is still root's; from here
    // on everything inside it is reached through this descriptor.
    C::Fd dfd = C::open_resolved_dir(C::real_path_loose(d));
    if (!dfd) throw OsError(errno, d);

    // 4. The panel's starter files.
    remove_starter_files(dfd.fd, d);

    // 5. The folder itself goes to the site user, who fetches into it.
    if (::fchown(dfd.fd, ids.uid, ids.gid) != 0) throw OsError(errno, d);

    // 6. What an earlier attempt left.
    C::remove_tree_at(dfd.fd, CREATE_TMP);
    const std::string tmp = d + "/" + CREATE_TMP;

    // 7. Fetch.
    if (source == "fresh") {
        const std::string version = param_text(prm, "version");
        const std::string pkg = "laravel/laravel" + (version.empty() ? "" : ":" + version);
        step(job, user, {"composer", "create-project", pkg, tmp, "--prefer-dist", "--no-interaction", "--no-ansi"},
             d, php, 3600);
    } else if (source == "git") {
        const Json env = A::git_env(user, site_id);
        const std::string branch = A::check_branch(param_text(prm, "branch"));
        step(job, user, {"git", "clone", "--branch", branch, param_text(prm, "repo"), tmp}, d, php, 1800, env);
        C::Fd t = C::open_dir_at(dfd.fd, CREATE_TMP);
        // A link to a regular file counts: only the decision is taken here,
        // Composer reads it as the site user.
        struct stat s;
        if (t && ::fstatat(t.fd, "composer.json", &s, 0) == 0 && S_ISREG(s.st_mode))
            step(job, user,
                 {"composer", "install", "--no-dev", "--prefer-dist", "--optimize-autoloader", "--no-interaction",
                  "--no-ansi"},
                 tmp, php, 3600);
    }

    // 8. Move into place.
    if (auto s = entry_at(dfd.fd, CREATE_TMP); s && S_ISDIR(s->st_mode)) {
        say(jid, "\nMoving the app into " + d + " ...");
        move_into_place(dfd.fd, d);
    }

    // 9. Empty source.
    if (source == "empty") {
        say(jid, "Empty app folder ready. Upload your Laravel app (with its artisan file) into " + d +
                     ", then open the app in Quillmoor.");
        return Json{{"dir", d}};
    }

    // 10. Check.
    {
        struct stat s;
        if (::fstatat(dfd.fd, "artisan", &s, 0) != 0 || !S_ISREG(s.st_mode))
            throw JobError("No artisan file in the app. Is this a Laravel repository?");
    }

    // 11. .env
    // A .env that does not lead to a file (missing, or a dangling link) is
    // made from the example; whatever stands there is replaced, not followed.
    std::string text;
    struct stat envst;
    if (::fstatat(dfd.fd, ".env", &envst, 0) != 0) text = example_text(dfd.fd).value_or("");
    else text = A::read_env(d).value_or("");
    std::string url = C::site_url(site);
    if (url.empty()) url = "http://" + text_of(at(site, "name"));
    text = A::env_set(text, "APP_URL", url);
    text = A::env_set(text, "APP_ENV", "production");
    text = A::env_set(text, "APP_DEBUG", "false");
    if (!app_name.empty()) text = A::env_set(text, "APP_NAME", app_name);
    if (!db_name.empty()) {
        text = A::env_set(text, "DB_CONNECTION", "mysql");
        text = A::env_set(text, "DB_HOST", "127.0.0.1");
        text = A::env_set(text, "DB_PORT", "3306");
        text = A::env_set(text, "DB_DATABASE", db_name);
        text = A::env_set(text, "DB_USERNAME", db_user);
        text = A::env_set(text, "DB_PASSWORD", db_password);
    }
    // A fresh 0600 file replaces whatever stands at .env (a link too): it may
    // hold the database password before its owner and mode are set.
    C::replace_at(dfd.fd, d, ".env", text, user == "www" ? 0640 : 0600, C::Owner{ids.uid, ids.gid}, ".qm-tmp.");
    say(jid, "\n.env written (APP_URL=" + url + ", APP_ENV=production" +
                 (db_name.empty() ? "" : ", MySQL database " + db_name) + ")");

    // 12. Key.
    if (A::env_get(text, "APP_KEY").value_or("").empty())
        step(job, user, {"php", "artisan", "key:generate", "--force", "--no-interaction"}, d, php, 120);

    // 13. Storage link.
    {
        struct stat s;
        if (::lstat((d + "/public/storage").c_str(), &s) != 0)
            step(job, user, {"php", "artisan", "storage:link", "--no-interaction"}, d, php, 120);
    }

    // 14. Database.
    const bool sqlite = A::env_get(text, "DB_CONNECTION").value_or("") == "sqlite";
    if (!db_name.empty() || sqlite) {
        if (sqlite) make_sqlite_file(dfd.fd, d, ids);
        step(job, user, {"php", "artisan", "migrate", "--force", "--no-interaction"}, d, php, 1800);
    }

    // 15. Permissions.
    A::fix_permissions(d, user);

    // 16. Web root, and the record ready, under the state lock.
    say(jid, "\nPointing the website at " + d + "/public and setting the Laravel rewrite rule ...");
    Json changed = Json::array();
    const std::string key = A::app_key(at(site, "id"));
    A::update_state_web_root(
        [&](Json& st2, A::WebRootChange& web) -> Json {
            if (!st2.is_object() || !st2.contains("apps") || !st2["apps"].is_object()) return nullptr;
            auto it = st2["apps"].find(key);
            if (it == st2["apps"].end() || !it->is_object()) return nullptr;
            for (const auto& c : web.set(site, d, *it)) changed.push_back(c);
            (*it)["status"] = "ready";
            return nullptr;
        },
        nullptr, [&](const std::string& m) { say(jid, m); });

    // 17. Done.
    std::string done;
    for (const auto& c : changed) done += (done.empty() ? "" : ", ") + c.get<std::string>();
    say(jid, "Done: " + (done.empty() ? std::string("already set") : done));
    return Json{{"dir", d}, {"url", url}};
}

}  // namespace qm::jobs
