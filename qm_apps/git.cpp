#include "git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/run.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/users.hpp"
#include "qm_common/util.hpp"
#include "shell_word.hpp"

namespace C = qm::common;

namespace qm::apps {

std::string key_path(const std::string& user, const Json& site_id) {
    std::string key = C::site_key(site_id);
    return C::user_home(user) + "/.ssh/qm_" + key;
}

namespace {

// Whether the entry `name` of dirfd exists; a link, or anything but a regular
// file, is refused (the folder belongs to the site user).
bool key_file_at(int dirfd, const std::string& shown, const std::string& name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw OsError(errno, shown + "/" + name);
    }
    if (!S_ISREG(st.st_mode))
        throw UserError("The deploy key file " + shown + "/" + name + " is not a plain file (" +
                        (S_ISLNK(st.st_mode) ? "a link" : "another kind of entry") + "); it was left alone.");
    return true;
}

std::string read_key_at(int dirfd, const std::string& shown, const std::string& name) {
    const auto raw = C::read_regular_at(dirfd, name.c_str(), 1 << 16);   // a public key is one short line
    if (!raw) throw UserError("The deploy key file " + shown + "/" + name + " could not be read as a plain file.");
    return text::strip(text::decode_utf8(*raw));
}

// The .ssh folder inside the open home: its descriptor, or an empty one when
// it is missing. Anything but a real folder there is refused.
C::Fd ssh_dir_at(int home, const std::string& ssh) {
    struct stat st;
    if (::fstatat(home, ".ssh", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return C::Fd();
        throw OsError(errno, ssh);
    }
    C::Fd d = S_ISDIR(st.st_mode) ? C::open_dir_at(home, ".ssh") : C::Fd();
    if (!d)
        throw UserError("The folder " + ssh + " is not a real folder (" +
                        (S_ISLNK(st.st_mode) ? "a link" : "another kind of entry") +
                        "); no deploy key is read or made there.");
    return d;
}

}  // namespace

std::string deploy_key(const std::string& user, const Json& site_id, bool create) {
    const std::string k = key_path(user, site_id);
    const std::string ssh = C::dirname(k), home = C::dirname(ssh);
    const std::string name = C::basename(k), pub = name + ".pub";
    C::Fd h = C::open_nofollow(home, O_RDONLY | O_DIRECTORY);
    if (!h) throw OsError(errno, home);

    C::Fd dir = ssh_dir_at(h.fd, ssh);
    if (dir && key_file_at(dir.fd, ssh, pub)) return read_key_at(dir.fd, ssh, pub);
    if (!create) return "";

    if (!dir) {
        if (::mkdirat(h.fd, ".ssh", 0700) != 0 && errno != EEXIST) throw OsError(errno, ssh);
        dir = ssh_dir_at(h.fd, ssh);
        if (!dir) throw OsError(ENOENT, ssh);
    }
    key_file_at(dir.fd, ssh, name);   // a private key alone is ssh-keygen's to refuse
    const C::UserIds ids = C::user_ids(user);
    // Made as the site user in a folder that is already theirs: nothing the
    // user plants can make the key land, or an owner change reach, outside.
    if (::fchown(dir.fd, ids.uid, ids.gid) != 0 || ::fchmod(dir.fd, 0700) != 0) throw OsError(errno, ssh);
    C::RunAsOpts o;
    o.timeout = 60;
    o.input = "";   // an "Overwrite (y/n)?" question reads no and ends
    const C::CommandResult r = C::run_as(
        user, {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "quillmoor@" + C::hostname(), "-f", k}, home, "",
        o);
    if (r.code != 0) throw CommandError(C::failure_text("ssh-keygen", r.out, r.err));
    // A key file with another link may be someone else's file: left as it is.
    for (const std::string& f : {name, pub})
        if (C::chown_at(dir.fd, f.c_str(), ids.uid, ids.gid) != 0 && errno != EMLINK) throw OsError(errno, ssh + "/" + f);
    if (C::chmod_at(dir.fd, name.c_str(), 0600) != 0 && errno != EMLINK) throw OsError(errno, k);
    if (::fchmod(dir.fd, 0700) != 0) throw OsError(errno, ssh);
    return read_key_at(dir.fd, ssh, pub);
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

namespace {

// ssh gets the host part ([user@]host) as a word of its own: one beginning
// with "-" would be read as an option (-oProxyCommand=...).
bool ssh_host_is_option(const std::string& u) {
    std::string auth;
    if (u.rfind("git@", 0) == 0) auth = u.substr(4, u.find(':') - 4);
    else if (u.rfind("ssh://", 0) == 0) auth = u.substr(6, u.find('/', 6) - 6);
    else return false;
    if (!auth.empty() && auth[0] == '-') return true;
    std::string host = auth.substr(auth.rfind('@') == std::string::npos ? 0 : auth.rfind('@') + 1);
    if (!host.empty() && host[0] == '[') host.erase(0, 1);
    return !host.empty() && host[0] == '-';
}

}  // namespace

std::string check_repo(const std::optional<std::string>& url) {
    std::string u = text::strip(url.value_or(""));
    if (u.empty()) return u;
    static const qm::Regex re(REPO_RE_TEXT);
    if (!re.fullmatch(u) || ssh_host_is_option(u))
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
