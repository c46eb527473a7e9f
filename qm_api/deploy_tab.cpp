/*
 * Turns the deploy page's requests into background jobs or, for short work, into direct changes.
 * Request text is tested first; longer work then goes to J::start, and job_reply passes the new
 * job's id back. Settings are written inside update_state, while deleting a release or a snapshot
 * acts on the disk within the request itself.
 */
#include "deploy_tab.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qm_apps/apps.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/state.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_deploy/snapshots.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_jobs/start.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace D = qm::deploy;
namespace J = qm::jobs;
namespace T = qm::text;

namespace {

std::string field(Request& get, const char* name) { return T::text_of(get.arg(name, "")); }

// The reply of an action that started a job: its id, no message.
Json job_reply(const Json& job) {
    Json data = Json::object();
    data["job"] = job["id"];
    return ok(std::move(data), "");
}

}  // namespace

Json deploy(Request& get) {
    static const qm::Regex ref_re(R"(^[A-Za-z0-9._/\-]{1,100}$)");
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppContext c = A::app_ctx(st, sid);
    Json job;
    if (D::is_releases(c.rec)) {
        // An empty ref is allowed and handed to the job as "". The pattern alone would accept "-f"
        // and "a..b", so the two tests after it refuse them; "feature/login-2" passes all three.
        const std::string ref = T::strip(field(get, "ref"));
        // a ref git could read as an option or a range is no ref to deploy
        if (!ref.empty() && (!ref_re.fullmatch(ref) || ref[0] == '-' || ref.find("..") != std::string::npos))
            return err("That branch, tag or commit is not valid.");
        job = J::start("release", sid, Json{{"ref", ref}, {"trigger", "panel"}},
                       ref.empty() ? "Zero-downtime deploy" : "Zero-downtime deploy of " + ref);
    } else {
        // The request names the exception (script_only) and the job takes the opposite (pull), so
        // the flag is turned round here.
        const bool pull = !get.flag("script_only");
        job = J::start("deploy", sid, Json{{"pull", pull}}, pull ? "Deploy (git pull + script)" : "Run deploy script");
    }
    return job_reply(job);
}

Json deploy_settings(Request& get) {
    static const qm::Regex path_re(R"(^/[A-Za-z0-9_\-./?=&%]*$)");
    // Takes one code or a range, such as "204" or "200-399"; the first digit of each code must be
    // 1 to 5.
    static const qm::Regex status_re(R"(^[1-5]\d\d(-[1-5]\d\d)?$)");
    const std::string sid = get.sid();
    std::string keep_text = field(get, "keep");
    // An empty field means the default; other text is parsed before the range test, where 2 and 30
    // both pass.
    const long long keep = keep_text.empty() ? D::KEEP_DEFAULT : T::parse_int(keep_text);
    if (keep < 2 || keep > 30) return err("Keep 2 to 30 releases.");
    const std::string path_text = T::strip(field(get, "health_path"));
    const std::string path = path_text.empty() ? std::string("/") : path_text;
    if (!path_re.fullmatch(path)) return err("Health check path: e.g. / or /up");
    std::string status = field(get, "health_status");
    status = T::strip(status.empty() ? "200-399" : status);
    if (!status_re.fullmatch(status)) return err("Expected status: e.g. 200 or 200-399");
    const bool snapshot = get.flag("snapshot");
    const bool enabled = get.flag("health_enabled");
    C::update_state([&](Json& st) -> Json {
        A::AppRef app = A::get_app(st, sid);
        // Only a missing or wrongly typed entry is replaced. An existing one is changed in place,
        // because the webhook credentials, mode, history and release details live in the same
        // object.
        if (!app.rec.contains("deploy") || !app.rec["deploy"].is_object()) app.rec["deploy"] = Json::object();
        Json& dep = app.rec["deploy"];
        dep["keep"] = keep;
        dep["snapshot"] = snapshot;
        // The health object is replaced as a whole, so a further key stored in it would be lost;
        // the number of tries is fixed at 3.
        dep["health"] = Json{{"enabled", enabled}, {"path", path}, {"status", status}, {"tries", 3}};
        return nullptr;
    });
    return ok(nullptr, "Deploy settings saved");
}

Json rollback(Request& get) {
    const std::string sid = get.sid();
    const std::string release = field(get, "release");
    if (!D::is_release_name(release)) return err("Pick a release.");
    const Json job = J::start("rollback", sid, Json{{"release", release}}, "Roll back to " + release);
    return job_reply(job);
}

Json release_delete(Request& get) {
    const std::string sid = get.sid();
    const std::string release = field(get, "release");
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    bool listed = false;
    // The name becomes part of a path that is removed, so it must both have the form of a release
    // name and appear in this site's own list.
    if (D::is_release_name(release))
        for (const auto& r : D::releases(app.site)) listed = listed || r == release;
    if (!listed) return err("Release not found.");
    if (D::current_release(app.site) == release) return err("That release is live. Roll back to another one first.");
    // Jobs such as a deploy or rollback work with the same releases, so removal is refused while
    // one is running for this app.
    if (!J::running_for(sid).is_null()) return err("A job is running for this app.");
    D::remove_release(app.site, release);
    // The folder itself is looked at again to decide the reply. lstat does not follow links, so
    // even a dangling link left under that name counts as not removed.
    struct stat s;
    if (::lstat((D::site_base(app.site) + "/releases/" + release).c_str(), &s) == 0)
        return err("Release " + release + " could not be removed completely.");
    return ok(nullptr, "Release " + release + " removed");
}

Json snapshot_now(Request& get) {
    const std::string sid = get.sid();
    return job_reply(J::start("snapshot", sid, Json::object(), "Database snapshot"));
}

Json snapshot_restore(Request& get) {
    const std::string sid = get.sid();
    const std::string snap = field(get, "snapshot");
    return job_reply(J::start("restore_db", sid, Json{{"snapshot", snap}}, "Restore database snapshot " + snap));
}

Json snapshot_delete(Request& get) {
    static const qm::Regex id_re(R"(^\d{8}-\d{6}-[A-Za-z0-9_.\-]+$)");
    const std::string sid = get.sid();
    const std::string snap = field(get, "snapshot");
    // The id goes into a file path below. The pattern admits no slash, so the path stays directly
    // inside the app's snapshot folder.
    if (!id_re.fullmatch(snap)) return err("bad snapshot");
    const std::string path = D::snap_dir(sid) + "/" + snap + ".sql.gz";
    // A file that is already gone counts as deleted, so repeating the request succeeds; every
    // other failure is thrown with its errno.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
    return ok(nullptr, "Snapshot deleted");
}

}  // namespace qm::api
