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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_hook/body.hpp"
#include "qm_hook/http.hpp"
#include "qm_hook/pool.hpp"

namespace qm::hook {

namespace C = qm::common;
namespace T = qm::text;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 16384;
// A head is the request line and the header lines, each bounded, and what one read brings past them.
constexpr std::size_t HEAD_CAP = MAX_LINE + MAX_HEADER_BYTES + 2 + READ_CHUNK;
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
// A body read away after its answer is closed after this much silence, as
// a lingering close is: its sender has its answer.
constexpr auto LINGER = std::chrono::seconds(2);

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
    Clock::time_point deadline;   // of reading the request, of writing the answer, of a silence while draining
    Clock::time_point entered;    // of its place in its list
    Clock::time_point drain_end;  // reading a body away ends by then however it comes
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
constexpr int READING = 0, WRITING = 1, DRAINING = 2;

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
    // READING: no whole request yet; WRITING: the answer leaving; DRAINING:
    // its declared body read away after it. Each is in the order of entered
    // and of deadline.
    List lists_[3];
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
        if (c.phase == Phase::handle) pool_->drop(c.id);   // nobody would read its answer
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

    void enlist(Conn& c, int tag, Clock::time_point deadline) {
        if (c.list >= 0) lists_[c.list].drop(&c);
        c.entered = Clock::now();
        c.deadline = deadline;
        lists_[tag].push(&c, tag);
    }

    // Closes the connection that has waited longest of all that no handler
    // runs for: a request arriving, an answer leaving, a body read away.
    bool evict_oldest() {
        Conn* oldest = nullptr;
        for (const List& l : lists_)
            if (l.first && (!oldest || l.first->entered < oldest->entered)) oldest = l.first;
        if (!oldest) return false;
        close(*oldest);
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
            Conn& ref = *c;
            conns_.emplace(c->id, std::move(c));
            enlist(ref, READING, ref.since + std::chrono::seconds(read_seconds()));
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
        // Asked here, not on the pool: the answer is a state read away, and the
        // sender's body waits for it; without a body, a wrong token costs the
        // pool nothing.
        bool no = false;
        try {
            no = refused_ && refused_(c.sid, c.token);
        } catch (...) {
            // handle meets the failure again and reports it
        }
        if (!no) {
            if (n == 0) return handle(c);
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
            const auto now = Clock::now();
            if (done || now >= c.drain_end) return close(c);
            if (r > 0) enlist(c, DRAINING, now + LINGER);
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
        enlist(c, WRITING, Clock::now() + std::chrono::seconds(read_seconds()));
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
            c.drain_end = c.deadline;   // the answer's own bound
            enlist(c, DRAINING, Clock::now() + LINGER);
            return watch(c, EPOLLIN);
        }
        close(c);
    }
};

}  // namespace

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
