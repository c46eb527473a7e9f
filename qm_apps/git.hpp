// Git access for an app: its deploy key and where it lives, the environment that
// makes git use ssh with that key and without questions, a quick look at a
// checkout (run as the site user), and validation of repository addresses
// and branch names typed into the panel or handed to a job.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::apps {

inline constexpr const char* REPO_RE_TEXT = R"(^(https://[^\s]+|git@[A-Za-z0-9_.\-]+:[^\s]+|ssh://[^\s]+)$)";
inline constexpr const char* BRANCH_RE_TEXT = R"(^[A-Za-z0-9._/\-]{1,100}$)";

// user_home(user)/.ssh/qm_<site id>; the home folder is made on the way.
QM_API std::string key_path(const std::string& user, const Json& site_id);
// The app's public deploy key (stripped), "" when there is none and create
// is false. With create a missing pair is made: an Ed25519 key without a
// passphrase, comment "quillmoor@<host>", made by ssh-keygen run as the site
// user, then .ssh set to 0700 and the private key to 0600 without following
// links. An existing pair is never touched. The home is the user's own: a
// .ssh that is a link or no folder, or a key file that is a link, is a
// UserError. CommandError "ssh-keygen failed: ..." when it refuses.
QM_API std::string deploy_key(const std::string& user, const Json& site_id, bool create = false);
// {GIT_SSH_COMMAND, GIT_TERMINAL_PROMPT: "0"}; the app's key only when it exists.
QM_API Json git_env(const std::string& user, const Json& site_id);
// A repository address's user information (a token, or a user and a
// password) kept off every command line and environment other users can
// read. url() is the address without it; env() adds to a git environment a
// credential helper that hands it to git from a 0600 file of the site user in
// the user's home, removed with this object. Only http(s) addresses hand it
// on; of another kind an address loses a password (ssh cannot use one
// without a terminal) and keeps its login name. Without any, url() is the
// address and env() adds nothing. UserError for information that decodes
// to a line break or a NUL, which git could not take either.
class QM_API GitCredentials {
public:
    GitCredentials(const std::string& user, const std::string& repo);
    ~GitCredentials();
    GitCredentials(const GitCredentials&) = delete;
    GitCredentials& operator=(const GitCredentials&) = delete;
    const std::string& url() const { return url_; }
    Json env(const Json& genv) const;

private:
    std::string url_, home_, file_;
};
// A git command's argv as it is started: every address in it that carries
// user information without it; that of the first is handed on through creds,
// made here.
QM_API std::vector<std::string> git_argv(const std::string& user, const std::vector<std::string>& argv,
                                         std::optional<GitCredentials>& creds);
// {branch, commit, remote, dirty} of the checkout in d, read as the site
// user; null when d holds no .git folder or git is missing.
QM_API Json git_info(const std::string& d, const std::string& user, const std::string& php);
// The trimmed address ("" for none); UserError for one of the wrong form.
QM_API std::string check_repo(const std::optional<std::string>& url);
// The trimmed branch ("main" for none); UserError "That branch name is not valid.".
QM_API std::string check_branch(const std::optional<std::string>& b);

}  // namespace qm::apps
