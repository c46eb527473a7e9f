/*
 * Builds the action tables and compiles the name patterns. Each accessor holds a function-local
 * static, made on the first call and then handed out by const reference; the language makes that
 * first construction happen once even when threads race for it.
 */
#include "tables.hpp"

#include <initializer_list>

namespace qm::api {

namespace {

// A one-word command still becomes a list: "about" gives ["about"].
Json words(std::initializer_list<const char*> ws) {
    Json a = Json::array();
    for (const char* w : ws) a.push_back(w);
    return a;
}

}  // namespace

const Json& ARTISAN_ACTIONS() {
    static const Json t = [] {
        Json j = Json::object();
        auto row = [&](const char* key, std::initializer_list<const char*> args, const char* title) {
            j[key] = Json::array({words(args), title});
        };
        // Without --force, Laravel's migrate and key:generate ask for confirmation in production,
        // which a background job cannot answer.
        row("migrate", {"migrate", "--force"}, "Run migrations");
        row("optimize", {"optimize"}, "Optimize (cache config, routes, views, events)");
        row("optimize_clear", {"optimize:clear"}, "Clear all caches");
        row("config_cache", {"config:cache"}, "Cache config");
        row("config_clear", {"config:clear"}, "Clear config cache");
        row("route_cache", {"route:cache"}, "Cache routes");
        row("route_clear", {"route:clear"}, "Clear route cache");
        row("view_cache", {"view:cache"}, "Cache views");
        row("view_clear", {"view:clear"}, "Clear compiled views");
        row("cache_clear", {"cache:clear"}, "Clear application cache");
        row("storage_link", {"storage:link"}, "Link public/storage");
        row("key_generate", {"key:generate", "--force"}, "Generate APP_KEY");
        row("queue_restart", {"queue:restart"}, "Restart queue workers (after current job)");
        row("queue_retry_all", {"queue:retry", "all"}, "Retry all failed jobs");
        row("queue_flush", {"queue:flush"}, "Delete all failed jobs");
        return j;
    }();
    return t;
}

const Json& QUICK() {
    static const Json t = [] {
        Json j = Json::object();
        j["migrate_status"] = words({"migrate:status"});
        j["schedule_list"] = words({"schedule:list"});
        j["queue_failed"] = words({"queue:failed"});
        j["about"] = words({"about"});
        j["version"] = words({"--version"});
        // --pretend prints the SQL instead of running it, which keeps this entry report-only;
        // dropping it would run the migrations.
        j["migrate_pretend"] = words({"migrate", "--pretend", "--force"});
        return j;
    }();
    return t;
}

// The first character must be a lower-case letter, so an option such as "--version" is no command
// name.
const qm::Regex& CMD_RE() {
    static const qm::Regex re(CMD_RE_TEXT);
    return re;
}

// At least one dot and a last label of two or more characters are required: "shop.example.com"
// matches, "localhost" and "a.b" do not.
const qm::Regex& DOMAIN_RE() {
    static const qm::Regex re(DOMAIN_RE_TEXT);
    return re;
}

// The part after "laravel:" admits no slash, so "laravel:a/b" fails; "worker:" takes digits only.
const qm::Regex& LOG_KEYS() {
    static const qm::Regex re(LOG_KEYS_TEXT);
    return re;
}

}  // namespace qm::api
