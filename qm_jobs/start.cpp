#include "start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <optional>

#include "listing.hpp"
#include "qm_common/background.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/process.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/state.hpp"
#include "step.hpp"
#include "stop.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;

namespace {

std::string new_id() {
    char stamp[32];
    const time_t now = (time_t)C::now_s();
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    unsigned char b[3];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno();
        }
        got += n;
    }
    static const char* hex = "0123456789abcdef";
    std::string id = std::string(stamp) + "-";
    for (unsigned char c : b) {
        id += hex[c >> 4];
        id += hex[c & 15];
    }
    return id;
}

// The record as it is on disk now without `unit` (start's copy when it
// cannot be read).
void drop_unit(const std::string& jid, const Json& own) {
    Json rec = get(jid);
    if (!rec.is_object()) rec = own;
    rec.erase("unit");
    save(rec);
}

// The process a record's pid names, or 0. Never 1 or less: kill(-1) reaches
// every process there is, and 1 is init (or a namespace's first process).
pid_t pid_in(const Json& pid) {
    if (!pid.is_number_integer()) return 0;
    long long p = pid.get<long long>();
    return p > 1 && p <= 0x7fffffff ? (pid_t)p : 0;
}

// Whether the pinned process has not ended yet.
bool pin_living(const C::Fd& pin) {
    pollfd p{pin.fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return r == 0;
}

// Whether the process pid runs as root with the command line of this job's
// runner (the interpreter aside): how a record written before runners noted
// their start time is told from another process that got its number.
bool runs_as_runner(pid_t pid, const std::string& jid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    C::Fd f(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return false;
    std::string want;
    for (const auto& w : runner_command(jid)) want += w + '\0';
    std::string got;
    char buf[4096];
    for (ssize_t n; got.size() <= want.size() + sizeof buf && (n = ::read(f.fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got.append(buf, n);
    }
    const size_t first = got.find('\0'), want_first = want.find('\0');
    return first != std::string::npos && got.compare(first, std::string::npos, want, want_first) == 0;
}

// The job's runner as a cancel finds it: the record's pid, pinned by a pidfd
// (where the kernel has them), once it is known to be that very process: one
// that started when the record says (the runner notes its start time beside
// its pid), or, in a record without that, one whose command line is this
// job's runner's. Anything else a stale record names (a runner that died,
// its number taken since) is no runner: empty.
struct Runner {
    pid_t pid = 0;
    C::Fd pin;
    explicit operator bool() const { return pid > 0; }
};

Runner runner_of(const Json& rec, const std::string& jid) {
    Runner r;
    auto pid = rec.find("pid");
    const pid_t p = pid != rec.end() ? pid_in(*pid) : 0;
    if (!p) return r;
    C::Fd pin((int)::syscall(SYS_pidfd_open, p, 0));
    if (!pin && errno != ENOSYS) return r;
    const std::optional<bool> by_start = runner_by_start(rec, p);
    const bool same = by_start ? *by_start : process_living(p) && runs_as_runner(p, jid);
    // what /proc showed is the pinned process's only while that one lives on
    if (!same || (pin && !pin_living(pin))) return r;
    r.pid = p;
    r.pin = std::move(pin);
    return r;
}

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

// SIGTERM to the runner's process group when it leads one (it makes its own
// as it begins), else to the runner alone; through the pin, so that no other
// process that gets its number is reached.
void stop_runner(const Runner& r) {
    if (!r) return;
    ProcStat ps;
    const bool leader = proc_stat(r.pid, ps) && ps.pgrp == r.pid;
    if (!r.pin) {
        // no pidfd on this kernel: by number, right after the check
        ::kill(leader ? -r.pid : r.pid, SIGTERM);
        return;
    }
    if (!pin_living(r.pin)) return;
    if (!leader) {
        ::syscall(SYS_pidfd_send_signal, r.pin.fd, SIGTERM, nullptr, 0);
        return;
    }
    if (::syscall(SYS_pidfd_send_signal, r.pin.fd, SIGTERM, nullptr, PIDFD_SIGNAL_PROCESS_GROUP) == 0 ||
        errno != EINVAL)
        return;
    if (pin_living(r.pin)) ::kill(-r.pid, SIGTERM);   // a kernel without the group flag
}

// Whether the pinned process ended within `limit` seconds (a zombie has).
bool ended_within(const C::Fd& pin, double limit) {
    pollfd p{pin.fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, (int)(limit * 1000))) < 0 && errno == EINTR) {
    }
    return r != 0;
}

// The runner ends its command's group before it ends itself (a grace, then
// SIGKILL). Only once it is gone does the job count as ended; a runner that
// overstays is killed, and what is left of its own group (a command run in
// it that ignores SIGTERM) too.
void wait_runner(const C::Fd& pin, pid_t pid) {
    if (pin) {
        if (!ended_within(pin, STOP_GRACE + 5)) {
            ::syscall(SYS_pidfd_send_signal, pin.fd, SIGKILL, nullptr, 0);
            ended_within(pin, 5);
        }
    } else {
        // no pidfd on this kernel: only waited for, never killed by its number
        for (int i = 0; i < 100 * (STOP_GRACE + 5) && process_living(pid); ++i) ::usleep(10000);
    }
    C::reap_children();
    if (group_has_living(pid)) end_group(pid, 0);
}

std::string title_text(const Json& t) { return t.is_string() ? t.get<std::string>() : text::py_str(t); }

}  // namespace

std::string unit_name(const std::string& jid) { return "quillmoor-job-" + jid; }

std::vector<std::string> runner_command(const std::string& jid) {
    const C::Paths& p = C::paths();
    return {p.PY, p.PLUGIN + "/job.py", jid};
}

Json start(const std::string& jtype, const Json& site_id, const Json& params, const Json& title) {
    if (!known_type(jtype)) throw UserError("unknown job");
    C::ensure_dirs();
    C::reap_children();
    const bool via_systemd = C::systemd_run_usable();
    const std::string jid = new_id();
    const std::string unit = unit_name(jid);

    Json rec = Json::object();
    {
        // One start per app at a time: the one-job test and the first save
        // happen under the app's lock, so two starts cannot both pass.
        std::optional<C::Lock> held;
        if (!site_id.is_null()) {
            held.emplace("job-" + C::site_key(site_id), 30);
            Json other = running_for(site_id);
            if (!other.is_null())
                throw UserError("\"" + title_text(other.contains("title") ? other["title"] : Json(nullptr)) +
                                "\" is still running for this app. Wait for it to finish.");
        }
        rec["id"] = jid;
        rec["type"] = jtype;
        rec["site_id"] = site_id;
        rec["params"] = params;
        // shown in the panel's lists and in the next start's refusal
        rec["title"] = title.is_string() ? Json(mask_credentials(title.get<std::string>())) : title;
        rec["status"] = "queued";
        rec["created"] = C::now_s();
        rec["result"] = nullptr;
        rec["error"] = "";
        // Written before the launch, so the runner's own saves are never
        // followed by a save of start's copy.
        if (via_systemd) rec["unit"] = unit;
        save(rec);
    }
    const std::string log = lpath(jid);
    {
        C::Fd f(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!f) throw_errno(log);
        ::fchmod(f.fd, 0600);
    }

    if (via_systemd) {
        C::TransientUnit u{unit, {"Nice=5", "KillMode=mixed"}, C::paths().PANEL, runner_command(jid)};
        C::CommandResult r;
        try {
            r = C::start_transient(u, 30);
        } catch (...) {
            drop_unit(jid, rec);
            throw;
        }
        if (r.code == 0) return rec;
        drop_unit(jid, rec);
        rec.erase("unit");
        say(jid, "systemd-run failed (" + text::last(text::strip(r.out), 200) + "), starting directly");
    }
    C::start_detached(runner_command(jid), C::paths().PANEL);
    return rec;
}

void cancel(const Json& jid) {
    Json rec = get(jid);
    if (!rec.is_object() || !alive(rec)) throw UserError("That job is not running.");
    const std::string id = jid.get<std::string>();
    auto unit = rec.find("unit");
    auto pid = rec.find("pid");
    Runner runner = runner_of(rec, id);
    C::Fd held;
    // Only the job's own unit reaches systemctl, whatever else a record holds.
    if (unit != rec.end() && unit->is_string() && unit->get<std::string>() == unit_name(id)) {
        const std::vector<std::string> cmd{"systemctl", "stop", unit_name(id)};
        C::SpawnSpec spec;
        spec.argv = cmd;
        spec.program = C::find_program("systemctl", nullptr);
        pid_t p = C::spawn(spec);
        if (!C::wait_exit(p, 60)) {
            ::kill(p, SIGKILL);
            C::wait_exit(p, HUGE_VAL);
            throw qm::TimeoutError(C::timeout_text(cmd, 60));
        }
    } else if (pid != rec.end() && text::truthy(*pid)) {
        stop_runner(runner);
    } else {
        // Queued, no runner yet: marked under the log's lock, so a runner that
        // begins now either finds the record failed or has written its pid.
        held = lock_log(id);
        Json now = get(id);
        if (now.is_object() && now.contains("pid") && text::truthy(now["pid"])) {
            runner = runner_of(now, id);
            stop_runner(runner);
        }
    }
    if (runner) wait_runner(runner.pin, runner.pid);
    Json fresh = get(id);
    if (!fresh.is_object()) return;
    auto st = fresh.find("status");
    if (st != fresh.end() && (*st == "queued" || *st == "running")) {
        fresh["status"] = "failed";
        fresh["error"] = "Stopped by the admin.";
        fresh["ended"] = C::now_s();
        blank_params(fresh);
        save(fresh);
    }
}

}  // namespace qm::jobs
