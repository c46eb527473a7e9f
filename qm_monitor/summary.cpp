/*
 * Builds the figures shown for one app from its stored JSON files, replacing uptime data of the
 * wrong shape with empty values. summary is the entry point: it joins the result of uptime_summary
 * with the certificate, the open issue count and a shortened audit result. Percentage and average
 * are worked out from the stored checks on each call.
 */
#include "summary.hpp"

#include <cmath>

#include "audit.hpp"
#include "certificate.hpp"
#include "issues.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::truthy;

Json uptime_summary(const Json& sid) {
    Json u = rj(sid, "uptime.json", Json{{"checks", Json::array()}, {"state", "unknown"}});
    if (!u.is_object()) u = Json::object();
    Json checks = member(u, "checks");
    if (!checks.is_array()) checks = Json::array();
    Json percent = nullptr, avg = nullptr;
    if (!checks.empty()) {
        double ok = 0, ms = 0;
        long long good = 0;
        for (const Json& c : checks) {
            // A malformed entry gives a null flag: it adds nothing to ok but still counts in
            // checks.size(), so it lowers the percentage.
            const Json& flag = c.is_array() && c.size() > 1 ? c[1] : Json();
            if (flag.is_number()) ok += flag.get<double>();
            if (truthy(flag)) {
                ++good;
                if (c.size() > 2 && c[2].is_number()) ms += c[2].get<double>();
            }
        }
        // For example, 1439 good checks of 1440 give 99.93. The average covers successful checks
        // only and stays null when there are none.
        percent = text::round_to(100.0 * ok / (double)checks.size(), 2);
        if (good) avg = (long long)std::floor(ms / (double)good);
    }
    Json last120 = Json::array();
    // With 200 checks i starts at 80. The size is tested first because the unsigned subtraction
    // would wrap for shorter lists.
    for (std::size_t i = checks.size() > 120 ? checks.size() - 120 : 0; i < checks.size(); ++i)
        last120.push_back(checks[i]);
    const Json& state = member(u, "state");
    const Json& since = member(u, "since");
    return Json{{"state", u.contains("state") ? state : Json("unknown")},
                {"since", u.contains("since") ? since : Json(0)},
                {"last", member(u, "last")},
                {"percent_24h", percent},
                {"avg_ms", avg},
                {"checks", last120}};
}

Json audit_result(const Json& sid) { return rj(sid, "audit.json", nullptr); }

Json summary(const Json& sid, const Json& site, std::optional<long long> issues_open) {
    const Json ssl = rj(sid, "ssl.json", Json::object());
    const Json audit = audit_result(sid);
    Json out = Json::object();
    out["uptime"] = uptime_summary(sid);
    out["ssl"] = truthy(ssl) ? member(ssl, "info") : ssl_info(site);
    // The optional is tested, not its value, so a passed 0 is used as it is.
    out["issues_open"] = issues_open ? *issues_open : (long long)issues(sid, std::string("open")).size();
    if (!truthy(audit)) {
        out["audit"] = nullptr;
    } else {
        out["audit"] = Json{{"at", member(audit, "at")},
                            {"count", advisory_count(audit)},
                            {"error", member(audit, "error")}};
    }
    return out;
}

}  // namespace qm::monitor
