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

// The state letter and process group of /proc/<name>/stat; false when gone.
bool stat_of(int proc, const char* name, char& state, long& pgrp) {
    char path[64];
    size_t n = 0;
    for (const char* p = name; *p && n < 40; ++p) path[n++] = *p;
    for (const char* p = "/stat"; *p; ++p) path[n++] = *p;
    path[n] = 0;
    int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = 0;
    // "pid (comm) S ppid pgrp ...": comm may hold anything, so from the last ')'
    char* close = nullptr;
    for (char* p = buf; *p; ++p)
        if (*p == ')') close = p;
    if (!close || close[1] != ' ' || !close[2]) return false;
    state = close[2];
    char* p = close + 3;
    int field = 0;   // ppid, then pgrp
    long v = 0;
    bool in = false;
    for (; *p; ++p) {
        if (*p == ' ') {
            if (in && ++field == 2) break;
            in = false;
            v = 0;
            continue;
        }
        if (*p == '-') continue;
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        in = true;
    }
    if (field != 2 && !(in && field == 1)) return false;
    pgrp = v;
    return true;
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
            char state;
            long pgrp;
            if (stat_of(proc, d->d_name, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') living = true;
        }
        if (living) break;
    }
    ::close(proc);
    return living;
}

bool process_living(pid_t pid) {
    if (pid <= 0) return false;
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return ::kill(pid, 0) == 0;
    char name[16];
    int n = 0;
    char rev[16];
    for (pid_t p = pid; p > 0 && n < 15; p /= 10) rev[n++] = char('0' + p % 10);
    for (int i = 0; i < n; ++i) name[i] = rev[n - 1 - i];
    name[n] = 0;
    char state;
    long pgrp;
    const bool found = stat_of(proc, name, state, pgrp);
    ::close(proc);
    return found && state != 'Z' && state != 'X';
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
