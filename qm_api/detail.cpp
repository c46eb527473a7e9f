/*
 * Gathers everything one app's page shows into a single reply. app_detail loads the state once,
 * works out the site, user, PHP version and .env, and then lets tasks on a thread pool fill one
 * variable each. The tasks read the shared state and locals by reference and write only their own
 * slot, so those locals must stay unchanged until the pool is done. The reply is put together
 * afterwards on the calling thread, mostly by moving the slots into it.
 */
#include "detail.hpp"

#include <functional>
#include <optional>
#include <vector>

#include "qm_api/pages.hpp"
#include "qm_apps/apps.hpp"
#include "qm_apps/discovery.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_apps/git.hpp"
#include "qm_apps/requirements.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/util.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_deploy/snapshots.hpp"
#include "qm_hook/setup.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_jobs/step.hpp"
#include "qm_jobs/store.hpp"
#include "qm_monitor/store.hpp"
#include "qm_monitor/summary.hpp"
#include "qm_procs/scheduler.hpp"
#include "qm_procs/status.hpp"
#include "qm_staging/auth.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace D = qm::deploy;
namespace H = qm::hook;
namespace J = qm::jobs;
namespace M = qm::monitor;
namespace P = qm::procs;
namespace S = qm::staging;
namespace T = qm::text;

using qm::text::at;
using qm::text::member;
using qm::text::text_of;

namespace {

constexpr long long JOBS_SHOWN = 15;
constexpr std::size_t HISTORY_SHOWN = 15;
// A composer.json is a few kilobytes; a bigger file in its place declares nothing.
constexpr std::size_t COMPOSER_JSON_MAX = 1 << 20;

// The stored value, or def when the key is absent (a stored null stays null).
Json stored_or(const Json& obj, const char* key, Json def) {
    auto it = obj.find(key);
    return it == obj.end() ? def : *it;
}

// An empty value (null, false, 0, "", [], {}) reads as an empty mapping.
Json mapping_or_empty(const Json& v) { return T::truthy(v) ? v : Json::object(); }

// The signature secret as the page shows it: "" for none, else stars and,
// for a secret long enough that they give little away, its last 4 characters.
std::string secret_hint(const Json& secret) {
    if (!T::truthy(secret)) return "";
    if (!secret.is_string()) return "****";
    const std::string& s = secret.get_ref<const std::string&>();
    // total counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx, and the
    // mask leaves them out. Below 16 characters nothing of the secret is shown.
    std::size_t start = s.size(), chars = 0, total = 0;
    for (unsigned char c : s) total += (c & 0xC0) != 0x80;
    if (total < 16) return "****";
    // Walks back from the end and counts only bytes that begin a character, so the cut never
    // splits one. For the 16 characters "abcdefghijklmnop" start stops at 12 and the result is
    // "****mnop".
    while (start > 0 && chars < 4)
        if ((static_cast<unsigned char>(s[--start]) & 0xC0) != 0x80) ++chars;
    return "****" + s.substr(start);
}

// Without a stored webhook this gives enabled false and an empty secret and url. The secret leaves
// here only as its hint, whereas webhook_set returns it in full.
Json webhook_summary(const Json& deploy, const Json& site, const std::string& sid) {
    const Json hook = mapping_or_empty(member(deploy, "webhook"));
    Json out = Json::object();
    out["enabled"] = T::truthy(member(hook, "enabled"));
    out["secret"] = secret_hint(member(hook, "secret"));
    const Json& token = member(hook, "token");
    out["url"] = T::truthy(token) ? H::hook_url(site, sid, token) : "";
    return out;
}

Json release_entries(const Json& deploy, const Json& site) {
    const std::string live = D::current_release(site);
    const Json meta = mapping_or_empty(member(deploy, "meta"));
    Json out = Json::array();
    // D::releases decides which entries appear and the stored meta only adds to them. A release
    // without meta still shows, with commit "" and at null, and meta for a release no longer
    // listed is ignored.
    for (const std::string& name : D::releases(site)) {
        const Json m = mapping_or_empty(member(meta, name.c_str()));
        Json e = Json::object();
        e["name"] = name;
        // Without a live release the name is empty, and no entry is marked current.
        e["current"] = !live.empty() && name == live;
        e["commit"] = stored_or(m, "commit", "");
        e["at"] = stored_or(m, "at", nullptr);
        out.push_back(std::move(e));
    }
    return out;
}

// A repository address with its credentials shown masked.
void mask_repo(Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) *it = J::mask_credentials(it->get<std::string>());
}

// The stored record is copied first and the live status laid over it, so where both have a key the
// status wins. That includes "id".
Json worker_detail(const std::string& sid, const std::string& wid, const Json& w) {
    Json e = w;
    e["id"] = wid;
    const Json status = P::worker_status(sid, wid, w);
    for (auto it = status.begin(); it != status.end(); ++it) e[it.key()] = *it;
    return e;
}

// The git settings, the public deploy key (never made here) and the facts of
// the checkout. A static website runs no git at all; an app folder that leads
// out of its own folder (a link to another site) is not looked at.
Json git_detail(const Json& rec, const std::string& sid, const std::string& d, const std::string& user,
                const std::string& php) {
    // g is a copy, so masking the address for the reply leaves the state's own repository address
    // whole.
    Json g = mapping_or_empty(member(rec, "git"));
    mask_repo(g, "repo");
    g["key"] = A::deploy_key(user, sid, false);
    Json info;
    // When this test fails no git command is started for the checkout and "info" is null in the
    // reply.
    if (!php.empty() && php != "00" && C::open_confined(d, C::Opened::folder)) {
        info = A::git_info(d, user, php);
        if (info.is_object()) mask_repo(info, "remote");
    }
    g["info"] = std::move(info);
    return g;
}

// Bytes below the log folder, 0 without one; a folder reached through a
// link out of the app's own folder counts as none.
long long logs_size(const std::string& d) {
    // The opened folder itself is handed on, not its path, so what gets measured is the very
    // folder that passed the confinement check.
    C::Fd f = C::open_confined(d + "/storage/logs", C::Opened::folder);
    return f ? C::tree_size(std::move(f)) : 0;
}

Json stagings_of(const Json& st, const std::string& sid) {
    Json out = Json::array();
    for (auto& [key, r] : st["apps"].items()) {
        const Json& of = member(r, "staging_of");
        // The link is stored on the copy and not on its source, so finding an app's copies means
        // going through every app record.
        if (!r.is_object() || !r.contains("staging_of") || text_of(of) != sid) continue;
        const Json site = C::aa_site(key);
        Json link = Json::object();
        link["site_id"] = T::parse_int(key);
        // A copy whose website record cannot be found is still listed, with its site id in place
        // of the name.
        link["name"] = site.is_null() ? Json(key) : site["name"];
        out.push_back(std::move(link));
    }
    return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Looks only at what composer.json declares, not at what is installed. The keys of the result are
// the part after the slash, so "laravel/horizon" becomes "horizon". A folder value that is not
// text, or a file that cannot be read or parsed, gives false for all three.
Json packages(const Json& d) {
    static const char* const NAMES[] = {"laravel/horizon", "laravel/reverb", "laravel/octane"};
    std::vector<std::string> declared;
    if (d.is_string()) {
        const auto raw = C::read_confined(d.get<std::string>() + "/composer.json", COMPOSER_JSON_MAX);
        const auto data = raw && T::valid_utf8(*raw) ? T::json_loads(*raw) : std::nullopt;
        if (data && data->is_object()) {
            std::vector<std::string> names;
            // An empty section is skipped, but a non-empty one that is not an object voids the
            // whole file. With a proper "require" and "require-dev" set to "x", the names already
            // collected are dropped and every package reads as false.
            bool shaped = true;
            for (const char* section : {"require", "require-dev"}) {
                const Json& s = member(*data, section);
                if (!T::truthy(s)) continue;
                if (!s.is_object()) {
                    shaped = false;
                    break;
                }
                for (auto it = s.begin(); it != s.end(); ++it) names.push_back(it.key());
            }
            if (shaped) declared = std::move(names);
        }
    }
    Json out = Json::object();
    for (const char* name : NAMES) {
        const std::string n = name;
        bool has = false;
        for (const auto& x : declared) has = has || x == n;
        out[n.substr(n.find('/') + 1)] = has;
    }
    return out;
}

// Fills each gap in the stored deploy settings with a default, so an app whose settings were never
// saved still gets a complete answer. The default keep is the one deploy_settings uses for an
// empty field.
Json deploy_info(const Json& a, const Json& site, const std::string& sid) {
    const Json deploy = mapping_or_empty(member(a, "deploy"));
    Json out = Json::object();
    out["mode"] = stored_or(deploy, "mode", "inplace");
    out["keep"] = stored_or(deploy, "keep", D::KEEP_DEFAULT);
    out["snapshot"] = stored_or(deploy, "snapshot", true);
    const Json& health = member(deploy, "health");
    // A stored health object is taken whole, without filling in single missing keys. The default
    // path, status and tries match what deploy_settings stores for empty fields.
    out["health"] = T::truthy(health) ? health
                                      : Json{{"enabled", true}, {"path", "/"}, {"status", "200-399"}, {"tries", 3}};
    Json history = Json::array();
    const Json& h = member(deploy, "history");
    if (T::truthy(h))
        for (const Json& e : h) {
            // Takes the first 15 entries in their stored order; the state itself is not shortened.
            if (history.size() == HISTORY_SHOWN) break;
            history.push_back(e);
        }
    out["history"] = std::move(history);
    out["snapshots"] = D::snapshots(sid);
    const std::string d = text_of(at(a, "dir"));
    out["db"] = C::is_dir(d) ? optional_text(D::app_db(d)) : Json();
    out["webhook"] = webhook_summary(deploy, site, sid);
    // "releases" is present only in the releases mode; for other modes the key is missing rather
    // than empty.
    if (out["mode"] == "releases") out["releases"] = release_entries(deploy, site);
    return out;
}


Json app_detail(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    const Json& rec = app.rec;
    const Json& site = app.site;
    // named, not bound: the parts below capture them, which clang 14 allows
    // of variables only
    const std::pair<std::string, bool> owner = C::site_user(sid);
    const std::string& user = owner.first;
    const bool isolated = owner.second;
    const std::string php = C::site_php(text_of(at(site, "name")));
    const std::string d = text_of(at(rec, "dir"));
    const std::optional<std::string> env = A::read_env(d);

    // Every part that may wait for a program or a file runs on the pool; a
    // slot per part, filled in the page's order of computation.
    const auto wids = by_number(member(rec, "workers"));
    Json workers = Json::array();
    // The array gets its full size before any thread starts. Adding elements while tasks write
    // could move the others in memory; with the size fixed, each task assigns only its own
    // element.
    for (std::size_t i = 0; i < wids.size(); ++i) workers.push_back(nullptr);
    Json git, laravel, url, domains, root, down, logs, requirements, scheduler, jobs, dbs, deploy, packs,
        summary, cfg, stagings, auth_on, auth_user;
    std::vector<std::function<void()>> parts;
    // Workers are added first, so part i is also worker i, and the start order below relies on
    // that. The index is captured by value because the loop variable is gone when the task runs.
    for (std::size_t i = 0; i < wids.size(); ++i)
        parts.emplace_back([&, i] {
            const std::string& wid = wids[i].second;
            workers[i] = worker_detail(sid, wid, rec["workers"][wid]);
        });
    const std::size_t git_part = parts.size();
    parts.emplace_back([&] { git = git_detail(rec, sid, d, user, php); });
    parts.emplace_back([&] { laravel = A::laravel_version(d); });
    parts.emplace_back([&] { url = C::site_url(site); });
    parts.emplace_back([&] { domains = C::site_domains(sid); });
    parts.emplace_back([&] { root = C::site_root(text_of(at(site, "name")), text_of(at(site, "path"))); });
    parts.emplace_back([&] { down = A::is_down(d); });
    parts.emplace_back([&] { logs = logs_size(d); });
    const std::size_t requirements_part = parts.size();
    parts.emplace_back([&] { requirements = A::requirements(d, php); });
    const std::size_t scheduler_part = parts.size();
    parts.emplace_back([&] { scheduler = P::scheduler_status(sid, member(member(rec, "scheduler"), "enabled")); });
    parts.emplace_back([&] {
        jobs = Json::array();
        for (Json& j : J::listing(JOBS_SHOWN, sid)) jobs.push_back(J::for_reply(std::move(j)));
    });
    parts.emplace_back([&] { dbs = C::site_dbs(sid); });
    parts.emplace_back([&] { deploy = deploy_info(rec, site, sid); });
    parts.emplace_back([&] { packs = packages(rec["dir"]); });
    parts.emplace_back([&] { summary = M::summary(sid, site); });
    parts.emplace_back([&] { cfg = M::app_cfg(rec); });
    parts.emplace_back([&] { stagings = stagings_of(st, sid); });
    parts.emplace_back([&] { auth_on = S::auth_on(site); });
    parts.emplace_back([&] { auth_user = S::auth_user(site); });
    // The parts that wait for programs start first, the slowest (php -m, git
    // status) ahead; the file reads fill the threads' gaps.
    std::vector<std::size_t> first{requirements_part, git_part};
    // With two workers the parts 0 and 1 are the workers, git is 2, requirements 9 and the
    // scheduler 10, so first becomes 9, 2, 0, 1, 10. The positions are noted while the list is
    // built, so adding a part does not upset them.
    for (std::size_t i = 0; i < wids.size(); ++i) first.push_back(i);
    first.push_back(scheduler_part);
    // Every part must have finished when this returns: the lines below move from the variables the
    // parts fill, and the tasks hold references to locals of this function.
    each_on_pool(parts.size(), PAGE_THREADS, [&](std::size_t i) { parts[i](); }, first);

    // Null stands both for a missing .env and for a key that is not in it; "env_exists" tells the
    // two apart.
    auto env_value = [&](const char* key) { return env ? optional_text(A::env_get(*env, key)) : Json(); };
    Json e = Json::object();
    e["site_id"] = T::parse_int(sid);
    e["name"] = site["name"];
    e["site_path"] = site["path"];
    e["dir"] = rec["dir"];
    e["php"] = php;
    e["user"] = user;
    e["isolated"] = isolated;
    e["laravel"] = std::move(laravel);
    e["url"] = std::move(url);
    e["domains"] = std::move(domains);
    e["root"] = std::move(root);
    e["env_exists"] = env.has_value();
    e["app_env"] = env_value("APP_ENV");
    e["app_debug"] = env_value("APP_DEBUG");
    e["queue_connection"] = env_value("QUEUE_CONNECTION");
    e["db_connection"] = env_value("DB_CONNECTION");
    e["down"] = std::move(down);
    e["warnings"] = A::env_warnings(env);
    e["logs_size"] = std::move(logs);
    e["requirements"] = std::move(requirements);
    e["workers"] = std::move(workers);
    e["scheduler"] = std::move(scheduler);
    e["git"] = std::move(git);
    e["jobs"] = std::move(jobs);
    const Json& status = member(rec, "status");
    // A record without a status counts as "ready".
    e["status"] = status.is_null() ? Json("ready") : status;
    // Tested by opening the file under the confinement rule, so an artisan that is a link leading
    // out of the app's folder counts as missing. The descriptor is a temporary and is closed at
    // the end of the statement.
    e["has_artisan"] = static_cast<bool>(C::open_confined(d + "/artisan", C::Opened::file));
    e["dbs"] = std::move(dbs);
    e["deploy"] = std::move(deploy);
    e["packages"] = std::move(packs);
    // The settings came from a part of their own and join the summary only now, when no task can
    // still be writing either. This has to come before summary is moved into the reply.
    summary["cfg"] = std::move(cfg);
    e["monitor"] = std::move(summary);
    e["staging_of"] = member(rec, "staging_of");
    e["stagings"] = std::move(stagings);
    e["auth"] = Json{{"on", std::move(auth_on)}, {"user", std::move(auth_user)}};
    return ok(std::move(e));
}

}  // namespace qm::api
