#include "uptime.hpp"

#include <curl/curl.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "alerts.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/http.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/threads.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::member;
using text::text_of;
using text::truthy;

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point t0) {
    return (long long)std::floor(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

// A host name that holds a line break would add headers of its own.
bool header_safe(const std::string& s) { return s.find_first_of("\r\n", 0) == std::string::npos && s.find('\0') == std::string::npos; }

// Requests open at once: a quarter of the soft descriptor limit (256 under
// the usual 1024), the rest left to the pass's files and commands.
std::size_t window() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 256;
    return std::clamp<std::size_t>(r.rlim_cur / 4, 8, 1024);
}

// One probe: set up by start() in the caller's thread, then driven by the
// set's thread until done; its fields are the caller's again after that.
struct Probe {
    C::CurlHandle h;
    C::CurlList hdrs;
    C::HeaderCap heads;
    char errbuf[CURL_ERROR_SIZE] = {0};
    long long lo = 0, hi = 0;
    long long bytes = 0;
    const char* why = nullptr;   // set when the probe gave up by itself
    Clock::time_point t0;
    bool done = false;
    std::exception_ptr error;    // what failed before the request
    ProbeResult result;
};

size_t on_body(char*, size_t size, size_t n, void* p) {
    auto* pr = static_cast<Probe*>(p);
    pr->bytes += (long long)(size * n);
    if (pr->bytes > PROBE_MAX_BYTES) {
        pr->why = "the answer is larger than 16 MiB";
        return 0;
    }
    return size * n;
}

// The pass's commands start beside the probes: no socket of theirs may
// outlive an exec.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* a) {
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Everything of the probe before its request, as one check has always done
// it; an error here is the probe's result.
void set_up(Probe& p, const Json& site, const Json& path, const Json& want) {
    const std::string name = text_of(text::at(site, "name"));
    const std::vector<std::string> domains = C::site_domains(text::at(site, "id"));
    const std::string host = domains.empty() ? name : domains.front();
    if (!header_safe(host)) throw UserError("The website's domain " + text::repr(host) + " is not a host name.");
    const bool tls = C::exists(C::paths().PANEL + "/vhost/cert/" + name + "/fullchain.pem");
    const std::string pth = path.is_null() ? "" : text_of(path);
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1" + (pth.rfind('/', 0) == 0 ? pth : "/" + pth);
    std::tie(p.lo, p.hi) = want_range(want);

    p.h = C::curl_handle();
    if (!p.h) throw CommandError("the HTTP client could not be started");
    CURL* h = p.h.get();
    // This handle is the probe's alone: no certificate check (see local_get).
    C::local_get(h, url, host, PROBE_AGENT, p.hdrs, p.errbuf, p.heads);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)(PROBE_MAX_S * 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &p);
    // The chunked framing reaches on_body too (the client still finds the
    // answer's end), so the 16 MiB count every byte that came: chunk
    // extensions without end, no byte of the body, kept the set's thread
    // busy for the whole 10 s (10 s of a core here).
    curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    // a connection of its own, closed at its end: none kept for the next site
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &p);
}

// The outcome of a request that ended with rc.
ProbeResult outcome(Probe& p, CURLcode rc, long long ms) {
    if (rc != CURLE_OK) {
        const std::string why = p.heads.over ? C::HEADERS_TOO_LARGE
                                : p.why      ? p.why
                                : p.errbuf[0] ? p.errbuf
                                              : curl_easy_strerror(rc);
        return {false, text::slice(text::decode_utf8(why), 0, 120), ms};
    }
    long code = 0;
    curl_easy_getinfo(p.h.get(), CURLINFO_RESPONSE_CODE, &code);
    return {p.lo <= code && code <= p.hi, "HTTP " + std::to_string(code), ms};
}

// Raises nothing: a site without id fails in set_up, as a probe always has.
std::string key_of(const Json& site, const Json& path, const Json& want) {
    return Json::array({member(site, "id"), path, want}).dump();
}

}  // namespace

struct Probes::State {
    const std::size_t most = window();
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::unique_ptr<Probe>> probes;
    std::deque<Probe*> waiting;   // set up, their request not begun
    std::size_t open = 0;         // requests in the multi handle
    bool stop = false;
    CURLM* multi = nullptr;       // the thread's alone once it runs
    std::thread thread;

    // Made with the first probe: a pass without monitored apps costs nothing.
    void begin() {
        if (thread.joinable()) return;
        if (!multi) multi = curl_multi_init();
        if (!multi) throw CommandError("the HTTP client could not be started");
        thread = C::quiet_thread([this] { drive(); });
    }

    void drive() {
        for (;;) {
            {
                std::lock_guard<std::mutex> l(mu);
                if (stop) return;
                while (open < most && !waiting.empty()) {
                    Probe* p = waiting.front();
                    waiting.pop_front();
                    p->t0 = Clock::now();
                    if (curl_multi_add_handle(multi, p->h.get()) != CURLM_OK) {
                        p->result = {false, "the HTTP client could not start the request", 0};
                        p->done = true;
                        cv.notify_all();
                        continue;
                    }
                    ++open;
                }
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
                if (m->msg != CURLMSG_DONE) continue;
                char* priv = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
                auto* p = reinterpret_cast<Probe*>(priv);
                const long long ms = elapsed_ms(p->t0);
                ProbeResult r = outcome(*p, m->data.result, ms);
                curl_multi_remove_handle(multi, m->easy_handle);
                p->h.reset();   // its connection closed now, not at the pass's end
                p->hdrs.reset();
                std::lock_guard<std::mutex> l(mu);
                p->result = std::move(r);
                p->done = true;
                --open;
                cv.notify_all();
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

Probes::Probes() : s_(std::make_unique<State>()) {}

Probes::~Probes() {
    if (s_->thread.joinable()) {
        {
            std::lock_guard<std::mutex> l(s_->mu);
            s_->stop = true;
        }
        curl_multi_wakeup(s_->multi);
        s_->thread.join();
    }
    for (auto& [key, p] : s_->probes)
        if (p->h) curl_multi_remove_handle(s_->multi, p->h.get());
    s_->probes.clear();
    if (s_->multi) curl_multi_cleanup(s_->multi);
}

void Probes::start(const Json& site, const Json& path, const Json& want) {
    std::string key = key_of(site, path, want);
    {
        std::lock_guard<std::mutex> l(s_->mu);
        if (s_->probes.count(key)) return;
    }
    auto p = std::make_unique<Probe>();
    try {
        set_up(*p, site, path, want);
        s_->begin();
    } catch (...) {
        p->h.reset();
        p->error = std::current_exception();
        p->done = true;
    }
    Probe* raw = p.get();
    {
        std::lock_guard<std::mutex> l(s_->mu);
        s_->probes.emplace(std::move(key), std::move(p));
        if (!raw->done) s_->waiting.push_back(raw);
    }
    if (!raw->done) curl_multi_wakeup(s_->multi);
}

std::optional<ProbeResult> Probes::take(const Json& site, const Json& path, const Json& want) {
    std::unique_lock<std::mutex> l(s_->mu);
    auto it = s_->probes.find(key_of(site, path, want));
    if (it == s_->probes.end()) return std::nullopt;
    std::unique_ptr<Probe> p = std::move(it->second);
    s_->probes.erase(it);
    s_->cv.wait(l, [&] { return p->done; });
    l.unlock();
    if (p->error) std::rethrow_exception(p->error);
    return std::move(p->result);
}

std::pair<long long, long long> want_range(const Json& want) {
    const std::string w = truthy(want) ? text_of(want) : "200-399";
    const std::size_t dash = w.find('-');
    const std::string lo = dash == std::string::npos ? w : w.substr(0, dash);
    const std::string hi = dash == std::string::npos ? "" : w.substr(dash + 1);
    const long long a = text::parse_int(lo);
    return {a, hi.empty() ? a : text::parse_int(hi)};
}

ProbeResult check_once(const Json& site, const Json& path, const Json& want) {
    Probes one;
    one.start(site, path, want);
    return *one.take(site, path, want);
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

Json uptime_tick(Json& st, const Json& site, const Json& a, Probes* probes) {
    const std::string sid = sid_text(text::at(site, "id"));
    const std::string name = text_of(text::at(site, "name"));
    const Json cfg = app_cfg(a);
    Json u = usable_record(
        rj(sid, "uptime.json", Json{{"checks", Json::array()}, {"state", "unknown"}, {"since", 0}, {"fails", 0}}));
    const Json& path = member(cfg, "uptime_path");
    const Json& want = member(cfg, "uptime_status");
    std::optional<ProbeResult> started = probes ? probes->take(site, path, want) : std::nullopt;
    const auto [ok, why, ms] = started ? std::move(*started) : check_once(site, path, want);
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
        bool told = true;
        if (state == "down") {
            const double since = u["since"].get<double>();
            const long long mins = std::max(1LL, (long long)std::floor(((double)now - since) / 60.0));
            told = alert_once(st, sid, "down", std::string("down"), name + " is back up",
                              "Answered " + why + " in " + std::to_string(ms) + " ms after " + std::to_string(mins) +
                                  " minutes down.",
                              false);
        }
        // Dropped by the pass, it stays down until told: the next run sends
        // it, and the down mark it clears does not hide the next outage.
        if (state != "up" && told) {
            u["state"] = "up";
            u["since"] = now;
        }
    } else {
        const long long fails = u["fails"].get<long long>() + 1;
        u["fails"] = fails;
        if (fails >= 2) {
            if (state != "down") {
                u["state"] = "down";
                u["since"] = now;
            }
            // asked for while it stays down: sent once, and by a later run
            // when the pass had to drop it
            alert_once(st, sid, "down", std::string("down"), name + " is down",
                       "Checking " + name + text_of(member(cfg, "uptime_path")) + ": " + why + " (twice in a row).");
        }
    }
    wj(sid, "uptime.json", u);
    return u;
}

}  // namespace qm::monitor
