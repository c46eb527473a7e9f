#include "git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <future>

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

// Whether the entry `name` of dirfd exists; a link, anything but a regular
// file, or a file of another owner is refused (the folder belongs to the site
// user, who could have placed any of them there).
bool key_file_at(int dirfd, const std::string& shown, const std::string& name, uid_t uid) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw OsError(errno, shown + "/" + name);
    }
    if (!S_ISREG(st.st_mode))
        throw UserError("The deploy key file " + shown + "/" + name + " is not a plain file (" +
                        (S_ISLNK(st.st_mode) ? "a link" : "another kind of entry") + "); it was left alone.");
    if (st.st_uid != uid)
        throw UserError("The deploy key file " + shown + "/" + name +
                        " belongs to another user than the site's; it was left alone.");
    return true;
}

std::string read_key_at(int dirfd, const std::string& shown, const std::string& name) {
    const auto raw = C::read_regular_at(dirfd, name.c_str(), 1 << 16);   // a public key is one short line
    if (!raw) throw UserError("The deploy key file " + shown + "/" + name + " could not be read as a plain file.");
    return text::strip(text::decode_utf8(*raw));
}

// The .ssh folder inside the open home: its descriptor, or an empty one when
// it is missing. Anything but a real folder of the site user (or of root, who
// makes it) there is refused.
C::Fd ssh_dir_at(int home, const std::string& ssh, uid_t uid) {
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
    struct stat now;
    if (::fstat(d.fd, &now) != 0) throw OsError(errno, ssh);
    if (now.st_uid != uid && now.st_uid != 0)
        throw UserError("The folder " + ssh + " belongs to another user than the site's; no deploy key is read or "
                        "made there.");
    return d;
}

}  // namespace

std::string deploy_key(const std::string& user, const Json& site_id, bool create) {
    const std::string k = key_path(user, site_id);
    const std::string ssh = C::dirname(k), home = C::dirname(ssh);
    const std::string name = C::basename(k), pub = name + ".pub";
    C::Fd h = C::open_nofollow(home, O_RDONLY | O_DIRECTORY);
    if (!h) throw OsError(errno, home);
    const C::UserIds ids = C::user_ids(user);

    C::Fd dir = ssh_dir_at(h.fd, ssh, ids.uid);
    if (dir && key_file_at(dir.fd, ssh, pub, ids.uid)) return read_key_at(dir.fd, ssh, pub);
    if (!create) return "";

    if (!dir) {
        if (::mkdirat(h.fd, ".ssh", 0700) != 0 && errno != EEXIST) throw OsError(errno, ssh);
        dir = ssh_dir_at(h.fd, ssh, ids.uid);
        if (!dir) throw OsError(ENOENT, ssh);
    }
    key_file_at(dir.fd, ssh, name, ids.uid);   // a private key alone is ssh-keygen's to refuse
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
    // ssh-keygen made the key files as the user: an entry of someone else's
    // (or one with another link) was renamed there meanwhile and is left as it is.
    for (const std::string& f : {name, pub}) {
        bool link;
        C::Fd kf = C::pin_changeable(dir.fd, f.c_str(), &link, ids.uid);
        struct stat st;
        if (!kf && (errno == EMLINK || errno == ESTALE)) continue;   // linked in, or swapped meanwhile
        if (!kf || ::fstat(kf.fd, &st) != 0) throw OsError(errno, ssh + "/" + f);
        if (st.st_uid != ids.uid) continue;
        if (C::chown_pinned(kf.fd, ids.uid, ids.gid) != 0) throw OsError(errno, ssh + "/" + f);
        if (f != name) continue;
        if (link) throw OsError(EOPNOTSUPP, k);   // a link's mode is no mode
        if (C::chmod_pinned(kf.fd, 0600) != 0) throw OsError(errno, k);
    }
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

namespace {

// Where the user information of an address lies: [begin, at) before the '@'
// that ends it, as git reads an address (the first '@' before the path).
struct UserInfo {
    std::size_t begin = 0, at = 0;
    std::string scheme;   // lower case
};

std::optional<UserInfo> user_info(const std::string& url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    UserInfo u;
    for (std::size_t i = 0; i < sep; ++i) {
        const unsigned char c = url[i];
        if (!std::isalnum(c) && c != '+' && c != '.' && c != '-') return std::nullopt;
        u.scheme += (char)std::tolower(c);
    }
    u.begin = sep + 3;
    const std::size_t end = url.find_first_of("/?#", u.begin);
    const std::size_t at = url.find('@', u.begin);
    if (at == std::string::npos || (end != std::string::npos && at > end) || at == u.begin) return std::nullopt;
    u.at = at;
    return u;
}

bool is_http(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// %XX escapes decoded, as git decodes an address's user information.
std::string percent_decoded(const std::string& s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        int h, l;
        if (s[i] == '%' && i + 2 < s.size() && (h = hex(s[i + 1])) >= 0 && (l = hex(s[i + 2])) >= 0) {
            out += (char)(h * 16 + l);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The address as git is given it: an http(s) one without its user
// information, another without a password (no helper serves those, and ssh
// cannot use one without a terminal) but with its login name.
std::string stripped(const std::string& url, const UserInfo& u) {
    if (is_http(u.scheme)) return url.substr(0, u.begin) + url.substr(u.at + 1);
    const std::size_t colon = url.find(':', u.begin);
    if (colon == std::string::npos || colon > u.at) return url;
    return url.substr(0, colon) + url.substr(u.at);
}

}  // namespace

GitCredentials::GitCredentials(const std::string& user, const std::string& repo) : url_(repo) {
    const auto u = user_info(repo);
    if (!u) return;
    url_ = stripped(repo, *u);
    if (!is_http(u->scheme)) return;
    const std::string info = repo.substr(u->begin, u->at - u->begin);
    const std::size_t colon = info.find(':');
    const std::string name = percent_decoded(info.substr(0, colon));
    const std::string password = colon == std::string::npos ? "" : percent_decoded(info.substr(colon + 1));
    for (const std::string* v : {&name, &password})
        if (v->find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
            throw UserError("The user name or password in the repository address holds a line break.");

    // The user's own home, root-made and theirs: a new file that nothing
    // else can stand at (O_EXCL), given to the user who runs git.
    home_ = C::user_home(user);
    const C::UserIds ids = C::user_ids(user);
    C::Fd h = C::open_nofollow(home_, O_RDONLY | O_DIRECTORY);
    if (!h) throw OsError(errno, home_);
    const std::string file = ".qm-git-credentials-" + C::random_hex(8);
    C::Fd f(::openat(h.fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) throw OsError(errno, home_ + "/" + file);
    file_ = home_ + "/" + file;
    try {
        if (::fchown(f.fd, ids.uid, ids.gid) != 0 || ::fchmod(f.fd, 0600) != 0) throw OsError(errno, file_);
        C::write_all(f.fd, "username=" + name + "\npassword=" + password + "\n", file_);
    } catch (...) {
        ::unlinkat(h.fd, file.c_str(), 0);
        throw;
    }
}

GitCredentials::~GitCredentials() {
    if (file_.empty()) return;
    C::Fd h = C::open_nofollow(home_, O_RDONLY | O_DIRECTORY);
    if (h) ::unlinkat(h.fd, C::basename(file_).c_str(), 0);
}

Json GitCredentials::env(const Json& genv) const {
    Json e = genv.is_object() ? genv : Json::object();
    if (file_.empty()) return e;
    // After any entries the environment already passes to git.
    long long n = 0;
    if (auto it = e.find("GIT_CONFIG_COUNT"); it != e.end() && it->is_string())
        n = std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    // The empty value first clears the user's own helpers: none of them may
    // be asked, or store what this one hands on.
    const std::pair<const char*, std::string> entries[] = {
        {"credential.helper", ""},
        {"credential.helper", "!f() { test \"$1\" != get || cat " + shell_word(file_) + "; }; f"},
    };
    for (const auto& [key, value] : entries) {
        e["GIT_CONFIG_KEY_" + std::to_string(n)] = key;
        e["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
        ++n;
    }
    e["GIT_CONFIG_COUNT"] = std::to_string(n);
    return e;
}

std::vector<std::string> git_argv(const std::string& user, const std::vector<std::string>& argv,
                                  std::optional<GitCredentials>& creds) {
    std::vector<std::string> out = argv;
    for (std::string& a : out) {
        const auto u = user_info(a);
        if (!u) continue;
        if (!creds && is_http(u->scheme)) {
            creds.emplace(user, a);
            a = creds->url();
        } else {
            a = stripped(a, *u);   // one helper answers: only the first address is served
        }
    }
    return out;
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
    // The four reads run side by side, the slow status (a stat of every
    // tracked file) started first; each gives "" however it fails.
    std::vector<std::future<std::string>> outs(std::size(cmds));
    for (std::size_t i : {3, 0, 1, 2})
        outs[i] = std::async(std::launch::async, [&, argv = &cmds[i].second]() -> std::string {
            try {
                C::CommandResult r = C::run_as(user, *argv, d, php, o);
                if (r.code == 0) return text::strip(r.out);
            } catch (const std::exception&) {
            }
            return "";
        });
    Json info = Json::object();
    for (std::size_t i = 0; i < outs.size(); ++i) info[cmds[i].first] = outs[i].get();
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
