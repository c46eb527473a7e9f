/*
 * Serves an app's monitoring data and the server's alert settings, with the checks on what the
 * page may store. Reads work on a freshly loaded state. The two savers parse and check each field
 * first and only then enter the state update, so a refused request changes nothing. Issues are
 * kept apart from the state, in the store of qm_monitor, and are reached by site id.
 */
#include "monitor.hpp"

#include <algorithm>

#include "new_site.hpp"
#include "qm_apps/apps.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_monitor/alerts.hpp"
#include "qm_monitor/audit.hpp"
#include "qm_monitor/issues.hpp"
#include "qm_monitor/store.hpp"
#include "qm_monitor/summary.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace M = qm::monitor;
namespace T = qm::text;

namespace {

// True for an empty text as well, so callers check for emptiness or length themselves.
bool all_of(std::string_view s, bool (*ok)(char)) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return ok(c); });
}

// A plain range test, so the locale has no say and bytes beyond ASCII are refused.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool lower_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool channel_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
// Spaces, quotes, # and the bytes of non-ASCII letters are refused; such characters have to be
// sent percent-encoded.
bool path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) ||
           std::string_view("_-./?=&%").find(c) != std::string_view::npos;
}

// A status from 100 to 599: three ASCII digits, the first 1 to 5.
bool status_code(std::string_view s) { return s.size() == 3 && s[0] >= '1' && s[0] <= '5' && all_of(s, ascii_digit); }

const char* const BAD_STATUS = "Expected status: e.g. 200 or 200-399";

}  // namespace

Json monitor_info(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    std::string status = text_field(get, "status");
    if (status.empty()) status = "open";
    std::optional<std::string> filter;
    // "all" becomes no filter. Any other word is passed on unchecked, unlike in issue_set, which
    // accepts three.
    if (status != "all") filter = status;
    // One read of the store gives the list, the counts and the summary's
    // open count, so they agree however the log scan rewrites it meanwhile.
    M::IssuePage page = M::issue_page(sid, filter, PAGE_ISSUES);
    Json data = Json::object();
    data["summary"] = M::summary(sid, app.site, page.open);
    data["cfg"] = M::app_cfg(app.rec);
    data["issues"] = std::move(page.list);
    data["counts"] = Json{{"open", page.open}, {"resolved", page.resolved}, {"ignored", page.ignored}};
    data["audit"] = M::audit_result(sid);
    data["alerts_set"] = M::has_channels(st);
    return ok(std::move(data));
}

Json issue_detail(Request& get) {
    const std::string sid = get.sid();
    const std::string id = T::text_of(get.arg("id", ""));
    // Asks for the issues without naming a status. Entries that are not objects or have no id are
    // passed over, so a damaged one does not hide the rest.
    for (const Json& rec : M::issues(sid))
        if (rec.is_object() && rec.contains("id") && rec["id"] == id) return ok(rec);
    return err("Issue not found.");
}

Json issue_set(Request& get) {
    const std::string sid = get.sid();
    const std::string status = T::text_of(get.arg("status", ""));
    static const char* const MSGS[][2] = {{"resolved", "Marked resolved (it reopens if it happens again)"},
                                          {"ignored", "Ignored: no alerts for it"},
                                          {"open", "Opened again"}};
    // Serves as the check too: it stays null unless the status matches a row, so an unlisted word
    // is refused before anything is written.
    const char* msg = nullptr;
    for (const auto& m : MSGS)
        if (status == m[0]) msg = m[1];
    if (!msg) return err("Unknown status.");
    const std::string id = T::text_of(get.arg("id", ""));
    // The id is "*" or exactly ten lower-case hex digits: 0a1b2c3d4e passes, 0A1B2C3D4E and a text
    // of nine digits do not.
    if (id != "*" && !(id.size() == 10 && all_of(id, lower_hex))) return err("Unknown issue.");
    M::set_issue(sid, id, status);
    return ok(nullptr, msg);
}

Json monitor_settings(Request& get) {
    const std::string sid = get.sid();
    std::string path = text_field(get, "uptime_path");
    // The default goes in before the strip, so a text that only becomes empty by stripping is
    // refused and not replaced.
    path = T::strip(path.empty() ? "/" : path);
    if (path.empty() || path[0] != '/' || !all_of(path, path_char)) return err("Uptime path: e.g. / or /up");
    std::string want = text_field(get, "uptime_status");
    want = T::strip(want.empty() ? "200-399" : want);
    // Without a dash find gives npos, lo is the whole text and hi equals it: 204 means 204 to 204.
    // "200-399" gives 200 and 399. "200-" leaves hi empty and "200-300-400" makes it "300-400", so
    // both fail, as does a space beside the dash.
    const std::size_t dash = want.find('-');
    const std::string lo = want.substr(0, dash);
    const std::string hi = dash == std::string::npos ? lo : want.substr(dash + 1);
    if (!status_code(lo) || !status_code(hi)) return err(BAD_STATUS);
    // A range written high-low would count every probe as down.
    if (std::stoi(lo) > std::stoi(hi)) return err(BAD_STATUS);
    const std::string spike_text = text_field(get, "spike");
    // An empty field gives 50, and lower numbers are raised to 5: 3 becomes 5, 20 stays 20.
    const long long spike = std::max(5LL, spike_text.empty() ? 50LL : T::parse_int(spike_text));
    const bool enabled = get.flag("enabled");
    // The app is looked up again in the state being changed. Its monitor entry is replaced as a
    // whole, so a new setting has to be added to this object or saving would drop it.
    C::update_state([&](Json& st) -> Json {
        A::AppRef app = A::get_app(st, sid);
        app.rec["monitor"] =
            Json{{"enabled", enabled}, {"uptime_path", path}, {"uptime_status", want}, {"spike", spike}};
        return nullptr;
    });
    return ok(nullptr, "Monitoring settings saved");
}

Json audit_now(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppContext ctx = A::app_ctx(st, sid);
    // busy while the upkeep's audit of the app runs: one Composer per app
    const Json res = M::audit_locked(st, ctx.site, ctx.rec, ctx.user, ctx.php);
    // Three outcomes are told apart: null when there was nothing to run, an error key when the
    // audit failed, and otherwise a result to count. Zero advisories is a success with its own
    // message.
    if (res.is_null()) return err("No composer.lock in the app, or Composer is not installed.");
    if (res.contains("error")) return err("composer audit: " + T::text_of(res["error"]));
    const long long n = M::advisory_count(res);
    std::string msg = n == 0 ? "No known vulnerable packages"
                             : std::to_string(n) + " known vulnerable package" + (n == 1 ? "" : "s");
    return ok(res, msg);
}

Json alerts_get(Request&) {
    Json st = C::load_state();
    Json data = Json::object();
    // Works on a local copy of the state that is not saved, so reading the settings cannot change
    // what is stored.
    data["settings"] = M::settings(st);
    Json events = Json::object();
    for (const auto& [k, label] : M::EVENTS()) events[k] = label;
    data["events"] = std::move(events);
    data["channels"] = C::msg_channels();
    return ok(std::move(data));
}

Json alerts_save(Request& get) {
    Json raw = get.jarg("channels", Json::array());
    Json channels = Json::array();
    if (raw.is_array())
        for (const Json& c : raw)
            if (c.is_string()) {
                const std::string& name = c.get_ref<const std::string&>();
                // Names that are empty, longer than 30 bytes or hold anything but a to z and _ are
                // left out silently; they do not fail the save.
                if (!name.empty() && name.size() <= 30 && all_of(name, channel_char)) channels.push_back(name);
            }
    const std::string url = T::strip(text_field(get, "webhook"));
    // An empty webhook skips the checks and is stored as it is, which clears a former one.
    if (!url.empty()) {
        // The part after the scheme must have 8 to 500 code points and no blank. Decoding first
        // makes a non-ASCII letter count as one, and lets the blank test see Unicode spaces too.
        const std::string rest = url.rfind("https://", 0) == 0 ? url.substr(8) : std::string();
        const std::u32string cps = T::to_u32(T::decode_utf8(rest));
        const bool blank = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return T::is_space(c); });
        if (url.rfind("https://", 0) != 0 || cps.size() < 8 || cps.size() > 500 || blank)
            return err("Webhook: an https:// URL (Slack, Discord, Telegram bot sendMessage URL with chat_id, or your own).");
    }
    Json sent = get.jarg("events", Json::object());
    if (!sent.is_object()) sent = Json::object();
    Json events = Json::object();
    // Goes by the known events, not by what was sent: unknown names are dropped, and an event the
    // request leaves out is switched on.
    for (const auto& [k, label] : M::EVENTS()) events[k] = sent.contains(k) ? T::truthy(sent[k]) : true;
    C::update_state([&](Json& st) -> Json {
        // A reference into st, so the assignments change the state being saved and leave any other
        // key of the settings alone.
        Json& al = M::settings(st);
        al["channels"] = channels;
        al["webhook"] = url;
        al["events"] = events;
        return nullptr;
    });
    return ok(nullptr, "Alert settings saved");
}

Json alerts_test(Request&) {
    // Tests the stored settings and not the ones on the page, which is why the refusal below asks
    // to save first.
    Json st = C::load_state();
    if (!M::has_channels(st)) return err("Pick at least one aaPanel channel or enter a webhook, and save, first.");
    const std::vector<std::string> errors = M::send(st, "Test alert", "Alerts from Quillmoor reach you here.");
    // One text per failure; a single one is enough to make the whole reply an error, with the
    // texts joined by "; ".
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        return err(joined);
    }
    return ok(nullptr, "Test alert sent");
}

}  // namespace qm::api
