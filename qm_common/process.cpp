#include "process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fs.hpp"
#include "groups.hpp"

extern char** environ;

namespace qm::common {

const std::string* env_path(const Json& env, std::string& holder) {
    if (!env.is_object()) return nullptr;
    auto it = env.find("PATH");
    if (it == env.end() || !it->is_string()) return nullptr;
    holder = it->get<std::string>();
    return &holder;
}

std::string find_program(const std::string& name, const std::string* path_env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    if (path_env) path = *path_env;
    else if (const char* p = std::getenv("PATH")) path = p;
    else path = "/bin:/usr/bin";
    int saved = 0;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string cand = (dir.empty() ? std::string() : dir + "/") + name;
        struct stat st;
        if (::stat(cand.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
            if (!saved) saved = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR && !saved) {
            saved = errno;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw OsError(saved ? saved : ENOENT, name);
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno);
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 3) {
            int hi = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            int e = errno;
            ::close(fds[i]);
            if (hi < 0) {
                ::close(fds[1 - i]);
                throw OsError(e);
            }
            fds[i] = hi;
        }
    }
}

const std::string& launcher_path() {
    static const std::string path = [] {
        Dl_info info{};
        std::string lib;
        if (::dladdr(reinterpret_cast<void*>(&launcher_path), &info) && info.dli_fname) lib = info.dli_fname;
        if (char* real = lib.empty() ? nullptr : ::realpath(lib.c_str(), nullptr)) {
            lib = real;
            std::free(real);
        }
        return dirname(lib) + "/qm-launch";
    }();
    return path;
}

namespace {

struct Prepared {
    std::vector<char*> argv, envp;
    std::vector<std::string> store;  // strings made for the launcher's argv
};

// The launcher's argument list (launch/launcher.cpp): report-fd env-fd uid
// gid umask flags ngroups group... [cwd] program arg...
void launcher_argv(const SpawnSpec& spec, int report_fd, int env_fd, Prepared& p) {
    auto& st = p.store;
    st.reserve(16 + (spec.groups ? spec.groups->size() : 0));
    st.push_back("qm-launch");
    st.push_back(std::to_string(report_fd));
    st.push_back(std::to_string(env_fd));
    st.push_back(std::to_string(spec.uid ? *spec.uid : ::geteuid()));
    st.push_back(std::to_string(spec.gid ? *spec.gid : ::getegid()));
    st.push_back(std::to_string(spec.umask ? *spec.umask : 0));
    std::string flags = "-";
    if (spec.drop_tty) flags += 't';
    if (spec.cwd) flags += 'c';
    if (spec.groups) flags += 'g';
    if (spec.umask) flags += 'm';
    st.push_back(flags);
    st.push_back(std::to_string(spec.groups ? spec.groups->size() : 0));
    if (spec.groups)
        for (gid_t g : *spec.groups) st.push_back(std::to_string(g));
    for (auto& s : st) p.argv.push_back(const_cast<char*>(s.c_str()));
    if (spec.cwd) p.argv.push_back(const_cast<char*>(spec.cwd->c_str()));
    p.argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (auto& a : spec.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    p.envp.push_back(nullptr);  // the launcher itself runs with no environment
}

// The program's environment for the launcher, in a memory file rather than
// on its command line (which every user can read): n+1 eight-byte slots, the
// offsets of the n strings from the file's start and a 0, then the strings,
// each ended by a NUL. The launcher maps it and turns the offsets into the
// pointers of envp.
int env_file(const SpawnSpec& spec) {
    std::vector<const char*> entries;
    if (spec.env)
        for (auto& e : *spec.env) entries.push_back(e.c_str());
    else
        for (char** e = environ; *e; ++e) entries.push_back(*e);
    const std::size_t head = (entries.size() + 1) * sizeof(std::uint64_t);
    std::string blob(head, '\0');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint64_t at = blob.size();
        std::memcpy(&blob[i * sizeof at], &at, sizeof at);
        blob.append(entries[i]);
        blob.push_back('\0');
    }
    Fd f((int)::syscall(SYS_memfd_create, "qm-env", MFD_CLOEXEC));
    if (!f) throw OsError(errno);
    if (f.fd < 3) {
        Fd hi(::fcntl(f.fd, F_DUPFD_CLOEXEC, 3));
        if (!hi) throw OsError(errno);
        f = std::move(hi);
    }
    write_all(f.fd, blob, "qm-env");
    return f.release();
}

void close_pair(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) { ::close(fds[i]); fds[i] = -1; }
}

}  // namespace

pid_t spawn(const SpawnSpec& spec) { return *spawn_within(spec, HUGE_VAL); }

Begun spawn_begin(const SpawnSpec& spec, const std::function<void(pid_t)>& on_fork) {
    volatile const bool launch = spec.uid || spec.gid || spec.groups;  // read again after vfork
    // The child reports a failure before exec through this pipe (close-on-exec:
    // an exec that works closes it, so the parent reads end of file).
    int rep[2];
    make_pipe(rep);
    int envfd = -1;
    Prepared p;
    char** envp = environ;
    const char* prog = spec.program.c_str();
    if (launch) {
        try {
            envfd = env_file(spec);
            launcher_argv(spec, rep[1], envfd, p);
        } catch (...) {
            close_pair(rep);
            if (envfd >= 0) ::close(envfd);
            throw;
        }
        envp = p.envp.data();
        prog = launcher_path().c_str();
    } else {
        for (auto& a : spec.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
        p.argv.push_back(nullptr);
        if (spec.env) {
            for (auto& e : *spec.env) p.envp.push_back(const_cast<char*>(e.c_str()));
            p.envp.push_back(nullptr);
            envp = p.envp.data();
        }
    }
    const char* volatile cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    long open_max = ::sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > 65536) open_max = 65536;

    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);

    pid_t pid = vfork();
    if (pid == 0) {
        auto fail = [&](int stage) {
            int msg[2] = {errno, stage};
            ssize_t w = ::write(rep[1], msg, sizeof msg);
            (void)w;
            _exit(127);
        };
        // Child: shares the parent's memory until exec; system calls only, and
        // no change of identity (it would mark that memory as not dumpable).
        for (int s = 1; s < NSIG; ++s) {
            if (s == SIGKILL || s == SIGSTOP || (s > 31 && s < SIGRTMIN)) continue;
            struct sigaction sa;
            if (sigaction(s, nullptr, &sa) != 0) continue;
            bool handler = sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
            if (handler || s == SIGPIPE || s == SIGXFSZ) {
                struct sigaction dfl;
                memset(&dfl, 0, sizeof dfl);
                dfl.sa_handler = SIG_DFL;
                sigaction(s, &dfl, nullptr);
            }
        }
        if (spec.new_session) ::setsid();
        if (!launch) {
            if (spec.umask) ::umask(*spec.umask);
            if (cwd && ::chdir(cwd) != 0) fail(1);
        }
        if (spec.stdin_fd >= 0) ::dup2(spec.stdin_fd, 0);
        if (spec.stdout_fd >= 0) ::dup2(spec.stdout_fd, 1);
        if (spec.stderr_fd >= 0) ::dup2(spec.stderr_fd, 2);
        // Everything above the standard streams goes, but the report pipe
        // (which exec closes by itself) and the launcher's environment.
        int lo = rep[1], hi = envfd;
        if (hi < lo) { lo = envfd; hi = rep[1]; }
        int from = 3;
        for (int keep : {lo, hi}) {
            if (keep < from) continue;
            if (keep > from && syscall(SYS_close_range, (unsigned)from, (unsigned)keep - 1, 0U) != 0)
                for (int fd = from; fd < keep; ++fd) ::close(fd);
            from = keep + 1;
        }
        if (syscall(SYS_close_range, (unsigned)from, ~0U, 0U) != 0)
            for (int fd = from; fd < open_max; ++fd) ::close(fd);
        // The launcher keeps both open across its own exec.
        if (launch && (::fcntl(rep[1], F_SETFD, 0) != 0 || ::fcntl(envfd, F_SETFD, 0) != 0)) fail(4);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::execve(prog, p.argv.data(), envp);
        fail(launch ? 4 : 2);
    }
    int fork_err = errno;
    if (pid > 0 && on_fork) on_fork(pid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(rep[1]);
    if (envfd >= 0) ::close(envfd);
    if (pid < 0) {
        ::close(rep[0]);
        throw OsError(fork_err);
    }
    return Begun{pid, rep[0]};
}

std::optional<OsError> start_failure(const SpawnSpec& spec, int report) {
    int msg[2] = {0, 0};
    ssize_t got;
    while ((got = ::read(report, msg, sizeof msg)) < 0 && errno == EINTR) {
    }
    if (got != (ssize_t)sizeof msg) return std::nullopt;
    if (msg[1] == 1) return OsError(msg[0], *spec.cwd);
    if (msg[1] == 3) return OsError(msg[0]);
    if (msg[1] == 4) return OsError(msg[0], launcher_path());
    return OsError(msg[0], spec.argv.empty() ? spec.program : spec.argv[0]);
}

std::optional<pid_t> spawn_within(const SpawnSpec& spec, double timeout, const std::function<void(pid_t)>& on_fork) {
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    const Begun b = spawn_begin(spec, on_fork);
    const pid_t pid = b.pid;
    Fd rep(b.report);
    auto reap = [&] {
        if (on_fork) on_fork(0);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    };
    // A root command has exec'd or failed by now (vfork); a launcher reports
    // once it reaches exec, which a site user who stops it can delay.
    const bool unlimited = no_limit(timeout);
    const auto deadline = began + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(unlimited || timeout < 0 ? 0 : timeout));
    for (;;) {
        int ms = -1;
        if (!unlimited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left + 1;
        }
        pollfd pf{rep.fd, POLLIN, 0};
        int r = ::poll(&pf, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && !unlimited) {
            if (deadline > clock::now()) continue;
            rep.close();
            if (spec.new_session) ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap();
            return std::nullopt;
        }
        break;
    }
    if (auto failed = start_failure(spec, rep.fd)) {
        // It exits by itself, unless its user stopped it after the report.
        ::kill(pid, SIGKILL);
        reap();
        throw *failed;
    }
    return pid;
}

std::optional<int> wait_exit(pid_t pid, double timeout) {
    int st;
    if (no_limit(timeout)) {
        while (::waitpid(pid, &st, 0) < 0) {
            if (errno == ECHILD) return 0;  // reaped elsewhere: its status is lost
            if (errno != EINTR) throw OsError(errno);
        }
        return st;
    }
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    Fd pfd((int)::syscall(SYS_pidfd_open, pid, 0));
    for (int spins = 0;; ++spins) {
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) return st;
        if (w < 0 && errno == ECHILD) return 0;
        if (w < 0 && errno != EINTR) throw OsError(errno);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return std::nullopt;
        if (pfd) {
            pollfd p{pfd.fd, POLLIN, 0};
            ::poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left + 1);
        } else {
            ::usleep(spins < 100 ? 1000 : 20000);  // no pidfd: poll the exit
        }
    }
}

namespace {

// Moves a program's output from the pipe into out while out has room under
// its cap, then into /dev/null, counted. Into out through one buffer: a file
// takes large writes faster than splice moves the pipe's pages one by one;
// into /dev/null by splice, which copies nothing.
class Drain {
public:
    Drain(int out, std::uint64_t cap) : out_(out) {
        std::uint64_t held = 0;
        struct stat st;
        if (::fstat(out, &st) == 0 && S_ISREG(st.st_mode)) {
            const int fl = ::fcntl(out, F_GETFL);
            // Without append mode the output goes where the file ends now.
            const off_t end = fl >= 0 && !(fl & O_APPEND) ? ::lseek(out, 0, SEEK_END) : -1;
            held = (std::uint64_t)(end >= 0 ? end : st.st_size);
        }
        room_ = cap > held ? cap - held : 0;
    }

    std::uint64_t left_out = 0;

    // Takes at most `most` bytes from the pipe, which holds some or is at its
    // end: the bytes taken, 0 at the end.
    std::size_t take(int from, std::size_t most) {
        if (room_ > 0) {
            const std::size_t want = (std::size_t)std::min<std::uint64_t>(most, room_);
            const ssize_t n = keep(from, want);
            if (n >= 0) {
                room_ -= (std::uint64_t)n;
                return (std::size_t)n;
            }
            room_ = 0;   // out refuses more (a full disk): the rest is dropped, counted
        }
        const ssize_t n = drop(from, most);
        left_out += (std::uint64_t)n;
        return (std::size_t)n;
    }

private:
    int out_;
    std::uint64_t room_ = 0;
    bool splice_null_ = true;
    Fd null_;
    std::unique_ptr<char[]> buf_;

    // Large enough that a write into out is rarely short of a full pipe's
    // burst, small enough to leave the job's memory flat.
    static constexpr std::size_t BUF = 256 << 10;

    // Bytes read from the pipe into the buffer; 0 at its end.
    std::size_t read_some(int from, std::size_t most) {
        if (!buf_) buf_.reset(new char[BUF]);
        for (;;) {
            const ssize_t n = ::read(from, buf_.get(), std::min(most, BUF));
            if (n >= 0) return (std::size_t)n;
            if (errno != EINTR) throw OsError(errno);
        }
    }

    // Into out: the bytes moved, -1 when out takes no more.
    ssize_t keep(int from, std::size_t most) {
        const std::size_t n = read_some(from, most);
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(out_, buf_.get() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                left_out += n - done;   // read already: what out did not take is lost
                return -1;
            }
            done += (std::size_t)w;
        }
        return (ssize_t)n;
    }

    ssize_t drop(int from, std::size_t most) {
        if (splice_null_ && !null_) {
            null_ = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            splice_null_ = (bool)null_;
        }
        while (splice_null_) {
            const ssize_t n = ::splice(from, nullptr, null_.fd, nullptr, most, SPLICE_F_MOVE);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            splice_null_ = false;
        }
        return (ssize_t)read_some(from, most);
    }
};

// Bytes the pipe holds now.
std::size_t pipe_held(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? (std::size_t)n : 0;
}

constexpr std::size_t STREAM_PIPE = 1 << 20;

}  // namespace

Streamed run_streamed(SpawnSpec& spec, int out_fd, double timeout, const std::function<void(pid_t)>& on_start,
                      std::uint64_t cap) {
    int p[2];
    make_pipe(p);
    Fd rd(p[0]), wr(p[1]);
    // Room for a burst of output between two drains; refused (a pipe quota), it stays as it was.
    ::fcntl(rd.fd, F_SETPIPE_SZ, (int)STREAM_PIPE);
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null) throw OsError(errno, "/dev/null");
    Drain drain(out_fd, cap);
    spec.stdin_fd = null.fd;
    spec.stdout_fd = wr.fd;
    spec.stderr_fd = wr.fd;
    spec.new_session = true;
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    auto started = spawn_within(spec, timeout, on_start);
    null.close();
    wr.close();
    if (!started) return Streamed{std::nullopt, 0};
    const pid_t pid = *started;
    const bool unlimited = no_limit(timeout);
    const auto deadline = began + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(unlimited || timeout < 0 ? 0 : timeout));
    Fd pfd((int)::syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> status;
    bool ended = false;
    auto kill_group = [&] {
        end_group(pid, END_GRACE);
        wait_exit(pid, REAP_WAIT);
    };
    try {
        while (!ended) {
            int ms = -1;
            if (!unlimited) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
                if (left <= 0) break;
                ms = left > INT_MAX ? INT_MAX : (int)left + 1;
            }
            if (!pfd && (ms < 0 || ms > 20)) ms = 20;   // no pidfd: look for the exit now and then
            pollfd fds[2];
            int n = 0, at_out = -1, at_pid = -1;
            if (rd) { fds[n] = {rd.fd, POLLIN, 0}; at_out = n++; }
            if (pfd) { fds[n] = {pfd.fd, POLLIN, 0}; at_pid = n++; }
            const int r = ::poll(fds, (nfds_t)n, ms);
            if (r < 0 && errno != EINTR) throw OsError(errno);
            if (r > 0 && at_out >= 0 && fds[at_out].revents && drain.take(rd.fd, STREAM_PIPE) == 0) rd.close();
            // Only a pidfd that says so (or none at all) is worth a look at the exit.
            if (at_pid >= 0 && !(r > 0 && fds[at_pid].revents)) continue;
            int st;
            const pid_t w = ::waitpid(pid, &st, WNOHANG);
            if (w == pid) {
                status = st;
                ended = true;
            } else if (w < 0 && errno == ECHILD) {
                status = 0;   // reaped elsewhere: its status is lost
                ended = true;
            } else if (w < 0 && errno != EINTR) {
                throw OsError(errno);
            }
        }
        if (!ended) kill_group();
        // What the pipe holds now was written before the end; nothing after it is waited for.
        if (rd)
            for (std::size_t held = pipe_held(rd.fd); held > 0;) {
                const std::size_t got = drain.take(rd.fd, held);
                if (got == 0) break;
                held -= std::min(held, got);
            }
    } catch (...) {
        if (!ended) kill_group();
        if (on_start) on_start(0);
        throw;
    }
    rd.close();
    if (on_start) on_start(0);
    return Streamed{status, drain.left_out};
}

int exit_code(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return st;
}

bool no_limit(double timeout) { return !(timeout <= 1e9); }

void keep_tail(std::string& sink, const char* data, std::size_t n, std::size_t keep) {
    if (n >= keep) {
        sink.assign(data + (n - keep), keep);
        return;
    }
    if (sink.size() + n > 2 * keep) sink.erase(0, sink.size() + n - keep);
    sink.append(data, n);
}

void cut_to_tail(std::string& sink, std::size_t keep) {
    if (sink.size() <= keep) return;
    std::size_t from = sink.size() - keep;
    for (int i = 0; i < 3 && from < sink.size() && (static_cast<unsigned char>(sink[from]) & 0xC0) == 0x80; ++i)
        ++from;
    sink.erase(0, from);
}

std::optional<int> communicate(pid_t pid, Exchange& ex, double timeout, bool kill_group) {
    using clock = std::chrono::steady_clock;
    const bool unlimited = no_limit(timeout);
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(unlimited || timeout < 0 ? 0 : timeout));
    auto remaining_ms = [&]() -> int {
        if (unlimited) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return 0;
        return left > INT_MAX ? INT_MAX : (int)left + 1;
    };
    auto close_all = [&] {
        for (int* fd : {&ex.in_fd, &ex.out_fd, &ex.err_fd})
            if (*fd >= 0) { ::close(*fd); *fd = -1; }
    };
    bool reaped = false;
    auto expire = [&]() -> std::optional<int> {
        close_all();
        if (kill_group) end_group(pid, END_GRACE);
        else ::kill(pid, SIGKILL);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return std::nullopt;
    };
    const std::size_t keep = ex.keep ? ex.keep : 1;

    auto collect = [&]() -> std::optional<int> {
        size_t in_off = 0;
        if (ex.in_fd >= 0) {
            ::fcntl(ex.in_fd, F_SETFL, ::fcntl(ex.in_fd, F_GETFL) | O_NONBLOCK);
            if (ex.input.empty()) { ::close(ex.in_fd); ex.in_fd = -1; }
        }
        // Once a read fills the small buffer, a read takes what a roomy pipe
        // holds at once: every read of a program printing megabytes wakes it
        // to write more, a scheduler round each on a busy machine. A command
        // printing a few lines, the most common, allocates nothing for it.
        constexpr std::size_t CHUNK = 1 << 20;
        char small[65536];
        std::unique_ptr<char[]> big;
        char* buf = small;
        std::size_t room = sizeof small;
        while (ex.in_fd >= 0 || ex.out_fd >= 0 || ex.err_fd >= 0) {
            pollfd fds[3];
            int n = 0;
            int idx_in = -1, idx_out = -1, idx_err = -1;
            if (ex.in_fd >= 0) { fds[n] = {ex.in_fd, POLLOUT, 0}; idx_in = n++; }
            if (ex.out_fd >= 0) { fds[n] = {ex.out_fd, POLLIN, 0}; idx_out = n++; }
            if (ex.err_fd >= 0) { fds[n] = {ex.err_fd, POLLIN, 0}; idx_err = n++; }
            int ms = remaining_ms();
            if (ms == 0) return expire();
            int r = ::poll(fds, n, ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno);
            }
            if (r == 0) continue;  // the deadline check above ends it
            if (idx_in >= 0 && fds[idx_in].revents) {
                ssize_t w = ::write(ex.in_fd, ex.input.data() + in_off, ex.input.size() - in_off);
                if (w > 0) in_off += w;
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= ex.input.size() ||
                    (fds[idx_in].revents & (POLLERR | POLLHUP))) {
                    ::close(ex.in_fd);
                    ex.in_fd = -1;
                }
            }
            for (auto [idx, fd, sink] :
                 {std::tuple{idx_out, &ex.out_fd, &ex.out}, std::tuple{idx_err, &ex.err_fd, &ex.err}}) {
                if (idx < 0 || !fds[idx].revents) continue;
                ssize_t got = ::read(*fd, buf, room);
                if (got > 0 && sink == &ex.out) ex.out_read += (std::uint64_t)got;
                if (got > 0) {
                    keep_tail(*sink, buf, (std::size_t)got, keep);
                    if ((std::size_t)got == room && !big) {
                        big.reset(new char[CHUNK]);
                        buf = big.get();
                        room = CHUNK;
                    }
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    ::close(*fd);
                    *fd = -1;
                }
            }
        }
        // Both pipes are at their end: the program has exited or is about to.
        int st;
        if (unlimited) {
            while (::waitpid(pid, &st, 0) < 0) {
                if (errno == ECHILD) { reaped = true; return 0; }  // reaped elsewhere: its status is lost
                if (errno != EINTR) throw OsError(errno);
            }
            reaped = true;
            return st;
        }
        // Its exit wakes us through a pidfd: spinning or sleeping while it
        // finishes exiting would cost each short command a scheduler round.
        Fd pfd;
        for (int spins = 0;; ++spins) {
            pid_t w = ::waitpid(pid, &st, WNOHANG);
            if (w == pid || (w < 0 && errno == ECHILD)) {
                reaped = true;
                return w == pid ? st : 0;
            }
            if (w < 0 && errno != EINTR) throw OsError(errno);
            const int ms = remaining_ms();
            if (ms == 0) return expire();
            if (spins == 0) pfd = Fd((int)::syscall(SYS_pidfd_open, pid, 0));
            if (pfd) {
                pollfd p{pfd.fd, POLLIN, 0};
                ::poll(&p, 1, ms);
            } else if (spins < 50) {
                ::sched_yield();
            } else {
                ::usleep(spins < 200 ? 100 : 2000);
            }
        }
    };
    std::optional<int> st;
    try {
        st = collect();
        cut_to_tail(ex.out, keep);
        cut_to_tail(ex.err, keep);
    } catch (...) {
        // Whatever failed here (memory, a system call), the program does not
        // outlive the call, nor do its pipes.
        if (!reaped) expire();
        close_all();
        throw;
    }
    return st;
}

}  // namespace qm::common
