// The health check after a switch: plain GET requests to the local nginx on
// 127.0.0.1 with the website's own host name, judged by the status code
// alone, a few tries with a pause after each failed one. Decides nothing
// itself; the release job switches back on a false verdict.
#pragma once
#include <functional>
#include <string>
#include <utility>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

using Say = std::function<void(const std::string&)>;

// Fixed in production; the C++ tests shorten them and point at a port of their own.
struct HealthOpts {
    double timeout = 15;   // seconds per request
    double pause = 3;      // seconds after every failed try
    int port = 0;          // 0: the scheme's own
};

// (ok, why): why is "HTTP <code>" of the last answer, the last request
// error (200 characters at most), or "" when no request was made.
QM_API std::pair<bool, std::string> health_check(const Json& site, const Json& cfg, const Say& say,
                                                 const HealthOpts& opts = {});

// The tries of a check whose settings are read: GET url with Host host, one
// progress line per try (showing host + path), a pause after each failed try.
QM_API std::pair<bool, std::string> health_probe(const std::string& url, const std::string& host,
                                                 const std::string& path, long long tries, long long lo,
                                                 long long hi, const Say& say, const HealthOpts& opts = {});

// (lower, upper) of a status text such as "200", "200-" or "200-399".
QM_API std::pair<long long, long long> status_range(const std::string& status);

}  // namespace qm::deploy
