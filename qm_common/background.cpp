/*
 * Launches work in one of two ways: through systemd-run, whose own exit is waited for and whose
 * output is collected, or as a nohup child that is left running. Pids of the second kind go into
 * one list shared under a mutex, which each detached start prunes before adding its own.
 */
#include "background.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "fs.hpp"
#include "process.hpp"

namespace qm::common {

namespace {

std::mutex children_mu;
std::vector<pid_t> children;

void adopt_child(pid_t pid) {
    std::lock_guard<std::mutex> g(children_mu);
    children.push_back(pid);
}

}  // namespace

bool systemd_run_usable() {
    if (!has_systemd()) return false;
    try {
        // Called only for its throw when the program is missing; the path found is not used.
        find_program("systemd-run", nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

CommandResult start_transient(const TransientUnit& unit, double timeout) {
    std::vector<std::string> cmd{"systemd-run", "--unit=" + unit.name, "--collect", "--quiet", "--no-block"};
    for (const auto& p : unit.properties) {
        cmd.push_back("-p");
        cmd.push_back(p);
    }
    cmd.push_back("--working-directory=" + unit.cwd);
    // Must come after the options: systemd-run takes the first word that is not an option as the
    // program.
    cmd.insert(cmd.end(), unit.command.begin(), unit.command.end());

    SpawnSpec spec;
    spec.argv = cmd;
    spec.program = find_program(cmd[0], nullptr);
    int p[2];
    make_pipe(p);
    spec.stdout_fd = p[1];
    spec.stderr_fd = p[1];
    pid_t pid;
    try {
        pid = spawn(spec);
    } catch (...) {
        ::close(p[0]);
        ::close(p[1]);
        throw;
    }
    ::close(p[1]);
    Exchange ex;
    ex.out_fd = p[0];
    auto st = communicate(pid, ex, timeout);
    if (!st) throw qm::TimeoutError(timeout_text(cmd, timeout));
    // The error text stays empty because both streams arrived through the one pipe.
    return CommandResult{exit_code(*st), output_text(ex.out), ""};
}

void start_detached(const std::vector<std::string>& cmd, const std::string& cwd) {
    reap_children();
    std::vector<std::string> argv{"nohup"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    SpawnSpec spec;
    spec.argv = argv;
    spec.program = find_program("nohup", nullptr);
    Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) throw_errno("/dev/null");
    spec.stdout_fd = null.fd;
    spec.stderr_fd = null.fd;
    spec.new_session = true;
    spec.cwd = cwd;
    adopt_child(spawn(spec));
}

void reap_children() {
    std::lock_guard<std::mutex> g(children_mu);
    std::vector<pid_t> left;
    for (pid_t p : children) {
        int st;
        // 0 means still running, so the pid is kept; a reaped child, or one waitpid fails on (-1),
        // is dropped. Of 10, 11 and 12 with 11 ended, 10 and 12 stay.
        if (::waitpid(p, &st, WNOHANG) == 0) left.push_back(p);
    }
    children.swap(left);
}

}  // namespace qm::common
