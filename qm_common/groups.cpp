#include "groups.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "walk.hpp"

namespace qm::common {

namespace {

double now_mono() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void nap_ms(long ms) {
    struct timespec ts{0, ms * 1000000L};
    ::nanosleep(&ts, nullptr);
}

// What /proc/<name>/stat says (see proc_stat); false when gone.
bool stat_of(int proc, const char* name, ProcStat& out) {
    char path[64];
    size_t n = 0;
    for (const char* p = name; *p && n < 40; ++p) path[n++] = *p;
    for (const char* p = "/stat"; *p; ++p) path[n++] = *p;
    path[n] = 0;
    int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = 0;
    // "pid (comm) S ppid pgrp ...": comm may hold anything, so from the last ')'
    char* close = nullptr;
    for (char* p = buf; *p; ++p)
        if (*p == ')') close = p;
    if (!close || close[1] != ' ' || !close[2]) return false;
    out.state = close[2];
    // the fields after the state, 4 (ppid) to 22 (starttime); some may be negative
    unsigned long long field[23] = {};
    int at = 3;
    bool in = false;
    for (char* p = close + 3; *p && at < 22; ++p) {
        if (*p == ' ' || *p == '\n') {
            if (in) ++at;
            in = false;
            continue;
        }
        if (*p == '-') continue;
        if (*p < '0' || *p > '9') return false;
        field[at + 1] = field[at + 1] * 10 + (unsigned)(*p - '0');
        in = true;
    }
    if (at < 22) return false;
    out.pgrp = (long)field[5];
    out.session = (long)field[6];
    out.start = field[22];
    return true;
}

void name_of(pid_t pid, char (&name)[16]) {
    int n = 0;
    char rev[16];
    for (pid_t p = pid; p > 0 && n < 15; p /= 10) rev[n++] = char('0' + p % 10);
    for (int i = 0; i < n; ++i) name[i] = rev[n - 1 - i];
    name[n] = 0;
}

bool one_of(long id, const pid_t* ids, int n) {
    for (int i = 0; i < n; ++i)
        if (ids[i] > 0 && id == ids[i]) return true;
    return false;
}

// Calls fn(name, stat) for every living process (not a zombie) of /proc
// open at proc, until fn returns true; whether one did.
template <class Fn>
bool each_living(int proc, Fn&& fn) {
    alignas(8) char buf[8192];
    ::lseek(proc, 0, SEEK_SET);
    for (;;) {
        long got = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (long off = 0; off < got;) {
            auto* d = reinterpret_cast<Dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            ProcStat ps;
            if (!stat_of(proc, d->d_name, ps) || ps.state == 'Z' || ps.state == 'X') continue;
            if (fn(d->d_name, ps)) return true;
        }
    }
}

// Whether a living process is in any of the n groups or in the session of
// that id (a group's leader that leads its session: what left the group
// for one of its own is still there).
bool any_living(const pid_t* pgids, int n) {
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        for (int i = 0; i < n; ++i)
            if (pgids[i] > 0 && !(::kill(-pgids[i], 0) != 0 && errno == ESRCH)) return true;
        return false;
    }
    // A zombie whose parent never reaps it still holds the group: /proc tells.
    const bool living = each_living(proc, [&](const char*, const ProcStat& ps) {
        return one_of(ps.pgrp, pgids, n) || one_of(ps.session, pgids, n);
    });
    ::close(proc);
    return living;
}

// sig to the n groups, and to each process of their sessions that is in a
// group of its own by now: through a pidfd taken once /proc showed it
// there, and only while /proc still does, so that no process that got its
// number meanwhile is reached.
void signal_all(const pid_t* pgids, int n, int sig) {
    for (int i = 0; i < n; ++i)
        if (pgids[i] > 0) ::kill(-pgids[i], sig);
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    each_living(proc, [&](const char* name, const ProcStat& ps) {
        if (!one_of(ps.session, pgids, n) || one_of(ps.pgrp, pgids, n)) return false;
        pid_t pid = 0;
        for (const char* p = name; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
        const int pin = (int)::syscall(SYS_pidfd_open, pid, 0);
        if (pin < 0) return false;
        ProcStat again;
        if (stat_of(proc, name, again) && again.session == ps.session)
            ::syscall(SYS_pidfd_send_signal, pin, sig, nullptr, 0);
        ::close(pin);
        return false;
    });
    ::close(proc);
}

std::atomic<pid_t> watched[WATCHED_MOST];
static_assert(std::atomic<pid_t>::is_always_lock_free, "read from signal handlers");

constexpr pid_t STARTING = -1;   // a place taken, its command not yet forked

}  // namespace

bool group_has_living(pid_t pgid) { return pgid > 0 && any_living(&pgid, 1); }

bool proc_stat(pid_t pid, ProcStat& out) {
    if (pid <= 0) return false;
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    char name[16];
    name_of(pid, name);
    const bool found = stat_of(proc, name, out);
    ::close(proc);
    return found;
}

bool process_living(pid_t pid) {
    if (pid <= 0) return false;
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return ::kill(pid, 0) == 0;
    char name[16];
    name_of(pid, name);
    ProcStat ps;
    const bool found = stat_of(proc, name, ps);
    ::close(proc);
    return found && ps.state != 'Z' && ps.state != 'X';
}

void end_groups(const pid_t* pgids, int n, double grace) {
    auto wait_until = [pgids, n](double deadline) {
        for (;;) {
            for (int i = 0; i < n; ++i) {
                int st;
                if (pgids[i] > 0)
                    while (::waitpid(pgids[i], &st, WNOHANG) > 0) {
                    }
            }
            if (!any_living(pgids, n)) return true;
            if (now_mono() >= deadline) return false;
            nap_ms(20);
        }
    };
    signal_all(pgids, n, SIGTERM);
    signal_all(pgids, n, SIGCONT);
    if (wait_until(now_mono() + grace)) return;
    signal_all(pgids, n, SIGKILL);
    wait_until(now_mono() + REAP_WAIT);
}

void end_group(pid_t pgid, double grace) { end_groups(&pgid, 1, grace); }

WatchedGroup::WatchedGroup() {
    for (int i = 0; i < WATCHED_MOST; ++i) {
        pid_t free = 0;
        if (watched[i].compare_exchange_strong(free, STARTING)) {
            slot_ = i;
            return;
        }
    }
}

WatchedGroup::~WatchedGroup() {
    if (slot_ >= 0) watched[slot_].store(0);
}

void WatchedGroup::set(pid_t pgid) noexcept {
    if (slot_ >= 0) watched[slot_].store(pgid > 0 ? pgid : STARTING);
}

int watched_groups(pid_t* out, int most) noexcept {
    int n = 0;
    for (int i = 0; i < WATCHED_MOST && n < most; ++i) {
        const pid_t g = watched[i].load();
        if (g > 0) out[n++] = g;
    }
    return n;
}

}  // namespace qm::common
