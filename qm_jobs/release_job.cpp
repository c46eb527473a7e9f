/*
 * Builds one release, puts it live and records how that went. do_release fetches the mirror,
 * resolves the ref to a commit, makes a marked folder, fills and builds it, then switches
 * `current` and checks the site's health. The mark is dropped once the build script has ended, and
 * end_hold is called only after the success record is saved. Until the switch a failure removes
 * the new folder; afterwards the folder stays, and a failed health check leads back to the
 * previous release if that one is still there.
 */
#include "release_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "deploy_jobs.hpp"
#include "qm_apps/git.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_deploy/health.hpp"
#include "qm_deploy/mirror.hpp"
#include "qm_deploy/php_reload.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_deploy/settings.hpp"
#include "qm_deploy/shared_links.hpp"
#include "qm_deploy/user_ini.hpp"
#include "qm_procs/units.hpp"
#include "runner.hpp"
#include "step.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace A = qm::apps;
namespace D = qm::deploy;
namespace P = qm::procs;

namespace {

// A missing key and a JSON null both give nullopt, while an empty text comes back as such; callers
// that treat the two alike test for empty themselves.
std::optional<std::string> text_member(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    return text::text_of(*it);
}

// An empty base stands for the root folder, where base + "/releases" still gives the right path
// "/releases".
C::Fd open_base(const std::string& base) {
    C::Fd b(::open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!b) throw OsError(errno, base);
    return b;
}

// releases/ of the website, made when missing; a link in its place is refused.
C::Fd releases_dir(int base, const std::string& shown) {
    // EEXIST is the usual case from the second release on; whether a real folder stands there is
    // settled by the open that follows.
    if (::mkdirat(base, "releases", 0755) != 0 && errno != EEXIST) throw OsError(errno, shown);
    C::Fd r = C::open_dir_at(base, "releases");
    // ELOOP is the fallback, so the error never carries the code 0.
    if (!r) throw OsError(errno ? errno : ELOOP, shown);
    return r;
}

// A real folder name inside the folder open at dirfd (no link).
bool real_dir_at(int dirfd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The id is captured by value, so the returned function does not depend on the caller's string.
D::Say log_say(const std::string& jid) {
    return [jid](const std::string& m) { say(jid, m); };
}

// Needed after the switch and again after a switch back, since a worker that is already running
// keeps the code it has loaded.
void restart_all(const Json& site, const Json& a) {
    const Json& w = member_obj(a, "workers");
    P::restart_workers(site.at("id"), w);
}

// Release folders whose build a cut job never finished, but the live one.
void remove_unfinished(const Json& site, int rfd, const std::string& jid) {
    for (const std::string& n : D::unfinished_releases(site)) {
        // Looked up before the removal, as nothing is left to find afterwards; a name without a
        // real folder gets no line in the log.
        const bool there = real_dir_at(rfd, n);
        try {
            D::remove_release(site, n);
        } catch (const qm::UserError&) {
            continue;   // `current` names it
        }
        if (there) say(jid, "Removed release " + n + ": its build never finished.");
    }
}

// A missing, null or empty params.ref falls back to the app's branch. Any other value has to pass
// both the pattern and plain_ref before it is returned.
std::string ref_of(const Json& job, const std::string& branch) {
    const Json& params = member_obj(job, "params");
    auto r = text_member(params, "ref");
    if (!r || r->empty()) return branch;
    static const Regex re(A::BRANCH_RE_TEXT);
    // the deploy action's own rule, so no ref of another starter reaches git as an option or a range
    if (!re.fullmatch(*r) || !D::plain_ref(*r)) throw UserError("That branch, tag or commit is not valid.");
    return *r;
}

}  // namespace

// The runner's deploy_alert searches this text for "rolled back to " and a stamp such as
// 20240131-094500, so a change of wording here would leave the alert without the release name.
std::string health_failure(const std::string& why, const std::string& rolled_back_to) {
    std::string t = "Health check failed (" + why + ")";
    if (!rolled_back_to.empty()) t += ", rolled back to " + rolled_back_to;
    return t;
}

void record_release_failure(const Json& site, const Json& rec) {
    const Json sid = site.at("id");
    C::update_state([&](Json& st) -> Json {
        D::history_add(st, sid, rec);
        return nullptr;
    });
}

void record_release_success(const Json& job, const Json& site, const std::string& name,
                            const std::string& short_commit, double t0, const Json& rec) {
    const Json sid = site.at("id");
    // Apps are keyed by text in the state, so the id 12 is looked up as "12".
    const std::string key = text::text_of(sid);
    // Named so that it can run a second time after LockBusy; it changes nothing but the state it
    // is handed.
    auto upd = [&](Json& st) -> Json {
        D::history_add(st, sid, rec);
        auto apps = st.find("apps");
        // Without this check the [key] below would create an entry for an app that was removed
        // while the job ran.
        if (apps == st.end() || !apps->is_object() || !apps->contains(key)) return nullptr;
        Json& a = (*apps)[key];
        // A value of the wrong type is replaced by an empty object here and for meta and git
        // below, because indexing a text or number by key would throw.
        if (!a.contains("deploy") || !a["deploy"].is_object()) a["deploy"] = Json::object();
        Json& dep = a["deploy"];
        if (!dep.contains("meta") || !dep["meta"].is_object()) dep["meta"] = Json::object();
        dep["meta"][name] = Json{{"commit", short_commit}, {"at", (long long)std::floor(t0)}};
        Json kept = Json::object();
        C::Fd base(::open(D::site_base(site).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        C::Fd rel = base ? C::open_dir_at(base.fd, "releases") : C::Fd();
        // Only names that are folders under releases/ are carried over. A key with a slash could
        // resolve to a folder deeper down or elsewhere, so it is dropped even when fstatat finds
        // one.
        for (auto it = dep["meta"].begin(); it != dep["meta"].end(); ++it) {
            struct stat s;
            if (rel && ::fstatat(rel.fd, it.key().c_str(), &s, 0) == 0 && S_ISDIR(s.st_mode) &&
                it.key().find('/') == std::string::npos)
                kept[it.key()] = *it;
        }
        dep["meta"] = std::move(kept);
        if (!a.contains("git") || !a["git"].is_object()) a["git"] = Json::object();
        a["git"]["last"] = Json{{"at", now_s()}, {"took", rec.contains("took") ? rec["took"] : Json(0)},
                                {"commit", short_commit}, {"job", id_of(job)}, {"ok", true}};
        return nullptr;
    };
    try {
        C::update_state(upd);
    } catch (const qm::LockBusy&) {
        try {
            C::update_state(upd);
        } catch (const qm::LockBusy& e) {
            // The switch has already happened and is not undone. As a JobError the text reaches
            // the user without a traceback.
            throw qm::JobError("Release " + name + " is live, but its record could not be saved: " + e.what());
        }
    }
}

// Settings and ref are checked before anything is fetched or made. An error raised before the try
// block goes straight to the runner and leaves no history entry, since rec is stored only by the
// catch block and the success path.
Json do_release(Json& job) {
    JobContext c = ctx(job);
    const Json& a = c.rec;
    if (!D::is_releases(a)) throw qm::JobError("This app is not set up for zero-downtime deploys.");
    const Json& git = member_obj(a, "git");
    const Json& dep = member_obj(a, "deploy");
    const std::string repo = A::check_repo(text_member(git, "repo"));
    if (repo.empty()) throw qm::JobError("Set the repository first.");
    auto b = text_member(git, "branch");
    const std::string branch = A::check_branch(b && !b->empty() ? b : std::optional<std::string>("main"));
    const std::string ref = ref_of(job, branch);
    const Json site_id = c.site.at("id");
    const Json genv = deploy_git_env(c.user, site_id);
    const double t0 = now_f();
    const Json paths = D::release_paths(c.site);
    const std::string base = paths["base"].get<std::string>();
    // Read before the switch, after which `current` names the new release. It is the target of a
    // switch back and is spared by the pruning at the end.
    const std::string prev = D::current_release(c.site);
    const std::string jid = id_of(job);

    D::StepFn st = [](const Json& j, const std::string& u, const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& p, const Json& timeout, const Json& env, const std::optional<std::string>& show) {
        step(j, u, argv, cwd, p, timeout, env, show);
    };
    const std::string mirror = D::mirror_fetch(st, job, c.user, c.site, c.php, repo, genv);
    // Resolved once, after the fetch: the export below uses the full commit, so the ref is not
    // looked up again.
    const auto [full, short_commit] = D::commit_info(c.user, c.site, c.php, ref, genv);
    say(jid, "Deploying " + short_commit + " (" + ref + ")");
    const std::string name = D::local_stamp();
    const std::string rel = base + "/releases/" + name;
    const C::UserIds ids = C::user_ids(c.user);

    // The new folder is made and handed over through descriptors: a link
    // planted as releases/ leads nowhere, and a folder the user renamed over
    // the new name meanwhile stays as it is (nor is it removed as a failed
    // release: this is before the job's clean-up).
    C::Fd bfd = open_base(base);
    C::Fd rfd = releases_dir(bfd.fd, base + "/releases");
    // Has to run before the new mark is set, or this job's own release would count as unfinished.
    remove_unfinished(c.site, rfd.fd, jid);
    // Set before the folder exists, so a job cut during the build leaves a folder that a later
    // release recognises as unfinished.
    const bool marked = D::mark_building(rfd.fd, name);
    if (::mkdirat(rfd.fd, name.c_str(), 0755) != 0) {
        // Saved first, because dropping the mark makes calls of its own that can change errno.
        const int e = errno;
        if (marked) D::drop_building_mark(rfd.fd, name);
        throw OsError(e, rel);
    }
    if (!C::chown_new_dir(rfd.fd, name.c_str(), ids.uid, ids.gid)) {
        const int e = errno;
        D::drop_building_mark(rfd.fd, name);   // what stands there is not this job's to remove
        if (e == ESTALE) throw std::runtime_error(rel + " was replaced while it was made.");
        throw OsError(e, rel);
    }

    // Filled in as the job goes on; it becomes the history entry on success and failure alike, and
    // on success also the job's result.
    Json rec = Json::object();
    rec["release"] = name;
    rec["commit"] = short_commit;
    rec["ref"] = ref;
    rec["at"] = (long long)std::floor(t0);
    rec["job"] = jid;
    {
        const Json& params = member_obj(job, "params");
        rec["trigger"] = params.contains("trigger") ? params["trigger"] : Json("panel");
    }
    // Decides in the catch block whether the new folder may be removed; snap and script_done
    // choose what is said there about the database.
    bool switched = false;
    std::optional<std::string> snap;
    D::HoldRun hold;
    bool script_done = false;   // the migration, if any, ran to its end
    try {
        // The pipe needs a shell, so the paths and the commit are quoted. git archive exports the
        // committed tree only, without a .git folder.
        const std::string cmd = "git --git-dir=" + text::shlex_quote(mirror) + " archive --format=tar " +
                                text::shlex_quote(full) + " | tar -x -C " + text::shlex_quote(rel);
        step(job, c.user, {"/bin/sh", "-c", cmd}, text::text_of(c.site.at("path")), c.php, 900, genv,
             "git archive " + short_commit + " -> releases/" + name);
        // Comes before composer and the build script, so that both find the shared .env and
        // storage in place.
        D::link_shared(rel, c.user);
        say(jid, "Linked shared/.env and shared/storage into the release.");
        {
            // composer runs only when composer.json is a regular file directly in the release; a
            // project without one goes on to the script.
            C::Fd nfd = C::open_dir_at(rfd.fd, name.c_str());
            struct stat s;
            if (nfd && ::fstatat(nfd.fd, "composer.json", &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(s.st_mode))
                step(job, c.user,
                     {"composer", "install", "--no-dev", "--prefer-dist", "--optimize-autoloader", "--no-interaction",
                      "--no-ansi"},
                     rel, c.php, 3600, genv);
        }
        D::place_user_ini(c.site, rel);
        auto sc = text_member(git, "script");
        const std::string script = sc && !sc->empty() ? *sc : D::DEFAULT_RELEASE_SCRIPT;
        // Has to come before run_script, as a snapshot taken later would already show the migrated
        // database. A value in snap is read below as a sign that the script migrates.
        snap = pre_migrate(job, a, c.site, rel, c.user, c.php, script);
        rec["snapshot"] = snap ? Json(*snap) : Json(nullptr);
        hold = D::begin_hold(site_id, snap, "deploy");
        run_script(job, c.user, rel, c.php, script, genv);
        script_done = true;
        // built: a rollback may go here from now on
        if (!D::drop_building_mark(rfd.fd, name)) throw OsError(errno, rel + D::BUILDING_SUFFIX);
        say(jid, "\nSwitching current -> releases/" + name);
        // the new `current` goes to the site user before it is renamed into place
        D::switch_release(c.site, name, C::Owner{ids.uid, ids.gid});
        // live from the rename on: the failure path must never remove it
        switched = true;
        // PHP-FPM and the workers are told only after the rename, so they come up on the new code.
        // An error from here on is recorded as a failed release although `current` has moved.
        D::reload_php(c.site, c.php);
        restart_all(c.site, a);
        const Json& health = member_obj(dep, "health");
        // A missing setting counts as on: {} runs the check, {"enabled": false} skips it.
        const bool enabled = !health.contains("enabled") || text::truthy(health["enabled"]);
        if (enabled) {
            auto [ok, why] = D::health_check(c.site, dep, log_say(jid));
            if (!ok) {
                std::string back;
                // prev is empty when no release was live before, and its folder may be gone by
                // now. In both cases the site stays on the new release and the error text names no
                // rollback.
                if (!prev.empty() && real_dir_at(rfd.fd, prev)) {
                    D::switch_release(c.site, prev, C::Owner{ids.uid, ids.gid});
                    D::reload_php(c.site, c.php);
                    restart_all(c.site, a);
                    rec["rolled_back"] = prev;
                    back = prev;
                    std::string line = "Health check failed (" + why + "): rolled back to releases/" + prev + ".";
                    if (snap)
                        line += " The database was migrated; restore snapshot " + D::own_hold(hold).value_or(*snap) +
                                " in the Deploy tab if the old code needs the old schema.";
                    say(jid, line);
                }
                // Thrown inside the try so that the catch block records it. switched stays true,
                // so the folder of the failed release is kept even after a switch back.
                throw qm::JobError(health_failure(why, back));
            }
        }
    } catch (...) {
        // Kept so that the original error can be rethrown after the inner try blocks; the runner
        // goes by its type when it decides on a traceback.
        std::exception_ptr failure = std::current_exception();
        std::string msg;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            msg = e.what();
        } catch (...) {
            msg = "unknown error";
        }
        std::string note;
        // Joins two sentences: after "It failed." only a space is added, after "It failed" a full
        // stop and a space.
        if (snap && script_done) note = (!msg.empty() && msg.back() == '.' ? " " : ". ") + D::held_state_sentence(hold);
        else if (snap) note = " The database may be partly migrated, and " + D::earlier_state_text(hold);
        msg += note;
        rec["ok"] = false;
        rec["error"] = text::slice(msg, 0, 500);
        rec["took"] = (long long)std::floor(now_f() - t0);
        if (!switched) {
            bool removed = true;
            try {
                D::remove_release(c.site, name);
            } catch (const std::exception&) {
                removed = false;   // `current` names it: it stays
            }
            if (removed)
                say(jid, "The new release was removed; the site kept running releases/" + (prev.empty() ? "-" : prev) + ".");
        }
        record_release_failure(c.site, rec);
        if (!note.empty()) rethrow_noting(failure, jid, note);
        std::rethrow_exception(failure);
    }

    rec["ok"] = true;
    rec["took"] = (long long)std::floor(now_f() - t0);
    // "3" gives 3 and 2.9 gives 2; a missing or falsy value, or one that comes out as 0 such as
    // 0.5, gives the default.
    long long keep = D::KEEP_DEFAULT;
    if (auto k = dep.find("keep"); k != dep.end() && text::truthy(*k)) {
        if (k->is_number_integer()) keep = k->get<long long>();
        else if (k->is_number()) keep = (long long)k->get<double>();
        else keep = text::parse_int(text::text_of(*k));
        if (keep == 0) keep = D::KEEP_DEFAULT;
    }
    const std::vector<std::string> names = D::releases(c.site);
    // With keep 3 and five names, those at index 3 and 4 go, unless one is the new or the previous
    // release, so more than keep can remain. A negative keep starts at 0 and spares just those
    // two.
    for (std::size_t i = keep < 0 ? 0 : (std::size_t)keep; i < names.size(); ++i) {
        const std::string& old = names[i];
        if (old == name || old == prev) continue;
        try {
            D::remove_release(c.site, old);
        } catch (const qm::UserError&) {
            continue;   // `current` was pointed there meanwhile
        }
        say(jid, "Removed old release " + old);
    }
    // Follows the pruning, so the meta entries of the folders just removed are dropped in the same
    // update.
    record_release_success(job, c.site, name, short_commit, t0, rec);
    // Not reached when the record could not be saved, as the call above then throws.
    D::end_hold(hold);
    return rec;
}

}  // namespace qm::jobs
