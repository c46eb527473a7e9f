// The job's own process: run(jid) takes a queued record to running, calls
// the body of its kind in a process group of its own and records done or
// failed with the log's closing lines. Beside it, what bodies share: the log
// opened for a command's output and its cap, the app context, the trace
// frames, and the tracking of the command being run, so that a stop signal
// reaches it too.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::jobs {
using qm::Json;

// A job body: gets the running record, returns the job's result.
using Body = Json (*)(Json& job);
// The body of a kind, or nullptr for a kind without one.
QM_API Body body_of(const std::string& kind);

QM_API void run(const std::string& jid);

// The job log open for writing at its end (created 0600 when missing),
// close-on-exec. While a command runs, the job process is its one writer,
// and the command's output goes in where the log ends when it starts.
QM_API common::Fd logf(const Json& job);

// A job's log never grows past LOG_CAP. A command's output fills it up to
// LOG_OUTPUT_CAP at most; the rest is drained and dropped, so root's own lines
// (the command lines, the outcome, a trace) always fit.
inline constexpr std::uint64_t LOG_CAP = 64ull << 20;
inline constexpr std::uint64_t LOG_OUTPUT_CAP = LOG_CAP - (1ull << 20);
// Says in the log how much of a command's output the cap left out, if any.
QM_API void say_left_out(const std::string& jid, std::uint64_t bytes);

// The loaded state and the app's context; the wrappers of its PHP exist.
struct QM_API JobContext {
    Json st, rec;
    common::SiteInfo site;
    std::string dir, user, php;
};
QM_API JobContext ctx(const Json& job);

// Names the function an error passes through for the log's trace: a frame
// whose scope an exception leaves records its name.
struct QM_API Frame {
    explicit Frame(const char* name);
    ~Frame();
    const char* name;
    int uncaught;
};

// Brackets one command a job runs in a group of its own: a stop signal that
// reaches the runner is passed on to that group before the runner ends, also
// when it arrives while the command is being started. started() gets the
// group's id from run_streamed's on_start, as soon as its first process
// exists, and 0 once it is gone.
struct QM_API CommandScope {
    CommandScope();
    ~CommandScope();
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;
    void started(pid_t pgid);
};

// Brackets steps that belong together (a layout move's renames, their undo
// and the restart of the app after it): a stop signal meanwhile ends neither
// the runner nor the command being run; it is held until the outermost hold
// ends, and ends the runner then. stop_requested() tells the steps inside,
// so that they can end early by completing or taking back what they did.
struct QM_API StopHold {
    StopHold();
    ~StopHold();
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;
};
QM_API bool stop_requested();

// The interpreter's name of an error's kind ("KeyError", "FileNotFoundError").
QM_API std::string kind_name(std::exception_ptr e);

}  // namespace qm::jobs
