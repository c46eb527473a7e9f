#include "tool_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "qm_apps/permissions.hpp"
#include "qm_apps/requirements.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/process.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_procs/worker_record.hpp"
#include "deploy_jobs.hpp"
#include "runner.hpp"
#include "step.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace A = qm::apps;

namespace {

const Json& param(const Json& job, const char* key) {
    auto p = job.find("params");
    if (p == job.end() || !p->is_object() || !p->contains(key)) throw qm::KeyError(key);
    return (*p)[key];
}

bool has_param(const Json& job, const char* key) {
    auto p = job.find("params");
    return p != job.end() && p->is_object() && p->contains(key);
}

std::vector<std::string> words(const Json& v) {
    if (!v.is_array()) throw qm::UserError("The command arguments must be a list.");
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : text::py_str(e));
    return out;
}

// The installer's time limit; a test root may shorten it (never in production).
Json exts_timeout() { return limit_knob("QM_EXTS_TIMEOUT", EXTS_TIMEOUT); }

}  // namespace

Json do_artisan(Json& job) {
    JobContext c = ctx(job);
    const std::vector<std::string> args = words(param(job, "args"));
    std::vector<std::string> argv{"php", "artisan"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--no-interaction");
    const Json timeout = has_param(job, "timeout") ? param(job, "timeout") : Json(3600);
    // The command as asked for; the added option is not shown.
    step(job, c.user, argv, c.dir, c.php, timeout, nullptr, "php artisan " + shown_command(args));
    static const char* reset[] = {"config:cache", "optimize", "config:clear", "optimize:clear"};
    if (!args.empty())
        for (const char* r : reset)
            if (args[0] == r) {
                A::fix_permissions(c.dir, c.user);
                break;
            }
    return nullptr;
}

Json do_composer(Json& job) {
    JobContext c = ctx(job);
    if (!C::composer_ok()) throw qm::JobError("Composer is not installed yet. Click Install Composer first.");
    const std::vector<std::string> args = words(param(job, "args"));
    std::vector<std::string> argv{"composer"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--no-interaction");
    argv.push_back("--no-ansi");
    step(job, c.user, argv, c.dir, c.php, 3600, nullptr, "composer " + shown_command(args));
    A::fix_permissions(c.dir, c.user);
    return nullptr;
}

Json do_composer_setup(Json& job) {
    const std::string jid = id_of(job);
    std::string host = C::composer_site();
    if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
    if (auto p = host.find_first_of("/:"); p != std::string::npos) host = host.substr(0, p);
    say(jid, "Downloading composer.phar from " + host + " ...");
    C::install_composer();
    say(jid, "Composer " + C::composer_version() + " installed in " + C::paths().COMPOSER_PHAR);
    return nullptr;
}

Json do_exts(Json& job) {
    const Json& php_v = param(job, "php");
    const Json& exts_v = param(job, "exts");
    // The tag goes into paths and the installer's command lines.
    const std::string php = php_v.is_string() ? php_v.get<std::string>() : text::py_str(php_v);
    if (!php_v.is_string() || !C::two_digit_tag(php))
        throw qm::JobError("PHP " + (php.empty() ? std::string("?") : php) + " is not installed in aaPanel.");
    if (!exts_v.is_array()) throw qm::UserError("The extensions must be a list.");
    std::vector<std::string> exts;
    for (const auto& e : exts_v) exts.push_back(e.is_string() ? e.get<std::string>() : text::py_str(e));

    const std::string jid = id_of(job);
    const std::string script = C::paths().JOBS + "/" + jid + ".sh";
    {
        C::Fd f(::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!f) throw_errno(script);
        C::write_all(f.fd, A::ext_install_script(php, exts, lpath(jid)), script);
        if (::fchmod(f.fd, 0700) != 0) throw_errno(script);
    }
    {
        C::Fd log = logf(job);
        const std::vector<std::string> cmd{"bash", script};
        const Json limit = exts_timeout();
        C::SpawnSpec spec;
        spec.argv = cmd;
        spec.program = C::find_program("bash", nullptr);
        C::Streamed r;
        {
            CommandScope scope;
            r = C::run_streamed(spec, log.fd, C::timeout_seconds(limit), [&scope](pid_t pid) { scope.started(pid); },
                                LOG_OUTPUT_CAP);
        }
        log.close();
        say_left_out(jid, r.left_out);
        if (!r.status) throw qm::TimeoutError(C::timeout_text(cmd, limit));
    }
    if (::unlink(script.c_str()) != 0) throw_errno(script);
    const std::set<std::string> mods = A::php_modules(php);
    std::string miss;
    for (const auto& e : exts)
        if (!mods.count(e)) miss += (miss.empty() ? "" : ", ") + e;
    if (!miss.empty()) throw qm::JobError("Not installed: " + miss);
    return nullptr;
}

}  // namespace qm::jobs

namespace qm::jobs {

Json do_octane_install(Json& job) {
    JobContext c = ctx(job);
    const Json& server_v = param(job, "server");
    const auto& servers = qm::procs::OCTANE_SERVERS();
    const std::string server = server_v.is_string() ? server_v.get<std::string>() : "";
    if (!server_v.is_string() || std::find(servers.begin(), servers.end(), server) == servers.end())
        throw qm::JobError("Unknown server.");
    // A folder there, or a link to one, means the package is in place.
    struct stat st;
    const std::string pkg = c.dir + "/vendor/laravel/octane";
    if (::stat(pkg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        step(job, c.user, {"composer", "require", "laravel/octane", "--no-interaction", "--no-ansi"}, c.dir, c.php,
             1800);
    step(job, c.user, {"php", "artisan", "octane:install", "--server=" + server, "--no-interaction"}, c.dir, c.php,
         1800);
    A::fix_permissions(c.dir, c.user);
    return nullptr;
}

}  // namespace qm::jobs
