// Starting work that outlives its starter: a background job's runner (the
// panel or the push listener starts it) and the upkeep's Composer audit.
// Where systemd runs the machine the work goes into a transient service of
// its own, since whatever stays in the starter's cgroup ends with the
// starter's service; otherwise it is started detached, in a session of its
// own, without waiting for it.
#pragma once
#include <string>
#include <vector>

#include "errors.hpp"
#include "run.hpp"

namespace qm::common {

// has_systemd, and a program named systemd-run on PATH.
QM_API bool systemd_run_usable();

// A transient service as systemd-run starts it.
struct QM_API TransientUnit {
    std::string name;                       // the unit's name, "--unit="
    std::vector<std::string> properties;    // each passed after -p
    std::string cwd;                        // "--working-directory="
    std::vector<std::string> command;
};

// systemd-run --unit=<name> --collect --quiet --no-block [-p <property>]...
// --working-directory=<cwd> <command>: the unit unloaded once it has ended
// (also after a failure), systemd-run returning once its start is queued.
// Run as the caller, both streams on one pipe, as text; code 0 when the
// start was queued. TimeoutError when systemd-run takes over timeout seconds.
QM_API CommandResult start_transient(const TransientUnit& unit, double timeout);

// nohup <cmd> in a session of its own, in folder cwd, its output sent to the
// null device, standard input the caller's; not waited for (see reap_children).
QM_API void start_detached(const std::vector<std::string>& cmd, const std::string& cwd);

// What start_detached started stays a child of the starting process until
// it ends: remembered, and reaped by the next start, the job listing or this
// call (as the interpreter's subprocess module does), so none stays a zombie
// that still answers a liveness probe.
QM_API void reap_children();

}  // namespace qm::common
