// Ending what a job started. The runner ends its command's process group
// when a stop signal reaches it (from its signal handler, so everything
// here is async-signal-safe: system calls only, no allocation), and cancel
// waits for the runner to be gone before it records the job as ended.
#pragma once
#include <sys/types.h>

#include "qm_common/errors.hpp"

namespace qm::jobs {

// How long a stopped command may take to end on SIGTERM before its whole
// group gets SIGKILL.
inline constexpr double STOP_GRACE = 3.0;

// Whether a process that is not a zombie has the process group pgid.
QM_API bool group_has_living(pid_t pgid);

// What /proc/<pid>/stat says of a process: its state letter, its process
// group and when it started (clock ticks after boot, the field that tells
// apart two processes that had the same number). false when it is gone.
struct ProcStat {
    char state = 0;
    long pgrp = 0;
    unsigned long long start = 0;
};
QM_API bool proc_stat(pid_t pid, ProcStat& out);

// Whether pid names a process that is not a zombie.
QM_API bool process_living(pid_t pid);

// SIGTERM to the group, up to `grace` seconds for it to end, then SIGKILL
// and a few seconds more; returns once no living process is left in it or
// that time is over. The group's leader is reaped when it is the caller's
// child.
QM_API void end_group(pid_t pgid, double grace);

}  // namespace qm::jobs
