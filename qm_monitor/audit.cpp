#include "audit.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "alerts.hpp"
#include "audit_report.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/background.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/process.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/users.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::text_of;
using text::truthy;

namespace {

// Seconds the audit's unit may run beyond the watch's limit: the watch ends
// the audit first and says so.
constexpr long long UNIT_GRACE = 10;

}  // namespace

bool auditable(const Json& a) {
    const std::string d = text_of(text::at(a, "dir"));
    struct stat sb {};
    return ::stat((d + "/composer.lock").c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && C::composer_ok();
}

namespace {

// Set in the audit's own process (audit_app), whose group its watcher ends
// whole: Composer stays in that group, where the watcher reaches it also
// when the audit process itself was killed.
bool in_watched_group = false;

}  // namespace

Json run_audit(const Json& site, const Json& a, const std::string& user, const std::string& php) {
    if (!auditable(a)) return nullptr;
    const std::string d = text_of(text::at(a, "dir"));
    // Without the wrapper folder the search path would find some other
    // composer than the tool copy.
    C::ensure_wrappers(php);
    C::RunAsOpts o;
    o.timeout = AUDIT_TIMEOUT;
    // Its streams are read to their end (Composer never blocks on a full
    // pipe) but only their last bytes are held.
    o.keep = AUDIT_OUT_BYTES;
    bool cut = false;
    o.out_cut = &cut;
    o.caller_group = in_watched_group;
    const C::CommandResult r = C::run_as(
        user, {"composer", "audit", "--format=json", "--locked", "--no-interaction", "--no-ansi"}, d, php, o);
    if (cut) return Json{{"error", REPORT_TOO_LARGE}, {"at", C::now_s()}};
    return audit_of_output(r.out, r.err);
}

Json audit_of_output(const std::string& out, const std::string& err) {
    const std::size_t brace = out.find('{');
    std::optional<Json> rep;
    if (brace != std::string::npos) rep = read_report(std::string_view(out).substr(brace), C::now_s());
    if (!rep) {
        const std::string msg = text::strip(text::decode_utf8(err.empty() ? out : err));
        return Json{{"error", text::last(msg, 300)}, {"at", C::now_s()}};
    }
    return *rep;
}

Json audit_tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php) {
    const std::string sid = sid_text(text::at(site, "id"));
    const Json old = rj(sid, "audit.json", Json::object());
    Json res = run_audit(site, a, user, php);
    if (res.is_null()) return nullptr;
    // What was reported last: the stored report, or the one a failure set aside.
    const bool old_failed = old.is_object() && old.contains("error");
    if (res.contains("error")) {
        if (!old_failed && truthy(old)) wj(sid, AUDIT_GOOD, old);
        wj(sid, "audit.json", res);
        return res;
    }
    const Json last = old_failed ? rj(sid, AUDIT_GOOD, Json::object()) : old;
    wj(sid, "audit.json", res);
    if (old_failed) ::unlink((mdir(sid) + "/" + AUDIT_GOOD).c_str());

    std::set<std::string> seen;
    if (const Json& adv = member(last, "advisories"); adv.is_array())
        for (const Json& x : adv)
            seen.insert(text_of(member(x, "package")) + ":" + text_of(member(x, "id")));
    std::vector<const Json*> fresh;
    for (const Json& x : res["advisories"])
        if (!seen.count(text_of(x["package"]) + ":" + text_of(x["id"]))) fresh.push_back(&x);
    if (!fresh.empty()) {
        const std::string name = text_of(text::at(site, "name"));
        std::string title = name + ": " + std::to_string(fresh.size()) + " vulnerable package";
        if (fresh.size() != 1) title += "s";
        std::string msg;
        for (std::size_t i = 0; i < fresh.size() && i < AUDIT_ALERT_LINES; ++i) {
            const Json& x = *fresh[i];
            if (i) msg += "\n";
            msg += text_of(x["package"]) + ": " + text_of(x["title"]) + " " + text_of(x["cve"]);
        }
        send(st, title, msg, std::string("audit"));
    }
    return res;
}

long long advisory_count(const Json& res) {
    const Json& adv = member(res, "advisories");
    const Json& left = member(res, "advisories_left");
    return (adv.is_array() ? (long long)adv.size() : 0LL) + (left.is_number_integer() ? left.get<long long>() : 0LL);
}

std::string audit_lock(const Json& site_id) { return "audit-" + C::site_key(site_id); }

Json audit_locked(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php) {
    const C::Lock held(audit_lock(text::at(site, "id")), 0);
    return audit_tick(st, site, a, user, php);
}

std::string audit_unit(const Json& site_id) { return "quillmoor-audit-" + C::site_key(site_id); }

Json audit_run_limit() { return C::limit_knob("QM_AUDIT_RUN_LIMIT", AUDIT_RUN_LIMIT); }

std::vector<std::string> audit_command(const Json& site_id) {
    const C::Paths& p = C::paths();
    return {p.PY, p.PLUGIN + "/audit.py", C::site_key(site_id)};
}

bool audit_running(const Json& site_id) {
    try {
        C::Lock probe(audit_lock(site_id), 0);
        return false;
    } catch (const LockBusy&) {
        return true;
    }
}

bool start_audit(const Json& site, double wait) {
    const std::string sid = C::site_key(text::at(site, "id"));
    const std::string panel = C::paths().PANEL;
    if (!C::systemd_run_usable()) {
        C::start_detached(audit_command(sid), panel);
        return true;
    }
    const std::string name = text_of(text::at(site, "name"));
    // at the jobs' nice level: a few audits at once must not slow the
    // websites; the unit's limit catches what left the watched group
    const long long limit = (long long)std::ceil(audit_run_limit().get<double>()) + UNIT_GRACE;
    try {
        const C::CommandResult r = C::start_transient(
            {audit_unit(sid), {"Nice=5", "RuntimeMaxSec=" + std::to_string(limit)}, panel, audit_command(sid)}, wait);
        if (r.code == 0) return true;
        C::log(name + ": systemd-run failed (" + text::last(text::strip(r.out), 200) +
               "); the audit is tried again later");
    } catch (const TimeoutError&) {
        C::log(name + ": systemd-run did not answer in time; the audit is tried again later");
    }
    return false;
}

namespace {

std::string site_name(const std::string& sid, const Json& site) {
    return site.is_object() ? text_of(text::at(site, "name")) : "site " + sid;
}

}  // namespace

void audit_app(const Json& site_id) {
    in_watched_group = true;
    const std::string sid = C::site_key(site_id);
    std::optional<C::Lock> held;
    try {
        held.emplace(audit_lock(sid), 0);
    } catch (const LockBusy&) {
        return;   // the app's audit runs in another process
    }
    Json site;
    try {
        Json st = C::load_state();
        const Json& apps = member(st, "apps");
        if (!apps.is_object() || !apps.contains(sid) || !apps[sid].is_object()) return;
        const Json a = apps[sid];
        site = C::aa_site(sid);
        if (site.is_null()) return;
        const std::string php = C::site_php(text_of(text::at(site, "name")));
        if (php.empty() || php == "00" || member(a, "status") == Json("creating")) return;
        if (!truthy(member(app_cfg(a), "enabled"))) return;
        const std::string user = C::site_user(sid).first;
        const Json res = audit_tick(st, site, a, user, php);
        if (res.is_object() && res.contains("error"))
            C::log(site_name(sid, site) + ": composer audit failed: " + text_of(res["error"]));
    } catch (const std::exception& e) {
        C::log(site_name(sid, site) + ": composer audit failed: " + e.what());
    }
}

void watch_audit(const Json& site_id) {
    const std::string sid = C::site_key(site_id);
    std::vector<std::string> cmd = audit_command(sid);
    cmd.insert(cmd.end() - 1, RUN_HERE);
    C::SpawnSpec spec;
    spec.argv = cmd;
    spec.program = C::find_program(cmd[0], nullptr);
    spec.new_session = true;
    const Json limit = audit_run_limit();
    const pid_t pid = C::spawn(spec);
    const bool ended = C::wait_exit(pid, limit.get<double>()).has_value();
    // What the audit left in its group (a Composer whose audit process was
    // killed) ends with it; past the limit, the audit as well. The group's
    // id stays taken while any of it lives.
    ::kill(-pid, SIGKILL);
    if (ended) return;
    C::wait_exit(pid, std::numeric_limits<double>::infinity());
    Json site;
    try {
        site = C::aa_site(sid);
    } catch (const std::exception&) {
    }
    C::log(site_name(sid, site) + ": composer audit failed: stopped after " + text::py_str(limit) + " seconds");
}

}  // namespace qm::monitor
