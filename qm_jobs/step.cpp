#include "step.hpp"

#include "qm_apps/git.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/users.hpp"
#include "runner.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace A = qm::apps;

namespace {

// text with group 1 of every match of re shown as "***"
std::string masked(const std::string& text, const Regex& re) {
    std::string out;
    std::size_t pos = 0;
    while (auto m = re.find(text, pos)) {
        out.append(text, pos, m->starts[1] - pos);
        out += "***";
        pos = m->ends[1];
        if (m->ends[0] == m->starts[0]) break;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

std::string mask_password(const std::string& arg) {
    // scheme://user:password@ anywhere in the argument (--repo=https://...)
    static const Regex re(R"([A-Za-z][A-Za-z0-9+.\-]*://[^/?#@:\s]*:([^/?#@\s]+)@)");
    return masked(arg, re);
}

std::string mask_credentials(const std::string& text) {
    // up to the last "@" before the path: the host itself never holds one
    static const Regex re(R"((?i)\bhttps?://([^/?#\s]*)@)");
    return mask_password(masked(text, re));
}

std::string shown_command(const std::vector<std::string>& argv) {
    std::string s;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) s += ' ';
        // Quoted first, so a masked address reads as the original did.
        s += mask_credentials(text::shlex_quote(argv[i]));
    }
    return s;
}

void step(const Json& job, const std::string& user, const std::vector<std::string>& argv, const std::string& cwd,
          const std::string& php, const Json& timeout, const Json& extra_env, const std::optional<std::string>& show,
          int* code) {
    Frame frame("step");
    const bool given = show && !show->empty();
    say(id_of(job), "\n$ " + (given ? mask_credentials(*show) : shown_command(argv)));
    C::Fd log = logf(job);
    C::RunAsOpts o;
    o.timeout = timeout;
    o.out_fd = log.fd;
    o.out_cap = LOG_OUTPUT_CAP;
    std::uint64_t left_out = 0;
    o.left_out = &left_out;
    o.extra_env = extra_env;
    // git gets an address's credentials out of band; the log shows argv.
    std::optional<A::GitCredentials> creds;
    const std::vector<std::string> run_argv =
        !argv.empty() && C::basename(argv[0]) == "git" ? A::git_argv(user, argv, creds) : argv;
    if (creds) o.extra_env = creds->env(extra_env);
    C::CommandResult r;
    try {
        CommandScope scope;
        o.on_start = [&scope](pid_t pid) { scope.started(pid); };
        r = C::run_as(user, run_argv, cwd, php, o);
    } catch (...) {
        log.close();
        say_left_out(id_of(job), left_out);   // a command stopped at its time limit too
        throw;
    }
    log.close();
    say_left_out(id_of(job), left_out);
    if (code) *code = r.code;
    if (r.code == 0) return;
    std::string name;
    if (given) {
        name = mask_credentials(*show);
    } else {
        for (std::size_t i = 0; i < argv.size() && i < 3; ++i) name += (i ? " " : "") + mask_credentials(argv[i]);
    }
    throw qm::JobError("\"" + name + "\" ended with exit code " + std::to_string(r.code) + ". See the log above.");
}

}  // namespace qm::jobs
