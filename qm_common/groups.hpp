// Processes as /proc shows them, and ending a command's process group whole.
// Everything here is async-signal-safe (system calls only, no allocation):
// a stop signal's handler ends what its process started with it.
#pragma once
#include <sys/types.h>

#include "errors.hpp"

namespace qm::common {

// What /proc/<pid>/stat says of a process: its state letter, its process
// group, its session and when it started (clock ticks after boot, the field
// that tells apart two processes that had the same number). false when it
// is gone.
struct ProcStat {
    char state = 0;
    long pgrp = 0;
    long session = 0;
    unsigned long long start = 0;
};
QM_API bool proc_stat(pid_t pid, ProcStat& out);

// Whether pid names a process that is not a zombie.
QM_API bool process_living(pid_t pid);

// Whether a process that is not a zombie has the process group pgid, or the
// session of that id: a command that leads its session (each site user's
// command, a job's runner) keeps there what left its group for one of its own.
QM_API bool group_has_living(pid_t pgid);

// Seconds between the TERM and the KILL that end a site user's command at
// its time limit, and how long its end is then waited for.
inline constexpr double END_GRACE = 1;
inline constexpr double REAP_WAIT = 5;

// SIGTERM (and SIGCONT: a stopped process acts on it only once it runs
// again) to each of the n groups, and to what of their sessions has left
// them (see group_has_living), up to `grace` seconds for them to end, then
// SIGKILL to what is left and up to REAP_WAIT seconds more; returns once no
// living process is left in them or that time is over. A group's leader
// that is the caller's child is reaped. What made a session of its own
// (setsid) is out of reach.
QM_API void end_groups(const pid_t* pgids, int n, double grace);
QM_API void end_group(pid_t pgid, double grace);

// The process groups of the site users' commands this process waits for
// while they run (captured ones: a streamed one's runner tracks its own), so
// that a stop signal's handler can end them before the process ends. A
// place is taken before the fork and the group set from the fork's
// callback, with every signal blocked, so a handler never misses a command
// that was started.
inline constexpr int WATCHED_MOST = 64;
class QM_API WatchedGroup {
public:
    WatchedGroup();    // takes a free place; false when there is none
    ~WatchedGroup();   // gives it back
    WatchedGroup(const WatchedGroup&) = delete;
    WatchedGroup& operator=(const WatchedGroup&) = delete;
    explicit operator bool() const { return slot_ >= 0; }
    void set(pid_t pgid) noexcept;   // 0: none (a start that failed)

private:
    int slot_ = -1;
};
// Copies the groups watched now into out, at most `most`: how many.
QM_API int watched_groups(pid_t* out, int most) noexcept;

}  // namespace qm::common
