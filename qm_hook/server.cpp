#include "server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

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

using Clock = std::chrono::steady_clock;

constexpr const char* SERVER = "QuillmoorHook/1.0";
constexpr std::size_t MAX_LINE = 65536;
constexpr std::size_t MAX_HEADERS = 100;
constexpr std::size_t READ_CHUNK = 16384;
// A head is the request line and the header lines, each bounded, and what one read brings past them.
constexpr std::size_t HEAD_CAP = MAX_LINE + MAX_HEADER_BYTES + 2 + READ_CHUNK;
constexpr std::size_t BODY_CHUNK = 65536;
constexpr int WORKERS = 8;
// A connection that has waited this long for its share of the budget closes
// the oldest one still being read that holds a share it makes poor use of:
// nothing arrived for STALLED, or it has held it for twice that and
// received less than SLOW_RATE bytes a second.
constexpr auto BUDGET_WAIT = std::chrono::milliseconds(500);
constexpr auto STALLED = std::chrono::seconds(1);
constexpr double SLOW_RATE = 65536;
constexpr auto ASK_EVERY = std::chrono::milliseconds(500);
constexpr int MAX_EVENTS = 4096;
constexpr std::size_t LARGE_HEAD = 4096;
constexpr auto HEAVY_SLICE = std::chrono::milliseconds(10);
constexpr std::size_t TRIM_AFTER = std::size_t(16) << 20;
// Descriptors kept free for what the handling opens (the state, job files, pipes).
constexpr long SPARE_FILES = 128;

std::string head(int status, const std::string& phrase, const std::string& date) {
    return "HTTP/1.0 " + std::to_string(status) + " " + phrase + "\r\nServer: " + SERVER + "\r\nDate: " + date +
           "\r\n";
}

// Bytes read as ISO-8859-1, each one code point.
std::string latin1(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size() && (unsigned char)b[i] < 0x80) ++i;
    std::string out(b.substr(0, i));
    if (i == b.size()) return out;
    out.reserve(b.size() + (b.size() - i));
    for (; i < b.size(); ++i) {
        const unsigned char c = (unsigned char)b[i];
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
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

// Seconds a request may take to arrive, and its answer to leave; a test
// root may shorten them (QM_HOOK_READ_SECONDS), so a suite need not wait the
// full bound.
int read_seconds() {
    static const int s = [] {
        const char* v = std::getenv("QM_HOOK_READ_SECONDS");
        if (!C::root().empty() && v && *v) return std::max(1, std::atoi(v));
        return READ_SECONDS;
    }();
    return s;
}

// repr() of a request value as an error text shows it: cut to SHOWN
// characters first.
std::string shown_repr(const std::string& v) { return T::repr(T::first(v, SHOWN)); }

// The request as far as it was read.
struct Request {
    std::string version = "HTTP/0.9";
    std::string command, path;
    std::vector<std::pair<std::string, std::string>> headers;   // in order, names as sent
};

// The HTTP layer's own error answer; no status line or headers for an HTTP/0.9 request.
std::string error_bytes(const Request& rq, int status, const std::string& message = "",
                        const std::string& explain = "") {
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
        out = head(status, msg, http_date()) + "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (rq.command != "HEAD") out += body;
    return out;
}

std::string json_bytes(const std::string& version, int status, const Json& reply) {
    if (version == "HTTP/0.9") return T::json_dumps(reply);
    return answer_bytes(status, reply, http_date());
}

Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }

bool digits(const std::string& s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The words of a request line's bytes, each byte one character
// (ISO-8859-1), split at runs of white space as str.split() does.
std::vector<std::string_view> words_of(std::string_view b) {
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
        out.push_back(b.substr(i, j - i));
        i = j;
    }
}

// A value of the request's as an error text shows it (its bytes are its characters).
std::string shown_bytes(std::string_view b) { return shown_repr(latin1(b.substr(0, SHOWN))); }

// The request line, as the interpreter's server reads it. False when the
// request ends here: with the answer in out, or none to give (out empty).
// It works on the bytes, whose characters they are, so that a long line
// costs one pass.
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
            const std::string a = num.substr(0, dot), b = dot == std::string::npos ? "" : num.substr(dot + 1);
            good = dot != std::string::npos && b.find('.') == std::string::npos && digits(a) && digits(b) &&
                   a.size() <= 10 && b.size() <= 10;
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
        rq.version = std::string(version);
    }
    if (words.size() < 2 || words.size() > 3) {
        out = error_bytes(rq, 400, "Bad request syntax (" + shown_bytes(line) + ")");
        return false;
    }
    if (words.size() == 2 && words[0] != "GET") {
        out = error_bytes(rq, 400, "Bad HTTP/0.9 request type (" + shown_bytes(words[0]) + ")");
        return false;
    }
    rq.command = latin1(words[0]);
    std::string_view path = words[1];
    if (path.substr(0, 2) == "//") {
        while (path.size() > 1 && path[1] == '/') path.remove_prefix(1);   // one "/" left of the run
    }
    rq.path = latin1(path);
    return true;
}

// The header lines, as the mail parser the interpreter's server uses reads
// them; on the bytes too, each name and value made text at the end.
void header_block(Request& rq, std::string_view block) {
    auto cut = [](std::string_view v, std::string_view chars, bool left) {
        if (left) {
            while (!v.empty() && chars.find(v.front()) != std::string_view::npos) v.remove_prefix(1);
        } else {
            while (!v.empty() && chars.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
        }
        return std::string(v);
    };
    auto name_char = [](char ch) { return (ch >= 0x21 && ch <= 0x39) || (ch >= 0x3b && ch <= 0x7e); };
    std::vector<std::pair<std::string, std::string>> found;
    bool current = false;
    // Lines end at CR LF, CR or LF; a line beginning with a blank continues the header before it.
    for (std::size_t i = 0; i < block.size();) {
        std::size_t e = block.find_first_of("\r\n", i);
        const std::size_t end = e == std::string_view::npos ? block.size()
                                : block.compare(e, 2, "\r\n") == 0 ? e + 2 : e + 1;
        const std::string_view l = block.substr(i, end - i);
        i = end;
        if (l[0] == ' ' || l[0] == '\t') {
            if (current) found.back().second += l;
            continue;
        }
        std::size_t k = 0;
        while (k < l.size() && name_char(l[k])) ++k;
        if (k >= l.size() || l[k] != ':') break;   // not a header: the headers end here
        if (current) found.back().second = cut(found.back().second, "\r\n", false);
        current = false;
        if (k == 0) continue;   // no name
        found.emplace_back(std::string(l.substr(0, k)), cut(l.substr(k + 1), " \t", true));
        current = true;
    }
    if (current) found.back().second = cut(found.back().second, "\r\n", false);
    for (auto& [k, v] : found) rq.headers.emplace_back(std::move(k), latin1(v));
}

const std::string* first_header(const Request& rq, const std::string& lower_name) {
    for (const auto& [k, v] : rq.headers)
        if (T::lower(k) == lower_name) return &v;
    return nullptr;
}

// The declared body's length as far as it reads, capped at the limit.
std::size_t declared(const Request& rq) {
    const std::string* cl = first_header(rq, "content-length");
    const auto v = cl ? T::try_int_clamped(*cl) : std::nullopt;
    return v && *v > 0 ? (std::size_t)std::min(*v, MAX_BODY) : 0;
}

std::string peer_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string("('") + ip + "', " + std::to_string(ntohs(a.sin_port)) + ")";
}

void report(const sockaddr_in& peer, const char* what) {
    std::fprintf(stderr, "Exception occurred during processing of request from %s: %s\n", peer_text(peer).c_str(),
                 what);
    std::fflush(stderr);
}

// "webhook error: <text>" in the action log, at most one line a minute for
// one text: a damaged state file fails every request alike, and each would
// add its line.
void log_failure(const std::string& text) {
    static std::mutex mu;
    static std::unordered_map<std::string, Clock::time_point> logged;
    const std::string line = "webhook error: " + T::first(text, SHOWN);
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> g(mu);
        if (logged.size() >= 64)
            for (auto it = logged.begin(); it != logged.end();)
                it = now - it->second >= std::chrono::minutes(1) ? logged.erase(it) : std::next(it);
        auto it = logged.find(line);
        if (it != logged.end() && now - it->second < std::chrono::minutes(1)) return;
        if (it == logged.end() && logged.size() >= 64) return;   // a flood of causes: the first ones stand for it
        logged[line] = now;
    }
    C::log(line);
}

// Bytes as they arrive: a large block grows where it lies (remapped by the
// system, not copied), and none is filled ahead of what arrives.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) { o.p_ = nullptr, o.size_ = o.cap_ = 0; }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = o.p_, size_ = o.size_, cap_ = o.cap_;
            o.p_ = nullptr, o.size_ = o.cap_ = 0;
        }
        return *this;
    }
    ~Buffer() { std::free(p_); }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    std::string_view view() const { return {p_, size_}; }
    // Capacity of exactly n when it has less.
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        void* q = std::realloc(p_, n);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<char*>(q);
        cap_ = n;
    }
    // recv() into the free capacity, at most n bytes; its result.
    ssize_t recv(int fd, std::size_t n) {
        const ssize_t r = ::recv(fd, p_ + size_, std::min(n, cap_ - size_), 0);
        if (r > 0) size_ += (std::size_t)r;
        return r;
    }
    void append(std::string_view b) {
        reserve(size_ + b.size());
        if (!b.empty()) std::memcpy(p_ + size_, b.data(), b.size());
        size_ += b.size();
    }
    void truncate(std::size_t n) { size_ = std::min(size_, n); }
    void clear() { *this = Buffer(); }

private:
    char* p_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// A body as it arrives, in blocks that grow with it: none is copied to make
// room, and together they are at most twice what arrived (and one block).
// Made one piece on a thread of the pool.
class Body {
public:
    std::size_t size() const { return size_; }
    void append(std::string_view b) {
        if (b.empty()) return;
        Buffer first;
        first.append(b);
        parts_.push_back(std::move(first));
        size_ += b.size();
    }
    // recv() of at most n bytes into the last block, a new one when it is full; its result.
    ssize_t recv(int fd, std::size_t n) {
        if (parts_.empty() || parts_.back().size() == parts_.back().capacity()) {
            Buffer next;
            next.reserve(std::min(n, std::max(BODY_CHUNK, size_)));
            parts_.push_back(std::move(next));
        }
        const ssize_t r = parts_.back().recv(fd, n);
        if (r > 0) size_ += (std::size_t)r;
        return r;
    }
    // The first n bytes only.
    void truncate(std::size_t n) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (kept + parts_[i].size() >= n) {
                parts_[i].truncate(n - kept);
                parts_.resize(i + 1);
                break;
            }
            kept += parts_[i].size();
        }
        size_ = std::min(size_, n);
    }
    // The bytes in one piece.
    std::string_view whole() {
        if (parts_.size() > 1) {
            Buffer all;
            all.reserve(size_);
            for (Buffer& b : parts_) {
                all.append(b.view());
                b.clear();
            }
            parts_.clear();
            parts_.push_back(std::move(all));
        }
        return parts_.empty() ? std::string_view() : parts_[0].view();
    }
    void clear() { *this = Body(); }

private:
    std::vector<Buffer> parts_;
    std::size_t size_ = 0;
};

// --- the pool that runs whole requests ---------------------------------------

struct Task {
    std::uint64_t id;
    std::string sid, token, version;
    Json headers;
    Body body;
};

struct Done {
    std::uint64_t id;
    std::string out;   // the answer's bytes
};

class Pool {
public:
    Pool(Handler h, int wake) : handler_(std::move(h)), wake_(wake) {}
    ~Pool() { stop(); }

    void submit(Task t) {
        std::lock_guard<std::mutex> g(mu_);
        tasks_.push_back(std::move(t));
        if ((int)tasks_.size() > idle_ && (int)threads_.size() < WORKERS) threads_.emplace_back([this] { work(); });
        else cv_.notify_one();
    }

    std::vector<Done> take() {
        std::lock_guard<std::mutex> g(mu_);
        return std::move(done_);
    }

    // Waits for the requests being handled; those still queued are dropped.
    void stop() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
            tasks_.clear();
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    const Handler handler_;
    const int wake_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::vector<Done> done_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    bool stopping_ = false;

    void work() noexcept {
        std::unique_lock<std::mutex> g(mu_);
        for (;;) {
            while (tasks_.empty()) {
                if (stopping_) return;
                ++idle_;
                cv_.wait(g);
                --idle_;
            }
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            g.unlock();
            Done d = run(std::move(t));
            g.lock();
            done_.push_back(std::move(d));
            const std::uint64_t one = 1;
            ssize_t w = ::write(wake_, &one, sizeof one);
            (void)w;
        }
    }

    Done run(Task t) noexcept {
        Done d{t.id, {}};
        Answer a{500, nullptr};
        try {
            a = handler_(t.sid, t.token, std::move(t.headers), t.body.whole());
            d.out = json_bytes(t.version, a.status, a.reply);
            if (d.out.size() > MAX_ANSWER)
                throw std::runtime_error("an answer of " + std::to_string(d.out.size()) + " bytes (status " +
                                         std::to_string(a.status) + ") is too large to send");
        } catch (const std::exception& e) {
            log_failure(e.what());
            d.out.clear();
        } catch (...) {
            log_failure("unknown error");
            d.out.clear();
        }
        if (d.out.empty()) {
            try {
                d.out = json_bytes(t.version, 500, failure("server error"));
            } catch (...) {
            }
        }
        return d;
    }
};

// --- the connections ----------------------------------------------------------

enum class Phase {
    head,     // the request line and headers arriving
    body,     // the body arriving (or waiting for its share of the budget)
    skip,     // a refused body read away before its answer
    handle,   // the whole request with the pool
    write,    // the answer leaving
    drain,    // the answer sent; the declared body read away before the close
};

struct Conn {
    std::uint64_t id;
    int fd;
    sockaddr_in peer;
    Phase phase = Phase::head;
    Clock::time_point deadline;   // of reading the request, then of writing the answer
    Conn* prev = nullptr;
    Conn* next = nullptr;
    int list = -1;
    std::uint32_t events = 0;   // what epoll watches on it
    // shares of the budget: the head (its buffer's capacity, then the request
    // read from it), the body's declared length
    std::size_t head_share = 0, body_share = 0;
    bool waiting = false;
    std::size_t need = 0;   // the share waited for
    Clock::time_point waiting_since;
    Clock::time_point since;   // of the phase that holds its share: the connection's, then the body's
    Clock::time_point last_byte;
    bool eof = false;
    // the head, and how far its lines were taken
    Buffer head;
    std::size_t line_start = 0, scanned = 0, header_bytes = 0, request_end = 0, lines = 0;
    bool have_request = false;
    Request rq;
    std::string sid, token;
    std::size_t want = 0;   // the declared body's length
    std::size_t got = 0;    // bytes of it read away
    Body body;
    std::string out;
    std::size_t sent = 0, owed = 0;
};

// Connections in the order they entered: the first is the one that has waited longest.
struct List {
    Conn* first = nullptr;
    Conn* last = nullptr;
    void push(Conn* c, int tag) {
        c->list = tag;
        c->prev = last;
        c->next = nullptr;
        (last ? last->next : first) = c;
        last = c;
    }
    void drop(Conn* c) {
        (c->prev ? c->prev->next : first) = c->next;
        (c->next ? c->next->prev : last) = c->prev;
        c->prev = c->next = nullptr;
        c->list = -1;
    }
};

constexpr std::uint64_t LISTENER = 0, WAKE = 1;
constexpr int READING = 0, WRITING = 1;

class Loop {
public:
    Loop(int ls, Handler handler, Refusal refused, std::size_t cap) : ls_(ls), cap_(cap), refused_(std::move(refused)) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        try {
            if (ep_ < 0 || wake_ < 0) throw OsError(errno);
            add(ls_, LISTENER);
            add(wake_, WAKE);
        } catch (...) {
            if (ep_ >= 0) ::close(ep_);
            if (wake_ >= 0) ::close(wake_);
            throw;
        }
        pool_ = std::make_unique<Pool>(std::move(handler), wake_);
    }

    ~Loop() {
        for (auto& [id, c] : conns_) ::close(c->fd);
        conns_.clear();
        pool_.reset();   // waits for the requests being handled
        ::close(wake_);
        ::close(ep_);
    }

    void run(const std::function<bool()>& keep_going) {
        std::vector<epoll_event> evs(MAX_EVENTS);
        std::vector<std::uint64_t> heavy;
        std::size_t turn = 0;
        auto asked = Clock::now();
        for (;;) {
            auto now = Clock::now();
            if (now - asked >= ASK_EVERY) {
                asked = now;
                if (keep_going && !keep_going()) return;
            }
            expire(now);
            const int n = ::epoll_wait(ep_, evs.data(), MAX_EVENTS, timeout(Clock::now(), asked));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno);
            }
            heavy.clear();
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = evs[i].data.u64;
                if (key == LISTENER) accept_all();
                else if (key == WAKE) finished();
                else if (const Conn* c = find(key); c && c->phase == Phase::head && c->head.size() >= LARGE_HEAD)
                    heavy.push_back(key);
                else guarded(key, [this](Conn& c) { ready(c); });
            }
            // Large heads last, for a slice of time a turn, each in its turn:
            // however much they send, a small request is read first.
            const auto until = Clock::now() + HEAVY_SLICE;
            for (std::size_t k = 0; k < heavy.size(); ++k) {
                guarded(heavy[(turn + k) % heavy.size()], [this](Conn& c) { ready(c); });
                if (Clock::now() >= until) {
                    turn += k + 1;
                    break;
                }
            }
        }
    }

private:
    int ls_, ep_ = -1, wake_ = -1;
    const std::size_t cap_;
    const Refusal refused_;
    std::unique_ptr<Pool> pool_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::uint64_t next_id_ = WAKE;
    List lists_[2];   // READING: no whole request yet; WRITING: the answer leaving
    std::deque<std::uint64_t> waiters_;   // for a share of the budget, first come first
    std::size_t used_ = 0;
    bool admitting_ = false, admit_again_ = false;
    std::size_t freed_ = 0;   // shares given back since the heap was last trimmed
    Clock::time_point trimmed_;
    bool accepting_ = true;
    Clock::time_point accept_again_;

    void add(int fd, std::uint64_t key) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = key;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) throw OsError(errno);
    }

    void watch(Conn& c, std::uint32_t events) {
        if (events == c.events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = c.id;
        const int op = events == 0 ? EPOLL_CTL_DEL : c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        if (::epoll_ctl(ep_, op, c.fd, &ev) != 0) throw OsError(errno);
        c.events = events;
    }

    Conn* find(std::uint64_t id) {
        auto it = conns_.find(id);
        return it == conns_.end() ? nullptr : it->second.get();
    }

    // Runs fn on the connection; what it raises is reported and closes the connection.
    template <class Fn>
    void guarded(std::uint64_t id, Fn fn) {
        Conn* c = find(id);
        if (!c) return;
        try {
            fn(*c);
        } catch (const std::exception& e) {
            if ((c = find(id))) {
                report(c->peer, e.what());
                close(*c);
            }
        }
    }

    int timeout(Clock::time_point now, Clock::time_point asked) const {
        auto until = asked + ASK_EVERY;
        for (const List& l : lists_)
            if (l.first) until = std::min(until, l.first->deadline);
        if (!waiters_.empty()) until = std::min(until, now + std::chrono::milliseconds(50));
        if (!accepting_) until = std::min(until, accept_again_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        return (int)std::clamp<long long>(ms + 1, 0, 1000);
    }

    void close(Conn& c) {
        if (c.list >= 0) lists_[c.list].drop(&c);
        ::close(c.fd);   // leaves epoll with it
        freed_ += c.head_share + c.body_share;
        used_ -= c.head_share + c.body_share;
        const bool freed = c.head_share + c.body_share > 0;
        conns_.erase(c.id);
        if (freed) admit();
    }

    // --- the budget -------------------------------------------------------------

    bool fits(std::size_t n) const { return used_ + n <= BUFFER_BUDGET; }

    void wait_for(Conn& c, std::size_t n) {
        c.waiting = true;
        c.need = n;
        c.waiting_since = Clock::now();
        waiters_.push_back(c.id);
        watch(c, 0);
    }

    // Gives waiting connections their shares while they fit, first come first.
    void admit() {
        if (admitting_) {
            admit_again_ = true;   // a share freed meanwhile: one more turn
            return;
        }
        admitting_ = true;
        do {
            admit_again_ = false;
            std::vector<std::uint64_t> admitted;
            for (auto it = waiters_.begin(); it != waiters_.end();) {
                Conn* w = find(*it);
                if (w && w->waiting && fits(w->need)) {
                    used_ += w->need;
                    (w->phase == Phase::head ? w->head_share : w->body_share) += w->need;
                    w->waiting = false;
                    admitted.push_back(w->id);
                }
                if (w && w->waiting) ++it;
                else it = waiters_.erase(it);
            }
            for (std::uint64_t id : admitted)
                guarded(id, [this](Conn& c) {
                    if (c.phase == Phase::body) c.since = c.last_byte = Clock::now();
                    if (c.phase == Phase::body && c.body.size() >= c.want) return whole_body(c);
                    watch(c, EPOLLIN);
                });
        } while (admit_again_);
        admitting_ = false;
    }

    // The connection still being read that has waited longest and holds a
    // share it makes slow use of.
    Conn* slow_holder(Clock::time_point now) {
        for (Conn* c = lists_[READING].first; c; c = c->next) {
            if (c->head_share + c->body_share == 0 || c->waiting) continue;
            const std::chrono::duration<double> held = now - c->since;
            const std::size_t got = c->phase == Phase::head ? c->head.size()
                                    : c->phase == Phase::body ? c->body.size() : c->got;
            if ((held >= STALLED && now - c->last_byte >= STALLED) ||
                (held >= 2 * STALLED && got < SLOW_RATE * held.count()))
                return c;
        }
        return nullptr;
    }

    // The head still arriving that holds the largest share.
    Conn* largest_head() {
        Conn* best = nullptr;
        for (Conn* c = lists_[READING].first; c; c = c->next)
            if (c->phase == Phase::head && c->head_share > (best ? best->head_share : 0)) best = c;
        return best;
    }

    // Capacity in c's head for n bytes, with its share. False when c waits
    // for the share or was closed to make room for others.
    bool head_room(Conn& c, std::size_t n) {
        if (c.head_share < n) {
            const std::size_t cap = std::min(HEAD_CAP, std::max({n, 2 * c.head_share, std::size_t(1024)}));
            const std::size_t more = cap - c.head_share;
            while (!fits(more)) {
                // heads are small but for a hoarder's: the largest gives way
                Conn* victim = largest_head();
                if (!victim) {
                    wait_for(c, more);
                    return false;
                }
                const bool self = victim == &c;
                close(*victim);
                if (self) return false;
            }
            used_ += more;
            c.head_share = cap;
        }
        c.head.reserve(c.head_share);
        return true;
    }

    void release_head(Conn& c) {
        freed_ += c.head_share;
        used_ -= c.head_share;
        c.head_share = 0;
        c.head.clear();
        Request().headers.swap(c.rq.headers);
        std::string().swap(c.rq.path);
        admit();
    }

    void release_body(Conn& c) {
        freed_ += c.body_share;
        used_ -= c.body_share;
        c.body_share = 0;
        c.body.clear();
        admit();
    }

    // --- time ---------------------------------------------------------------------

    void expire(Clock::time_point now) {
        for (List& l : lists_)
            while (l.first && l.first->deadline <= now) close(*l.first);
        // a share waited for too long: those holding theirs since longest give way
        while (!waiters_.empty()) {
            Conn* w = find(waiters_.front());
            if (!w || !w->waiting) {
                waiters_.pop_front();
                continue;
            }
            if (now - w->waiting_since < BUDGET_WAIT) break;
            Conn* victim = slow_holder(now);
            if (!victim) break;
            close(*victim);
        }
        // what a burst took goes back to the system once it is over
        if (freed_ >= TRIM_AFTER && used_ < TRIM_AFTER && now - trimmed_ >= std::chrono::seconds(1)) {
            ::malloc_trim(0);
            freed_ = 0;
            trimmed_ = now;
        }
        if (!accepting_ && now >= accept_again_) {
            add(ls_, LISTENER);
            accepting_ = true;
        }
    }

    // --- accepting --------------------------------------------------------------

    // Closes the connection that has waited longest without a whole request.
    bool evict_oldest() {
        if (!lists_[READING].first) return false;
        close(*lists_[READING].first);
        return true;
    }

    void accept_all() {
        for (int k = 0; k < 128; ++k) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(ls_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (evict_oldest()) continue;
                    // nothing of ours to give up: try again in a moment
                    ::epoll_ctl(ep_, EPOLL_CTL_DEL, ls_, nullptr);
                    accepting_ = false;
                    accept_again_ = Clock::now() + std::chrono::milliseconds(50);
                }
                return;
            }
            if (conns_.size() >= cap_ && !evict_oldest()) {
                ::close(fd);
                continue;
            }
            auto c = std::make_unique<Conn>();
            c->id = ++next_id_;
            c->fd = fd;
            c->peer = peer;
            c->since = c->last_byte = Clock::now();
            c->deadline = c->since + std::chrono::seconds(read_seconds());
            Conn& ref = *c;
            conns_.emplace(c->id, std::move(c));
            lists_[READING].push(&ref, READING);
            try {
                watch(ref, EPOLLIN);
            } catch (const std::exception&) {
                close(ref);
            }
        }
    }

    // --- reading --------------------------------------------------------------------

    void ready(Conn& c) {
        switch (c.phase) {
            case Phase::head: return read_head(c);
            case Phase::body: return read_body(c);
            case Phase::skip:
            case Phase::drain: return read_away(c);
            case Phase::write: return flush(c);
            default: return watch(c, 0);
        }
    }

    // recv's errors: false when there is nothing now; a reset peer closes.
    bool gone(Conn& c, ssize_t n) {
        if (n >= 0) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        if (errno == ECONNRESET) {
            close(c);
            return true;
        }
        throw OsError(errno);
    }

    static void quick_ack(int fd) {
        // acknowledged at once: a delayed ACK would stall a large body's sender
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    void read_head(Conn& c) {
        int queued = 0;
        if (::ioctl(c.fd, FIONREAD, &queued) != 0) queued = 0;
        const std::size_t at = c.head.size();
        // a head stays small until it has had its turn among the small ones
        const std::size_t chunk = at < LARGE_HEAD ? LARGE_HEAD - at : READ_CHUNK;
        const std::size_t n = std::min({std::max<std::size_t>(queued, 1), chunk, HEAD_CAP - at});
        if (n == 0) return answer(c, error_bytes(c.rq, 431));
        if (!head_room(c, at + n)) return;
        const ssize_t r = c.head.recv(c.fd, n);
        if (gone(c, r)) return;
        if (r > 0) c.last_byte = Clock::now();
        if (r == 0) c.eof = true;
        scan(c);
    }

    // Takes the head's lines as readline(65537) would, each as it completes.
    void scan(Conn& c) {
        for (;;) {
            std::size_t len;
            bool last = false;
            const std::string_view head = c.head.view();
            const std::size_t nl = head.find('\n', c.scanned);
            if (nl != std::string::npos) {
                len = nl + 1 - c.line_start;
            } else {
                c.scanned = c.head.size();
                len = c.head.size() - c.line_start;
                if (!c.eof) {
                    if (len > MAX_LINE) return too_long(c);
                    if (c.have_request && c.header_bytes + len > MAX_HEADER_BYTES)
                        return answer(c, error_bytes(c.rq, 431));
                    return;   // more to come
                }
                last = true;   // the end of input ends the line, and the head
            }
            if (len > MAX_LINE) return too_long(c);
            const std::string_view line = head.substr(c.line_start, len);
            c.line_start += len;
            c.scanned = c.line_start;
            if (!c.have_request) {
                if (len == 0) return close(c);   // nothing was asked
                c.have_request = true;
                c.request_end = c.line_start;
                // judged now, its answer given at once; what it asks is read with the rest
                Request rq;
                std::string out;
                if (!request_line(rq, line, out)) return out.empty() ? close(c) : answer(c, std::move(out));
                c.rq.version = rq.version;   // the form of the layer's refusals, and
                if (rq.command == "HEAD") c.rq.command = rq.command;   // whether they have a body
                continue;
            }
            if (++c.lines > MAX_HEADERS)
                return answer(c, error_bytes(c.rq, 431, "Too many headers", "got more than 100 headers"));
            if (line == "\r\n" || line == "\n" || len == 0) return head_done(c, c.line_start - len);
            c.header_bytes += len;
            if (c.header_bytes > MAX_HEADER_BYTES) return answer(c, error_bytes(c.rq, 431));
            if (last) return head_done(c, c.line_start);
        }
    }

    void too_long(Conn& c) {
        if (c.have_request) return answer(c, error_bytes(c.rq, 431, "Line too long",
                                                         "got more than 65536 bytes when reading header line"));
        c.rq.version = "";
        answer(c, error_bytes(c.rq, 414));
    }

    void head_done(Conn& c, std::size_t block_end) {
        const std::string_view head = c.head.view();
        Request rq;
        std::string out;
        request_line(rq, head.substr(0, c.request_end), out);   // passed once already
        header_block(rq, head.substr(c.request_end, block_end - c.request_end));
        c.rq = std::move(rq);
        std::string early(head.substr(c.line_start));   // body bytes that came with the head
        c.head.clear();
        // the request as read stays in the budget until it is answered
        std::size_t held = c.rq.command.size() + c.rq.path.size();
        for (const auto& [k, v] : c.rq.headers) held += k.size() + v.size();
        used_ = used_ - c.head_share + held;
        c.head_share = held;
        admit();
        if (c.rq.command == "GET") return answer(c, json_bytes(c.rq.version, 405, failure("POST only")));
        if (c.rq.command == "POST") return post(c, std::move(early));
        answer(c, error_bytes(c.rq, 501, "Unsupported method (" + shown_repr(c.rq.command) + ")"));
    }

    void post(Conn& c, std::string early) {
        static const Regex path_re(PATH_RE_TEXT);
        const std::string path = c.rq.path.substr(0, c.rq.path.find('?'));
        const auto m = path_re.match(path);
        if (!m) return answer(c, json_bytes(c.rq.version, 404, failure("not found")), declared(c.rq), early.size());
        long long n = 0;
        if (const std::string* cl = first_header(c.rq, "content-length"); cl && !cl->empty()) {
            const auto v = T::try_int_clamped(*cl);
            // the interpreter's own texts, its repr cut at 200 characters
            if (!v) throw std::runtime_error("invalid literal for int() with base 10: " +
                                             T::first(T::repr(T::first(*cl, SHOWN)), SHOWN));
            if (*v < 0) throw std::runtime_error("negative Content-Length: " + shown_repr(*cl));
            n = *v;
        }
        if (n > MAX_BODY)
            return answer(c, json_bytes(c.rq.version, 413, failure("too large")), (std::size_t)MAX_BODY, early.size());
        c.sid = m->str(1);
        c.token = m->str(2);
        c.want = (std::size_t)n;
        if (n == 0) return handle(c);
        // Asked here, not on the pool: the answer is a state read away, and the
        // sender's body waits for it.
        bool no = false;
        try {
            no = refused_ && refused_(c.sid, c.token);
        } catch (...) {
            // handle meets the failure again and reports it
        }
        if (!no) {
            c.body.append(early);
            return start_body(c);
        }
        c.phase = Phase::skip;
        c.got = early.size();
        c.since = c.last_byte = Clock::now();
        if (c.got >= c.want) return answer(c, json_bytes(c.rq.version, 404, failure("not found")));
        watch(c, EPOLLIN);
    }

    void start_body(Conn& c) {
        c.phase = Phase::body;
        if (!fits(c.want)) return wait_for(c, c.want);
        used_ += c.want;
        c.body_share = c.want;
        c.since = c.last_byte = Clock::now();
        if (c.body.size() >= c.want) return whole_body(c);
        watch(c, EPOLLIN);
    }

    // The body came with the head.
    void whole_body(Conn& c) {
        c.body.truncate(c.want);
        handle(c);
    }

    void read_body(Conn& c) {
        const ssize_t r = c.body.recv(c.fd, c.want - c.body.size());
        if (gone(c, r)) return;
        if (r > 0) c.last_byte = Clock::now();
        quick_ack(c.fd);
        c.eof = r == 0;
        if (c.eof || c.body.size() == c.want) handle(c);   // fewer when the peer closes first
    }

    void read_away(Conn& c) {
        const std::size_t left = c.phase == Phase::skip ? c.want - c.got : c.owed;
        // dropped by the system as it comes, so acknowledged as it comes: no quick ACK needed
        const ssize_t r = ::recv(c.fd, nullptr, left, MSG_TRUNC | MSG_DONTWAIT);
        if (gone(c, r)) return;
        const bool done = r == 0 || (std::size_t)r >= left;
        if (c.phase == Phase::drain) {
            c.owed -= std::min<std::size_t>(r, c.owed);
            if (done) close(c);
            return;
        }
        c.got += (std::size_t)r;
        if (r > 0) c.last_byte = Clock::now();
        if (done) answer(c, json_bytes(c.rq.version, 404, failure("not found")));
    }

    // --- the pool's part --------------------------------------------------------

    void handle(Conn& c) {
        if (c.list >= 0) lists_[c.list].drop(&c);
        c.phase = Phase::handle;
        watch(c, 0);
        Json headers = Json::object();
        for (auto& [k, v] : c.rq.headers) headers[T::lower(k)] = std::move(v);
        Request().headers.swap(c.rq.headers);   // in the task now, still in the budget
        pool_->submit(Task{c.id, c.sid, c.token, c.rq.version, std::move(headers), std::move(c.body)});
        c.body.clear();
    }

    void finished() {
        std::uint64_t n;
        while (::read(wake_, &n, sizeof n) > 0) {
        }
        for (Done& d : pool_->take()) guarded(d.id, [this, &d](Conn& c) { answer(c, std::move(d.out)); });
    }

    // --- writing --------------------------------------------------------------------

    // Sends bytes as the answer; owed bytes of the peer's are read away after
    // it, less those already read.
    void answer(Conn& c, std::string bytes, std::size_t owed = 0, std::size_t read = 0) {
        if (c.list >= 0) lists_[c.list].drop(&c);
        if (c.head_share) release_head(c);
        if (c.body_share) release_body(c);
        c.phase = Phase::write;
        c.out = std::move(bytes);
        c.sent = 0;
        c.owed = owed > read ? owed - read : 0;
        c.deadline = Clock::now() + std::chrono::seconds(read_seconds());
        lists_[WRITING].push(&c, WRITING);
        flush(c);
    }

    void flush(Conn& c) {
        while (c.sent < c.out.size()) {
            const ssize_t w = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(c, EPOLLOUT);
                throw OsError(errno);
            }
            c.sent += (std::size_t)w;
        }
        std::string().swap(c.out);
        ::shutdown(c.fd, SHUT_WR);
        // closing with bytes unread would reset the connection, and the answer with it
        if (c.owed > 0 && !c.eof) {
            c.phase = Phase::drain;
            return watch(c, EPOLLIN);
        }
        close(c);
    }
};

}  // namespace

std::string answer_bytes(int status, const Json& reply, const std::string& date) {
    const std::string body = T::json_dumps(reply);
    return head(status, reason(status), date) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void serve(Handler handler, Refusal refused, std::function<bool()> keep_going, int port) {
    // enough descriptors to hold the connections
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        ::getrlimit(RLIMIT_NOFILE, &rl);
    }
    const long files = rl.rlim_cur == RLIM_INFINITY ? MAX_CONNECTIONS + SPARE_FILES : (long)rl.rlim_cur;
    const std::size_t cap = (std::size_t)std::clamp<long>(files - SPARE_FILES, 16, MAX_CONNECTIONS);
    // Buffers of requests come from the heap: a block mapped and unmapped for
    // each would cost every core of the process a flush of its address cache.
    // The heap is trimmed after a burst instead (Loop::expire).
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);

    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    try {
        Loop loop(ls, std::move(handler), std::move(refused), cap);
        loop.run(keep_going);
    } catch (...) {
        ::close(ls);
        throw;
    }
    ::close(ls);
}

}  // namespace qm::hook
