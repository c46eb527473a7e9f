#include "outbox.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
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

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The queued alerts' names in the order queued (write_atomic's temporary
// files end in ".tmp" and are no alerts yet).
std::vector<std::string> queued() {
    std::vector<std::string> names;
    const std::string dir = OUTBOX();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return names;
        throw OsError(errno, dir);
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n[0] != '.' && ends_with(n, ".json")) names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Fixed-width fields, so that the names sort as they were made: the time,
// then the process and its own count (unique also within one nanosecond).
std::string next_name() {
    static std::atomic<unsigned> seq{0};
    char b[64];
    std::snprintf(b, sizeof b, "%020lld-%010d-%06u.json", C::now_ns(), (int)::getpid(), seq++ % 1000000u);
    return b;
}

void start_unless_running() {
    try {
        if (!sender_running()) start_sender();
    } catch (const std::exception& e) {
        // the outbox keeps the alerts for the next pass's sender
        C::log(std::string("alerts: the sender could not start: ") + e.what());
    }
}

// One queued alert delivered, then removed. One that cannot be read (only a
// fault could make one) or whose delivery raised is logged and removed, so
// that it does not stop the alerts behind it.
void send_one(Json& st, const std::string& name) {
    const std::string path = OUTBOX() + "/" + name;
    const std::optional<std::string> data = C::read_file_if_exists(path);
    if (!data) return;
    const std::optional<Json> j = text::json_loads(*data);
    const Json* title = j && j->is_object() && j->contains("title") ? &(*j)["title"] : nullptr;
    const Json* msg = j && j->is_object() && j->contains("msg") ? &(*j)["msg"] : nullptr;
    if (title && title->is_string() && msg && msg->is_string()) {
        try {
            deliver(st, title->get<std::string>(), msg->get<std::string>());
        } catch (const std::exception& e) {
            C::log("alert: " + title->get<std::string>() + " (failed: " + e.what() + ")");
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
    if (started_) return;
    try {
        if (!queued().empty()) start_unless_running();   // left by a sender that stopped
    } catch (const std::exception&) {
        // the folder cannot be listed: the next pass looks again
    }
}

Outbox* Outbox::current() { return current_; }

bool Outbox::queue(const std::string& title, const std::string& msg) noexcept {
    try {
        const std::string dir = OUTBOX();
        if (!started_) {
            C::makedirs(dir, 0700);
            ::chmod(dir.c_str(), 0700);
        }
        C::write_atomic(dir + "/" + next_name(), text::json_dumps(Json{{"title", title}, {"msg", msg}}), 0600, true);
    } catch (const std::exception&) {
        return false;
    }
    if (!started_) {
        started_ = true;
        start_unless_running();
    }
    return true;
}

void send_queued() {
    for (;;) {
        {
            std::optional<C::Lock> held;
            try {
                held.emplace(SENDER_LOCK, 0);
            } catch (const LockBusy&) {
                return;   // the sender that holds it takes what is queued
            }
            // The settings as they are now, read again for every round.
            for (std::vector<std::string> names; !(names = queued()).empty();) {
                Json st = C::load_state();
                for (const auto& n : names) send_one(st, n);
            }
        }
        // Queued after the last look but while the lock was still held: the
        // pass found a sender running and started none.
        if (queued().empty()) return;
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
        const C::CommandResult r = C::start_transient(
            {unit, {"RuntimeMaxSec=" + std::to_string(SENDER_MAX_SECONDS)}, panel, sender_command()}, 10);
        if (r.code == 0) return;
        C::log("alerts: systemd-run failed (" + text::last(text::strip(r.out), 200) +
               "), starting the sender directly");
    }
    C::start_detached(sender_command(), panel);
}

}  // namespace qm::monitor
