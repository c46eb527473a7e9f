// Alert delivery: every alert of the system leaves through send, which
// applies the per-event switches, marks the alert as this server's and hands
// it to the panel's message channels and to the alert webhook (in the
// upkeep's pass: to the outbox, whose sender does so beside it). Around it: the
// once-per-problem alerts of the standing checks and the failed-deploy alert
// that the job runner sends.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// The error texts of the routes that failed (channels first, then webhook);
// empty also when the event is switched off, and when the calling thread is
// in the upkeep's queue mode (see outbox.hpp), which queues the alert for the
// sender (or drops it) unless it is one the pass delivers itself. Completes
// st's alert settings.
QM_API std::vector<std::string> send(Json& st, const std::string& title, const std::string& msg,
                                     const std::optional<std::string>& event = std::nullopt);
// The delivery of one alert whose texts send made: the channels of st's alert
// settings, then the webhook, then the action-log line "alert: <title>" with
// the failures; their error texts as send returns them.
QM_API std::vector<std::string> deliver(Json& st, const std::string& title, const std::string& msg);
// Whether st's alert settings leave event switched on (an empty one always is).
QM_API bool switched_on(Json& st, const std::string& event);
// One push of the panel's message channels; raises on failure or refusal.
QM_API void push_aapanel(const Json& channels, const std::string& title, const std::string& msg);
// One JSON POST to url (10 s); raises on failure or an answer of 300 or more.
// Error texts name the status, or the error kind and host, never the path.
QM_API void post_webhook(const std::string& url, const std::string& title, const std::string& msg);
// Whether any channel or a webhook is set up.
QM_API bool has_channels(Json& st);
// The alert of a standing problem: once when found (problem), once when fixed;
// the mark in alerts_sent.json is written before delivery, and taken back
// when the upkeep's pass dropped the alert (see outbox.hpp), which is then
// the only time it gives false.
QM_API bool alert_once(Json& st, const Json& sid, const std::string& key, const std::optional<std::string>& event,
                       const std::string& title, const std::string& msg, bool problem = true);
// The alert of a failed deploy or release; never raises.
QM_API void deploy_failed(const Json& site_id, const Json& title, const Json& error,
                          const Json& rolled_back = nullptr) noexcept;

// The chat service whose bot API gets a body of `text` alone.
inline constexpr const char* CHAT_BOT_HOST = "api.telegram.org";
// Seconds the webhook may take.
inline constexpr long WEBHOOK_TIMEOUT = 10;

}  // namespace qm::monitor
