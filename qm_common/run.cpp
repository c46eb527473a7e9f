/*
 * Runs programs and returns their exit code and output as text. run checks the command, finds the
 * program and fills a SpawnSpec; run_captured adds the pipes, starts the program, exchanges data
 * with it under one time limit and turns the bytes into text. A program that runs out of time ends
 * in TimeoutError, and a nonzero exit code is an error only when the caller asks for check.
 * systemctl is a thin layer over run.
 */
#include "run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "fs.hpp"
#include "groups.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "pytext.hpp"

namespace qm::common {

// Invalid bytes are replaced first, then line ends are unified: "a\r\nb" becomes "a\nb". Text
// without \r skips the second pass.
std::string output_text(const std::string& bytes) {
    std::string t = text::decode_utf8(bytes);
    if (t.find('\r') == std::string::npos) return t;
    return text::universal_newlines(t);
}

namespace {

// output_text of bytes no longer wanted: most output is already text, and
// a program printing megabytes then costs no copy of them.
std::string output_text(std::string&& bytes) {
    // Both conditions are needed to hand the buffer back as it is: valid UTF-8 that holds a \r
    // still needs its line ends changed.
    if (bytes.find('\r') == std::string::npos && text::valid_utf8(bytes)) return std::move(bytes);
    return qm::common::output_text(static_cast<const std::string&>(bytes));
}

}  // namespace

// Standard output is used only when the program wrote nothing to standard error. The end of the
// text is kept, limit counted in code points, as programs tend to print the cause last.
std::string failure_text(const std::string& program, const std::string& out, const std::string& err,
                         std::size_t limit) {
    const std::string& chosen = err.empty() ? out : err;
    return basename(program) + " failed: " + text::last(text::strip(chosen), limit);
}

// For the command ls and a limit of 5 this gives "Command '['ls']' timed out after 5 seconds".
std::string timeout_text(const std::vector<std::string>& cmd, const Json& timeout) {
    return "Command '" + text::repr_list(cmd) + "' timed out after " + text::py_str(timeout) + " seconds";
}

// Values that are not texts are printed by py_str, so 5 gives "A=5" and true gives "A=True".
std::vector<std::string> env_entries(const Json& env) {
    std::vector<std::string> out;
    if (!env.is_object()) return out;
    out.reserve(env.size());
    for (auto it = env.begin(); it != env.end(); ++it)
        out.push_back(it.key() + "=" + (it->is_string() ? it->get<std::string>() : text::py_str(*it)));
    return out;
}

double timeout_seconds(const Json& timeout) {
    // Infinity stands for "no limit", so callers can compare and subtract without a special value.
    if (timeout.is_null()) return HUGE_VAL;
    // A JSON boolean is not a number to is_number, so it must be handled before that test.
    if (timeout.is_boolean()) return timeout.get<bool>() ? 1 : 0;
    if (!timeout.is_number()) throw std::invalid_argument("a time limit must be a number of seconds or None");
    return timeout.get<double>();
}

// The system takes these texts as C strings, so one holding a NUL would be cut short there. Names
// with "=" are looked for first, so that error wins when both apply.
void check_command(const std::vector<std::string>& argv, const Json& env, const std::optional<std::string>& cwd) {
    auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (env.is_object())
        for (auto it = env.begin(); it != env.end(); ++it)
            if (it.key().find('=') != std::string::npos) throw UserError("illegal environment variable name");
    for (const auto& a : argv)
        if (has_nul(a)) throw UserError("embedded null byte");
    if (env.is_object())
        for (auto it = env.begin(); it != env.end(); ++it)
            if (has_nul(it.key()) || (it->is_string() && has_nul(it->get_ref<const std::string&>())))
                throw UserError("embedded null byte");
    if (cwd && has_nul(*cwd)) throw UserError("embedded null byte");
}

// spec must already hold the program and its arguments; this sets its pipe ends. keep is passed to
// the exchange as its limit for output, and out_cut tells whether more was read than that.
CommandResult run_captured(const std::vector<std::string>& cmd, SpawnSpec& spec,
                           const std::optional<std::string>& input, const Json& timeout, std::size_t keep,
                           bool* out_cut) {
    // -1 marks a pipe that was not made, and the cleanup below tests for it.
    int out[2], err[2], in[2] = {-1, -1};
    make_pipe(out);
    // A roomier pipe lets a program write megabytes of output without a
    // switch to us every 64 KiB; refused (a user's pipe quota), it stays as it was.
    ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    try {
        make_pipe(err);
    } catch (...) {
        ::close(out[0]); ::close(out[1]);
        throw;
    }
    if (input) {
        try {
            make_pipe(in);
        } catch (...) {
            for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
            throw;
        }
    }
    spec.stdout_fd = out[1];
    spec.stderr_fd = err[1];
    if (input) spec.stdin_fd = in[0];
    const double limit = timeout_seconds(timeout);
    using clock = std::chrono::steady_clock;
    // Taken before the start, so time spent starting counts: with a limit of 10 and a start of 2
    // seconds, communicate gets 8.
    const auto began = clock::now();
    // A group of its own is out of reach of a stop signal sent to the
    // caller's: watched while it runs, so that the caller's handler ends it.
    std::optional<WatchedGroup> watch;
    if (spec.new_session) watch.emplace();
    std::optional<pid_t> started;
    try {
        started = spawn_within(spec, limit, [&watch](pid_t p) {
            if (watch) watch->set(p);
        });
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            if (fd >= 0) ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    // If we kept the write ends, reading would never reach end of file; if we kept this read end,
    // we would not notice that the program stopped taking input.
    if (in[0] >= 0) ::close(in[0]);
    // No pid means the limit ran out during the start. The program's ends are closed by now, so
    // only ours are left.
    if (!started) {
        for (int fd : {out[0], err[0], in[1]})
            if (fd >= 0) ::close(fd);
        throw TimeoutError(timeout_text(cmd, timeout));
    }

    Exchange ex;
    ex.out_fd = out[0];
    ex.err_fd = err[0];
    ex.in_fd = in[1];
    ex.keep = keep;
    if (input) ex.input = *input;
    const double spent = std::chrono::duration<double>(clock::now() - began).count();
    auto st = communicate(*started, ex, no_limit(limit) ? limit : limit - spent, spec.new_session);
    if (!st) throw TimeoutError(timeout_text(cmd, timeout));
    if (out_cut) *out_cut = ex.out_read > keep;
    // The moved strings select the overload that can pass the buffers on without copying.
    return CommandResult{exit_code(*st), output_text(std::move(ex.out)), output_text(std::move(ex.err))};
}

// The checks come before the program is looked up, so a malformed command gives the same error
// whether or not the program exists.
CommandResult run(const std::vector<std::string>& cmd, const RunOpts& opts) {
    if (cmd.empty()) throw std::invalid_argument("empty command");
    check_command(cmd, opts.env, opts.cwd);
    timeout_seconds(opts.timeout);  // a limit that is no number fails before anything starts
    SpawnSpec spec;
    spec.argv = cmd;
    std::string holder;
    // With an environment given, the program is searched for in that environment's path and not in
    // ours.
    spec.program = find_program(cmd[0], opts.env.is_null() ? nullptr : env_path(opts.env, holder));
    // A null env leaves spec.env untouched, while an empty object sets an empty list.
    if (!opts.env.is_null()) spec.env = env_entries(opts.env);
    spec.cwd = opts.cwd;

    CommandResult r = run_captured(cmd, spec, opts.input, opts.timeout);
    if (opts.check && r.code != 0) throw CommandError(failure_text(cmd[0], r.out, r.err));
    return r;
}

// check decides whether a nonzero exit code throws; running past 120 seconds throws either way.
CommandResult systemctl(const std::vector<std::string>& args, bool check) {
    std::vector<std::string> cmd{"systemctl"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    RunOpts o;
    o.check = check;
    o.timeout = 120;
    return run(cmd, o);
}

// Needs both the runtime folder and the program: the folder alone does not show that systemctl can
// be called.
bool has_systemd() {
    if (!is_dir(paths().SYSTEMD_RUN_DIR)) return false;
    try {
        std::string p = find_program("systemctl", nullptr);
        struct stat st;
        // stat follows links, so a link to a regular file counts.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } catch (...) {
        // A failed search for the program is an answer here, not an error.
        return false;
    }
}

}  // namespace qm::common
