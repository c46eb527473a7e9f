#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "qm_common/actions.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"

namespace qm::hook {

namespace C = qm::common;
namespace T = qm::text;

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

std::string http_date() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    struct tm t;
    ::gmtime_r(&now, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

namespace {

constexpr const char* SERVER = "QuillmoorHook/1.0";
constexpr std::size_t MAX_LINE = 65536;
constexpr std::size_t MAX_HEADERS = 100;

std::string head(int status, const std::string& phrase, const std::string& date) {
    return "HTTP/1.0 " + std::to_string(status) + " " + phrase + "\r\nServer: " + SERVER + "\r\nDate: " + date +
           "\r\n";
}

// Bytes read as ISO-8859-1, each one code point.
std::string latin1(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    for (unsigned char c : b) T::put_utf8(out, c);
    return out;
}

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

// Ends the request's reading: the peer went away or the time ran out.
struct Gone {};

// Seconds a request may take to arrive; a test root may shorten them
// (QM_HOOK_READ_SECONDS), so a suite need not wait the full bound.
int read_seconds() {
    static const int s = [] {
        const char* v = std::getenv("QM_HOOK_READ_SECONDS");
        if (!C::root().empty() && v && *v) return std::max(1, std::atoi(v));
        return READ_SECONDS;
    }();
    return s;
}

// One accepted connection: its reads bounded by one deadline for the request.
class Conn {
public:
    Conn(int fd, std::string peer)
        : fd_(fd), peer_(std::move(peer)),
          deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(read_seconds())) {}
    ~Conn() {
        ::shutdown(fd_, SHUT_WR);
        // closing with bytes unread would reset the connection, and the answer with it
        if (owed_ > 0) {
            try {
                skip(owed_);
            } catch (...) {
            }
        }
        ::close(fd_);
    }
    // Bytes of the peer's that the close is to read away first.
    void owe(std::size_t n) { owed_ = n; }
    const std::string& peer() const { return peer_; }

    // readline(limit): up to and including a line feed, at most limit bytes, less at the end of input.
    std::string line(std::size_t limit) {
        for (;;) {
            const std::size_t nl = buf_.find('\n', pos_);
            const std::size_t have = buf_.size() - pos_;
            if (nl != std::string::npos && nl - pos_ + 1 <= limit) return take(nl - pos_ + 1);
            if (have >= limit) return take(limit);
            if (!fill()) return take(have);
        }
    }
    // read(n): n bytes, fewer when the peer closes first.
    std::string bytes(std::size_t n) {
        std::string out = take(std::min(n, buf_.size() - pos_));
        std::size_t got = out.size();
        out.resize(n);
        while (got < n) {
            const std::size_t r = recv_some(out.data() + got, n - got);
            if (r == 0) break;
            got += r;
        }
        out.resize(got);
        return out;
    }
    // read(n) with nothing kept; fewer when the peer closes first.
    std::size_t skip(std::size_t n) {
        std::size_t got = std::min(n, buf_.size() - pos_);
        take(got);
        while (got < n) {
            const std::size_t r = recv_some(nullptr, n - got, MSG_TRUNC);
            if (r == 0) break;
            got += r;
        }
        return got;
    }
    void send(const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t w = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno);
            }
            off += (std::size_t)w;
        }
    }

private:
    int fd_;
    std::string peer_;
    std::chrono::steady_clock::time_point deadline_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t owed_ = 0;

    std::string take(std::size_t n) {
        std::string out = buf_.substr(pos_, n);
        pos_ += n;
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        return out;
    }
    // Up to cap bytes into p (dropped by the kernel with MSG_TRUNC); 0 at the
    // end of input; Gone when the time is up.
    std::size_t recv_some(char* p, std::size_t cap, int flags = 0) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline_ - std::chrono::steady_clock::now()).count();
            if (left <= 0) throw Gone();
            // acknowledged at once: a delayed ACK would stall a large body's sender
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const ssize_t n = ::recv(fd_, p, cap, MSG_DONTWAIT | flags);
            if (n >= 0) return (std::size_t)n;
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) throw Gone();
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw OsError(errno);
            struct pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, (int)std::min<long long>(left, 1000)) < 0 && errno != EINTR) throw OsError(errno);
        }
    }
    // False at the end of input.
    bool fill() {
        char chunk[16384];
        const std::size_t n = recv_some(chunk, sizeof chunk);
        if (n == 0) return false;
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        buf_.append(chunk, n);
        return true;
    }
};

// The request as the handler sees it.
struct Request {
    std::string version = "HTTP/0.9";   // the request's, as far as it was read
    std::string command, path;
    std::vector<std::pair<std::string, std::string>> headers;   // in order, names as sent
};

struct Exchange {
    Conn& c;
    Request rq;
    std::string date = http_date();

    // The HTTP layer's own error answer; no status line or headers for an HTTP/0.9 request.
    void error(int status, const std::string& message = "", const std::string& explain = "") {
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
        if (rq.version != "HTTP/0.9")
            out = head(status, msg, date) + "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (rq.command != "HEAD") out += body;
        c.send(out);
    }

    void answer(int status, const Json& reply) {
        if (rq.version == "HTTP/0.9") c.send(T::json_dumps(reply));
        else c.send(answer_bytes(status, reply, date));
    }
};

bool digits(const std::string& s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The request line, as the interpreter's server reads it; false when it answered (or there is nothing to answer).
bool request_line(Exchange& x, const std::string& raw) {
    std::string line = T::rstrip_chars(latin1(raw), "\r\n");
    const std::vector<std::string> words = T::split_ws(line);
    if (words.empty()) return false;
    if (words.size() >= 3) {
        const std::string& version = words.back();
        bool good = version.rfind("HTTP/", 0) == 0;
        if (good) {
            const std::string num = version.substr(5);
            const std::size_t dot = num.find('.');
            const std::string a = num.substr(0, dot), b = dot == std::string::npos ? "" : num.substr(dot + 1);
            good = dot != std::string::npos && b.find('.') == std::string::npos && digits(a) && digits(b) &&
                   a.size() <= 10 && b.size() <= 10;
            const std::string major = T::lstrip_chars(a, "0");
            if (good && (major.size() > 1 || (major.size() == 1 && major[0] >= '2'))) {
                x.error(505, "Invalid HTTP version (" + num + ")");
                return false;
            }
        }
        if (!good) {
            x.error(400, "Bad request version (" + T::repr(version) + ")");
            return false;
        }
        x.rq.version = version;
    }
    if (words.size() < 2 || words.size() > 3) {
        x.error(400, "Bad request syntax (" + T::repr(line) + ")");
        return false;
    }
    if (words.size() == 2 && words[0] != "GET") {
        x.error(400, "Bad HTTP/0.9 request type (" + T::repr(words[0]) + ")");
        return false;
    }
    x.rq.command = words[0];
    x.rq.path = words[1];
    if (x.rq.path.rfind("//", 0) == 0) x.rq.path = "/" + T::lstrip_chars(x.rq.path, "/");
    return true;
}

// The header block, as the mail parser the interpreter's server uses reads it.
bool header_block(Exchange& x) {
    std::string block;
    for (std::size_t n = 1;; ++n) {
        const std::string l = x.c.line(MAX_LINE + 1);
        if (l.size() > MAX_LINE) {
            x.error(431, "Line too long", "got more than 65536 bytes when reading header line");
            return false;
        }
        if (n > MAX_HEADERS) {
            x.error(431, "Too many headers", "got more than 100 headers");
            return false;
        }
        if (l == "\r\n" || l == "\n" || l.empty()) break;
        block += l;
    }
    // Lines end at CR LF, CR or LF; a line beginning with a blank continues the header before it.
    const std::string text = latin1(block);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t e = text.find_first_of("\r\n", i);
        if (e == std::string::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        const std::size_t end = text.compare(e, 2, "\r\n") == 0 ? e + 2 : e + 1;
        lines.push_back(text.substr(i, end - i));
        i = end;
    }
    auto name_char = [](char ch) { return (ch >= 0x21 && ch <= 0x39) || (ch >= 0x3b && ch <= 0x7e); };
    bool current = false;
    for (const std::string& l : lines) {
        if (l[0] == ' ' || l[0] == '\t') {
            if (current) x.rq.headers.back().second += l;
            continue;
        }
        std::size_t k = 0;
        while (k < l.size() && name_char(l[k])) ++k;
        if (k >= l.size() || l[k] != ':') break;   // not a header: the headers end here
        if (current) x.rq.headers.back().second = T::rstrip_chars(x.rq.headers.back().second, "\r\n");
        current = false;
        if (k == 0) continue;   // no name
        x.rq.headers.emplace_back(l.substr(0, k), T::lstrip_chars(l.substr(k + 1), " \t"));
        current = true;
    }
    if (current) x.rq.headers.back().second = T::rstrip_chars(x.rq.headers.back().second, "\r\n");
    return true;
}

const std::string* first_header(const Request& rq, const std::string& lower_name) {
    for (const auto& [k, v] : rq.headers)
        if (T::lower(k) == lower_name) return &v;
    return nullptr;
}

// The declared body's length as far as it reads, capped at the limit.
std::size_t declared(const Request& rq) {
    const std::string* cl = first_header(rq, "content-length");
    const auto v = cl ? T::try_int(*cl) : std::nullopt;
    return v && *v > 0 ? (std::size_t)std::min(*v, MAX_BODY) : 0;
}

void do_post(Exchange& x, const Handler& handler, const Refusal& refused) {
    static const Regex path_re(PATH_RE_TEXT);
    const std::string path = x.rq.path.substr(0, x.rq.path.find('?'));
    const auto m = path_re.match(path);
    if (!m) {
        x.c.owe(declared(x.rq));
        return x.answer(404, Json{{"ok", false}, {"error", "not found"}});
    }
    long long n = 0;
    if (const std::string* cl = first_header(x.rq, "content-length"); cl && !cl->empty()) {
        const auto v = T::try_int(*cl);
        if (!v) throw std::runtime_error("invalid literal for int() with base 10: " + T::repr(*cl));
        if (*v < 0) throw std::runtime_error("negative Content-Length: " + T::repr(*cl));
        n = *v;
    }
    if (n > MAX_BODY) {
        x.c.owe((std::size_t)MAX_BODY);
        return x.answer(413, Json{{"ok", false}, {"error", "too large"}});
    }
    if (n && refused && refused(m->str(1), m->str(2))) {
        x.c.skip((std::size_t)n);
        return x.answer(404, Json{{"ok", false}, {"error", "not found"}});
    }
    std::string body = n ? x.c.bytes((std::size_t)n) : std::string();
    Json headers = Json::object();
    for (const auto& [k, v] : x.rq.headers) headers[T::lower(k)] = v;
    Answer a{500, nullptr};
    try {
        a = handler(m->str(1), m->str(2), std::move(headers), std::move(body));
    } catch (const std::exception& e) {
        C::log(std::string("webhook error: ") + e.what());
        a = {500, Json{{"ok", false}, {"error", "server error"}}};
    }
    x.answer(a.status, a.reply);
}

void one_request(Conn& c, const Handler& handler, const Refusal& refused) {
    Exchange x{c, {}};
    const std::string raw = c.line(MAX_LINE + 1);
    if (raw.size() > MAX_LINE) {
        x.rq.version = "";
        return x.error(414);
    }
    if (raw.empty() || !request_line(x, raw) || !header_block(x)) return;
    if (x.rq.command == "GET") return x.answer(405, Json{{"ok", false}, {"error", "POST only"}});
    if (x.rq.command == "POST") return do_post(x, handler, refused);
    x.error(501, "Unsupported method (" + T::repr(x.rq.command) + ")");
}

// The threads that serve connections, one connection each at a time. A
// thread is made when a connection arrives and none is free, and then
// waits for the next one, so a busy listener does not make a thread per
// request; at most MAX_CONNECTIONS connections are served or waiting.
struct Pool {
    Pool(Handler h, Refusal r) : handler(std::move(h)), refused(std::move(r)) {}
    const Handler handler;
    const Refusal refused;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<int, std::string>> waiting;
    int live = 0, free_threads = 0;
    bool stopping = false;

    // False when the connection is over the cap (the caller closes it).
    static bool take(const std::shared_ptr<Pool>& p, int fd, std::string peer) {
        std::unique_lock<std::mutex> g(p->mu);
        if (p->live >= MAX_CONNECTIONS) return false;
        ++p->live;
        p->waiting.emplace_back(fd, std::move(peer));
        if (p->free_threads > 0) {
            --p->free_threads;
            p->cv.notify_one();
            return true;
        }
        try {
            std::thread(work, p).detach();
        } catch (...) {
            p->waiting.pop_back();
            --p->live;
            return false;
        }
        return true;
    }

    static void stop(const std::shared_ptr<Pool>& p) {
        std::lock_guard<std::mutex> g(p->mu);
        p->stopping = true;
        p->cv.notify_all();
    }

    static void work(std::shared_ptr<Pool> p) noexcept {
        std::unique_lock<std::mutex> g(p->mu);
        for (;;) {
            while (p->waiting.empty()) {
                if (p->stopping) return;
                p->cv.wait(g);
            }
            auto [fd, peer] = std::move(p->waiting.front());
            p->waiting.pop_front();
            g.unlock();
            serve_connection(fd, std::move(peer), p->handler, p->refused);
            g.lock();
            --p->live;
            ++p->free_threads;
        }
    }

    static void serve_connection(int fd, std::string peer, const Handler& handler, const Refusal& refused) noexcept {
        try {
            Conn c(fd, std::move(peer));
            try {
                one_request(c, handler, refused);
            } catch (const Gone&) {
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Exception occurred during processing of request from %s: %s\n",
                             c.peer().c_str(), e.what());
                std::fflush(stderr);
            }
        } catch (...) {
        }
    }
};

std::string peer_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string("('") + ip + "', " + std::to_string(ntohs(a.sin_port)) + ")";
}

}  // namespace

std::string answer_bytes(int status, const Json& reply, const std::string& date) {
    const std::string body = T::json_dumps(reply);
    return head(status, reason(status), date) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void serve(Handler handler, Refusal refused, std::function<bool()> keep_going, int port) {
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) throw OsError(errno);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(ls);
        throw OsError(e);
    }
    auto pool = std::make_shared<Pool>(std::move(handler), std::move(refused));
    auto asked = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - asked >= std::chrono::milliseconds(500)) {
            asked = now;
            if (keep_going && !keep_going()) break;
        }
        struct pollfd p{ls, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (!Pool::take(pool, fd, peer_text(peer))) ::close(fd);
    }
    Pool::stop(pool);
    ::close(ls);
}

}  // namespace qm::hook
