#include "audit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "alerts.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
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

Json run_audit(const Json& site, const Json& a, const std::string& user, const std::string& php) {
    const std::string d = text_of(text::at(a, "dir"));
    struct stat sb {};
    if (::stat((d + "/composer.lock").c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || !C::composer_ok()) return nullptr;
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

}  // namespace qm::monitor
