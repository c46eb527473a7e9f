/*
 * Asks the local nginx for one page of the website and turns the status code into a verdict.
 * health_check reads the settings and picks scheme, Host name and path; health_probe repeats the
 * request until a code falls in the accepted range or the tries run out; get_once makes one
 * request on a handle of its own. The transfer is broken off on purpose in the header callback, so
 * a write error from curl counts as success when the answered flag is set.
 */
#include "health.hpp"

#include <curl/curl.h>

#include <chrono>
#include <thread>

#include "qm_common/http.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"

namespace qm::deploy {
namespace C = qm::common;

using qm::text::text_of;

namespace {

// The verdict is the status line's: the try ends with the final answer's
// headers (the client's write error), so no body is read, none that stalls,
// breaks off or is malformed changes the verdict, and no page keeps the check
// reading.
struct Try {
    CURL* h;
    C::HeaderCap cap;
    bool answered = false;
};

// curl calls this once per header line. An empty line ends a header block, and interim answers
// such as 103 have blocks of their own, so a code below 200 lets the transfer go on to the final
// answer. Returning 0 makes curl stop with CURLE_WRITE_ERROR. A short count from count_header
// stops it too, but with answered still false.
size_t headers_end_try(char* line, size_t size, size_t n, void* p) {
    auto* t = static_cast<Try*>(p);
    size_t got = C::count_header(line, size, n, &t->cap);
    if (got != size * n) return got;
    long code = 0;
    if ((got == 2 && line[0] == '\r' && line[1] == '\n') || (got == 1 && line[0] == '\n')) {
        curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            t->answered = true;
            return 0;
        }
    }
    return got;
}

size_t no_body(char*, size_t size, size_t n, void*) { return size * n == 0 ? 0 : CURL_WRITEFUNC_ERROR; }

// int() of a settings value as the interpreter reads it.
long long int_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    // The fraction is dropped: 2.9 gives 2.
    if (v.is_number_float()) return (long long)v.get<double>();
    if (v.is_string()) return text::parse_int(v.get_ref<const std::string&>());
    throw UserError("int() argument must be a string, a bytes-like object or a real number, not '" +
                    std::string(v.is_array() ? "list" : v.is_object() ? "dict" : "NoneType") + "'");
}

// One GET; the status code, or the error text.
std::pair<long, std::string> get_once(const std::string& url, const std::string& host, const HealthOpts& o) {
    C::CurlHandle c = C::curl_handle();
    if (!c) throw std::runtime_error("the HTTP client could not be started");
    CURL* h = c.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    C::CurlList hdrs;
    Try t{h, {}};
    C::local_get(h, url, host, "Quillmoor-HealthCheck", hdrs, errbuf, t.cap);
    // Set after local_get so that these win over any callbacks it installs; headers are still
    // counted into the same t.cap.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &headers_end_try);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &no_body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)(o.timeout * 1000));
    if (o.port > 0) curl_easy_setopt(h, CURLOPT_PORT, (long)o.port);
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.answered)) {
        // The header limit is named first, as curl itself would only report a failed write. The -1
        // returned below tells health_probe that no answer came.
        std::string why = t.cap.over   ? std::string(C::HEADERS_TOO_LARGE)
                          : errbuf[0] ? std::string(errbuf)
                                      : std::string(curl_easy_strerror(rc));
        return {-1, text::decode_utf8(why)};
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return {code, ""};
}

}  // namespace

// "200-399" gives (200, 399) and "204" gives (204, 204). "200-" has an empty upper part and gives
// (200, 200), not an open range. A reversed range is kept as it stands, and no code matches it.
std::pair<long long, long long> status_range(const std::string& status) {
    size_t dash = status.find('-');
    std::string lo = dash == std::string::npos ? status : status.substr(0, dash);
    std::string hi = dash == std::string::npos ? "" : status.substr(dash + 1);
    long long a = text::parse_int(lo);
    long long b = hi.empty() ? a : text::parse_int(hi);
    return {a, b};
}

std::pair<bool, std::string> health_probe(const std::string& url, const std::string& host, const std::string& path,
                                         long long tries, long long lo, long long hi, const Say& say,
                                         const HealthOpts& o) {
    std::string why;
    for (long long n = 1; n <= tries; ++n) {
        auto [code, err] = get_once(url, host, o);
        if (code >= 0) {
            why = "HTTP " + std::to_string(code);
            if (lo <= code && code <= hi) {
                if (say) say("Health check " + host + path + ": " + why + " OK");
                return {true, why};
            }
        } else {
            why = text::slice(err, 0, 200);
        }
        if (say)
            say("Health check " + host + path + ": " + why + " (try " + std::to_string(n) + " of " +
                std::to_string(tries) + ")");
        // The last failed try is followed by a pause too: three failures at the default 3 seconds
        // add 9 seconds to the requests' own time.
        std::this_thread::sleep_for(std::chrono::duration<double>(o.pause));
    }
    return {false, why};
}

std::pair<bool, std::string> health_check(const Json& site, const Json& cfg, const Say& say, const HealthOpts& o) {
    Json h = Json::object();
    if (cfg.is_object()) {
        auto it = cfg.find("health");
        if (it != cfg.end() && text::truthy(*it)) h = *it;
    }
    // A setting that is missing or counts as false takes its default, so a number 0 for tries
    // means 3 tries, not none.
    auto field = [&](const char* k) -> const Json* {
        auto it = h.find(k);
        return (it != h.end() && text::truthy(*it)) ? &*it : nullptr;
    };
    const std::string path = field("path") ? text_of(*field("path")) : "/";
    const std::string status = field("status") ? text_of(*field("status")) : "200-399";
    const long long tries = field("tries") ? int_of(*field("tries")) : 3;
    auto [lo, hi] = status_range(status);

    const std::string name = text_of(site.at("name"));
    std::vector<std::string> domains = C::site_domains(site.at("id"));
    const std::string host = domains.empty() ? name : domains.front();
    const bool tls = C::exists(C::paths().PANEL + "/vhost/cert/" + name + "/fullchain.pem");
    // Only the URL gets the missing slash: "up" requests "/up", while the progress lines show the
    // path as configured.
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1" +
                            (path.rfind('/', 0) == 0 ? path : "/" + path);

    return health_probe(url, host, path, tries, lo, hi, say, o);
}

}  // namespace qm::deploy
