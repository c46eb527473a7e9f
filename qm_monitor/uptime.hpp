// The uptime check: one HTTP probe a minute of the app's website through the
// server's own nginx on 127.0.0.1, a rolling day of results in uptime.json,
// the up/down state decided from them and the down and back-up alerts.
#pragma once
#include <string>
#include <tuple>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// (ok, why, ms) of one GET of path with the website's Host; ok when the
// status lies in want ("200", "200-399"; empty: "200-399"). A want that is
// no status or range raises UserError before any request; a failed request
// is a result, never an error.
QM_API std::tuple<bool, std::string, long long> check_once(const Json& site, const Json& path, const Json& want);
// One probe added to uptime.json, the state moved and alerted; the record.
QM_API Json uptime_tick(Json& st, const Json& site, const Json& a);

// (low, high) of an expected status text; UserError as int() words it.
QM_API std::pair<long long, long long> want_range(const Json& want);

// Seconds the probe waits for the connection and for each piece of the answer.
inline constexpr double PROBE_WAIT = 10;
// Bounds on one probe however the site answers.
inline constexpr double PROBE_MAX_S = 60;
inline constexpr long long PROBE_MAX_BYTES = 16 << 20;
inline constexpr const char* PROBE_AGENT = "Quillmoor-Uptime";
// The stored window: a day of probes, at most this many.
inline constexpr long long UPTIME_WINDOW = 86400;
inline constexpr std::size_t UPTIME_MAX_CHECKS = 1500;

}  // namespace qm::monitor
