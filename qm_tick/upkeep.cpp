#include "upkeep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "log_cut.hpp"
#include "monitor_step.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_monitor/outbox.hpp"
#include "qm_monitor/store.hpp"
#include "qm_monitor/uptime.hpp"
#include "qm_procs/autoscale.hpp"
#include "qm_procs/names.hpp"
#include "qm_procs/units.hpp"
#include "qm_procs/worker_record.hpp"

namespace qm::tick {

namespace C = qm::common;
namespace A = qm::apps;
namespace P = qm::procs;
namespace J = qm::jobs;
namespace M = qm::monitor;
namespace T = qm::text;

namespace {

const char* const SEEN_KEYS[] = {"php_seen", "user_seen", "units_v"};

using T::member;

bool autoscaled(const Json& w) {
    const Json& asc = member(w, "autoscale");
    return asc.is_object() && T::truthy(member(asc, "enabled"));
}

// The units step is due when what they were last written for differs from
// now; a missing key differs from every value.
bool units_due(const Json& a, const std::string& php, const std::string& user) {
    auto differs = [&a](const char* k, const Json& now) {
        auto it = a.find(k);
        return it == a.end() || *it != now;
    };
    return differs("php_seen", php) || differs("user_seen", user) || differs("units_v", P::UNITS_V);
}

void units_step(const std::string& sid, const Json& site, Json& a, const std::string& name, const std::string& php,
                const std::string& user) {
    try {
        A::ensure_log_dir(sid, user);
        P::apply_app(site, a, user, php, true);
        const Json& before = member(a, "user_seen");
        if (T::truthy(before) && before != Json(user)) A::fix_permissions(T::text_of(T::at(a, "dir")), user);
        C::log(name + ": PHP " + php + ", user " + user + " -> workers/scheduler updated");
    } catch (const std::exception& e) {
        C::log(name + ": could not update workers: " + e.what());
    }
    // recorded also after a failure, so the step is not repeated every minute
    a["php_seen"] = php;
    a["user_seen"] = user;
    a["units_v"] = P::UNITS_V;
}

// A worker the scale step steps (while no job of its app runs).
bool scaled(const Json& w) { return autoscaled(w) && T::truthy(member(w, "enabled")); }

// The backlog readings the app's scale step will take, started before the
// walk; none while a job of the app runs, nor for a worker whose step fails
// before its reading (one without processes).
void start_readings(P::Readings& readings, const std::string& sid, const Json& site, const Json& a,
                    const std::string& user, const std::string& php) {
    const Json& ws = member(a, "workers");
    if (!ws.is_object() || std::none_of(ws.begin(), ws.end(), scaled)) return;
    if (!J::running_for(sid).is_null()) return;
    const std::string d = T::text_of(T::at(a, "dir"));
    for (auto it = ws.begin(); it != ws.end(); ++it)
        if (scaled(*it) && it->contains("processes")) readings.start(site, d, user, php, it.key(), *it);
}

// Auto-scaling of the app's queue workers, each with its reading from
// readings; sets changed when a count or a backlog reading is there to be
// written back (before the counters are saved, whose failure leaves the
// resized workers to be recorded).
void scale_step(const std::string& sid, const Json& site, Json& a, const std::string& name, const std::string& php,
                const std::string& user, P::Readings& readings, bool& changed) {
    Json* ws = a.contains("workers") && a["workers"].is_object() ? &a["workers"] : nullptr;
    if (!ws) return;
    if (std::none_of(ws->begin(), ws->end(), scaled)) return;
    Json lows = P::load_counters();
    for (auto it = ws->begin(); it != ws->end(); ++it) {
        Json& w = *it;
        if (!scaled(w)) continue;
        if (!J::running_for(sid).is_null()) continue;
        try {
            const Json before = T::at(w, "processes");
            P::autoscale(site, a, user, php, it.key(), w, lows, &readings);
            if (w["processes"] != before || w.contains("last_size")) changed = true;
        } catch (const std::exception& e) {
            C::log(name + ": auto-scaling failed: " + e.what());
        }
    }
    P::save_counters(lows);
}

// Per app and pass the log cut rewrites at most CUT_FILES logs (at most KEEP
// bytes each: 80 MiB) and takes at most LOOK_NAMES names from its folder's
// listing: the folder is the site user's, and what it holds must not set the
// pass's length. The app's own logs come first; the rest of the folder is
// listed on from where the last pass stopped, so a log the budget leaves is
// the first one looked at in the next pass.
constexpr int CUT_FILES = 16;
constexpr int LOOK_NAMES = 4096;
// Each listing call waits for the folder's lock whenever its user has a
// change queued there behind listings of its own (which a huge folder makes
// long), so a pass makes at most two: the first of LIST_FIRST bytes, which
// holds the budget of names of a folder of short ones (and reads no more of
// it), the second sized by the first's entries to hold what is left of the
// budget (an entry takes at most 280 bytes).
constexpr std::size_t LIST_FIRST = 64 * 1024;
constexpr std::size_t MAX_ENTRY = 280;
constexpr int LIST_CALLS = 2;
// Logs whose pin watches the folder (ones another user could have linked
// in; the user's own logs and root's private ones need none) wait there the
// same way: at most this many per app and pass, the rest in later passes.
constexpr int WATCHED_CUTS = 2;

// Where each app's last pass stopped in its log folder: WORK/log_cut.json, an
// object keyed by site id of {"dir": "<device>:<inode>", "at": <offset>}, the
// offset being the folder's own cookie of the next name to list (what
// lseek takes). Only apps whose folder was not listed to its end have one;
// read and written by the upkeep alone, under the "tick" lock.
std::string marks_file() { return C::paths().WORK + "/log_cut.json"; }

Json load_marks() {
    Json j = C::read_json(marks_file(), Json::object());
    return j.is_object() ? j : Json::object();
}

// Written only when it changed; the places of apps no longer in the state go.
// A failure loses only where the cut stopped: logged, and the pass goes on.
void save_marks(const Json& st, Json& marks, const Json& before) {
    const Json& apps = member(st, "apps");
    for (auto it = marks.begin(); it != marks.end();) {
        if (!apps.is_object() || !apps.contains(it.key())) it = marks.erase(it);
        else ++it;
    }
    if (marks == before) return;
    try {
        C::write_json(marks_file(), marks);
    } catch (const std::exception& e) {
        C::log(std::string("log cut: where the pass stopped was not saved: ") + e.what());
    }
}

bool ends_with_log(std::string_view n) { return n.size() > 4 && n.substr(n.size() - 4) == ".log"; }

enum class Cut { no, cut, no_watch_left };

// Cuts the entry when it is a log that a cut shortens: a regular file with
// one name, above the limit and of at least KEEP bytes (a smaller one stays
// as it is). Anything else costs this one look and is not counted; one whose
// pin would watch the folder takes one of `watched`, and none left, waits.
Cut cut_if_over(int dirfd, const char* name, long long max_b, uid_t owner, int& watched) {
    struct stat ls;
    if (::fstatat(dirfd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(ls.st_mode) || ls.st_nlink != 1)
        return Cut::no;
    if ((long long)ls.st_size <= max_b || (long long)ls.st_size < KEEP) return Cut::no;
    if (C::pin_watches(ls, owner == (uid_t)-1 ? std::nullopt : std::optional<uid_t>(owner))) {
        if (watched <= 0) return Cut::no_watch_left;
        --watched;
    }
    cut_seen(dirfd, name, ls, max_b, owner);   // what was judged here, and nothing swapped in since
    return Cut::cut;
}

// The site user's uid, whose own logs are cut without waiting on their
// folder's lock; (uid_t)-1 when the account cannot be looked up.
uid_t log_owner(const std::string& user) {
    try {
        return C::user_ids(user).uid;
    } catch (const std::exception&) {
        return (uid_t)-1;
    }
}

void cut_logs(const std::string& sid, const Json& a, const std::string& user, long long max_b, Json& marks) {
    const std::string ld = P::log_dir(sid);
    // The folder is the site user's: listed and its entries opened through
    // one descriptor, so nothing outside it is ever cut.
    C::Fd d(::open(ld.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
        throw OsError(errno, ld);
    }
    const uid_t owner = log_owner(user);
    // The app's own logs, by name: the record bounds how many there are, so
    // they are cut whatever the budget says.
    std::vector<std::string> own;
    const Json& ws = member(a, "workers");
    if (ws.is_object())
        for (auto it = ws.begin(); it != ws.end(); ++it) own.push_back(P::worker_log(sid, it.key()).substr(ld.size() + 1));
    own.push_back("schedule.log");
    int cuts = 0, watched = WATCHED_CUTS;
    for (const auto& n : own)
        if (n.find('/') == std::string::npos && cut_if_over(d.fd, n.c_str(), max_b, owner, watched) == Cut::cut)
            ++cuts;
    // The other logs take what is left, at least one a pass (and one watched)
    // so that they move on however many own logs were due.
    const int left = std::max(1, CUT_FILES - cuts);
    watched = std::max(1, watched);
    struct stat ds;
    if (::fstat(d.fd, &ds) != 0) throw OsError(errno, ld);
    const std::string here = std::to_string(ds.st_dev) + ":" + std::to_string(ds.st_ino);
    off_t at = 0;
    if (auto it = marks.find(sid); it != marks.end() && member(*it, "dir") == Json(here)) {
        const Json& v = member(*it, "at");
        if (v.is_number_integer()) at = (off_t)v.get<long long>();
    }
    if (at != 0 && ::lseek(d.fd, at, SEEK_SET) != at) at = ::lseek(d.fd, 0, SEEK_SET);
    std::vector<char> buf(LIST_FIRST);
    int looked = 0, done = 0, calls = 0;
    bool end = false, stopped = false;
    while (!end && !stopped && looked < LOOK_NAMES && done < left && calls < LIST_CALLS) {
        const long n = ::syscall(SYS_getdents64, d.fd, buf.data(), buf.size());
        if (n < 0) throw OsError(errno, ld);
        ++calls;
        if (n == 0 && at != 0 && calls < LIST_CALLS) {
            // The last pass stopped at the end: this one starts over, on a
            // descriptor of its own (ext4 lists nothing more on one that
            // was moved to the end before it listed anything).
            C::Fd again(::openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!again) throw OsError(errno, ld);
            d = std::move(again);
            at = 0;
            continue;
        }
        end = n == 0;
        long entries = 0;
        for (long off = 0; off < n; off += reinterpret_cast<const C::Dirent64*>(buf.data() + off)->d_reclen)
            ++entries;
        for (long off = 0; off < n && looked < LOOK_NAMES && done < left;) {
            const auto* e = reinterpret_cast<const C::Dirent64*>(buf.data() + off);
            const std::string_view name(e->d_name);
            if (ends_with_log(name) && (e->d_type == DT_UNKNOWN || e->d_type == DT_REG) &&
                std::find(own.begin(), own.end(), name) == own.end()) {
                const Cut c = cut_if_over(d.fd, e->d_name, max_b, owner, watched);
                if (c == Cut::no_watch_left) {
                    stopped = true;   // the next pass starts at this one
                    break;
                }
                if (c == Cut::cut) ++done;
            }
            off += e->d_reclen;
            ++looked;
            at = e->d_off;   // the cookie of the name after this one
        }
        if (entries > 0 && looked < LOOK_NAMES)
            buf.resize(std::min((std::size_t)LOOK_NAMES * MAX_ENTRY,
                                (std::size_t)(LOOK_NAMES - looked) * ((std::size_t)n / (std::size_t)entries + 1) +
                                    MAX_ENTRY));
    }
    if (end) marks.erase(sid);   // the whole folder was seen: the next pass starts over
    else marks[sid] = Json{{"dir", here}, {"at", (long long)at}};
}

// The app's website as the pass looked it up: no site when the panel no
// longer has it; its PHP tag and user only beside an app record.
struct Website {
    Json site;
    std::string php, user;
};

// name becomes the website's name once it is known, for the app's error line.
Website look_up(const std::string& sid, const Json& a, std::string& name) {
    Website w{C::aa_site(sid), {}, {}};
    if (w.site.is_null() || !a.is_object()) return w;
    name = T::text_of(T::at(w.site, "name"));
    w.php = C::site_php(name);
    w.user = C::site_user(sid).first;
    return w;
}

// Whether the app's steps run: a website with PHP, an app not being created.
bool kept_in_line(const Website& w, const Json& a) {
    return !w.site.is_null() && a.is_object() && !w.php.empty() && w.php != "00" &&
           member(a, "status") != Json("creating");
}

// The app's uptime probe, started before the walk when its monitoring is on.
void start_probe(M::Probes& probes, const Json& site, const Json& a) {
    const Json cfg = M::app_cfg(a);
    if (T::truthy(member(cfg, "enabled"))) probes.start(site, member(cfg, "uptime_path"), member(cfg, "uptime_status"));
}

// What one pass carries from app to app besides its copy of the state.
struct Pass {
    long long max_b = 0;
    bool changed = false;
    std::vector<std::string> dropped;
    Json cut_marks;          // where each app's log cut stopped
    M::Probes probes;        // every monitored app's uptime probe, started before the walk
    P::Readings readings;    // the backlog readings of the workers it scales, started before the walk
    M::AuditStarts audits;   // the audits this pass may still start
};

// One app's steps, with its website as the pass found it before the walk
// (looked up here when that failed). name becomes the website's name once it
// is known; what they changed in the pass's copy marks changed at once, so
// it reaches the write-back also when a later step of the app fails.
void upkeep_app(Json& st, Pass& pass, const std::string& sid, std::string& name, Website* known) {
    Json& apps = st["apps"];
    const Website w = known ? std::move(*known) : look_up(sid, apps[sid], name);
    const Json& site = w.site;
    if (site.is_null()) {
        P::remove_app(sid, apps[sid]);
        apps.erase(sid);
        pass.dropped.push_back(sid);
        C::log("site " + sid + " was deleted in aaPanel: workers and scheduler removed");
        pass.changed = true;
        return;
    }
    Json& a = apps[sid];
    if (!a.is_object()) return;   // nothing of an app to keep in line
    name = T::text_of(T::at(site, "name"));
    const std::string& php = w.php;
    const std::string& user = w.user;
    if (!kept_in_line(w, a)) return;

    if (units_due(a, php, user)) {
        units_step(sid, site, a, name, php, user);
        pass.changed = true;
    }
    scale_step(sid, site, a, name, php, user, pass.readings, pass.changed);
    try {
        monitor_app(st, site, a, user, php, pass.probes, pass.audits);
    } catch (const std::exception& e) {
        C::log(name + ": monitoring failed: " + e.what());
    }
    cut_logs(sid, a, user, pass.max_b, pass.cut_marks);
}

}  // namespace

long long log_limit(const Json& st) {
    const Json& v = member(member(st, "settings"), "log_max_mb");
    long long mb = 50;
    if (T::truthy(v)) {
        if (v.is_string()) mb = T::parse_int(v.get<std::string>());
        else if (v.is_number_float()) mb = (long long)std::trunc(v.get<double>());
        else if (v.is_boolean()) mb = 1;
        else if (v.is_number()) mb = v.get<long long>();
        else throw UserError("log_max_mb: not a number");
    }
    return mb * 1024 * 1024;
}

void merge(const Json& st, Json& st2, const std::vector<std::string>& dropped) {
    const Json& mine = member(st, "apps");
    if (!st2.contains("apps") || !st2["apps"].is_object()) return;
    Json& apps2 = st2["apps"];
    std::vector<std::string> sids;
    for (auto it = apps2.begin(); it != apps2.end(); ++it) sids.push_back(it.key());
    for (const auto& sid : sids) {
        if (!mine.is_object() || !mine.contains(sid)) {
            if (std::find(dropped.begin(), dropped.end(), sid) != dropped.end()) apps2.erase(sid);
            continue;   // else it reached the file after the pass loaded its copy
        }
        const Json& a = mine[sid];
        Json& a2 = apps2[sid];
        if (!a.is_object() || !a2.is_object()) continue;
        for (const char* k : SEEN_KEYS)
            if (auto it = a.find(k); it != a.end()) a2[k] = *it;
        const Json& ws = member(a, "workers");
        if (!ws.is_object() || !a2.contains("workers") || !a2["workers"].is_object()) continue;
        Json& ws2 = a2["workers"];
        for (auto it = ws.begin(); it != ws.end(); ++it) {
            auto it2 = ws2.find(it.key());
            if (it2 == ws2.end() || !it2->is_object()) continue;   // deleted while the pass ran
            const Json& w = *it;
            Json& w2 = *it2;
            if (!autoscaled(w)) continue;
            // The panel switched auto-scaling off meanwhile: its count is the admin's.
            if (!autoscaled(w2)) continue;
            // no count of the pass's own to carry over
            if (!w.contains("processes")) continue;
            w2["processes"] = w["processes"];
            w2["last_size"] = w.contains("last_size") ? w["last_size"] : Json(nullptr);
        }
    }
}

void run() {
    Pass pass;   // first: the readings' time counts from the pass's start
    Json st = C::load_state();
    pass.max_b = log_limit(st);
    pass.cut_marks = load_marks();
    const Json marks_before = pass.cut_marks;
    std::vector<std::string> sids;
    if (st["apps"].is_object())
        for (auto it = st["apps"].begin(); it != st["apps"].end(); ++it) sids.push_back(it.key());
    // Every monitored app's probe and every scaled worker's backlog reading
    // run beside the walk: a website or an Artisan that never answers holds
    // the pass once, however many there are.
    std::map<std::string, Website> found;
    for (const auto& sid : sids) {
        const Json& a = st["apps"][sid];
        std::string name;
        Website w;
        try {
            w = look_up(sid, a, name);
        } catch (const std::exception&) {
            continue;   // the walk meets it again in the app's turn, and logs it
        }
        if (kept_in_line(w, a)) {
            try {
                start_probe(pass.probes, w.site, a);
            } catch (const std::exception&) {
                // no early probe: the app's check probes in its turn
            }
            try {
                start_readings(pass.readings, sid, w.site, a, w.user, w.php);
            } catch (const std::exception&) {
                // the app's step starts what it reads in its turn
            }
        }
        found.emplace(sid, std::move(w));
    }
    // From here on the pass's alerts are queued; a sender beside it delivers them.
    M::Outbox outbox;
    for (const auto& sid : sids) {
        if (!st["apps"].contains(sid)) continue;
        // One app's failure is that app's: logged, and the next app follows.
        std::string name = "site " + sid;
        auto it = found.find(sid);
        outbox.begin(sid);
        try {
            upkeep_app(st, pass, sid, name, it == found.end() ? nullptr : &it->second);
        } catch (const std::exception& e) {
            C::log(name + ": upkeep failed: " + e.what());
        }
        outbox.end(name);
        pass.readings.drop(sid);   // what its steps did not take: a worker skipped, a step not reached
    }
    save_marks(st, pass.cut_marks, marks_before);
    if (pass.changed)
        C::update_state([&](Json& st2) -> Json {
            merge(st, st2, pass.dropped);
            return nullptr;
        });
    if (C::now_s() % 3600 < 60) J::cleanup();
}

void main() {
    try {
        C::Lock held("tick", TICK_WAIT);
        run();
    } catch (const LockBusy&) {
        // another pass still runs, or the state stayed locked: this minute is skipped
    }
}

}  // namespace qm::tick
