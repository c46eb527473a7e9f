// The listener: a small HTTP/1.0 server on 127.0.0.1 that answers each
// connection's one request. It reads the request as the interpreter's HTTP
// server does (the same line and header limits, the same refusals), passes
// POSTs to the hook path on, and sends every answer as JSON with Server,
// Date, Content-Type and Content-Length, then closes.
//
// One thread holds every connection (epoll) until its request is whole, head
// and body; only then does a thread of a small pool run the handling. So idle
// or slow senders cost a few hundred bytes each and never keep a whole
// request from its answer. Bounds: 30 seconds to read a request and 30 to
// write its answer; at most MAX_CONNECTIONS held (one more closes the one that
// has waited longest of those no handler runs for: a request arriving, an
// answer leaving, a body read away after it); 64 KiB of header lines; bodies
// of at most 5 MiB, their buffers grown with what arrives; the buffers of all
// connections under one budget (a connection waits for its share; once it
// has waited half a second, the oldest one still being read that makes poor
// use of its own share is closed); answers of at most 16 KiB; at most 200
// characters of any request value in an answer or a log line. An answer
// given before the declared body was read is followed by reading that body
// away (up to 5 MiB, within the answer's bound, closed after two seconds of
// silence) before the close, so that a sender that writes its whole body
// before it reads is not reset and gets the answer.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_hook/push.hpp"
#include "qm_hook/setup.hpp"

namespace qm::hook {

inline constexpr long long MAX_BODY = 5242880;
inline constexpr int READ_SECONDS = 30;     // also the bound on writing an answer
inline constexpr int MAX_CONNECTIONS = 4096;   // fewer when the descriptor limit is lower
inline constexpr std::size_t MAX_HEADER_BYTES = 65536;   // all header lines of one request
inline constexpr std::size_t BUFFER_BUDGET = std::size_t(128) << 20;   // every connection's buffers
inline constexpr std::size_t MAX_ANSWER = 16384;

// The push handling one matched request is given to (handle, or what the
// module holds under that name), on a thread of the pool. What it raises is
// logged as "webhook error: <text>" (one line a minute for one text) and
// answered 500.
using Handler = std::function<Answer(const std::string& sid, const std::string& token, Json headers,
                                     std::string_view body)>;

// Asked for a matched POST before its body is read: true when the handling
// is sure to answer 404 "not found" whatever the headers and body. That is
// then the answer, given on the spot, and a declared body is read through
// without being kept. Asked on the
// thread that holds the connections: it must be quick.
using Refusal = std::function<bool(const std::string& sid, const std::string& token)>;

// Binds 127.0.0.1:port with address reuse and serves until keep_going()
// answers false (asked about twice a second, on the calling thread); OsError
// when the address cannot be bound. Raises its own soft limit of open files
// to the hard one, so that it can hold its connections.
QM_API void serve(Handler handler, Refusal refused, std::function<bool()> keep_going, int port = PORT);

// One JSON answer as it goes on the wire, for the given Date text.
QM_API std::string answer_bytes(int status, const Json& reply, const std::string& date);
// The Date header's text of now: "Tue, 15 Dec 2026 16:09:00 GMT".
QM_API std::string http_date();
// The status's standard reason phrase ("" for an unknown code).
QM_API const char* reason(int status);

}  // namespace qm::hook
