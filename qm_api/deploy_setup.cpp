/*
 * Saves an app's repository settings, hands out its deploy key and switches deploy on push.
 * Settings text is tested before update_state, so a refused script length changes nothing, and the
 * callback then edits nested objects of the app record through references into the state. What the
 * reply needs from inside the callback is carried out in a captured variable.
 */
#include "deploy_setup.hpp"

#include "qm_apps/apps.hpp"
#include "qm_apps/git.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_hook/setup.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace H = qm::hook;
namespace T = qm::text;

namespace {

constexpr std::size_t SCRIPT_MAX = 20000;   // characters

// The record's object under key, made empty when missing (or not an object).
Json& object_in(Json& rec, const char* key) {
    // operator[] inserts a null for a missing key, so the single is_object test covers both cases.
    // The reference points into rec and must not outlive it.
    Json& v = rec[key];
    if (!v.is_object()) v = Json::object();
    return v;
}

}  // namespace

Json git_save(Request& get) {
    const std::string sid = get.sid();
    const std::string repo = A::check_repo(T::text_of(get.arg("repo", "")));
    const std::string branch = A::check_branch(T::text_of(get.arg("branch", "")));
    std::string script = T::text_of(get.arg("script", ""));
    // Carriage returns go before the length test, so they do not count towards SCRIPT_MAX and are
    // never stored.
    std::erase(script, '\r');
    if (T::length(script) > SCRIPT_MAX) return err("The deploy script is too long.");
    C::update_state([&](Json& st) -> Json {
        Json& git = object_in(A::get_app(st, sid).rec, "git");
        git["repo"] = repo;
        git["branch"] = branch;
        git["script"] = script;
        return nullptr;
    });
    return ok(nullptr, "Deploy settings saved");
}

Json git_key(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::get_app(st, sid);
    const std::string key = A::deploy_key(C::site_user(sid).first, sid, true);
    return ok(Json{{"key", key}}, "Deploy key ready: add it to your repository as a read-only deploy key");
}

Json webhook_set(Request& get) {
    const std::string sid = get.sid();
    const bool on = get.flag("on");
    const bool regenerate = get.flag("regenerate");
    Json data = Json::object();
    C::update_state([&](Json& st) -> Json {
        A::AppRef app = A::get_app(st, sid);
        Json& hook = object_in(object_in(app.rec, "deploy"), "webhook");
        // Token and secret are replaced as a pair, and only while switching on. Switching off
        // keeps them, so a later switch-on without regenerate gives the same address and secret.
        if (on && (regenerate || !T::truthy(T::member(hook, "token")))) {
            hook["token"] = H::new_token();
            hook["secret"] = H::new_token();
        }
        hook["enabled"] = on;
        H::apply_nginx(app.site, on);
        const Json& token = T::member(hook, "token");
        const Json& secret = T::member(hook, "secret");
        data["url"] = T::truthy(token) ? H::hook_url(app.site, sid, token) : std::string();
        data["secret"] = T::truthy(secret) ? T::text_of(secret) : std::string();
        return nullptr;
    });
    // a failed start does not change the reply: the settings are saved by now
    if (on) C::systemctl({"start", "quillmoor-hook.service"});
    return ok(std::move(data), on ? "Deploy on push is on" : "Deploy on push is off");
}

}  // namespace qm::api
