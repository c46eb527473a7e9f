// The uptime check: one HTTP probe a minute of the app's website through the
// server's own nginx on 127.0.0.1, a rolling day of results in uptime.json,
// the up/down state decided from them and the down and back-up alerts.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

using ProbeResult = std::tuple<bool, std::string, long long>;

// Uptime probes of many websites at once. The upkeep starts the probe of
// every monitored app before it walks them, and each app's uptime check takes
// its own result in its turn, so a site that never answers costs the pass
// its time-out once, not once per such site. A thread of the set drives every
// request, so a probe's time ends when its answer does, whatever the caller
// does meanwhile. At most a quarter of the soft descriptor limit of requests
// are open at once, so a server of thousands of apps never runs the process
// out of descriptors; the others wait their turn, and each is given up
// PROBE_MAX_S after its own request began. check_once is one probe alone.
class QM_API Probes {
public:
    Probes();
    ~Probes();   // what is still open is given up
    Probes(const Probes&) = delete;
    Probes& operator=(const Probes&) = delete;

    // Starts the probe of site's path, judged by want. What fails before the
    // request (the panel database, a want that is no status or range, no HTTP
    // client) is kept and raised by take().
    void start(const Json& site, const Json& path, const Json& want);
    // The result of the probe started with these arguments, once it ended;
    // none when no such probe was started or it was taken already.
    std::optional<ProbeResult> take(const Json& site, const Json& path, const Json& want);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// (ok, why, ms) of one GET of path with the website's Host; ok when the
// status lies in want ("200", "200-399"; empty: "200-399"). A want that is
// no status or range raises UserError before any request; a failed request
// is a result, never an error.
QM_API ProbeResult check_once(const Json& site, const Json& path, const Json& want);
// One probe added to uptime.json, the state moved and alerted; the record.
// The probe is the one probes holds for the app when it holds one, else a
// check_once of its own.
QM_API Json uptime_tick(Json& st, const Json& site, const Json& a, Probes* probes = nullptr);

// (low, high) of an expected status text; UserError as int() words it.
QM_API std::pair<long long, long long> want_range(const Json& want);

// Seconds one probe may take in all, the connection and the whole answer:
// a site that trickles its answer is given up like a silent one.
inline constexpr double PROBE_MAX_S = 10;
inline constexpr long long PROBE_MAX_BYTES = 16 << 20;
inline constexpr const char* PROBE_AGENT = "Quillmoor-Uptime";
// The stored window: a day of probes, at most this many.
inline constexpr long long UPTIME_WINDOW = 86400;
inline constexpr std::size_t UPTIME_MAX_CHECKS = 1500;

}  // namespace qm::monitor
