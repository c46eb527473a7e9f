// Ending what a job started. The runner ends its command's process group,
// and the groups of the site users' commands it waits for, when a stop
// signal reaches it (from its signal handler: what qm_common/groups.hpp
// holds is async-signal-safe), and cancel waits for the runner to be gone
// before it records the job as ended.
#pragma once
#include "qm_common/groups.hpp"

namespace qm::jobs {

// How long a stopped command may take to end on SIGTERM before its whole
// group gets SIGKILL.
inline constexpr double STOP_GRACE = 3.0;

using common::end_group;
using common::end_groups;
using common::group_has_living;
using common::proc_stat;
using common::process_living;
using common::ProcStat;

}  // namespace qm::jobs
