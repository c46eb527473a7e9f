#include "uptime.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cmath>

#include "alerts.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/http.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::text_of;
using text::truthy;

namespace {

using Clock = std::chrono::steady_clock;

// What one probe has seen: the time of the last byte and the bytes so far.
struct Progress {
    Clock::time_point last = Clock::now();
    long long bytes = 0;
    const char* why = nullptr;   // set when the probe gave up by itself
};

size_t on_header(char*, size_t size, size_t n, void* p) {
    static_cast<Progress*>(p)->last = Clock::now();
    return size * n;
}

size_t on_body(char*, size_t size, size_t n, void* p) {
    auto* pr = static_cast<Progress*>(p);
    pr->last = Clock::now();
    pr->bytes += (long long)(size * n);
    if (pr->bytes > PROBE_MAX_BYTES) {
        pr->why = "the answer is larger than 16 MiB";
        return 0;
    }
    return size * n;
}

// The wait for each piece of the answer is bounded, not the whole answer:
// a site that keeps sending stays up, one that falls silent for PROBE_WAIT
// seconds is given up.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* pr = static_cast<Progress*>(p);
    if (Clock::now() - pr->last > std::chrono::duration<double>(PROBE_WAIT)) {
        pr->why = "timed out";
        return 1;
    }
    return 0;
}

long long elapsed_ms(Clock::time_point t0) {
    return (long long)std::floor(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

// A host name that holds a line break would add headers of its own.
bool header_safe(const std::string& s) { return s.find_first_of("\r\n", 0) == std::string::npos && s.find('\0') == std::string::npos; }

}  // namespace

std::pair<long long, long long> want_range(const Json& want) {
    const std::string w = truthy(want) ? text_of(want) : "200-399";
    const std::size_t dash = w.find('-');
    const std::string lo = dash == std::string::npos ? w : w.substr(0, dash);
    const std::string hi = dash == std::string::npos ? "" : w.substr(dash + 1);
    const long long a = text::parse_int(lo);
    return {a, hi.empty() ? a : text::parse_int(hi)};
}

std::tuple<bool, std::string, long long> check_once(const Json& site, const Json& path, const Json& want) {
    const std::string name = text_of(text::at(site, "name"));
    const std::vector<std::string> domains = C::site_domains(text::at(site, "id"));
    const std::string host = domains.empty() ? name : domains.front();
    if (!header_safe(host)) throw UserError("The website's domain " + text::repr(host) + " is not a host name.");
    const bool tls = C::exists(C::paths().PANEL + "/vhost/cert/" + name + "/fullchain.pem");
    const std::string p = path.is_null() ? "" : text_of(path);
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1" + (p.rfind('/', 0) == 0 ? p : "/" + p);
    const auto [lo, hi] = want_range(want);

    C::CurlHandle c = C::curl_handle();
    if (!c) throw CommandError("the HTTP client could not be started");
    CURL* h = c.get();
    C::CurlList hdrs;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Progress pr;
    // This handle is the probe's alone: no certificate check (see local_get).
    C::local_get(h, url, host, PROBE_AGENT, hdrs, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, (long)(PROBE_WAIT * 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)(PROBE_MAX_S * 1000));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &pr);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &pr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &pr);

    const Clock::time_point t0 = Clock::now();
    pr.last = t0;
    const CURLcode rc = curl_easy_perform(h);
    const long long ms = elapsed_ms(t0);
    if (rc != CURLE_OK) {
        std::string why = pr.why ? pr.why : errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return {false, text::slice(text::decode_utf8(why), 0, 120), ms};
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return {lo <= code && code <= hi, "HTTP " + std::to_string(code), ms};
}

namespace {

// A stored record as the check can go on from: what is missing or of the
// wrong kind counts as fresh, entries that are no [time, ok, ms] are dropped.
Json usable_record(Json u) {
    if (!u.is_object()) u = Json::object();
    Json checks = Json::array();
    if (const Json& c = member(u, "checks"); c.is_array())
        for (const Json& e : c)
            if (e.is_array() && e.size() == 3 && e[0].is_number() && e[1].is_number() && e[2].is_number())
                checks.push_back(e);
    u["checks"] = std::move(checks);
    if (!member(u, "state").is_string()) u["state"] = "unknown";
    if (!member(u, "since").is_number()) u["since"] = 0;
    if (!member(u, "fails").is_number_integer()) u["fails"] = 0;
    return u;
}

}  // namespace

Json uptime_tick(Json& st, const Json& site, const Json& a) {
    const std::string sid = sid_text(text::at(site, "id"));
    const std::string name = text_of(text::at(site, "name"));
    const Json cfg = app_cfg(a);
    Json u = usable_record(
        rj(sid, "uptime.json", Json{{"checks", Json::array()}, {"state", "unknown"}, {"since", 0}, {"fails", 0}}));
    const auto [ok, why, ms] = check_once(site, member(cfg, "uptime_path"), member(cfg, "uptime_status"));
    const long long now = C::now_s();

    Json kept = Json::array();
    for (const Json& e : u["checks"])
        if ((double)now - e[0].get<double>() <= (double)UPTIME_WINDOW) kept.push_back(e);
    kept.push_back(Json::array({now, ok ? 1 : 0, ms}));
    if (kept.size() > UPTIME_MAX_CHECKS) kept.erase(kept.begin(), kept.end() - (long)UPTIME_MAX_CHECKS);
    u["checks"] = std::move(kept);
    u["last"] = Json{{"at", now}, {"ok", ok}, {"why", why}, {"ms", ms}};

    const std::string state = u["state"].get<std::string>();
    if (ok) {
        u["fails"] = 0;
        if (state != "up") {
            if (state == "down") {
                const double since = u["since"].get<double>();
                const long long mins = std::max(1LL, (long long)std::floor(((double)now - since) / 60.0));
                alert_once(st, sid, "down", std::string("down"), name + " is back up",
                           "Answered " + why + " in " + std::to_string(ms) + " ms after " + std::to_string(mins) +
                               " minutes down.",
                           false);
            }
            u["state"] = "up";
            u["since"] = now;
        }
    } else {
        const long long fails = u["fails"].get<long long>() + 1;
        u["fails"] = fails;
        if (fails >= 2 && state != "down") {
            u["state"] = "down";
            u["since"] = now;
            alert_once(st, sid, "down", std::string("down"), name + " is down",
                       "Checking " + name + text_of(member(cfg, "uptime_path")) + ": " + why + " (twice in a row).");
        }
    }
    wj(sid, "uptime.json", u);
    return u;
}

}  // namespace qm::monitor
