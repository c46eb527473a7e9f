/*
 * Checks and starts the two jobs that change an app's folder layout. Each action resolves the app
 * from the loaded state, turns down a request the present layout makes pointless and hands over to
 * started(). Converting also needs a repository and git; going back needs neither.
 */
#include "layout.hpp"

#include "qm_apps/apps.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_jobs/start.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace D = qm::deploy;
namespace J = qm::jobs;

namespace {

// A missing git entry, one of another shape and an absent or empty repo all count as no
// repository.
bool has_repo(const Json& rec) {
    auto g = rec.find("git");
    if (g == rec.end() || !g->is_object()) return false;
    auto r = g->find("repo");
    return r != g->end() && text::truthy(*r);
}

Json started(const std::string& kind, const std::string& sid, const char* title) {
    const Json job = J::start(kind, sid, Json::object(), title);
    Json data = Json::object();
    data["job"] = job["id"];
    // The empty text replaces ok()'s default message, so the job's id is what the page has to go
    // on.
    return ok(std::move(data), "");
}

}  // namespace

Json convert_releases(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppContext c = A::app_ctx(st, sid);
    if (D::is_releases(c.rec)) return err("Already set up for zero-downtime deploys.");
    if (!has_repo(c.rec)) return err("Set the repository (and save) first: each release is built from it.");
    if (!C::git_ok()) return err("git is not installed on this server.");
    return started("convert", sid, "Switch to zero-downtime deploys");
}

Json unconvert_releases(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppContext c = A::app_ctx(st, sid);
    if (!D::is_releases(c.rec)) return err("This app uses one folder already.");
    return started("unconvert", sid, "Switch back to one app folder");
}

}  // namespace qm::api
