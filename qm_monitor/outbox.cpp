#include "outbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "alerts.hpp"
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

namespace {

thread_local Outbox* current_ = nullptr;

constexpr const char* SENDER_LOCK = "alerts";
constexpr std::string_view PART = ".part", BATCH = ".batch", ALERT = ".json";

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() > tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool member_text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string();
}

std::string_view stem(std::string_view name, std::string_view tail) { return name.substr(0, name.size() - tail.size()); }

// "<time>-<pid>": fixed widths, so the names sort as they were made.
std::string batch_stem() {
    char b[40];
    std::snprintf(b, sizeof b, "%020lld-%010d", C::now_ns(), (int)::getpid());
    return b;
}

// A part whose writer is gone: its pass died before it sealed it.
bool writer_gone(std::string_view name) {
    const std::string_view s = stem(name, PART);
    const std::size_t dash = s.rfind('-');
    if (dash == std::string_view::npos) return false;
    const long long pid = std::atoll(std::string(s.substr(dash + 1)).c_str());
    return pid > 0 && ::kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

// What waits in the outbox, each list in name order: the batches to unpack
// (sealed ones, and parts whose writer is gone) and the alerts to deliver.
struct Waiting {
    std::vector<std::string> batches, alerts;
    bool empty() const { return batches.empty() && alerts.empty(); }
};

Waiting waiting() {
    Waiting w;
    const std::string dir = OUTBOX();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return w;
        throw OsError(errno, dir);
    }
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n[0] == '.') continue;
        // Regular files alone: a folder, link or FIFO under a queued name
        // would stop every sender at it, and every alert behind it.
        struct stat st{};
        if (e->d_type != DT_REG &&
            (e->d_type != DT_UNKNOWN || ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             !S_ISREG(st.st_mode)))
            continue;
        if (ends_with(n, ALERT)) w.alerts.push_back(n);   // write_atomic's temporary files end in ".tmp"
        else if (ends_with(n, BATCH) || (ends_with(n, PART) && writer_gone(n))) w.batches.push_back(n);
    }
    ::closedir(d);
    std::sort(w.batches.begin(), w.batches.end());
    std::sort(w.alerts.begin(), w.alerts.end());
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

// One alert file per line of the batch, each synced, before the batch goes;
// a line that does not read (the cut last line of a pass that died) is
// logged and left out. Killed half-way it is done again, to the same names:
// none of the batch's alerts was delivered before it is gone.
void unpack(const std::string& name) {
    const std::string dir = OUTBOX(), path = dir + "/" + name;
    const std::string base(stem(name, ends_with(name, BATCH) ? BATCH : PART));
    const std::optional<std::string> data = C::read_file_if_exists(path);
    if (!data) return;
    std::size_t at = 0;
    for (unsigned i = 0; at < data->size(); ++i) {
        std::size_t end = data->find('\n', at);
        if (end == std::string::npos) end = data->size();
        const std::string line = data->substr(at, end - at);
        at = end + 1;
        const std::optional<Json> j = text::json_loads(line);
        if (!j || !j->is_object() || !member_text(*j, "title") || !member_text(*j, "msg")) {
            C::log("alerts: dropped an unreadable queued alert of " + name);
            continue;
        }
        char n[16];
        std::snprintf(n, sizeof n, "-%06u", i);
        C::write_atomic(dir + "/" + base + n + std::string(ALERT), line, 0600, true);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
    C::sync_dir(path);
}

// One queued alert delivered, then removed; one whose delivery raised is
// logged as send would have logged its failure, and removed, so that it does
// not stop the alerts behind it.
void send_one(Json& st, const std::string& name) {
    const std::string path = OUTBOX() + "/" + name;
    const std::optional<std::string> data = C::read_file_if_exists(path);
    if (!data) return;
    const std::optional<Json> j = text::json_loads(*data);
    if (j && j->is_object() && member_text(*j, "title") && member_text(*j, "msg")) {
        const std::string title = (*j)["title"].get<std::string>();
        try {
            deliver(st, title, (*j)["msg"].get<std::string>());
        } catch (const std::exception& e) {
            C::log("alert: " + title + " (failed: " + e.what() + ")");
        }
    } else {
        C::log("alerts: dropped the unreadable queued alert " + name);
    }
    // Should this fail, the sender stops rather than deliver it again and again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
}

}  // namespace

std::string OUTBOX() { return C::paths().WORK + "/alerts"; }

Outbox::Outbox() : outer_(current_) { current_ = this; }

Outbox::~Outbox() {
    current_ = outer_;
    seal();
    if (tried_) return;
    try {
        if (!waiting().empty()) start_unless_running();   // left by a sender or a pass that stopped
    } catch (const std::exception&) {
        // the folder cannot be listed: the next pass looks again
    }
}

Outbox* Outbox::current() { return current_; }

bool Outbox::queue(const std::string& title, const std::string& msg) noexcept {
    try {
        if (fd_ < 0) {
            const std::string dir = OUTBOX();
            C::makedirs(dir, 0700);
            ::chmod(dir.c_str(), 0700);
            part_ = dir + "/" + batch_stem() + std::string(PART);
            fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0) throw OsError(errno, part_);
            opened_ = C::now_f();
        }
        // one line in one write: a pass killed meanwhile leaves whole lines
        C::write_all(fd_, text::json_dumps(Json{{"title", title}, {"msg", msg}}) + "\n", part_);
    } catch (const std::exception&) {
        seal();   // what it holds goes; a line cut short is left out by the sender
        return false;
    }
    if (C::now_f() - opened_ > SEAL_AFTER) seal();
    return true;
}

void Outbox::seal() noexcept {
    if (fd_ < 0) return;
    const bool synced = ::fsync(fd_) == 0;
    ::close(fd_);
    fd_ = -1;
    // Unsynced, or not renamed: a sender takes the part once this process is gone.
    const std::string sealed = part_.substr(0, part_.size() - PART.size()) + std::string(BATCH);
    if (synced && ::rename(part_.c_str(), sealed.c_str()) == 0) {
        try {
            C::sync_dir(sealed);
        } catch (const std::exception&) {
        }
    }
    tried_ = true;
    start_unless_running();
}

void send_queued() {
    for (;;) {
        {
            std::optional<C::Lock> held;
            try {
                held.emplace(SENDER_LOCK, 0);
            } catch (const LockBusy&) {
                return;   // the sender that holds it takes what waits
            }
            for (Waiting w; !(w = waiting()).empty();) {
                for (const auto& b : w.batches) unpack(b);
                if (!w.batches.empty()) continue;   // their alerts come in order with the rest
                // the settings as they are now, read again for every round
                Json st = C::load_state();
                for (const auto& n : w.alerts) send_one(st, n);
            }
        }
        // Sealed after the last look but while the lock was still held: the
        // pass found a sender running and started none.
        if (waiting().empty()) return;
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
