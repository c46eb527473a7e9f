#include "batch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fs.hpp"
#include "process.hpp"
#include "threads.hpp"
#include "users.hpp"

namespace qm::common {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration span(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Commands running at once: each holds four descriptors (its two pipes, its
// pidfd and, until it has started, its start report), and together they take
// at most a quarter of the soft limit, beside the uptime probes' quarter.
std::size_t window() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 64;
    return std::clamp<std::size_t>(r.rlim_cur / 4 / 4, 2, 256);
}

struct Cmd {
    std::vector<std::string> argv;
    SpawnSpec spec;
    // Under the batch's lock: whether it was dropped, and whether it has ended.
    bool dropped = false;
    bool done = false;
    // The driver's alone from its start to its end.
    bool ending = false;   // sent TERM
    bool killed = false;   // sent KILL
    pid_t pid = -1;
    // Open until the launcher has exec'd the program or reported its failure.
    Fd report;
    Fd out, err, pidfd;
    std::string out_buf, err_buf;
    Clock::time_point kill_at, give_up;
    // Its result, take()'s once done.
    bool timed_out = false;
    std::optional<int> status;
    std::exception_ptr error;
};

using CmdPtr = std::shared_ptr<Cmd>;

}  // namespace

struct CommandBatch::State {
    Json limit;
    std::size_t out_keep = CAPTURE_KEEP, err_keep = CAPTURE_KEEP;
    Clock::time_point deadline;
    const std::size_t most = window();
    std::mutex mu;
    std::condition_variable cv;
    std::map<Id, CmdPtr> cmds;   // not yet taken or dropped
    std::deque<CmdPtr> waiting;  // not yet started
    Id next = 0;
    bool stop = false;
    Fd wake;                     // eventfd: a start, a drop, the end
    sigset_t caller_mask;        // what the programs start with
    std::thread thread;
    std::vector<CmdPtr> live;    // started and not yet reaped: the driver's alone

    void poke() {
        const std::uint64_t one = 1;
        ssize_t w = ::write(wake.fd, &one, sizeof one);
        (void)w;
    }

    // Made with the first command: a pass without one costs nothing.
    void begin() {
        if (thread.joinable()) return;
        wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) throw OsError(errno);
        thread = quiet_thread([this] { drive(); }, &caller_mask);
    }

    void settle(Cmd& c, std::optional<int> status, bool timed_out) {
        c.pidfd.close();
        c.report.close();
        c.out.close();
        c.err.close();
        // what waits to be taken holds its kept tail alone
        for (auto [sink, keep] : {std::pair{&c.out_buf, out_keep}, std::pair{&c.err_buf, err_keep}}) {
            cut_to_tail(*sink, keep);
            sink->shrink_to_fit();
        }
        {
            std::lock_guard<std::mutex> l(mu);
            c.status = status;
            c.timed_out = timed_out;
            c.done = true;
        }
        cv.notify_all();
    }

    void launch(const CmdPtr& c) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return settle(*c, std::nullopt, true);
        try {
            int p[2];
            make_pipe(p);
            Fd out_r(p[0]), out_w(p[1]);
            make_pipe(p);
            Fd err_r(p[0]), err_w(p[1]);
            Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!null) throw OsError(errno, "/dev/null");
            c->spec.stdin_fd = null.fd;
            c->spec.stdout_fd = out_w.fd;
            c->spec.stderr_fd = err_w.fd;
            c->spec.new_session = true;
            // The program starts with the caller's signal mask, not this
            // thread's (which blocks them all): a blocked TERM would not end it.
            sigset_t mine;
            pthread_sigmask(SIG_SETMASK, &caller_mask, &mine);
            Begun b;
            try {
                // Its start report is read in the loop with the pipes: a
                // launcher its site user stops holds its own command alone.
                b = spawn_begin(c->spec);
            } catch (...) {
                pthread_sigmask(SIG_SETMASK, &mine, nullptr);
                throw;
            }
            pthread_sigmask(SIG_SETMASK, &mine, nullptr);
            c->pid = b.pid;
            c->report = Fd(b.report);
            c->out = std::move(out_r);
            c->err = std::move(err_r);
            c->pidfd = Fd((int)::syscall(SYS_pidfd_open, b.pid, 0));
            live.push_back(c);
        } catch (...) {
            c->error = std::current_exception();
            settle(*c, std::nullopt, false);
        }
    }

    // The start report is readable: the program runs, or its start failed
    // and the child, which exits by itself unless its user stopped it, is
    // killed and then reaped as an ending command is.
    void started(Cmd& c, Clock::time_point now) {
        std::optional<OsError> failed = start_failure(c.spec, c.report.fd);
        c.report.close();
        if (!failed) return;
        c.error = std::make_exception_ptr(*failed);
        ::kill(-c.pid, SIGKILL);
        ::kill(c.pid, SIGKILL);
        c.out.close();
        c.err.close();
        c.ending = c.killed = true;
        c.give_up = now + span(REAP_WAIT);
    }

    // TERM to the whole group; its output is no longer wanted.
    void end(Cmd& c, Clock::time_point now) {
        ::kill(-c.pid, SIGTERM);   // the leader, not yet reaped, holds the group's id
        c.report.close();
        c.out.close();
        c.err.close();
        c.ending = true;
        c.kill_at = now + span(END_GRACE);
    }

    // Moves a started command on: reaped once both pipes are at their end
    // and it has exited; an ending one gets KILL, with its group, once its
    // leader has exited (before it is reaped, so the group's id is still
    // its own) or its grace is over.
    void step(Cmd& c, Clock::time_point now) {
        int st = 0;
        if (!c.ending) {
            // not yet started: a launcher that failed closes its pipes before its report is read
            if (c.report || c.out || c.err) return;
            const pid_t w = ::waitpid(c.pid, &st, WNOHANG);
            if (w == c.pid) settle(c, st, false);
            else if (w < 0 && errno == ECHILD) settle(c, 0, false);   // reaped elsewhere: its status is lost
            return;
        }
        if (!c.killed) {
            siginfo_t si{};
            const int r = ::waitid(P_PID, (id_t)c.pid, &si, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno == ECHILD) return settle(c, std::nullopt, true);
            const bool exited = r == 0 && si.si_pid == c.pid;
            if (!exited && now < c.kill_at) return;
            ::kill(-c.pid, SIGKILL);
            c.killed = true;
            c.give_up = now + span(REAP_WAIT);
        }
        const pid_t w = ::waitpid(c.pid, &st, WNOHANG);
        // Past REAP_WAIT (a process stuck in the kernel) it is left unreaped.
        if (w == c.pid || (w < 0 && errno != EINTR) || now >= c.give_up) settle(c, std::nullopt, true);
    }

    void drive() {
        for (;;) {
            try {
                if (turn()) return;
            } catch (...) {
                ::usleep(20000);   // out of memory or descriptors: the next turn tries again
            }
        }
    }

    // One turn of the loop: starts what may start, ends what is due, waits
    // for the next event. True once the batch ends and nothing runs.
    bool turn() {
        std::vector<CmdPtr> admit, unwanted;
        bool stopping;
        {
            std::lock_guard<std::mutex> l(mu);
            stopping = stop;
            const bool late = stopping || Clock::now() >= deadline;
            while (!waiting.empty() && (late || live.size() + admit.size() < most)) {
                CmdPtr c = std::move(waiting.front());
                waiting.pop_front();
                if (late) {
                    c->timed_out = true;
                    c->done = true;
                } else {
                    admit.push_back(std::move(c));
                }
            }
            for (const CmdPtr& c : live)
                if (c->dropped) unwanted.push_back(c);
        }
        cv.notify_all();
        for (const CmdPtr& c : admit) launch(c);
        auto now = Clock::now();
        const bool over = stopping || now >= deadline;
        for (const CmdPtr& c : live)
            if (!c->ending && (over || std::find(unwanted.begin(), unwanted.end(), c) != unwanted.end())) end(*c, now);
        for (const CmdPtr& c : live) step(*c, now);
        // done is written by this thread alone: read here without the lock
        live.erase(std::remove_if(live.begin(), live.end(), [](const CmdPtr& c) { return c->done; }), live.end());
        if (stopping && live.empty()) return true;

        // What to wait for: the pipes of running commands, then their exit;
        // the exit of ending ones; the wake; and the next time something is due.
        std::vector<pollfd> fds{{wake.fd, POLLIN, 0}};
        struct Sink {
            Fd* fd;
            std::string* buf;
            std::size_t keep;
            Cmd* starting = nullptr;   // fd is this command's start report
        };
        std::vector<Sink> sinks{{nullptr, nullptr, 0}};
        Clock::time_point due = Clock::time_point::max();
        bool look_soon = false;   // no pidfd: its exit is looked for now and then
        for (const CmdPtr& c : live) {
            if (!c->ending && c->report) {
                fds.push_back({c->report.fd, POLLIN, 0});
                sinks.push_back({&c->report, nullptr, 0, c.get()});
            }
            if (!c->ending && (c->out || c->err)) {
                for (const Sink& k : {Sink{&c->out, &c->out_buf, out_keep}, Sink{&c->err, &c->err_buf, err_keep}})
                    if (*k.fd) {
                        fds.push_back({k.fd->fd, POLLIN, 0});
                        sinks.push_back(k);
                    }
            } else if (c->pidfd) {
                fds.push_back({c->pidfd.fd, POLLIN, 0});
                sinks.push_back({nullptr, nullptr, 0});
            } else {
                look_soon = true;
            }
            due = std::min(due, !c->ending ? deadline : c->killed ? c->give_up : c->kill_at);
        }
        int ms = -1;
        if (due != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            ms = left <= 0 ? 0 : left >= INT_MAX ? INT_MAX : (int)left + 1;
        }
        if (look_soon && (ms < 0 || ms > 20)) ms = 20;
        const int r = ::poll(fds.data(), (nfds_t)fds.size(), ms);
        if (r < 0) {
            if (errno != EINTR) ::usleep(20000);
            return false;
        }
        if (fds[0].revents) {
            std::uint64_t v;
            ssize_t n = ::read(wake.fd, &v, sizeof v);
            (void)n;
        }
        char buf[65536];
        const auto after = Clock::now();
        for (std::size_t i = 1; i < fds.size(); ++i) {
            auto [fd, sink, keep, starting] = sinks[i];
            if (!fd || !*fd || !fds[i].revents) continue;   // closed by a failed start above
            if (starting) {
                started(*starting, after);
                continue;
            }
            const ssize_t got = ::read(fd->fd, buf, sizeof buf);
            if (got > 0) keep_tail(*sink, buf, (std::size_t)got, keep);
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd->close();
        }
        return false;
    }
};

CommandBatch::CommandBatch(const Json& limit, std::size_t out_keep, std::size_t err_keep)
    : s_(std::make_unique<State>()) {
    const double l = timeout_seconds(limit);
    s_->limit = limit;
    s_->out_keep = out_keep;
    s_->err_keep = err_keep;
    s_->deadline = no_limit(l) ? Clock::time_point::max() : Clock::now() + span(l);
}

CommandBatch::~CommandBatch() {
    if (!s_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        s_->stop = true;
    }
    s_->poke();
    s_->thread.join();
}

CommandBatch::Id CommandBatch::start(const std::string& user, const std::vector<std::string>& argv,
                                     const std::optional<std::string>& cwd, const std::string& php) {
    if (argv.empty()) throw std::invalid_argument("empty command");
    check_command(argv, nullptr, cwd);
    auto c = std::make_shared<Cmd>();
    c->argv = argv;
    c->spec = user_spec(user, argv, cwd, php);
    Id id;
    {
        std::lock_guard<std::mutex> l(s_->mu);
        s_->begin();
        id = s_->next++;
        s_->cmds.emplace(id, c);
        s_->waiting.push_back(std::move(c));
    }
    s_->poke();
    return id;
}

CommandResult CommandBatch::take(Id id) {
    CmdPtr c;
    {
        std::unique_lock<std::mutex> l(s_->mu);
        auto it = s_->cmds.find(id);
        if (it == s_->cmds.end()) throw std::logic_error("no such command in the batch");
        c = std::move(it->second);
        s_->cmds.erase(it);
        s_->cv.wait(l, [&] { return c->done; });
    }
    if (c->error) std::rethrow_exception(c->error);
    if (c->timed_out || !c->status) throw TimeoutError(timeout_text(c->argv, s_->limit));
    return CommandResult{exit_code(*c->status), output_text(c->out_buf), output_text(c->err_buf)};
}

void CommandBatch::drop(Id id) {
    {
        std::lock_guard<std::mutex> l(s_->mu);
        auto it = s_->cmds.find(id);
        if (it == s_->cmds.end()) return;
        CmdPtr c = std::move(it->second);
        s_->cmds.erase(it);
        c->dropped = true;
        auto w = std::find(s_->waiting.begin(), s_->waiting.end(), c);
        if (w != s_->waiting.end()) s_->waiting.erase(w);
    }
    s_->poke();
}

}  // namespace qm::common
