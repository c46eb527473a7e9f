/*
 * Starts the background jobs that install or run tools, and reports the requirements for a PHP
 * version. Values from the request are matched against fixed tables or lists before a job starts,
 * and an unmatched one ends in an error reply or is dropped. The job's id comes back through
 * started(), for the page to follow.
 */
#include "tooling.hpp"

#include <algorithm>

#include "qm_apps/requirements.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_jobs/start.hpp"
#include "qm_procs/worker_record.hpp"

namespace qm::api {

namespace A = qm::apps;
namespace C = qm::common;
namespace J = qm::jobs;
namespace P = qm::procs;
namespace T = qm::text;

namespace {

Json started(const Json& job) { return ok(Json{{"job", job["id"]}}, ""); }

// The words must all be strings, as get raises on anything else; callers pass table rows or a
// filtered list.
std::string joined(const Json& words, const char* sep) {
    std::string out;
    for (const Json& w : words) out += (out.empty() ? "" : sep) + w.get<std::string>();
    return out;
}

bool installable(const std::string& ext) {
    const auto& known = A::AAPANEL_EXT();
    return std::any_of(known.begin(), known.end(), [&](const auto& kv) { return kv.first == ext; });
}

}  // namespace

// The explicit Json::array keeps a single word such as "audit" a list, which joined() and the
// job's args rely on.
const Json& COMPOSER_ACTIONS() {
    static const Json t = {
        {"install", Json::array({"install", "--no-dev", "--prefer-dist", "--optimize-autoloader"})},
        {"install_dev", Json::array({"install", "--prefer-dist"})},
        {"dump", Json::array({"dump-autoload", "--optimize"})},
        {"audit", Json::array({"audit"})},
        {"outdated", Json::array({"outdated", "--direct"})},
    };
    return t;
}

Json requirements_new(Request& get) { return ok(A::requirements("", T::text_of(get.arg("php", "")))); }

Json install_composer(Request&) { return started(J::start("composer_setup", nullptr, Json::object(), "Install Composer")); }

Json install_exts(Request& get) {
    const std::string php = T::text_of(get.arg("php", ""));
    const Json asked = get.jarg("exts", Json::array());
    Json exts = Json::array();
    // Unknown names and non-strings are dropped silently, while duplicates stay. A value that is
    // no list leaves exts empty and is refused below.
    if (asked.is_array())
        for (const Json& e : asked)
            if (e.is_string() && installable(e.get<std::string>())) exts.push_back(e);
    const auto tags = C::installed_php();
    // The version must equal an installed tag exactly, so the title is only built from a known
    // one: "82" is shown as "8.2".
    if (exts.empty() || std::find(tags.begin(), tags.end(), php) == tags.end()) return err("Nothing to install.");
    const std::string title =
        "Install PHP " + T::slice(php, 0, 1) + "." + T::slice(php, 1) + " extensions: " + joined(exts, ", ");
    return started(J::start("exts", nullptr, Json{{"php", php}, {"exts", exts}}, title));
}

Json composer(Request& get) {
    const std::string sid = get.sid();
    const std::string act = T::text_of(get.arg("act", ""));
    const Json& table = COMPOSER_ACTIONS();
    auto row = table.find(act);
    if (row == table.end()) return err("Unknown action.");
    // Only the row's arguments reach the job, never the text sent: act "dump" runs and is titled
    // "composer dump-autoload --optimize".
    return started(J::start("composer", sid, Json{{"args", *row}}, "composer " + joined(*row, " ")));
}

Json octane_install(Request& get) {
    const std::string sid = get.sid();
    const Json v = get.arg("server", "");
    // An empty field means frankenphp, and this default goes through the same list check as a
    // server named in the request.
    const std::string server = T::truthy(v) ? T::text_of(v) : std::string("frankenphp");
    const auto& servers = P::OCTANE_SERVERS();
    if (std::find(servers.begin(), servers.end(), server) == servers.end())
        return err("Pick frankenphp, swoole or roadrunner.");
    return started(J::start("octane_install", sid, Json{{"server", server}}, "Install Octane (" + server + ")"));
}

}  // namespace qm::api
