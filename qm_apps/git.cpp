#include "git.hpp"

#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/users.hpp"
#include "shell_word.hpp"

namespace C = qm::common;

namespace qm::apps {

std::string key_path(const std::string& user, const Json& site_id) {
    std::string key = C::site_key(site_id);
    return C::user_home(user) + "/.ssh/qm_" + key;
}

Json git_env(const std::string& user, const Json& site_id) {
    const std::string k = key_path(user, site_id);
    const std::string kh = C::user_home(user) + "/.ssh/known_hosts";
    // git hands this line to a shell: a path with other characters is quoted.
    std::string cmd = "ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + shell_word(kh) +
                      " -o BatchMode=yes";
    if (C::exists(k)) cmd += " -o IdentitiesOnly=yes -i " + shell_word(k);
    return Json{{"GIT_SSH_COMMAND", cmd}, {"GIT_TERMINAL_PROMPT", "0"}};
}

Json git_info(const std::string& d, const std::string& user, const std::string& php) {
    if (!C::is_dir(d + "/.git") || !C::git_ok()) return nullptr;
    static const std::pair<const char*, std::vector<std::string>> cmds[] = {
        {"branch", {"git", "rev-parse", "--abbrev-ref", "HEAD"}},
        {"commit", {"git", "log", "-1", "--format=%h %s"}},
        {"remote", {"git", "config", "--get", "remote.origin.url"}},
        {"dirty", {"git", "status", "--porcelain", "--untracked-files=no"}},
    };
    C::RunAsOpts o;
    o.timeout = 30;
    o.extra_env = Json{{"GIT_CONFIG_PARAMETERS", "'safe.directory=*'"}};
    Json info = Json::object();
    for (const auto& [key, argv] : cmds) {
        std::string out;
        try {
            C::CommandResult r = C::run_as(user, argv, d, php, o);
            if (r.code == 0) out = text::strip(r.out);
        } catch (const std::exception&) {
        }
        info[key] = out;
    }
    long long dirty = 0;
    for (const auto& line : text::splitlines(info["dirty"].get<std::string>()))
        if (!text::strip(line).empty()) ++dirty;
    info["dirty"] = dirty;
    return info;
}

std::string check_repo(const std::optional<std::string>& url) {
    std::string u = text::strip(url.value_or(""));
    if (u.empty()) return u;
    static const qm::Regex re(REPO_RE_TEXT);
    if (!re.fullmatch(u))
        throw UserError(
            "Use an HTTPS (https://github.com/you/app.git) or SSH (git@github.com:you/app.git) repository address.");
    return u;
}

std::string check_branch(const std::optional<std::string>& b) {
    std::string name = text::strip(b && !b->empty() ? *b : std::string("main"));
    static const qm::Regex re(BRANCH_RE_TEXT);
    if (!re.fullmatch(name) || name[0] == '-' || name.find("..") != std::string::npos)
        throw UserError("That branch name is not valid.");
    return name;
}

}  // namespace qm::apps
