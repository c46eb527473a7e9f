#include "units.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

void sysctl(std::vector<std::string> args) { C::systemctl(args, false); }

std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

void remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
}

bool wanted_on(const Json& w) {
    auto it = w.find("enabled");
    return it != w.end() && T::truthy(*it);
}

}  // namespace

const std::string& WANTS_DIR() {
    static const std::string p = C::rooted("/etc/systemd/system/multi-user.target.wants");
    return p;
}

std::vector<long long> instances(const Json& site_id, const Json& wid) {
    static const Regex num_at_end(R"(@(\d+)\.service$)");
    const std::string base = unit_base(site_id, wid);
    std::set<long long> found;
    const std::string pat = base + "@*.service";
    for (const auto& name : folder_names(WANTS_DIR())) {
        if (::fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        if (auto m = num_at_end.find(WANTS_DIR() + "/" + name))
            if (auto n = T::try_int(m->str(1))) found.insert(*n);
    }
    const C::CommandResult r = C::systemctl({"list-units", "--all", "--plain", "--no-legend", base + "@*"}, false);
    // "<base>@<digits>.service" anywhere in the line: the columns after it do not matter
    const std::string head = base + "@";
    for (const auto& line : T::splitlines(r.out)) {
        for (size_t at = line.find(head); at != std::string::npos; at = line.find(head, at + 1)) {
            size_t i = at + head.size(), j = i;
            while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
            if (j > i && line.compare(j, 8, ".service") == 0) {
                if (auto n = T::try_int(line.substr(i, j - i))) found.insert(*n);
                break;
            }
        }
    }
    return {found.begin(), found.end()};
}

void apply_worker(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php,
                  const Json& wid, const Json& w, bool restart) {
    const Json site_id = need(site, "id");
    ensure_slice();
    qm::apps::ensure_log_dir(site_id, user);
    const bool changed = write_if_changed(unit_file(site_id, wid), worker_unit_text(site, d, user, php, wid, w));
    if (changed) sysctl({"daemon-reload"});
    const long long want = wanted_on(w) ? whole(need(w, "processes"), "processes") : 0;
    const std::vector<long long> known = instances(site_id, wid);
    const std::string base = unit_base(site_id, wid);
    for (auto it = known.rbegin(); it != known.rend(); ++it)
        if (*it < 1 || *it > want) sysctl({"disable", "--now", instance_unit(base, *it)});
    const std::set<long long> known_set(known.begin(), known.end());
    for (long long n = 1; n <= want; ++n) {
        const std::string u = instance_unit(base, n);
        if (known_set.count(n) && changed && restart) {
            sysctl({"enable", u});
            sysctl({"restart", u});
        } else {
            sysctl({"enable", "--now", u});
        }
    }
}

void remove_worker(const Json& site_id, const Json& wid) {
    const std::string base = unit_base(site_id, wid);
    for (long long n : instances(site_id, wid)) sysctl({"disable", "--now", instance_unit(base, n)});
    remove_file(unit_file(site_id, wid));
    sysctl({"daemon-reload"});
    sysctl({"reset-failed", base + "@*"});
}

void restart_workers(const Json& site_id, const Json& workers) {
    if (!workers.is_object()) return;
    for (auto it = workers.begin(); it != workers.end(); ++it) {
        // a deploy must not start a worker the admin stopped
        if (it->is_object() && it->contains("enabled") && !T::truthy((*it)["enabled"])) continue;
        const std::string base = unit_base(site_id, it.key());
        for (long long n : instances(site_id, it.key())) sysctl({"restart", instance_unit(base, n)});
    }
}

void apply_app(const SiteInfo& site, const Json& a, const std::string& user, const std::string& php, bool restart) {
    const Json& dir = need(a, "dir");
    const std::string d = dir.is_string() ? dir.get<std::string>() : T::py_str(dir);
    if (auto ws = a.find("workers"); ws != a.end() && ws->is_object())
        for (auto it = ws->begin(); it != ws->end(); ++it) apply_worker(site, d, user, php, it.key(), *it, restart);
    Json enabled = false;
    if (auto s = a.find("scheduler"); s != a.end() && s->is_object() && s->contains("enabled")) enabled = (*s)["enabled"];
    apply_scheduler(site, d, user, php, enabled);
}

void remove_app(const Json& site_id, const Json& a) {
    std::vector<std::string> ids;
    if (auto ws = a.find("workers"); ws != a.end() && ws->is_object())
        for (auto it = ws->begin(); it != ws->end(); ++it) ids.push_back(it.key());
    for (const auto& wid : ids) remove_worker(site_id, wid);
    const std::string cron = cron_file(site_id);
    if (C::exists(cron)) remove_file(cron);
    static const Regex wid_of(R"(-w(\d+)@\.service$)");
    const std::string pat = "quillmoor-" + C::site_key(site_id) + "-w*@.service";
    const std::string dir = C::paths().UNIT_DIR;
    for (const auto& name : folder_names(dir)) {
        if (::fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        if (auto m = wid_of.find(dir + "/" + name)) remove_worker(site_id, m->str(1));
    }
}

}  // namespace qm::procs
