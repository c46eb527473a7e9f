/*
 * Keeps a bare clone of the app's repository current and looks up commits in it. mirror_fetch
 * clones or updates through the step it is given, while commit_info runs git log directly through
 * run_as. Both build the mirror's path from site_base, so a lookup needs an earlier mirror_fetch
 * for the same website.
 */
#include "mirror.hpp"

#include <sys/stat.h>

#include "qm_apps/git.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/users.hpp"
#include "releases.hpp"

namespace qm::deploy {
namespace C = qm::common;
namespace A = qm::apps;

bool plain_ref(const std::string& ref) {
    return !ref.empty() && ref[0] != '-' && ref.find("..") == std::string::npos;
}

std::string mirror_fetch(const StepFn& step, const Json& job, const std::string& user, const Json& site,
                         const std::string& php, const std::string& repo, const Json& genv) {
    const std::string cwd = site_base(site);
    const std::string m = cwd + "/.qm-repo.git";
    // the site path as the panel gives it
    const std::string in = site.contains("path") && site["path"].is_string() ? site["path"].get<std::string>() : cwd;
    struct stat st;
    if (::lstat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Set on every update, so a changed repository address takes effect before the fetch.
        step(job, user, {"git", "--git-dir", m, "remote", "set-url", "--", "origin", repo}, in, php, 60, genv,
             std::nullopt);
        // origin holds the address without its credentials: they come through the helper
        A::GitCredentials creds(user, repo);
        // The leading "+" lets a branch whose history was rewritten replace the mirror's copy;
        // without it git would refuse that update.
        step(job, user,
             {"git", "--git-dir", m, "fetch", "--prune", "origin", "+refs/heads/*:refs/heads/*",
              "+refs/tags/*:refs/tags/*"},
             in, php, 900, creds.env(genv), std::nullopt);
    } else {
        step(job, user, {"git", "clone", "--mirror", "--", repo, m}, in, php, 1800, genv, std::nullopt);
    }
    return m;
}

std::pair<std::string, std::string> commit_info(const std::string& user, const Json& site, const std::string& php,
                                                const std::string& ref, const Json& genv) {
    const std::string head = "Branch or commit \"" + ref + "\" not found in the repository: ";
    if (!plain_ref(ref)) throw UserError(head + "not a branch, tag or commit name.");
    const std::string cwd = site_base(site);
    const std::string in = site.contains("path") && site["path"].is_string() ? site["path"].get<std::string>() : cwd;
    C::RunAsOpts o;
    o.timeout = 60;
    o.extra_env = genv;
    // %x09 is a tab between the full hash and the rest. A subject may hold tabs too, so only the
    // first one splits. --end-of-options and the closing -- keep ref from being read as an option
    // or a path.
    C::CommandResult r = C::run_as(
        user, {"git", "--git-dir", cwd + "/.qm-repo.git", "log", "-1", "--format=%H%x09%h %s", "--end-of-options", ref, "--"},
        in, php, o);
    if (r.code != 0) throw UserError(head + text::last(text::strip(r.err.empty() ? r.out : r.err), 300));
    const std::string out = text::strip(r.out);
    const std::size_t tab = out.find('\t');
    if (tab == std::string::npos) return {out, ""};
    return {out.substr(0, tab), out.substr(tab + 1)};
}

}  // namespace qm::deploy
