// Site users' commands run side by side under one time limit for them all.
// The minute upkeep starts the backlog reading of every auto-scaled worker
// before it walks the apps, and each app's step takes its own in its turn,
// so readings that never answer cost the pass the limit once, however many
// there are.
//
// Each command starts as run_as starts one that it captures (the site user,
// the PHP tag first on PATH, /dev/null for input, both streams read through
// pipes and capped at CAPTURE_KEEP, or at the batch's smaller caps), but in
// a session of its own, so that it is ended as a whole group. A thread of the batch drives them all: it
// starts them, drains their pipes and reaps them, at most as many at once as
// a quarter of the soft descriptor limit holds (the rest wait their turn).
// It never waits on one start: each launcher's start report is read in the
// loop with the pipes, so a launcher stopped between its identity change
// and its exec holds its own command alone, until the limit.
// One that has not ended when the limit runs out, or that is dropped, is
// sent TERM with its group, KILL after END_GRACE (groups.hpp; run_as ends
// one at its limit the same way), and reaped within REAP_WAIT.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "groups.hpp"
#include "json.hpp"
#include "process.hpp"
#include "run.hpp"

namespace qm::common {

class QM_API CommandBatch {
public:
    using Id = std::size_t;

    // limit: the seconds from now within which every command of the batch
    // ends, also the number its time-out text shows. out_keep, err_keep:
    // the bytes kept of each command's streams (their last ones); an ended
    // command holds no more than these until it is taken.
    explicit CommandBatch(const Json& limit, std::size_t out_keep = CAPTURE_KEEP,
                          std::size_t err_keep = CAPTURE_KEEP);
    ~CommandBatch();   // what still runs is ended and reaped
    CommandBatch(const CommandBatch&) = delete;
    CommandBatch& operator=(const CommandBatch&) = delete;

    // Queues argv to run as user in cwd, PHP tag php first on PATH. What
    // run_as refuses before starting anything (an empty or NUL-holding
    // argument, a missing account, a program not on PATH) is raised here.
    Id start(const std::string& user, const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
             const std::string& php);
    // Waits for the command's end: (code, out, err) as run_as gives them; a
    // TimeoutError in run_as's words when the limit ended it; the OsError of
    // a start that failed. Once per id.
    CommandResult take(Id id);
    // The command's result is not wanted: queued, it never starts; running,
    // it is ended now.
    void drop(Id id);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace qm::common
