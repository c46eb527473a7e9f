/*
 * Carries worker records over into systemctl calls and clears them away again. The work rests on
 * known_instances, which joins the enablement links with the units systemd has loaded, so an
 * instance that is enabled but stopped, or running but not enabled, is still found. apply_worker
 * compares those numbers with the wanted range 1..processes, while the remove and restart paths
 * act on the whole list. Order matters: a unit file is written and reloaded before instances are
 * started, and instances are looked up before they are disabled. apply_app and remove_app run the
 * same steps for a whole app and also handle its scheduler.
 */
#include "units.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fnmatch.h>
#include <set>

#include "files.hpp"
#include "names.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/run.hpp"
#include "scheduler.hpp"
#include "unit_text.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

namespace {

// Drops the command's result, so callers go on to their next step whatever systemctl returned.
void sysctl(std::vector<std::string> args) { C::systemctl(args, false); }

// A folder that cannot be opened gives an empty list. The list holds "." and ".." too, which the
// callers' name patterns filter out; sorting makes the order independent of readdir.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A file that is already gone counts as removed, so a removal can be repeated; other errors are
// thrown.
void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
}

// A record without "enabled" counts as off here, whereas restart_workers passes over a worker only
// when the key is present and falsy.
bool wanted_on(const Json& w) {
    auto it = w.find("enabled");
    return it != w.end() && T::truthy(*it);
}

}  // namespace

// Worked out on first use and then kept for the life of the process.
const std::string& WANTS_DIR() {
    static const std::string p = C::rooted("/etc/systemd/system/multi-user.target.wants");
    return p;
}

namespace {

// Known instance numbers of several workers of one app, each ascending:
// enablement links and one list-units naming every worker's pattern.
std::vector<std::vector<long long>> known_instances(const Json& site_id, const std::vector<Json>& wids) {
    static const Regex num_at_end(R"(@(\d+)\.service$)");
    std::vector<std::string> bases;
    for (const auto& wid : wids) bases.push_back(unit_base(site_id, wid));
    // One set per worker, in the order of wids; callers pair the result with wids by index. A set
    // also merges an instance that is both linked and loaded.
    std::vector<std::set<long long>> found(bases.size());
    if (bases.empty()) return {};
    const std::vector<std::string> links = folder_names(WANTS_DIR());
    for (size_t b = 0; b < bases.size(); ++b) {
        const std::string pat = bases[b] + "@*.service";
        for (const auto& name : links) {
            if (::fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
            if (auto m = num_at_end.find(WANTS_DIR() + "/" + name))
                if (auto n = T::try_int(m->str(1))) found[b].insert(*n);
        }
    }
    // --all is needed to see loaded instances that are inactive.
    std::vector<std::string> args{"list-units", "--all", "--plain", "--no-legend"};
    for (const auto& base : bases) args.push_back(base + "@*");
    const C::CommandResult r = C::systemctl(args, false);
    // "<base>@<digits>.service" anywhere in the line: the columns after it do not matter
    for (const auto& line : T::splitlines(r.out)) {
        for (size_t b = 0; b < bases.size(); ++b) {
            // The "@" closes the base, so a worker whose base is the beginning of another's does
            // not claim that one's instances.
            const std::string head = bases[b] + "@";
            bool hit = false;
            for (size_t at = line.find(head); at != std::string::npos && !hit; at = line.find(head, at + 1)) {
                size_t i = at + head.size(), j = i;
                while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
                // At least one digit is required, so the bare template "<base>@.service" is not
                // taken for an instance. If the test fails, the search goes on further along the
                // line.
                if (j > i && line.compare(j, 8, ".service") == 0) {
                    if (auto n = T::try_int(line.substr(i, j - i))) found[b].insert(*n);
                    hit = true;
                }
            }
            if (hit) break;
        }
    }
    std::vector<std::vector<long long>> out;
    for (const auto& f : found) out.emplace_back(f.begin(), f.end());
    return out;
}

// One systemctl call naming every unit (none when there is no unit).
void sysctl_units(std::vector<std::string> args, const std::vector<std::string>& units) {
    // Some systemctl verbs act on everything when no unit is named: a bare reset-failed would
    // clear the failed state of every unit.
    if (units.empty()) return;
    args.insert(args.end(), units.begin(), units.end());
    sysctl(std::move(args));
}

// Stops and disables every known instance of the workers, deletes their
// units, reloads and forgets failed instances: one systemctl per step. A
// unit file that cannot be deleted is reported after the others are done.
void remove_workers(const Json& site_id, const std::vector<Json>& wids) {
    // Must come first: disabling removes the very links this lookup reads.
    const auto known = known_instances(site_id, wids);
    std::vector<std::string> units, patterns;
    for (size_t i = 0; i < wids.size(); ++i) {
        const std::string base = unit_base(site_id, wids[i]);
        for (long long n : known[i]) units.push_back(instance_unit(base, n));
        patterns.push_back(base + "@*");
    }
    sysctl_units({"disable", "--now"}, units);
    std::exception_ptr failed;
    for (const auto& wid : wids) {
        try {
            remove_file(unit_file(site_id, wid));
        } catch (...) {
            // Keeps the first failure and lets the loop go on, so the reload and reset-failed
            // below still run before it is rethrown.
            if (!failed) failed = std::current_exception();
        }
    }
    sysctl({"daemon-reload"});
    sysctl_units({"reset-failed"}, patterns);
    if (failed) std::rethrow_exception(failed);
}

}  // namespace

// One id in gives one list out, so [0] exists even when no instance is known; the list is then
// empty.
std::vector<long long> instances(const Json& site_id, const Json& wid) { return known_instances(site_id, {wid})[0]; }

void apply_worker(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php,
                  const Json& wid, const Json& w, bool restart) {
    const Json site_id = need(site, "id");
    ensure_slice();
    qm::apps::ensure_log_dir(site_id, user);
    const bool changed = write_if_changed(unit_file(site_id, wid), worker_unit_text(site, d, user, php, wid, w));
    // Without the reload systemd would start or restart instances from the unit text it had loaded
    // before.
    if (changed) sysctl({"daemon-reload"});
    // A worker that is off wants 0 instances: every known one is then dropped, keep stays empty
    // and nothing is enabled. "processes" is read only for a worker that is on.
    const long long want = wanted_on(w) ? whole(need(w, "processes"), "processes") : 0;
    const std::vector<long long> known = instances(site_id, wid);
    const std::string base = unit_base(site_id, wid);
    std::vector<std::string> drop, keep;
    // Walks backwards to stop the highest first: with want 2 and known 1, 2, 3, 4, drop becomes 4,
    // 3.
    for (auto it = known.rbegin(); it != known.rend(); ++it)
        if (*it < 1 || *it > want) drop.push_back(instance_unit(base, *it));
    sysctl_units({"disable", "--now"}, drop);
    bool rerun = false;
    for (long long n = 1; n <= want; ++n) keep.push_back(instance_unit(base, n));
    // True when at least one known instance stays wanted; without one there is nothing to restart,
    // and enable --now is enough.
    for (long long n : known) rerun = rerun || (n >= 1 && n <= want);
    if (rerun && changed && restart) {
        // restarting an instance that is not running starts it, as --now would
        sysctl_units({"enable"}, keep);
        sysctl_units({"restart"}, keep);
    } else {
        // Starting a running unit does nothing, so when restart is false, running instances keep
        // their old settings until their next start.
        sysctl_units({"enable", "--now"}, keep);
    }
}

void remove_worker(const Json& site_id, const Json& wid) { remove_workers(site_id, {wid}); }

void restart_workers(const Json& site_id, const Json& workers) {
    if (!workers.is_object()) return;
    std::vector<Json> wids;
    for (auto it = workers.begin(); it != workers.end(); ++it) {
        // a deploy must not start a worker the admin stopped
        if (it->is_object() && it->contains("enabled") && !T::truthy((*it)["enabled"])) continue;
        wids.push_back(it.key());
    }
    if (wids.empty()) return;
    const auto known = known_instances(site_id, wids);
    std::vector<std::string> units;
    for (size_t i = 0; i < wids.size(); ++i)
        for (long long n : known[i]) units.push_back(instance_unit(unit_base(site_id, wids[i]), n));
    // restart also starts known instances that were not running, such as ones that are enabled but
    // stopped.
    sysctl_units({"restart"}, units);
}

void apply_app(const SiteInfo& site, const Json& a, const std::string& user, const std::string& php, bool restart) {
    const Json& dir = need(a, "dir");
    const std::string d = dir.is_string() ? dir.get<std::string>() : T::py_str(dir);
    // An exception from one worker ends the loop, so later workers and the scheduler are not
    // reached.
    if (auto ws = a.find("workers"); ws != a.end() && ws->is_object())
        for (auto it = ws->begin(); it != ws->end(); ++it) apply_worker(site, d, user, php, it.key(), *it, restart);
    // A record without a scheduler still reaches apply_scheduler, with false.
    Json enabled = false;
    if (auto s = a.find("scheduler"); s != a.end() && s->is_object() && s->contains("enabled")) enabled = (*s)["enabled"];
    apply_scheduler(site, d, user, php, enabled);
}

void remove_app(const Json& site_id, const Json& a) {
    std::vector<Json> wids;
    // Ids are compared as text, so record key "3" and a stray "-w3@.service" file count as one
    // worker and are removed once.
    std::set<std::string> seen;
    if (auto ws = a.find("workers"); ws != a.end() && ws->is_object())
        for (auto it = ws->begin(); it != ws->end(); ++it)
            if (seen.insert(wid_text(it.key())).second) wids.push_back(it.key());
    // stray units of the app left in the unit folder
    static const Regex wid_of(R"(-w(\d+)@\.service$)");
    // "@." directly after the id matches template files only, not numbered instances.
    const std::string pat = "quillmoor-" + C::site_key(site_id) + "-w*@.service";
    const std::string dir = C::paths().UNIT_DIR;
    for (const auto& name : folder_names(dir)) {
        if (::fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        if (auto m = wid_of.find(dir + "/" + name))
            if (seen.insert(m->str(1)).second) wids.push_back(m->str(1));
    }
    if (!wids.empty()) remove_workers(site_id, wids);
    const std::string cron = cron_file(site_id);
    if (C::exists(cron)) remove_file(cron);
}

}  // namespace qm::procs
