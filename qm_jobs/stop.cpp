#include "stop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "qm_common/safe_fs.hpp"

namespace qm::jobs {
namespace C = qm::common;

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

}  // namespace

bool group_has_living(pid_t pgid) {
    if (pgid <= 0) return false;
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    // A zombie whose parent never reaps it still holds the group: look closer.
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return true;
    alignas(8) char buf[8192];
    bool living = false;
    for (;;) {
        long n = ::syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n && !living;) {
            auto* d = reinterpret_cast<C::Dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '1' || d->d_name[0] > '9') continue;
            ProcStat ps;
            if (stat_of(proc, d->d_name, ps) && ps.pgrp == pgid && ps.state != 'Z' && ps.state != 'X') living = true;
        }
        if (living) break;
    }
    ::close(proc);
    return living;
}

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

void end_group(pid_t pgid, double grace) {
    if (pgid <= 0) return;
    auto wait_until = [pgid](double deadline) {
        for (;;) {
            int st;
            while (::waitpid(pgid, &st, WNOHANG) > 0) {
            }
            if (!group_has_living(pgid)) return true;
            if (now_mono() >= deadline) return false;
            nap_ms(20);
        }
    };
    ::kill(-pgid, SIGTERM);
    ::kill(-pgid, SIGCONT);   // a stopped process acts on it only once it runs again
    if (wait_until(now_mono() + grace)) return;
    ::kill(-pgid, SIGKILL);
    wait_until(now_mono() + 5);
}

}  // namespace qm::jobs
