// Zero-downtime releases: the release job builds a new folder under
// releases/ from the bare mirror while the live one keeps serving, switches
// `current` in one rename, reloads PHP-FPM, restarts the workers, checks the
// site's health and switches back by itself when that fails. Beside it, the
// record updates it makes, callable on their own, and the rollback job.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

QM_API Json do_release(Json& job);
QM_API Json do_rollback(Json& job);

// A failed release: rec first in the app's deploy history (an app that is
// gone is skipped). Errors of the state update pass on.
QM_API void record_release_failure(const Json& site, const Json& rec);

// A release that went live and passed: rec first in the history, meta of
// release name set to {commit: short, at: t0} and pruned to the folders under
// releases/, git.last set to {at: now, took, commit, job, ok}. A busy state
// lock is tried once more; then JobError "Release <name> is live, but its
// record could not be saved: <why>".
QM_API void record_release_success(const Json& job, const Json& site, const std::string& name,
                                   const std::string& short_commit, double t0, const Json& rec);

// The text of a failed health check: "Health check failed (<why>)" with
// ", rolled back to <prev>" when the site was switched back.
QM_API std::string health_failure(const std::string& why, const std::string& rolled_back_to);

}  // namespace qm::jobs
