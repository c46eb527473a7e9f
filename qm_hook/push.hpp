// What a git host's push request may do: the checks of the URL token, the
// sender's signature or token, the event, the branch and the rate limit
// against the app's record (read afresh for every request), and the start
// of the app's release or deploy job. Called from the listener's request
// threads, concurrently, also for one app.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::hook {

using qm::Json;

// The hook path without its query: the site id digits and the URL token.
inline constexpr const char* PATH_RE_TEXT = R"(^/_quillmoor/hook/(\d+)/([A-Za-z0-9_\-]{20,80})/?$)";

// Characters of a value from a request that an answer or a log line shows
// at most: the rest is cut off.
inline constexpr std::size_t SHOWN = 200;

// An HTTP status and the JSON object sent as the answer ("ok" first).
struct Answer {
    int status;
    Json reply;
};

// Site id text -> the wall-clock time (seconds with fraction) at which a push
// of that app last passed the rate limit. One per process, in memory only;
// every member takes its mutex.
class QM_API RateStamps {
public:
    // True, and now stored as the stamp, when 10 seconds or more have passed
    // since the stamp of sid (none counts as 0); false leaves it unchanged.
    bool pass(const std::string& sid, double now);
    std::optional<double> get(const std::string& sid) const;
    void set(const std::string& sid, double t);
    bool erase(const std::string& sid);
    void clear();
    std::vector<std::pair<std::string, double>> items() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, double> stamps_;
};
QM_API RateStamps& last_pushes();

// handle's answers, in the order of its checks: 404 "not found", 403 "bad
// signature" / "bad token", 200 pong, 200 ignored, 429 "too many requests",
// 409 with the job start's refusal, 202 with the job id. headers: lower-case
// name -> value; body: the raw bytes. Errors other than the start's
// UserError propagate (the listener answers them 500).
QM_API Answer handle(const std::string& sid, const std::string& token, const Json& headers, std::string_view body);

// handle's first test alone: whether sid has an app record whose hook is
// switched on with token as its URL token. When it does not, handle answers
// 404 "not found" whatever the headers and body. Asked on the listener's
// event thread, so it keeps the apps' hook switches and tokens from its last
// read of the state and reads it again only once the file has changed (its
// device, inode, size or modification time), or was changed just before
// that read; otherwise an ask costs one stat. A state path that is no
// regular file (a FIFO, a device) admits nothing and is never waited on.
// Throws where handle would on reading the state; nothing is kept then.
QM_API bool admits(const std::string& sid, const std::string& token);

// Called once a push has passed the rate limit, before the job machinery is
// used: the Python edge loads the modules that hold it there. Not set: nothing.
QM_API void set_before_start(std::function<void()> fn);

// Texts equal byte for byte, in time that depends only on their lengths;
// a text holding anything beyond ASCII never equals.
QM_API bool same_secret(const std::string& a, const std::string& b);

}  // namespace qm::hook
