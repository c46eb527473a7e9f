/*
 * Puts Laravel apps into the panel's state, each as a record under "apps" whose key is the
 * website's id as text. adopt works on a website that exists and finishes within the request,
 * while create_app has the website made and hands the app's code to a job. Both check their input
 * first, write the record inside a state update, and only then do the work that follows from it. A
 * refusal leaves either as an err reply or as a thrown UserError.
 */
#include "adopt.hpp"


#include <cerrno>
#include <optional>

#include "qm_api/new_site.hpp"
#include "qm_api/tables.hpp"
#include "qm_apps/apps.hpp"
#include "qm_apps/discovery.hpp"
#include "qm_apps/git.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/util.hpp"
#include "qm_jobs/start.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace J = qm::jobs;

using qm::text::at;
using qm::text::text_of;

namespace {

std::string join(const Json& notes) {
    std::string s;
    // Each note must be a string, or get throws. Two notes "a" and "b" give "a, b".
    for (const auto& n : notes) s += (s.empty() ? "" : ", ") + n.get<std::string>();
    return s;
}

// What a checkout tells of itself, as the record keeps it. Its remote and
// branch are the checkout owner's words: an address the repository check
// refuses (an option, an ext:: command) or a branch that is no branch name
// is never stored for later fetches to run.
void take_git(Json& git, const std::string& d, const std::string& user, const std::string& php) {
    Json info = A::git_info(d, user, php);
    // Anything but an object is replaced by an empty one, so the lookups below find no keys and
    // the defaults stand.
    if (!info.is_object()) info = Json::object();
    std::string repo, branch = "main";
    try {
        // A missing remote is checked as an empty text. A refused one ends as an empty repo, and
        // the adoption goes on without it.
        repo = A::check_repo(info.contains("remote") ? text_of(info["remote"]) : "");
    } catch (const UserError&) {
        repo.clear();
    }
    if (info.contains("branch") && C::truthy(info["branch"])) {
        try {
            branch = A::check_branch(text_of(info["branch"]));
        } catch (const UserError&) {
            branch = "main";
        }
    }
    git["repo"] = repo;
    git["branch"] = branch;
}

}  // namespace

Json adopt(Request& get) {
    const std::string asked = get.sid();
    const C::SiteInfo site = C::aa_site(asked);
    if (site.is_null()) return err("Website not found.");
    // The website's own id, not the text sent: "007" or "٧" name website 7.
    const long long id = at(site, "id").get<long long>();
    const std::string sid = std::to_string(id);
    const std::string path = text_of(at(site, "path")), name = text_of(at(site, "name"));
    const std::string d = A::find_app_dir(site);
    // An empty result is how find_app_dir says that it found no app.
    if (d.empty())
        return err("No Laravel app (artisan file) was found in " + path +
                   ". Upload the app first, or create a new app.");
    const std::string php = C::site_php(name);
    if (php.empty() || php == "00") return err(name + " is a static site. Pick a PHP version for it in aaPanel first.");
    const std::string user = C::site_user(sid).first;

    Json notes = Json::array();
    // The test for an existing record runs inside the update, so two requests for one website
    // cannot both pass it. It also comes before web.set, so an app already managed has nothing
    // changed.
    A::update_state_web_root([&](Json& st, A::WebRootChange& web) -> Json {
        if (st["apps"].contains(sid)) throw UserError("That app is already managed.");
        Json rec = A::new_record(site, d, "adopt");
        if (C::is_dir(d + "/.git")) take_git(rec["git"], d, user, php);
        // web.set needs the whole record, so it runs before the move two steps down empties rec.
        // If it throws, no record has been put into st.
        for (auto& c : web.set(site, d, rec)) notes.push_back(std::move(c));
        st["apps"][sid] = std::move(rec);
        return nullptr;
    });
    // From here on the record is stored; wrappers, log folder and permissions are readied outside
    // the state update.
    C::ensure_wrappers(php);
    A::ensure_log_dir(sid, user);
    if (A::fix_permissions(d, user) != 0)
        notes.push_back("storage/ and bootstrap/cache/ made writable for " + user);
    C::log("adopted " + name + " (" + d + ")");
    Json data = Json::object();
    data["site_id"] = id;
    data["notes"] = notes;
    // The notes go out twice: as a list in the data and joined in the message, as in "Laravel app
    // added: a, b".
    const std::string msg = notes.empty() ? "Laravel app added" : "Laravel app added: " + join(notes);
    return ok(std::move(data), msg);
}

namespace {

const char* const MYSQL_BIN = "/www/server/mysql/bin/mysql";

// Control characters would reach the .env line the job writes.
bool has_control(const std::string& s) {
    // The bytes must be read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

// Whatever can be refused is tested before add_site, so a refusal leaves no website behind. After
// that the order is website, database, record, job, as each step uses the website's id or the
// record made before it.
Json create_app(Request& get) {
    const std::string domain = domain_field(get);
    const std::string php = text_field(get, "php");
    const std::string source = text_field(get, "source", "fresh");

    if (!DOMAIN_RE().fullmatch(domain)) return err("Enter a domain name, e.g. shop.example.com");
    bool installed = false;
    // The version must equal an installed one exactly; an empty field matches none unless the list
    // holds an empty entry.
    for (const auto& v : C::installed_php()) installed = installed || v == php;
    if (!installed) return err("Pick an installed PHP version.");
    if (source != "fresh" && source != "git" && source != "empty") return err("Pick where the code comes from.");
    std::string repo, branch = "main";
    if (source == "git") {
        const Json r = get.arg("repo");
        // A null or empty repo becomes "" and gets the plain message below, while an address
        // check_repo refuses leaves the function as its UserError.
        repo = A::check_repo(C::truthy(r) ? text_of(r) : "");
        if (repo.empty()) return err("Enter the repository address.");
        const Json b = get.arg("branch");
        branch = A::check_branch(C::truthy(b) ? text_of(b) : "main");
    }
    const std::string version = text::strip(text_field(get, "version"));
    static const qm::Regex version_re(R"(^[\^~]?\d+(\.\d+){0,2}(\.\*)?$)");
    if (!version.empty() && !version_re.fullmatch(version))
        return err("Laravel version: e.g. 12 or ^11.0 (empty = the latest).");
    const bool want_db = get.flag("db");
    const std::string app_name = text::slice(text_field(get, "app_name"), 0, 60);

    // Held from the name test until the record is written, so two requests
    // for one domain cannot both find it free.
    C::Lock held("create-" + domain);
    if (!site_named(domain).is_null())
        return err("A website called " + domain + " already exists in aaPanel. Use \"Add existing site\" for it.");
    if (source == "git" && !C::git_ok()) return err("git is not installed on this server.");
    const std::string folder = site_folder(domain);
    // A folder that exists but is empty is accepted.
    if (C::exists(folder) && has_entries(folder)) return err(folder + " already exists and is not empty.");

    Json kw = site_keywords(domain, php, "Laravel (Quillmoor)");
    // Stays empty when no database is asked for; the reply below tells the two cases apart by
    // that.
    Json db = Json::object();
    if (want_db) {
        if (!C::exists(C::rooted(MYSQL_BIN)))
            return err("MySQL is not installed in aaPanel. Install it, or create the app without a database.");
        db = want_database(kw, domain);
    }
    // Tested while nothing has been made yet, on the name already cut to 60.
    if (has_control(app_name))
        return err("The app name must not hold control characters (line breaks, tabs and the like).");

    // A website that exists counts as made, whatever the answer says.
    const auto made = add_site(kw, domain);
    const C::SiteInfo& site = made.first;
    if (site.is_null()) return err("aaPanel could not create the website: " + made.second);
    const long long id = at(site, "id").get<long long>();
    // Waits for add_site because it needs the new website's id.
    if (want_db) db = site_database(id, std::move(db));
    const std::string sid = std::to_string(id);
    // The record is stored as "creating" before the job starts, so the job's website id already
    // has one. Repo and branch are set for a git source alone; otherwise they stay as new_record
    // made them.
    C::update_state([&](Json& st2) -> Json {
        Json rec = A::new_record(site, text_of(at(site, "path")), "create");
        rec["status"] = "creating";
        if (source == "git") {
            rec["git"]["repo"] = repo;
            rec["git"]["branch"] = branch;
        }
        st2["apps"][sid] = std::move(rec);
        return nullptr;
    });
    // The record now exists, so the name no longer needs holding while the job is started.
    held.release();

    A::ensure_log_dir(sid, C::site_user(sid).first);
    const std::string title = source == "fresh" ? "Create Laravel app"
                              : source == "git" ? "Clone " + repo
                                                : "Prepare empty app folder";
    // All sources send the same keys. Without git, repo is "" and branch "main"; an empty version
    // means the latest.
    Json params = Json::object();
    params["source"] = source;
    params["repo"] = repo;
    params["branch"] = branch;
    params["version"] = version;
    params["php"] = php;
    params["db"] = db;
    params["app_name"] = app_name;
    const Json job = J::start("create", sid, params, title);
    C::log("create " + domain + " (" + source + ")");

    Json data = Json::object();
    data["site_id"] = id;
    data["job"] = job["id"];
    if (db.empty()) {
        data["db"] = nullptr;
    } else {
        data["db"] = Json::object();
        // Only name and user are copied, so the password in db stays out of the reply.
        data["db"]["name"] = db["name"];
        data["db"]["user"] = db["user"];
    }
    return ok(std::move(data), "Website created. Setting up the app...");
}

}  // namespace qm::api
