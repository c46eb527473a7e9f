#include "users.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>

#include "fs.hpp"
#include "paths.hpp"
#include "php.hpp"
#include "pytext.hpp"
#include "safe_fs.hpp"

namespace qm::common {

namespace {

[[noreturn]] void no_account(const std::string& user) {
    throw KeyError("getpwnam(): name not found: " + text::repr(user));
}

// An account name that can stand as one path component.
bool plain_name(const std::string& user) {
    return !user.empty() && user != "." && user != ".." && user.find('/') == std::string::npos &&
           user.find('\0') == std::string::npos;
}

// After a look-up that found nothing: whether that was for want of a
// descriptor (the files could not be opened, and a later source in nsswitch
// said "not found"), which is no answer about the name.
void throw_if_out_of_descriptors(int rc) {
    if (rc == EMFILE || rc == ENFILE) throw OsError(rc);
    const int probe = ::open("/", O_PATH | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return;
    }
    if (errno == EMFILE || errno == ENFILE) throw OsError(errno);
}

}  // namespace

gid_t www_gid() {
    struct group gr, *res = nullptr;
    std::vector<char> buf(4096);
    for (;;) {
        int rc = ::getgrnam_r("www", &gr, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (!res) throw_if_out_of_descriptors(rc);   // not "no such group"
        return (rc == 0 && res) ? res->gr_gid : 0;
    }
}

UserIds user_ids(const std::string& user) {
    if (user.find('\0') != std::string::npos) no_account(user);
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(4096);
    for (;;) {
        int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (!res) throw_if_out_of_descriptors(rc);
        if (rc != 0 || !res) no_account(user);
        break;
    }
    gid_t g = www_gid();
    return UserIds{pw.pw_uid, g != 0 ? g : pw.pw_gid};
}

mode_t user_umask(const std::string& user) { return user == "www" ? 022 : 027; }

std::string user_home(const std::string& user) {
    if (!plain_name(user)) no_account(user);
    const std::string path = paths().HOMES + "/" + user;
    makedirs(path, 0700);
    UserIds ids = user_ids(user);
    // HOMES is root's, but never follow a link standing in for the folder.
    Fd f = open_nofollow(path, O_RDONLY | O_DIRECTORY);
    if (f && ::fchown(f.fd, ids.uid, ids.gid) == 0) ::fchmod(f.fd, 0700);
    return path;
}

Json app_env(const std::string& user, const std::string& php) {
    user_ids(user);  // a missing account makes nothing
    const std::string home = user_home(user);
    Json env = Json::object();
    env["HOME"] = home;
    env["COMPOSER_HOME"] = home + "/.composer";
    env["COMPOSER_NO_INTERACTION"] = "1";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    env["TERM"] = "dumb";
    env["USER"] = user;
    env["LOGNAME"] = user;
    env["PATH"] = wrapper_dir(php) + ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
    return env;
}

FileIdentity::FileIdentity(uid_t uid, gid_t gid) {
    uid0_ = (uid_t)::syscall(SYS_setfsuid, (uid_t)-1);
    gid0_ = (gid_t)::syscall(SYS_setfsgid, (gid_t)-1);
    const int n = ::getgroups(0, nullptr);
    if (n < 0) throw OsError(errno);
    groups0_.resize((size_t)n);
    if (n && ::getgroups(n, groups0_.data()) < 0) throw OsError(errno);
    const gid_t one[1] = {gid};
    if (::syscall(SYS_setgroups, 1, one) != 0) throw OsError(errno);
    // setfsuid and setfsgid answer with the old value: asking again tells
    // whether the change was made.
    ::syscall(SYS_setfsgid, gid);
    ::syscall(SYS_setfsuid, uid);
    if ((gid_t)::syscall(SYS_setfsgid, (gid_t)-1) != gid || (uid_t)::syscall(SYS_setfsuid, (uid_t)-1) != uid) {
        restore();
        throw OsError(EPERM);
    }
}

FileIdentity::~FileIdentity() { restore(); }

void FileIdentity::restore() noexcept {
    ::syscall(SYS_setfsuid, uid0_);
    ::syscall(SYS_setfsgid, gid0_);
    ::syscall(SYS_setgroups, groups0_.size(), groups0_.data());
}

void demote(SpawnSpec& spec, uid_t uid, gid_t gid, mode_t umask) {
    spec.groups = std::vector<gid_t>{gid};
    spec.gid = gid;
    spec.uid = uid;
    spec.umask = umask;
}

std::string stopped_text(const Json& timeout) {
    double s = timeout_seconds(timeout);
    long long minutes = s < 0 || no_limit(s) ? 0 : (long long)std::floor(s / 60.0);
    return "Stopped after " + std::to_string(minutes) + " minutes.";
}

namespace {

// The program gets neither the caller's terminal nor its standard input:
// from a shell, a site user's program could otherwise read root's keystrokes
// or push its own into root's shell. It runs in a session of its own, so
// that at its limit it ends with every process it started.
CommandResult captured(const std::vector<std::string>& argv, SpawnSpec& spec, const RunAsOpts& o) {
    spec.drop_tty = true;
    spec.new_session = !o.caller_group;
    Fd null;
    if (!o.input) {
        null = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null) throw OsError(errno, "/dev/null");
        spec.stdin_fd = null.fd;
    }
    return run_captured(argv, spec, o.input, o.timeout, o.keep, o.out_cut);
}

CommandResult streamed(SpawnSpec& spec, const RunAsOpts& o) {
    const Streamed r = run_streamed(spec, o.out_fd, timeout_seconds(o.timeout), o.on_start, o.out_cap);
    if (o.left_out) *o.left_out = r.left_out;
    if (!r.status) throw CommandError(stopped_text(o.timeout));
    return CommandResult{exit_code(*r.status), "", ""};
}

}  // namespace

SpawnSpec user_spec(const std::string& user, const std::vector<std::string>& argv,
                    const std::optional<std::string>& cwd, const std::string& php, const Json& extra_env) {
    UserIds ids = user_ids(user);
    Json env = app_env(user, php);
    if (extra_env.is_object())
        for (auto it = extra_env.begin(); it != extra_env.end(); ++it) env[it.key()] = *it;

    SpawnSpec spec;
    spec.argv = argv;
    std::string holder;
    spec.program = find_program(argv[0], env_path(env, holder));
    spec.env = env_entries(env);
    spec.cwd = cwd;
    demote(spec, ids.uid, ids.gid, user_umask(user));
    return spec;
}

CommandResult run_as(const std::string& user, const std::vector<std::string>& argv,
                     const std::optional<std::string>& cwd, const std::string& php, const RunAsOpts& o) {
    if (argv.empty()) throw std::invalid_argument("empty command");
    check_command(argv, o.extra_env, cwd);
    timeout_seconds(o.timeout);  // a limit that is no number fails before anything is made
    SpawnSpec spec = user_spec(user, argv, cwd, php, o.extra_env);
    return o.out_fd >= 0 ? streamed(spec, o) : captured(argv, spec, o);
}

}  // namespace qm::common
