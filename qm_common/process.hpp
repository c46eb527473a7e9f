// Starting programs. Everything the child needs (argv, envp, the program's
// path, the identity) is built before the fork; the child only makes
// async-signal-safe calls and execs. Output is collected by polling the pipes.
// Root's own commands start from a vfork child; a command under another
// identity goes through qm-launch (launch/launcher.cpp), exec'd as root, which
// changes identity in its own memory and execs the program.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

// What a program is started with. Descriptors of -1 are inherited.
struct QM_API SpawnSpec {
    std::vector<std::string> argv;
    std::string program;                                  // resolved path (find_program)
    std::optional<std::vector<std::string>> env;          // "K=V"; nullopt: the caller's
    std::optional<std::string> cwd;
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
    bool new_session = false;                             // setsid: a group of its own
    bool drop_tty = false;                                // give up the controlling terminal
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::optional<std::vector<gid_t>> groups;
    std::optional<mode_t> umask;
    // With any of uid, gid or groups set, the identity step (and drop_tty,
    // the umask and the working folder) happens in qm-launch, which also
    // joins a new session keyring; unset ones keep the caller's values.
};

// Path of qm-launch: beside the library that holds this function.
QM_API const std::string& launcher_path();

// The program a bare name stands for along PATH (path_env, or the caller's
// PATH when null), as the interpreter's exec search finds it; a name with a
// slash stands for itself. Throws OsError naming the program.
QM_API std::string find_program(const std::string& name, const std::string* path_env);
// PATH of an environment given as a mapping; nullptr when it has none.
QM_API const std::string* env_path(const Json& env, std::string& holder);

// Starts the program; throws OsError (naming the program, or the working
// folder when that is what is missing) when it cannot be started.
QM_API pid_t spawn(const SpawnSpec& spec);
// spawn, with the wait for a program that starts through qm-launch bounded
// by timeout seconds (see no_limit): nullopt when it had not started by then
// (a stopped launcher); it has been killed, with its group when it has a
// session of its own, and reaped. on_fork sees the child's pid as soon as it
// exists, before the start is confirmed, and 0 before a child that failed to
// start is reaped; it runs with every signal blocked.
QM_API std::optional<pid_t> spawn_within(const SpawnSpec& spec, double timeout,
                                         const std::function<void(pid_t)>& on_fork = {});

// spawn_within in two halves, for a caller that waits on many starts in one
// loop: spawn_begin forks (a command under another identity: qm-launch) and
// returns at once with the child's pid and the read end of its start report
// (the caller's to close), which reads end of file once the program has been
// exec'd and {errno, stage} when it could not start. start_failure reads a
// report that poll found readable: nullopt for a program that started, else
// the OsError of its start; such a child is exiting, and the caller reaps it.
struct QM_API Begun {
    pid_t pid = -1;
    int report = -1;
};
QM_API Begun spawn_begin(const SpawnSpec& spec, const std::function<void(pid_t)>& on_fork = {});
QM_API std::optional<OsError> start_failure(const SpawnSpec& spec, int report);

// A pipe whose both ends are close-on-exec and above the standard streams.
QM_API void make_pipe(int fds[2]);

// What communicate keeps of each stream by default: a program printing
// without end must not grow its caller, and callers read tails.
inline constexpr std::size_t CAPTURE_KEEP = 4u << 20;

// Reading a started program's output while feeding its input.
struct QM_API Exchange {
    int in_fd = -1;            // our end of its stdin, or -1
    std::string input;
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    std::size_t keep = CAPTURE_KEEP;   // bytes kept of each stream: its last ones
    std::uint64_t out_read = 0;        // bytes read from out_fd, kept or not
};

// Appends n bytes of a stream to its buffer, dropping its oldest bytes once
// it holds twice what is kept (each byte is moved at most once more); at the
// stream's end cut_to_tail leaves the last `keep`, starting where a UTF-8
// character begins.
QM_API void keep_tail(std::string& sink, const char* data, std::size_t n, std::size_t keep);
QM_API void cut_to_tail(std::string& sink, std::size_t keep);

// A time limit in seconds means none when it is infinite, NaN or beyond
// 1e9 seconds (no deadline could hold it); a negative one has passed already.
QM_API bool no_limit(double timeout);

// Feeds input, reads both pipes to their end and reaps the program, within
// timeout seconds (see no_limit). Returns the wait status, or nullopt
// when time ran out: then the program has been killed with SIGKILL (with
// kill_group, its whole process group gets SIGTERM, then SIGKILL after
// END_GRACE of groups.hpp) and reaped. Closes every descriptor,
// also when it throws, and then the program is killed and reaped as well.
// Beyond ex.keep bytes of a stream only the last ones stay (cut where a
// UTF-8 character begins); the rest is read and dropped.
QM_API std::optional<int> communicate(pid_t pid, Exchange& ex, double timeout, bool kill_group = false);

// Waits for pid to end within timeout seconds (see no_limit); the wait
// status, or nullopt when time ran out (the program is still running).
QM_API std::optional<int> wait_exit(pid_t pid, double timeout);

// What run_streamed saw: the wait status, or nullopt when time ran out; and
// the bytes of output dropped at the cap.
struct QM_API Streamed {
    std::optional<int> status;
    std::uint64_t left_out = 0;
};

// Runs spec with stdin from /dev/null and both streams on one pipe, in a
// session and process group of its own, and drains that pipe into out_fd
// (added at its end, through one buffer of this process) until the program ends, at most timeout seconds (see no_limit),
// its start included. The program never gets out_fd itself. out_fd grows to
// at most `cap` bytes (what it held before counts): later output is read and
// dropped, counted in left_out, and the program runs on. Once the program
// has ended, what the pipe holds then is still taken; a process it left
// behind that writes later finds the pipe closed. on_start sees the pid (the
// group's id) as soon as the child exists, and 0 once it is gone. When time
// runs out the whole group gets SIGTERM, then SIGKILL after END_GRACE.
QM_API Streamed run_streamed(SpawnSpec& spec, int out_fd, double timeout,
                             const std::function<void(pid_t)>& on_start = {},
                             std::uint64_t cap = UINT64_MAX);

// Exit code as the interpreter reports it: status, or minus the signal.
QM_API int exit_code(int wait_status);

}  // namespace qm::common
