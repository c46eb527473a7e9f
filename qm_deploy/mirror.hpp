// The bare mirror of an app's repository (.qm-repo.git in the website
// folder) that releases are exported from, and the lookup of a ref in it.
// Every git command runs as the site user; the mirror is theirs. The release
// job drives both, through its own command step so the log shows them.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// The job's command step: (job, user, argv, cwd, php, timeout, extra_env, show).
using StepFn = std::function<void(const Json&, const std::string&, const std::vector<std::string>&,
                                  const std::string&, const std::string&, const Json&, const Json&,
                                  const std::optional<std::string>&)>;

// Clones the mirror when the website holds no folder .qm-repo.git (a link
// there is no mirror), else points its origin at repo and fetches every
// branch and tag with pruning. The address is never read as an option; its
// credentials reach git out of band and the log only masked. The mirror path.
QM_API std::string mirror_fetch(const StepFn& step, const Json& job, const std::string& user, const Json& site,
                                const std::string& php, const std::string& repo, const Json& genv);

// (full hash, "<short hash> <subject>") of what ref names in the mirror.
// UserError "Branch or commit \"<ref>\" not found in the repository: <tail>"
// for a ref git does not know, and for one that begins with "-" or holds "..",
// which would be an option or a range.
QM_API std::pair<std::string, std::string> commit_info(const std::string& user, const Json& site,
                                                       const std::string& php, const std::string& ref,
                                                       const Json& genv);

// Whether a ref may be handed to git as a name: not empty, no leading "-", no "..".
QM_API bool plain_ref(const std::string& ref);

}  // namespace qm::deploy
