#include "outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <deque>
#include <optional>
#include <set>

#include "alerts.hpp"
#include "store.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/background.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::truthy;

namespace {

thread_local Outbox* current_ = nullptr;

constexpr const char* SENDER_LOCK = "alerts";
constexpr std::string_view PART = ".part", BATCH = ".batch", SENT = ".sent", ALERT = ".json";
// What a part's stem ends with when its writer holds a lock on it.
constexpr std::string_view HELD = ".held";
// Bytes from a batch's end read for its counts line before it is read whole.
constexpr std::size_t TAIL = 65536;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool member_text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string();
}

std::string member_str(const Json& j, const char* key) { return member_text(j, key) ? j[key].get<std::string>() : ""; }

std::string_view stem(std::string_view name, std::string_view tail) { return name.substr(0, name.size() - tail.size()); }

// "<time>-<pid>": fixed widths, so the names sort as they were made.
std::string batch_stem() {
    char b[40];
    std::snprintf(b, sizeof b, "%020lld-%010d", C::now_ns(), (int)::getpid());
    return b;
}

long long writer_of(std::string_view name) {
    const std::string_view s = stem(name, PART);
    const std::size_t dash = s.rfind('-');
    return dash == std::string_view::npos ? 0 : std::atoll(std::string(s.substr(dash + 1)).c_str());
}

// A part whose writer is gone: its pass died before it sealed it. A pass
// holds a lock on its part ("<stem>.held.part") until it has sealed it, and
// the lock goes with the pass however it ends, whoever gets its number
// next; a part of an earlier version is known by that number alone.
bool writer_gone(const std::string& dir, std::string_view name) {
    if (ends_with(stem(name, PART), HELD)) {
        const std::string path = dir + "/" + std::string(name);
        C::Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        return f && ::flock(f.fd, LOCK_SH | LOCK_NB) == 0;
    }
    const long long pid = writer_of(name);
    return pid > 0 && ::kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

// A new part for this pass to write, its path set in path: made unnamed,
// locked, and only then given its name, so that no sender finds it unlocked
// while its writer lives, and a pass killed before leaves nothing. Where the
// file system makes no unnamed files it is named at once, as an earlier
// version's, and known by this process's number.
int open_part(const std::string& dir, std::string& path) {
    const std::string base = dir + "/" + batch_stem();
    C::Fd f(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
    if (f) {
        path = base + std::string(HELD) + std::string(PART);
        // by its /proc name: linking a descriptor itself needs a capability root may lack in a container
        const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
        if (::flock(f.fd, LOCK_EX) != 0 ||
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            throw OsError(errno, path);
        return f.release();
    }
    if (errno != EOPNOTSUPP && errno != EISDIR) throw OsError(errno, dir);
    path = base + std::string(PART);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw OsError(errno, path);
    return fd;
}

// A queued alert: the texts send made, and whose and of which event it is.
struct Line {
    std::string app, event, title, msg;
};

// One line of a batch: an alert, the batch's counts line, or neither.
std::optional<Line> read_line(std::string_view text, bool& counts) {
    counts = false;
    const std::optional<Json> j = text::json_loads(text);
    if (!j || !j->is_object()) return std::nullopt;
    if (auto c = j->find("counts"); c != j->end() && c->is_object() && !j->contains("title")) {
        counts = true;
        return std::nullopt;
    }
    if (!member_text(*j, "title") || !member_text(*j, "msg")) return std::nullopt;
    return Line{member_str(*j, "app"), member_str(*j, "event"), (*j)["title"].get<std::string>(),
                (*j)["msg"].get<std::string>()};
}

// Problem and spike alerts go ahead of the new-error ones of their app, and a
// flood of those never crowds them out.
bool urgent(const std::string& event) { return !event.empty() && event != "error_new"; }

// Opens a regular file of the outbox for reading, never through a link and
// never blocking on a FIFO; -1 with errno set otherwise.
int open_regular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat s{};
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::optional<std::string> read_regular(const std::string& path) {
    C::Fd f(open_regular(path));
    if (!f) return std::nullopt;
    try {
        return C::read_all(f.fd, path);
    } catch (const OsError&) {
        return std::nullopt;
    }
}

// What the outbox holds, each list in name order: the batches (sealed ones,
// and parts; live says whose writer still runs), the marks beside them, and
// the alert files of an earlier version. Regular files alone: a folder, link
// or FIFO under a queued name would stop every sender at it, and every alert
// behind it.
struct Listing {
    std::vector<std::string> batches, sent, alerts;
    std::set<std::string> live;   // parts whose writer runs
    // Whether alerts wait for a sender: all but those named in passed.
    bool waiting(const std::set<std::string>& passed = {}) const {
        for (const auto* v : {&batches, &alerts})
            for (const auto& n : *v)
                if (!live.count(n) && !passed.count(n)) return true;
        return false;
    }
};

Listing list_outbox() {
    Listing w;
    const std::string dir = OUTBOX();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return w;
        throw OsError(errno, dir);
    }
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n[0] == '.') continue;
        struct stat st{};
        if (e->d_type != DT_REG &&
            (e->d_type != DT_UNKNOWN || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             !S_ISREG(st.st_mode)))
            continue;
        if (ends_with(n, ALERT)) w.alerts.push_back(n);   // write_atomic's temporary files end in ".tmp"
        else if (ends_with(n, SENT)) w.sent.push_back(n);
        else if (ends_with(n, BATCH)) w.batches.push_back(n);
        else if (ends_with(n, PART)) {
            w.batches.push_back(n);
            if (!writer_gone(dir, n)) w.live.insert(n);
        }
    }
    ::closedir(d);
    for (auto* v : {&w.batches, &w.sent, &w.alerts}) std::sort(v->begin(), v->end());
    return w;
}

void start_unless_running() {
    try {
        if (!sender_running()) start_sender();
    } catch (const std::exception& e) {
        // the outbox keeps the alerts for the next pass's sender
        C::log(std::string("alerts: the sender could not start: ") + e.what());
    }
}

std::string stem_of(const std::string& batch) {
    return std::string(stem(batch, ends_with(batch, BATCH) ? BATCH : PART));
}

// A mark is one line beside its batch: its state byte, the alert's line
// number in the batch, a space and its app. The line is written in flight,
// before the post, and its first byte turned to sent after it.
constexpr char IN_FLIGHT = '~', MARKED = '+';

// The marks of a batch's alerts sent (or passed over): line number and app.
// Lines in flight (posted or not) are left out, and so are a cut last line
// and lines of another shape; those of an earlier version have no state byte.
std::vector<std::pair<unsigned long, std::string>> read_marks(const std::string& path) {
    std::vector<std::pair<unsigned long, std::string>> out;
    const std::optional<std::string> data = read_regular(path);
    if (!data) return out;
    std::size_t at = 0;
    for (std::size_t end; (end = data->find('\n', at)) != std::string::npos; at = end + 1) {
        std::string_view l(data->data() + at, end - at);
        if (!l.empty() && l[0] == MARKED) l.remove_prefix(1);
        unsigned long n = 0;
        const auto [stop, err] = std::from_chars(l.data(), l.data() + l.size(), n);
        if (err != std::errc() || stop == l.data() || stop == l.data() + l.size() || *stop != ' ') continue;
        out.emplace_back(n, std::string(stop + 1, l.data() + l.size()));
    }
    return out;
}

// The app as a mark names it: on the mark's one line.
std::string mark_app(const std::string& app) { return app.find('\n') == std::string::npos ? app : "?"; }

// Appends text to the marks open at fd (not O_APPEND: a mark's state byte is
// written in place), on a line of its own; a write that fails leaves the file
// as it was. Returns the offset at which text begins.
off_t append_marks(int fd, const std::string& path, std::string text) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw OsError(errno, path);
    char last = '\n';
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') text.insert(0, 1, '\n');
    try {
        C::write_all(fd, text, path);
    } catch (const OsError&) {
        if (::ftruncate(fd, end) != 0) {
            // a cut line of its own: a later reader leaves it out
        }
        throw;
    }
    return end + (last != '\n' ? 1 : 0);
}

// Calls fn(number, offset, text) for each line of an open batch from where
// it is, read a piece at a time: a batch is never in memory whole, only its
// longest line. False when a read failed.
template <class Fn>
bool each_line(int fd, Fn&& fn) {
    std::string buf;
    std::uint64_t base = 0;   // the offset of buf's first byte
    std::size_t scanned = 0;  // buf's bytes known to hold no line feed
    unsigned long i = 0;
    char piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        buf.append(piece, (std::size_t)n);
        std::size_t at = 0;
        for (std::size_t end; (end = buf.find('\n', std::max(at, scanned))) != std::string::npos; at = end + 1)
            fn(i++, base + at, std::string_view(buf).substr(at, end - at));
        buf.erase(0, at);
        base += at;
        scanned = buf.size();
    }
    if (!buf.empty()) fn(i, base, std::string_view(buf));
    return true;
}

// The fewest bytes a queued alert takes: a batch of n bytes holds at most
// n / MIN_LINE of them.
const std::size_t MIN_LINE =
    text::json_dumps(Json{{"app", ""}, {"event", ""}, {"title", ""}, {"msg", ""}}).size() + 1;

// The counts of a counts line when they fit a batch of size bytes: each a
// whole number, none negative, all of them together at most what it holds.
std::optional<std::map<std::string, long long>> fitting_counts(const Json& counts, std::uint64_t size) {
    const std::uint64_t cap = size / MIN_LINE;
    std::uint64_t total = 0;
    std::map<std::string, long long> out;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (!it->is_number_integer()) return std::nullopt;   // a fraction, or no number
        if (!it->is_number_unsigned() && it->get<long long>() < 0) return std::nullopt;
        const std::uint64_t n = it->get<std::uint64_t>();
        if (n > cap - total) return std::nullopt;
        total += n;
        out[it.key()] += (long long)n;
    }
    return out;
}

// A batch's per-app counts: from its counts line when it ends with one whose
// counts fit it, else (a part of a pass that died, a batch of an earlier
// version, a damaged counts line) from its lines.
std::map<std::string, long long> batch_counts(const std::string& path) {
    std::map<std::string, long long> counts;
    C::Fd f(open_regular(path));
    if (!f) return counts;
    struct stat s{};
    if (::fstat(f.fd, &s) != 0) return counts;
    const std::size_t size = (std::size_t)s.st_size, from = size > TAIL ? size - TAIL : 0;
    std::string tail(size - from, '\0');
    const ssize_t got = ::pread(f.fd, tail.data(), tail.size(), (off_t)from);
    if (got > 1 && (std::size_t)got == tail.size() && tail.back() == '\n') {
        const std::size_t nl = tail.rfind('\n', tail.size() - 2);
        if (nl != std::string::npos || from == 0) {
            const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
            const std::optional<Json> j = text::json_loads(std::string_view(tail).substr(start, tail.size() - 1 - start));
            if (j && j->is_object() && j->contains("counts") && (*j)["counts"].is_object() && !j->contains("title"))
                if (auto fit = fitting_counts((*j)["counts"], (std::uint64_t)size)) return *fit;
        }
    }
    ::lseek(f.fd, 0, SEEK_SET);
    each_line(f.fd, [&](unsigned long, std::uint64_t, std::string_view l) {
        bool is_counts = false;
        if (const std::optional<Line> a = read_line(l, is_counts)) ++counts[a->app];
    });
    return counts;
}

}  // namespace

std::string OUTBOX() { return C::paths().WORK + "/alerts"; }

std::map<std::string, long long> waiting_per_app() {
    std::map<std::string, long long> waiting;
    const std::string dir = OUTBOX();
    const Listing w = list_outbox();
    for (const auto& b : w.batches) {
        std::map<std::string, long long> counts = batch_counts(dir + "/" + b);
        for (const auto& [line, app] : read_marks(dir + "/" + stem_of(b) + std::string(SENT))) --counts[app];
        for (const auto& [app, n] : counts)
            if (n > 0) waiting[app] += n;
    }
    if (!w.alerts.empty()) waiting[""] += (long long)w.alerts.size();
    return waiting;
}

bool problem_alert(const std::string& e) {
    return e == "down" || e == "ssl" || e == "worker" || e == "scheduler" || e == "deploy";
}

Outbox::Outbox() : outer_(current_) { current_ = this; }

Outbox::~Outbox() {
    current_ = outer_;
    deliver_held();
    seal();
    if (!failed_.empty())
        C::log("alerts: the outbox could not be written (" + failed_ + "): " + std::to_string(handed_) +
               " delivered by the pass, " + std::to_string(lost_) + " dropped");
    if (tried_) return;
    try {
        if (list_outbox().waiting()) start_unless_running();   // left by a sender or a pass that stopped
    } catch (const std::exception&) {
        // the folder cannot be listed: the next pass looks again
    }
}

Outbox* Outbox::current() { return current_; }

void Outbox::begin(const std::string& sid) {
    app_ = sid;
    dropped_ = 0;
}

void Outbox::end(const std::string& name) noexcept {
    if (dropped_ > 0)
        C::log(name + ": " + std::to_string(dropped_) + (dropped_ == 1 ? " alert" : " alerts") + " dropped: " +
               std::to_string(APP_WAITING) + " already wait to be sent");
    app_.clear();
    dropped_ = 0;
}

bool Outbox::queue(Json& st, const std::string& title, const std::string& msg, const std::string& event,
                   std::vector<std::string>& errors) {
    if (failed_.empty()) {
        switch (put(title, msg, event)) {
            case Put::queued: return true;
            case Put::dropped: return false;
            case Put::failed: break;
        }
    }
    return by_hand(st, title, msg, event, errors);
}

// Queues the alert, or drops it as its app's bound says; failed when the
// outbox could not be written (failed_ says why), which the rest of the pass
// then leaves alone.
Outbox::Put Outbox::put(const std::string& title, const std::string& msg, const std::string& event) noexcept {
    try {
        if (!counted_) {
            counted_ = true;
            try {
                waiting_ = waiting_per_app();
            } catch (const std::exception&) {
                // unlisted, nothing counts as waiting: the pass's own bound holds
            }
        }
        long long& waiting = waiting_[app_];
        if (waiting >= (urgent(event) ? 2 * APP_WAITING : APP_WAITING)) {
            ++dropped_;
            return Put::dropped;
        }
        if (fd_ < 0) {
            const std::string dir = OUTBOX();
            C::makedirs(dir, 0700);
            ::chmod(dir.c_str(), 0700);
            fd_ = open_part(dir, part_);
            size_ = 0;
            opened_ = C::now_f();
        }
        // one line in one write: a pass killed meanwhile leaves whole lines
        const std::string line =
            text::json_dumps(Json{{"app", app_}, {"event", event}, {"title", title}, {"msg", msg}}) + "\n";
        try {
            C::write_all(fd_, line, part_);
        } catch (const OsError&) {
            if (::ftruncate(fd_, (off_t)size_) != 0) {
                // a line cut short stays, which the sender leaves out
            }
            throw;
        }
        size_ += line.size();
        ++waiting;
        ++counts_[app_];
    } catch (const std::exception& e) {
        failed_ = e.what();
        seal();   // what it holds goes
        return Put::failed;
    }
    if (C::now_f() - opened_ > SEAL_AFTER) seal();
    return Put::queued;
}

// The outbox could not be written: a problem alert is delivered now while
// the pass's few deliveries and their time last; any other waits for the
// walk's end, so none of them spends what a problem alert after it needs.
bool Outbox::by_hand(Json& st, const std::string& title, const std::string& msg, const std::string& event,
                     std::vector<std::string>& errors) {
    if (problem_alert(event)) {
        if (!may_deliver(st)) {
            ++lost_;
            return false;
        }
        hand(st, title, msg, errors);
        return true;
    }
    if ((long long)held_.size() < DIRECT_ALERTS) {
        held_.push_back(Held{&st, title, msg});
        return true;
    }
    ++lost_;
    return false;
}

// Whether one more delivery of the pass's own may start: one of its few,
// and its time-out within what is left of its time, since a webhook that
// answers late takes all of it.
bool Outbox::may_deliver(Json& st) const {
    if (handed_ >= DIRECT_ALERTS) return false;
    const double left = DIRECT_SECONDS - hand_s_;
    const double worst = truthy(settings(st)["webhook"]) ? (double)WEBHOOK_TIMEOUT : 0.0;
    return left > 0 && worst <= left;
}

void Outbox::hand(Json& st, const std::string& title, const std::string& msg, std::vector<std::string>& errors) {
    ++handed_;
    const auto t0 = std::chrono::steady_clock::now();
    auto took = [&] { hand_s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    try {
        errors = deliver(st, title, msg);
    } catch (...) {
        took();
        throw;
    }
    took();
}

void Outbox::deliver_held() noexcept {
    for (Held& h : held_) {
        try {
            if (!may_deliver(*h.st)) {
                ++lost_;
                continue;
            }
            std::vector<std::string> errors;
            hand(*h.st, h.title, h.msg, errors);
        } catch (const std::exception&) {
            // settings that cannot be read: send would have raised the same for it
            ++lost_;
        }
    }
    held_.clear();
}

void Outbox::seal() noexcept {
    if (fd_ < 0) return;
    if (size_ == 0) {
        // nothing of it was written: no batch to leave
        ::close(fd_);
        fd_ = -1;
        ::unlink(part_.c_str());
        counts_.clear();
        return;
    }
    // Without it (the write failed) the sender counts the lines themselves.
    Json counts = Json::object();
    for (const auto& [app, n] : counts_) counts[app] = n;
    counts_.clear();
    try {
        C::write_all(fd_, text::json_dumps(Json{{"counts", counts}}) + "\n", part_);
    } catch (const std::exception&) {
        if (::ftruncate(fd_, (off_t)size_) != 0) {
            // a cut counts line: the sender counts the lines themselves
        }
    }
    const bool synced = ::fsync(fd_) == 0;
    // Unsynced, or not renamed: a sender takes the part once it is closed
    // (held until the rename, so that none takes it before), or, named as an
    // earlier version's, once this process is gone.
    const std::string sealed = part_.substr(0, part_.size() - PART.size()) + std::string(BATCH);
    const bool renamed = synced && ::rename(part_.c_str(), sealed.c_str()) == 0;
    ::close(fd_);
    fd_ = -1;
    if (renamed) {
        try {
            C::sync_dir(sealed);
        } catch (const std::exception&) {
        }
    }
    tried_ = true;
    start_unless_running();
}

namespace {

// What identifies a file's version: a rename over it, or a write, changes it.
struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime = 0, ctime = 0;
    bool operator==(const Version& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
    }
};

Version version_of(const std::string& path) {
    Version v;
    struct stat s{};
    if (::stat(path.c_str(), &s) != 0) return v;
    v.dev = s.st_dev;
    v.ino = s.st_ino;
    v.size = s.st_size;
    v.mtime = s.st_mtim.tv_sec * 1000000000LL + s.st_mtim.tv_nsec;
    v.ctime = s.st_ctim.tv_sec * 1000000000LL + s.st_ctim.tv_nsec;
    return v;
}

// Seconds after which the sender lists the outbox again though its folder
// looks unchanged (its times are coarse, and its own removals are not
// looked at).
constexpr double LOOK_EVERY = 1;

bool present(const std::string& path) {
    struct stat s{};
    return ::lstat(path.c_str(), &s) == 0;
}

void unlink_queued(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
}

// The queue the sender works through, built from the outbox as it lies and
// added to as passes seal batches; driven by send_queued under the lock.
class Sender {
public:
    // Delivers (or passes over) one queued alert; false when none waits.
    bool step();
    // Entries left where they are: not to be looked at again.
    const std::set<std::string>& passed() const { return passed_; }

private:
    // A batch taken in, or an alert file of an earlier version (single).
    struct Batch {
        std::string name, stem;
        bool single = false, gone = false;
        std::size_t left = 0;   // its alerts neither sent nor passed over
    };
    struct Item {
        std::uint32_t batch, line, len;
        std::uint64_t off;
    };
    // One app's queue: its problem and spike alerts, then the rest.
    struct App {
        std::deque<Item> first, rest;
    };

    void look(bool always);
    void take(const std::string& name);
    void take_single(const std::string& name);
    std::optional<std::pair<Item, std::string>> next();
    void send(const Item& it, const std::string& app);
    std::string marks_path(const Batch& b) const;
    C::Fd open_marks(const Batch& b);
    void mark(Batch& b, const std::string& marks);
    void finish(Batch& b);
    Json& settings_now();

    const std::string dir_ = OUTBOX();
    std::vector<Batch> batches_;
    std::set<std::string> taken_, passed_;
    std::map<std::string, App> apps_;
    std::optional<std::string> last_;   // the app served last
    Version folder_;
    double looked_ = -1;
    Json st_;
    Version state_;
    bool loaded_ = false;
};

bool Sender::step() {
    look(false);
    auto n = next();
    if (!n) {
        look(true);
        n = next();
        if (!n) return false;
    }
    send(n->first, n->second);
    return true;
}

void Sender::look(bool always) {
    const Version now = version_of(dir_);
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (!always && now == folder_ && t - looked_ < LOOK_EVERY) return;
    folder_ = now;
    looked_ = t;
    const Listing w = list_outbox();
    std::set<std::string> stems;
    for (const auto& b : w.batches) stems.insert(stem_of(b));
    std::vector<std::string> fresh;
    for (const auto& b : w.batches)
        if (!w.live.count(b) && !taken_.count(b) && !passed_.count(b)) fresh.push_back(b);
    for (const auto& a : w.alerts) {
        if (taken_.count(a) || passed_.count(a)) continue;
        // Unpacked from a batch still there by a sender of an earlier version
        // killed half-way: the batch holds it.
        const std::size_t dash = a.rfind('-');
        if (dash != std::string::npos && stems.count(a.substr(0, dash))) {
            unlink_queued(dir_ + "/" + a);
            continue;
        }
        fresh.push_back(a);
    }
    // The marks of a batch gone: the sender that removed it stopped before them.
    for (const auto& s : w.sent)
        if (!stems.count(std::string(stem(s, SENT)))) unlink_queued(dir_ + "/" + s);
    std::sort(fresh.begin(), fresh.end());
    for (const auto& n : fresh) ends_with(n, ALERT) ? take_single(n) : take(n);
}

void Sender::take_single(const std::string& name) {
    taken_.insert(name);
    batches_.push_back(Batch{name, name, true, false, 1});
    apps_[""].rest.push_back(Item{(std::uint32_t)(batches_.size() - 1), 0, 0, 0});
}

void Sender::take(const std::string& name) {
    const std::string base = stem_of(name), marks = dir_ + "/" + base + std::string(SENT);
    struct stat ms{};
    if (::lstat(marks.c_str(), &ms) == 0 && !S_ISREG(ms.st_mode)) {
        // Its marks cannot be kept: sending it would send it again and again.
        passed_.insert(name);
        C::log("alerts: left " + name + " queued: " + base + std::string(SENT) + " is not a file");
        return;
    }
    C::Fd f(open_regular(dir_ + "/" + name));
    if (!f) {
        if (present(dir_ + "/" + name)) passed_.insert(name);   // else gone meanwhile
        return;
    }
    taken_.insert(name);
    std::set<unsigned long> done;
    for (const auto& m : read_marks(marks)) done.insert(m.first);
    batches_.push_back(Batch{name, base, false, false, 0});
    Batch& b = batches_.back();
    const auto idx = (std::uint32_t)(batches_.size() - 1);
    std::string bad;
    const bool whole = each_line(f.fd, [&](unsigned long i, std::uint64_t at, std::string_view l) {
        if (done.count(i)) return;
        bool counts = false;
        const std::optional<Line> a = read_line(l, counts);
        if (counts) return;
        if (!a) {
            // the cut last line of a pass that died
            C::log("alerts: dropped an unreadable queued alert of " + name);
            bad += MARKED + std::to_string(i) + " ?\n";
            return;
        }
        App& q = apps_[a->app];
        (urgent(a->event) ? q.first : q.rest).push_back(Item{idx, (std::uint32_t)i, (std::uint32_t)l.size(), at});
        ++b.left;
    });
    if (!bad.empty()) mark(b, bad);
    if (!whole) {
        // Unread to its end: what was read goes, the rest waits for a later sender.
        passed_.insert(name);
        b.left = std::numeric_limits<std::size_t>::max() / 2;
    }
    if (b.left == 0) finish(b);
}

std::optional<std::pair<Sender::Item, std::string>> Sender::next() {
    if (apps_.empty()) return std::nullopt;
    auto it = last_ ? apps_.upper_bound(*last_) : apps_.begin();
    if (it == apps_.end()) it = apps_.begin();
    App& a = it->second;
    std::deque<Item>& q = a.first.empty() ? a.rest : a.first;
    std::pair<Item, std::string> out{q.front(), it->first};
    q.pop_front();
    last_ = it->first;
    if (a.first.empty() && a.rest.empty()) apps_.erase(it);
    return out;
}

// One queued alert delivered under the settings as they are now, then marked
// sent; one of an event switched off meanwhile is passed over, and one whose
// delivery raised is logged as send would have logged its failure, so that
// it does not stop the alerts behind it.
void Sender::send(const Item& it, const std::string& app) {
    Batch& b = batches_[it.batch];
    if (b.gone) return;
    const std::string path = dir_ + "/" + b.name;
    std::optional<std::string> data;
    if (b.single) {
        data = read_regular(path);
    } else {
        C::Fd f(open_regular(path));
        if (f) {
            data.emplace(it.len, '\0');
            if (::pread(f.fd, data->data(), it.len, (off_t)it.off) != (ssize_t)it.len) data.reset();
        }
    }
    if (!data) {
        b.gone = true;   // removed under the sender: its alerts with it
        if (present(path)) passed_.insert(b.name);
        return;
    }
    // Its mark's room is taken first: a mark that cannot be written stops the
    // sender before the post, and a sender stopped after the post (killed,
    // or its mark not completed) leaves it in flight, for one more post.
    C::Fd marks;
    off_t at = 0;
    if (!b.single) {
        marks = open_marks(b);
        at = append_marks(marks.fd, marks_path(b), IN_FLIGHT + std::to_string(it.line) + " " + mark_app(app) + "\n");
    }
    bool counts = false;
    const std::optional<Line> a = read_line(*data, counts);
    if (!a) {
        C::log("alerts: dropped the unreadable queued alert " + b.name);
    } else {
        Json& st = settings_now();   // a state that does not read stops the sender, the alerts kept
        try {
            if (switched_on(st, a->event)) deliver(st, a->title, a->msg);
        } catch (const std::exception& e) {
            C::log("alert: " + a->title + " (failed: " + e.what() + ")");
        }
    }
    // Should this fail, the sender stops rather than deliver it again and again.
    if (b.single) {
        unlink_queued(path);
        b.left = 0;
        folder_ = version_of(dir_);   // its own change: no reason to list the folder again
        return;
    }
    if (::pwrite(marks.fd, &MARKED, 1, at) != 1) throw OsError(errno, marks_path(b));
    if (--b.left == 0) finish(b);
}

std::string Sender::marks_path(const Batch& b) const { return dir_ + "/" + b.stem + std::string(SENT); }

C::Fd Sender::open_marks(const Batch& b) {
    const std::string path = marks_path(b);
    C::Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!f) throw OsError(errno, path);
    struct stat s{};
    if (::fstat(f.fd, &s) != 0 || !S_ISREG(s.st_mode)) throw OsError(EINVAL, path);
    return f;
}

void Sender::mark(Batch& b, const std::string& marks) {
    C::Fd f = open_marks(b);
    append_marks(f.fd, marks_path(b), marks);
}

void Sender::finish(Batch& b) {
    unlink_queued(dir_ + "/" + b.name);
    unlink_queued(dir_ + "/" + b.stem + std::string(SENT));
    b.gone = true;
    folder_ = version_of(dir_);
}

// The state as it is now, read again only when its file changed.
Json& Sender::settings_now() {
    const Version v = version_of(C::paths().STATE_FILE);
    if (!loaded_ || !(v == state_)) {
        st_ = C::load_state();
        state_ = v;
        loaded_ = true;
    }
    return st_;
}

}  // namespace

void send_queued() {
    std::set<std::string> passed;
    for (;;) {
        {
            std::optional<C::Lock> held;
            try {
                held.emplace(SENDER_LOCK, 0);
            } catch (const LockBusy&) {
                return;   // the sender that holds it takes what waits
            }
            Sender s;
            while (s.step()) {
            }
            passed.insert(s.passed().begin(), s.passed().end());
        }
        // Sealed after the last look but while the lock was still held: the
        // pass found a sender running and started none.
        if (!list_outbox().waiting(passed)) return;
    }
}

bool sender_running() {
    try {
        C::Lock probe(SENDER_LOCK, 0);
        return false;
    } catch (const LockBusy&) {
        return true;
    }
}

std::vector<std::string> sender_command() {
    const C::Paths& p = C::paths();
    return {p.PY, p.PLUGIN + "/alerts.py"};
}

void start_sender() {
    const std::string panel = C::paths().PANEL;
    if (C::systemd_run_usable()) {
        // A name of its own per start: the unit of a sender that is just
        // ending must not refuse the next one.
        static std::atomic<unsigned> n{0};
        const std::string unit = "quillmoor-alerts-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
        // Never started inside the upkeep's own service instead, whose end
        // ends it: the outbox keeps the alerts for the next pass's start.
        const C::CommandResult r = C::start_transient(
            {unit, {"RuntimeMaxSec=" + std::to_string(SENDER_MAX_SECONDS)}, panel, sender_command()}, SENDER_START_WAIT);
        if (r.code != 0)
            C::log("alerts: systemd-run failed (" + text::last(text::strip(r.out), 200) +
                   "); the alerts wait for the next pass");
        return;
    }
    C::start_detached(sender_command(), panel);
}

}  // namespace qm::monitor
