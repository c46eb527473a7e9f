#include "audit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "alerts.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/background.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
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

// A report value as the result keeps it: "" for anything false.
Json field(const Json& adv, const char* key) {
    const Json& v = member(adv, key);
    return truthy(v) ? v : Json("");
}

Json advisory(const std::string& package, const Json& adv) {
    if (!adv.is_object()) throw UserError("Composer's audit report lists an advisory that is no object.");
    Json id = field(adv, "advisoryId");
    if (!truthy(id)) id = field(adv, "cve");
    Json title = field(adv, "title");
    if (title.is_string()) title = text::slice(title.get_ref<const std::string&>(), 0, 200);
    return Json{{"package", package}, {"id", id},          {"title", title},
                {"cve", field(adv, "cve")}, {"link", field(adv, "link")}, {"versions", field(adv, "affectedVersions")},
                {"severity", field(adv, "severity")}};
}

Json report(const Json& rep) {
    Json advisories = Json::array();
    if (const Json& by = member(rep, "advisories"); truthy(by)) {
        if (!by.is_object()) throw UserError("Composer's audit report has advisories of an unknown form.");
        for (auto it = by.begin(); it != by.end(); ++it) {
            const Json& list = *it;
            if (!truthy(list)) continue;
            if (!list.is_array() && !list.is_object())
                throw UserError("Composer's audit report has advisories of an unknown form.");
            for (const Json& adv : list) advisories.push_back(advisory(it.key(), adv));
        }
    }
    std::vector<std::string> names;
    if (const Json& ab = member(rep, "abandoned"); truthy(ab)) {
        if (!ab.is_object()) throw UserError("Composer's audit report lists abandoned packages of an unknown form.");
        for (auto it = ab.begin(); it != ab.end(); ++it) names.push_back(it.key());
    }
    std::sort(names.begin(), names.end());
    return Json{{"at", C::now_s()}, {"advisories", advisories}, {"abandoned", names}};
}

}  // namespace

bool auditable(const Json& a) {
    const std::string d = text_of(text::at(a, "dir"));
    struct stat sb {};
    return ::stat((d + "/composer.lock").c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && C::composer_ok();
}

Json run_audit(const Json& site, const Json& a, const std::string& user, const std::string& php) {
    if (!auditable(a)) return nullptr;
    const std::string d = text_of(text::at(a, "dir"));
    // Without the wrapper folder the search path would find some other
    // composer than the tool copy.
    C::ensure_wrappers(php);
    C::RunAsOpts o;
    o.timeout = AUDIT_TIMEOUT;
    const C::CommandResult r = C::run_as(
        user, {"composer", "audit", "--format=json", "--locked", "--no-interaction", "--no-ansi"}, d, php, o);
    const std::size_t brace = r.out.find('{');
    std::optional<Json> rep;
    if (brace != std::string::npos) rep = text::json_loads(std::string_view(r.out).substr(brace));
    if (!rep || !rep->is_object()) {
        const std::string msg = text::strip(text::decode_utf8(r.err.empty() ? r.out : r.err));
        return Json{{"error", text::last(msg, 300)}, {"at", C::now_s()}};
    }
    return report(*rep);
}

Json audit_tick(Json& st, const Json& site, const Json& a, const std::string& user, const std::string& php) {
    const std::string sid = sid_text(text::at(site, "id"));
    const Json old = rj(sid, "audit.json", Json::object());
    Json res = run_audit(site, a, user, php);
    if (res.is_null()) return nullptr;
    wj(sid, "audit.json", res);
    if (res.contains("error")) return res;

    std::set<std::string> seen;
    if (const Json& adv = member(old, "advisories"); adv.is_array())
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

namespace {

std::string audit_lock(const std::string& key) { return "audit-" + key; }

}  // namespace

std::string audit_unit(const Json& site_id) { return "quillmoor-audit-" + C::site_key(site_id); }

std::vector<std::string> audit_command(const Json& site_id) {
    const C::Paths& p = C::paths();
    return {p.PY, p.PLUGIN + "/audit.py", C::site_key(site_id)};
}

bool audit_running(const Json& site_id) {
    try {
        C::Lock probe(audit_lock(C::site_key(site_id)), 0);
        return false;
    } catch (const LockBusy&) {
        return true;
    }
}

void start_audit(const Json& site) {
    const std::string sid = C::site_key(text::at(site, "id"));
    const std::string panel = C::paths().PANEL;
    if (C::systemd_run_usable()) {
        // at the jobs' nice level: a few audits at once must not slow the websites
        const C::CommandResult r = C::start_transient({audit_unit(sid), {"Nice=5"}, panel, audit_command(sid)}, 30);
        if (r.code == 0) return;
        C::log(text_of(text::at(site, "name")) + ": systemd-run failed (" + text::last(text::strip(r.out), 200) +
               "), starting the audit directly");
    }
    C::start_detached(audit_command(sid), panel);
}

void audit_app(const Json& site_id) {
    const std::string sid = C::site_key(site_id);
    std::optional<C::Lock> held;
    try {
        held.emplace(audit_lock(sid), 0);
    } catch (const LockBusy&) {
        return;   // the app's audit runs in another process
    }
    std::string name = "site " + sid;
    try {
        Json st = C::load_state();
        const Json& apps = member(st, "apps");
        if (!apps.is_object() || !apps.contains(sid) || !apps[sid].is_object()) return;
        const Json a = apps[sid];
        const Json site = C::aa_site(sid);
        if (site.is_null()) return;
        name = text_of(text::at(site, "name"));
        const std::string php = C::site_php(name);
        if (php.empty() || php == "00" || member(a, "status") == Json("creating")) return;
        if (!truthy(member(app_cfg(a), "enabled"))) return;
        const std::string user = C::site_user(sid).first;
        audit_tick(st, site, a, user, php);
    } catch (const std::exception& e) {
        C::log(name + ": composer audit failed: " + e.what());
    }
}

}  // namespace qm::monitor
