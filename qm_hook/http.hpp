// The listener's HTTP layer in texts: a request line and header block read
// as the interpreter's HTTP server reads them (the same limits, the same
// refusals and their exact bytes), and the JSON answers it sends. Pure
// functions of bytes, used by the connection loop (server.cpp) and the pool.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm_common/json.hpp"

namespace qm::hook {

inline constexpr std::size_t MAX_LINE = 65536;     // one request or header line
inline constexpr std::size_t MAX_HEADERS = 100;    // header lines of one request

// The request as far as it was read.
struct Request {
    std::string version = "HTTP/0.9";
    std::string command, path;
    std::vector<std::pair<std::string, std::string>> headers;   // in order, names as sent
};

// The status line and the Server and Date headers, for the given Date text.
std::string head(int status, const std::string& phrase, const std::string& date);

// repr() of a request value as an error text shows it: cut to SHOWN
// characters first.
std::string shown_repr(const std::string& v);

// The HTTP layer's own error answer; no status line or headers for an HTTP/0.9 request.
std::string error_bytes(const Request& rq, int status, const std::string& message = "",
                        const std::string& explain = "");

// A JSON answer in the request's form (the bare JSON for HTTP/0.9).
std::string json_bytes(const std::string& version, int status, const Json& reply);

// {"ok": false, "error": error}
Json failure(const char* error);

// The request line, as the interpreter's server reads it. False when the
// request ends here: with the answer in out, or none to give (out empty).
// It works on the bytes, whose characters they are, so that a long line
// costs one pass.
bool request_line(Request& rq, std::string_view raw, std::string& out);

// The header lines, as the mail parser the interpreter's server uses reads
// them; on the bytes too, each name and value made text at the end.
void header_block(Request& rq, std::string_view block);

// The first header of that name, compared in lower case; null when none.
const std::string* first_header(const Request& rq, const std::string& lower_name);

// The declared body's length as far as it reads, capped at the limit.
std::size_t declared(const Request& rq);

}  // namespace qm::hook
