#include "convert_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "layout_records.hpp"
#include "qm_apps/env_save.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/state.hpp"
#include "qm_deploy/convert.hpp"
#include "qm_deploy/health.hpp"
#include "qm_deploy/php_reload.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_deploy/settings.hpp"
#include "qm_procs/names.hpp"
#include "qm_procs/scheduler.hpp"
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

// Nothing runs from the folder while it is taken apart: every known instance
// of every worker is stopped (not disabled) and the scheduler file removed.
void stop_app(const JobContext& c) {
    auto ws = c.rec.find("workers");
    if (ws != c.rec.end() && ws->is_object()) {
        const Json& id = c.site.at("id");
        std::vector<std::string> units;
        for (auto it = ws->begin(); it != ws->end(); ++it)
            for (long long n : P::instances(id, it.key())) units.push_back(P::instance_unit(P::unit_base(id, it.key()), n));
        if (!units.empty()) {
            units.insert(units.begin(), "stop");
            C::systemctl(units);
        }
    }
    P::apply_scheduler(c.site, c.dir, c.user, c.php, false);
}

// Workers and scheduler as the saved record wants them (its dir included).
void apply_saved(const JobContext& c) {
    Json st = C::load_state();
    P::apply_app(c.site, record_of(st, c.site), c.user, c.php, true);
}

void artisan(const Json& job, const JobContext& c, const char* cmd, const std::string& cwd) {
    step(job, c.user, {"php", "artisan", cmd, "--no-interaction"}, cwd, c.php, 300);
}

bool config_cached(const std::string& d) { return C::exists(d + "/bootstrap/cache/config.php"); }

void convert_record(Json& rec, const std::string& newdir, const std::string& name) {
    rec["dir"] = newdir;
    if (!rec.contains("deploy") || !rec["deploy"].is_object()) rec["deploy"] = Json::object();
    Json& dep = rec["deploy"];
    dep["mode"] = "releases";
    if (!dep.contains("keep")) dep["keep"] = D::KEEP_DEFAULT;
    if (!dep.contains("snapshot")) dep["snapshot"] = true;
    if (!dep.contains("health")) dep["health"] = D::health_defaults();
    if (!dep.contains("meta") || !dep["meta"].is_object()) dep["meta"] = Json::object();
    dep["meta"][name] = Json{{"commit", "first release (code that was running)"}, {"at", now_s()}};
    if (!rec.contains("git") || !rec["git"].is_object()) rec["git"] = Json::object();
    Json& git = rec["git"];
    auto s = git.find("script");
    if (s != git.end() && !s->is_null() && text::text_of(*s).rfind("composer install", 0) == 0)
        git["script"] = D::DEFAULT_RELEASE_SCRIPT;
}

// How long the job gathers again what requests still served from the old
// folder write into its storage, and how often it looks.
constexpr std::chrono::milliseconds GATHER_FOR{5000}, GATHER_EVERY{500};

// A storage folder made again in the website folder after the move (by a
// request served from the old folder meanwhile) joins shared/storage, again
// while it fills, for GATHER_FOR at most. The log names every entry kept
// beside a taken name and how many entries stay behind, so the
// administrator finds all the app wrote.
void gather_stray_storage(const Json& site, const std::function<void(const std::string&)>& say) {
    const std::string base = D::site_base(site);
    const auto until = std::chrono::steady_clock::now() + GATHER_FOR;
    std::vector<std::string> kept;
    std::string failed;
    long long left = 0;
    for (;;) {
        try {
            D::gather_stray_storage(site, &kept);
            failed.clear();
        } catch (const std::exception& e) {
            failed = e.what();
        }
        try {
            left = D::stray_storage_entries(site);
        } catch (const std::exception& e) {
            left = -1;
            failed = e.what();
        }
        if (left == 0 || std::chrono::steady_clock::now() + GATHER_EVERY > until) break;
        std::this_thread::sleep_for(GATHER_EVERY);
    }
    D::say_kept(base + "/shared", kept, say);
    if (!failed.empty()) say("Left " + base + "/storage in place: it could not join shared/storage (" + failed + ").");
    if (left == 0)
        say("Nothing the app wrote meanwhile is left in " + base + "/storage.");
    else if (left > 0)
        say(std::to_string(left) + (left == 1 ? " entry" : " entries") + " the app wrote after the move stay in " +
            base + "/storage, which it no longer reads (it now uses " + base + "/shared/storage).");
}

// A layout move's record update, which either lands or leaves the record and
// the website as they were. edit points the website at the new folder
// through the object it is handed; when the state then cannot be saved, the
// website gets its running folder and rewrite back. An error raised once the
// file was replaced (a failed sync of its folder) counts as landed when the
// saved record shows the update.
void save_move(const JobContext& c, const std::function<void(Json&, A::WebRootChange*)>& edit,
               const std::function<bool(const Json&)>& landed, const std::function<void(const std::string&)>& say) {
    A::update_state_web_root(
        [&](Json& st2, A::WebRootChange& web) -> Json {
            edit(st2, &web);
            return nullptr;
        },
        [&](const Json& saved) {
            Json st = saved;
            return landed(record_of(st, c.site));
        },
        say);
}

// What a failed move left, in the job's log. True when the app's files are
// where the saved record says, so its workers may run again.
bool after_failed_move(const D::Undone& u, const std::function<void(const std::string&)>& say,
                       const std::string& back_in) {
    if (!u.stuck.empty()) {
        say("Could not move everything back into " + back_in + " (" + u.stuck +
            "); the workers and the scheduler stay stopped.");
        return false;
    }
    if (u.back) say("Moved everything back into " + back_in + "; the app runs from there as before.");
    return true;
}

// The app's .env lock, held by a move from before it looks at .env until the
// record names the new folder. A save that holds it past the wait (its cache
// rebuild can be long) makes the move fail before anything moved.
std::unique_ptr<C::Lock> hold_env(const JobContext& c) {
    const Json wait = C::limit_knob("QM_ENV_MOVE_WAIT", (int)A::ENV_MOVE_WAIT);
    try {
        return std::make_unique<C::Lock>(A::env_lock(c.site.at("id")), wait.get<double>());
    } catch (const LockBusy&) {
        throw UserError("A .env save is running for this app; nothing was moved. Try again in a moment.");
    }
}

}  // namespace

Json do_convert(Json& job) {
    JobContext c = ctx(job);
    auto say_ = log_writer(job);
    std::string name;
    D::Undone undone;
    bool moved = false;   // past the conversion: the saved record names current
    std::unique_ptr<C::Lock> env_held;
    // A cancel while the app's entries move waits until they have moved or
    // are back, and the app runs again.
    std::optional<StopHold> hold;
    try {
        stop_app(c);
        // No save of .env lands between the look at .env and the record
        // naming the release: it would be moved, or replaced by the link.
        env_held = hold_env(c);
        hold.emplace();
        const D::Recovered recovered = D::recover_move(c.site, c.rec, c.user, say_);
        const bool cached = config_cached(c.dir);
        const Json paths = D::release_paths(c.site);
        const std::string newdir = paths["current"].get<std::string>();
        Json changed = Json::array();
        std::exception_ptr web;
        // The record follows the disk in one update made while the new layout
        // stands; when it cannot be saved, the conversion takes the move back.
        auto commit = [&](const std::string& nm) {
            save_move(
                c,
                [&](Json& st2, A::WebRootChange* web_undo) {
                    Json& rec = record_of(st2, c.site);
                    convert_record(rec, newdir, nm);
                    web = web_root_after_move(c.site, newdir, rec, &changed, web_undo);
                },
                [&](const Json& rec) {
                    return rec.value("dir", Json()) == Json(newdir) && rec.contains("deploy") &&
                           rec["deploy"].is_object() && rec["deploy"].contains("meta") &&
                           rec["deploy"]["meta"].is_object() && rec["deploy"]["meta"].contains(nm);
                },
                say_);
        };
        // a move that a kill cut once it was recorded stands: its release is the job's
        name = recovered.completed == "convert"
                   ? recovered.release
                   : D::convert(c.site, c.rec, c.user, c.php, say_, commit, &undone, stop_requested);
        moved = true;
        if (stop_requested()) {
            // the move stands: the app runs from it before the runner stops
            D::reload_php(c.site, c.php);
            apply_saved(c);
            say_("Stopped by the admin once the move stood; the app runs from " + newdir + ".");
        }
        hold.reset();
        const std::string rel = paths["releases"].get<std::string>() + "/" + name;
        if (web) std::rethrow_exception(web);
        std::string labels;
        for (const auto& l : changed) labels += (labels.empty() ? "" : ", ") + text::text_of(l);
        say_("Web root: " + (labels.empty() ? std::string("unchanged") : labels));
        // What the move made in shared/storage (its own folder and missing
        // parents of the skeleton, as root) is the site user's before the
        // app clears and rebuilds its caches there.
        A::fix_permissions(rel, c.user);
        artisan(job, c, "optimize:clear", rel);
        // A save that waited would rebuild the config cache beside this one.
        if (cached) artisan(job, c, "optimize", rel);
        env_held.reset();
        D::reload_php(c.site, c.php);
        apply_saved(c);
    } catch (...) {
        env_held.reset();
        // Workers run again only from a folder that holds the app: the one
        // the saved record names.
        if (moved || after_failed_move(undone, say_, D::site_base(c.site))) {
            try {
                apply_saved(c);
            } catch (...) {
                // best effort: the job's own failure is what it reports
            }
        }
        hold.reset();
        throw;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    gather_stray_storage(c.site, say_);
    say_("Workers and the scheduler now use " + D::release_paths(c.site)["current"].get<std::string>() + ".");
    const Json cfg{{"health", Json{{"path", "/"}, {"status", "200-399"}, {"tries", 3}}}};
    auto [ok, why] = D::health_check(c.site, cfg, say_);
    if (!ok)
        say_("Warning: the site does not answer as before (" + why +
             "). Check it, or switch back to one folder in the Deploy tab.");
    return Json{{"release", name}};
}

Json do_unconvert(Json& job) {
    JobContext c = ctx(job);
    auto say_ = log_writer(job);
    const std::string target = D::site_base(c.site);
    const std::string cur = D::current_release(c.site);
    std::exception_ptr web;
    D::Undone undone;
    std::unique_ptr<C::Lock> env_held;
    // Saved before the layout is removed: when it cannot be, the release
    // gets its files back and the record keeps naming current.
    auto commit = [&] {
        save_move(
            c, [&](Json& st2, A::WebRootChange* web_undo) { web = unconvert_record(st2, c.site, target, web_undo); },
            [&](const Json& rec) {
                return rec.value("dir", Json()) == Json(target) && rec.contains("deploy") &&
                       rec["deploy"].is_object() && rec["deploy"].value("mode", Json()) == Json("inplace");
            },
            say_);
    };
    bool moved = false;   // the saved record names the website folder
    std::optional<StopHold> hold;   // as in do_convert
    try {
        stop_app(c);
        // .env comes back from shared/ into the website folder: no save lands
        // in between, until the record names that folder.
        env_held = hold_env(c);
        hold.emplace();
        const D::Recovered recovered = D::recover_move(c.site, c.rec, c.user, say_);
        const bool cached = config_cached(c.dir);   // current is gone after the move
        if (recovered.completed != "unconvert")
            D::unconvert(c.site, c.rec, c.user, say_, commit, &undone, stop_requested);
        moved = true;
        if (stop_requested()) {
            D::reload_php(c.site, c.php);
            apply_saved(c);
            say_("Stopped by the admin once the move stood; the app runs from " + target + ".");
        }
        hold.reset();
        if (web) std::rethrow_exception(web);
        artisan(job, c, "optimize:clear", target);
        // A save that waited would rebuild the config cache beside this one.
        if (cached) artisan(job, c, "optimize", target);
        env_held.reset();
        D::reload_php(c.site, c.php);
        apply_saved(c);
    } catch (...) {
        env_held.reset();
        // Unless an entry of a move that had begun was left out, the app runs
        // again from the folder the saved record names.
        if (moved || !undone.began ||
            after_failed_move(undone, say_, D::release_paths(c.site)["releases"].get<std::string>() + "/" + cur)) {
            try {
                apply_saved(c);
            } catch (...) {
                // best effort: the job's own failure is what it reports
            }
        }
        hold.reset();
        throw;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    C::remove_tree(target + "/releases");
    C::remove_tree(target + "/shared");
    A::fix_permissions(target, c.user);
    return Json{{"dir", target}};
}

}  // namespace qm::jobs
