/*
 * Turns raw request bytes into the fields of a Request and builds the complete reply texts. For
 * reading, request_line goes first, header_block then adds the headers, and declared takes the
 * body length from them. Both parsers work on views of the raw bytes and convert to UTF-8 only
 * what they keep, so each input byte reads as one character. Replies all take their status line
 * from head. The state that ties the two halves together is rq.version: while it is "HTTP/0.9",
 * replies built from the request carry no status line or headers.
 */
#include "http.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "qm_common/clock.hpp"
#include "qm_common/pytext.hpp"
#include "server.hpp"

namespace qm::hook {

namespace T = qm::text;

// An unlisted status gives an empty string rather than null, so callers can build a std::string
// from the result without a check.
const char* reason(int s) {
    switch (s) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a Teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// The day and month names come from fixed tables, so the process locale cannot change them.
// gmtime_r fills the local struct, which lets several threads call this at once. Weekdays count
// from Sunday as 0, months from January as 0 and years from 1900, so a tm_year of 124 prints as
// 2024.
std::string http_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = (std::time_t)qm::common::now_s();
    struct tm t;
    ::gmtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

namespace {

constexpr const char* SERVER = "QuillmoorHook/1.0";

// Bytes read as ISO-8859-1, each one code point.
std::string latin1(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size() && (unsigned char)b[i] < 0x80) ++i;
    // The leading ASCII run is the same in UTF-8 and is copied whole; plain ASCII input returns on
    // the next line.
    std::string out(b.substr(0, i));
    if (i == b.size()) return out;
    // Room for the worst case, in which each byte from i on becomes two.
    out.reserve(b.size() + (b.size() - i));
    for (; i < b.size(); ++i) {
        const unsigned char c = (unsigned char)b[i];
        if (c < 0x80) {
            out += char(c);
        } else {
            // A byte from 0x80 up becomes a two-byte UTF-8 sequence: 0xE9 gives 0xC0 | 3 = 0xC3,
            // then 0x80 | 0x29 = 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Quotes stay
// as they are, which suits text between tags but not attribute values.
std::string html_escape(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

const char* explanation(int status) {
    switch (status) {
        case 400: return "Bad request syntax or unsupported method";
        case 414: return "URI is too long";
        case 431: return "The server refused this request because the request header fields are too large";
        case 501: return "Server does not support this operation";
        case 505: return "Cannot fulfill request";
        default: return "???";
    }
}

// Empty text is refused, so a version with nothing before or after its dot fails in request_line.
bool digits(const std::string& s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The words of a request line's bytes, each byte one character
// (ISO-8859-1), split at runs of white space as str.split() does.
std::vector<std::string_view> words_of(std::string_view b) {
    // The table is filled on the first call and only read afterwards; indexing by unsigned char
    // keeps bytes from 0x80 up inside it.
    static const auto spaces = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) t[c] = T::is_space(char32_t(c));
        return t;
    }();
    std::vector<std::string_view> out;
    auto blank = [](char ch) { return spaces[(unsigned char)ch]; };
    std::size_t i = 0;
    for (;;) {
        while (i < b.size() && blank(b[i])) ++i;
        if (i == b.size()) return out;
        std::size_t j = i;
        while (j < b.size() && !blank(b[j])) ++j;
        // The words are views into b, so they are valid only as long as the caller's bytes are.
        out.push_back(b.substr(i, j - i));
        i = j;
    }
}

}  // namespace

std::string answer_bytes(int status, const Json& reply, const std::string& date) {
    const std::string body = T::json_dumps(reply);
    // Content-Length counts the bytes of the serialized JSON, not its characters.
    return head(status, reason(status), date) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The header block is left open: the caller adds its own headers and the blank line that ends
// them.
std::string head(int status, const std::string& phrase, const std::string& date) {
    return "HTTP/1.0 " + std::to_string(status) + " " + phrase + "\r\nServer: " + SERVER + "\r\nDate: " + date +
           "\r\n";
}

std::string shown_repr(const std::string& v) { return T::repr(T::first(v, SHOWN)); }

// A value of the request's as an error text shows it (its bytes are its characters).
static std::string shown_bytes(std::string_view b) { return shown_repr(latin1(b.substr(0, SHOWN))); }

std::string error_bytes(const Request& rq, int status, const std::string& message,
                        const std::string& explain) {
    // The same text serves the status line as it is and the page in escaped form.
    const std::string msg = message.empty() ? reason(status) : message;
    const std::string body = std::string("<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n"
                                         "        <meta charset=\"utf-8\">\n"
                                         "        <title>Error response</title>\n    </head>\n    <body>\n"
                                         "        <h1>Error response</h1>\n        <p>Error code: ") +
                             std::to_string(status) + "</p>\n        <p>Message: " + html_escape(msg) +
                             ".</p>\n        <p>Error code explanation: " + std::to_string(status) + " - " +
                             html_escape(explain.empty() ? explanation(status) : explain) +
                             ".</p>\n    </body>\n</html>\n";
    std::string out;
    // A request line refused before its version was stored still has the default version, so its
    // error goes out as the bare page.
    if (rq.version != "HTTP/0.9")
        out = head(status, msg, http_date()) + "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A HEAD answer still declares the length of the page it leaves out.
    if (rq.command != "HEAD") out += body;
    return out;
}

std::string json_bytes(const std::string& version, int status, const Json& reply) {
    if (version == "HTTP/0.9") return T::json_dumps(reply);
    return answer_bytes(status, reply, http_date());
}

Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }

// rq should come in fresh, since its version is replaced only when the line has at least three
// words. The version is checked before the word count, so a line of four words with a good version
// is refused with a full status line. A blank line returns false without touching out, which must
// therefore be empty on entry.
bool request_line(Request& rq, std::string_view raw, std::string& out) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty()) return false;
    if (words.size() >= 3) {
        const std::string_view version = words.back();
        bool good = version.substr(0, 5) == "HTTP/";
        if (good) {
            const std::string num(version.substr(5));
            const std::size_t dot = num.find('.');
            // Without a dot, a takes the whole number and b stays empty; the dot test below then
            // refuses it.
            const std::string a = num.substr(0, dot), b = dot == std::string::npos ? "" : num.substr(dot + 1);
            good = dot != std::string::npos && b.find('.') == std::string::npos && digits(a) && digits(b) &&
                   a.size() <= 10 && b.size() <= 10;
            // The major number is compared as text after its leading zeros are dropped: "01"
            // becomes "1" and passes, "0" becomes empty and passes, while "2" and "10" get the
            // 505.
            const std::string major = T::lstrip_chars(a, "0");
            if (good && (major.size() > 1 || (major.size() == 1 && major[0] >= '2'))) {
                out = error_bytes(rq, 505, "Invalid HTTP version (" + num + ")");
                return false;
            }
        }
        if (!good) {
            out = error_bytes(rq, 400, "Bad request version (" + shown_bytes(version) + ")");
            return false;
        }
        // Kept as sent, so a line that spells out HTTP/0.9 also gets bare answers.
        rq.version = std::string(version);
    }
    if (words.size() < 2 || words.size() > 3) {
        out = error_bytes(rq, 400, "Bad request syntax (" + shown_bytes(line) + ")");
        return false;
    }
    // Two words mean no version was given, a form that only GET has; the comparison is
    // case-sensitive.
    if (words.size() == 2 && words[0] != "GET") {
        out = error_bytes(rq, 400, "Bad HTTP/0.9 request type (" + shown_bytes(words[0]) + ")");
        return false;
    }
    rq.command = latin1(words[0]);
    std::string_view path = words[1];
    // Only the leading run shrinks: "///a//b" becomes "/a//b".
    if (path.substr(0, 2) == "//") {
        while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);   // one "/" left of the run
    }
    rq.path = latin1(path);
    return true;
}

void header_block(Request& rq, std::string_view block) {
    auto cut = [](std::string_view v, std::string_view chars, bool left) {
        if (left) {
            while (!v.empty() && chars.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
        } else {
            while (!v.empty() && chars.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
        }
        return std::string(v);
    };
    // Printable ASCII without the space and the colon (0x3a).
    auto name_char = [](char ch) { return (ch >= 0x21 && ch <= 0x39) || (ch >= 0x3b && ch <= 0x7e); };
    std::vector<std::pair<std::string, std::string>> found;
    // True while the last entry of found can still take continuation lines.
    bool current = false;
    // Lines end at CR LF, CR or LF; a line beginning with a blank continues the header before it.
    for (std::size_t i = 0; i < block.size();) {
        std::size_t e = block.find_first_of("\r\n", i);
        const std::size_t end = e == std::string_view::npos ? block.size()
                                : block.compare(e, 2, "\r\n") == 0 ? e + 2 : e + 1;
        // The line keeps its ending, so l is never empty and l[0] can be read.
        const std::string_view l = block.substr(i, end - i);
        i = end;
        if (l[0] == ' ' || l[0] == '\t') {
            // The earlier line's ending stays inside the value: "X: a\r\n b\r\n" ends up as "a\r\n
            // b". A continuation with no open header before it is dropped.
            if (current) found.back().second += l;
            continue;
        }
        std::size_t k = 0;
        while (k < l.size() && name_char(l[k])) ++k;
        // The blank line after the headers stops here too, as does a name followed by a space
        // before its colon.
        if (k >= l.size() || l[k] != ':') break;   // not a header: the headers end here
        // Line endings are cut only once the next header shows that no continuation follows.
        if (current) found.back().second = cut(found.back().second, "\r\n", false);
        current = false;
        if (k == 0) continue;   // no name
        // Only blanks before the value are dropped; those after it stay.
        found.emplace_back(std::string(l.substr(0, k)), cut(l.substr(k + 1), " \t", true));
        current = true;
    }
    // Closes the last header, whether the loop ran out of bytes or stopped early.
    if (current) found.back().second = cut(found.back().second, "\r\n", false);
    for (auto& [k, v] : found) rq.headers.emplace_back(std::move(k), latin1(v));
}

const std::string* first_header(const Request& rq, const std::string& lower_name) {
    for (const auto& [k, v] : rq.headers)
        if (T::lower(k) == lower_name) return &v;
    return nullptr;
}

// A missing, unreadable, zero or negative length all come back as 0, so the caller cannot tell
// them apart. The sign is tested before the cast, since a negative number would turn into a huge
// size.
std::size_t declared(const Request& rq) {
    const std::string* cl = first_header(rq, "content-length");
    const auto v = cl ? T::try_int_clamped(*cl) : std::nullopt;
    return v && *v > 0 ? (std::size_t)std::min(*v, MAX_BODY) : 0;
}

}  // namespace qm::hook
