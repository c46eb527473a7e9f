// What an in-place deploy's git left when it was cut short (a cancel, a
// kill, a time limit, a reboot) in the middle of its checkout or merge, and
// clearing it so that the next deploy merges as usual. Driven by the
// in-place deploy job, between its fetch and its merge.
//
// A cut git leaves .git/index.lock (when it had no time to remove it) and
// the files it had written so far: the new commit's files, untracked or
// changed from HEAD, and at most one more, the file it was writing, holding
// only the start of its new content. Each merge is written down (root's own
// file under WORK) before it runs and forgotten once git ends on its own, so
// the next deploy knows which commit a cut merge was writing.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// Removes dir/.git/index.lock once it is sure no git holds it: the lock is
// a regular file, at least LOCK_SETTLE seconds old (waited for), no process
// has it open, and no git process has its working folder in dir. Says so in
// the job's log. Anything else leaves it, and git's own message follows.
QM_API void clear_stale_index_lock(const std::string& jid, const std::string& dir);
inline constexpr double LOCK_SETTLE = 2.0;

// Before `git merge --ff-only <target>` runs in dir as user: sets back to
// HEAD every file that is untracked or changed from HEAD and holds exactly
// the content target or the written-down cut merge's commit gives it (and,
// for that cut merge, the file it was writing: the first it had not written
// whole, written since it began, holding the start of the new content), as
// the site user, each listed in the job's log; then writes the merge about
// to run down. Nothing else is touched, and nothing at all when a change of
// the app's own stands in the merge's way: that still stops the merge with
// git's message.
QM_API void undo_cut_merge(const Json& job, const std::string& user, const std::string& dir,
                           const std::string& php, const Json& genv, const Json& site_id,
                           const std::string& target);
// The merge ended on its own (done or refused): nothing of it is left to undo.
QM_API void merge_ended(const Json& site_id);

// A path as git shows it with core.quotePath: bare, or in double quotes
// with C escapes and octal bytes. nullopt for a quoted form that is broken.
QM_API std::optional<std::string> git_unquote(std::string_view shown);

}  // namespace qm::jobs
