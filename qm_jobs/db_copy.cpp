#include "db_copy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "qm_common/fs.hpp"
#include "qm_common/process.hpp"
#include "qm_common/pytext.hpp"
#include "qm_deploy/snapshots.hpp"

namespace qm::jobs {

namespace C = qm::common;
namespace D = qm::deploy;
namespace T = qm::text;

namespace {

// What a tool wrote to its error output, kept to its last 64 KiB.
struct Tail {
    std::string bytes;
    void add(const char* p, size_t n) {
        bytes.append(p, n);
        if (bytes.size() > (128u << 10)) bytes.erase(0, bytes.size() - (64u << 10));
    }
    std::string text() const { return T::strip(T::decode_utf8(bytes)); }
};

int reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 0;   // reaped elsewhere: counts as a clean end
    }
    return st;
}

// Reads every open descriptor of fds into its tail until all reach their end.
void drain(std::vector<std::pair<int, Tail*>> fds) {
    char buf[65536];
    while (!fds.empty()) {
        std::vector<pollfd> p;
        for (auto& f : fds) p.push_back(pollfd{f.first, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno);
        }
        for (size_t i = p.size(); i-- > 0;) {
            if (!p[i].revents) continue;
            ssize_t n = ::read(fds[i].first, buf, sizeof buf);
            if (n > 0) {
                if (fds[i].second) fds[i].second->add(buf, n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            ::close(fds[i].first);
            fds.erase(fds.begin() + i);
        }
    }
}

// One read of a tool's error output into its tail; at its end fd is closed and -1.
void read_some(int& fd, Tail& tail) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) tail.add(buf, n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
    }
}

// Drops the dump's sandbox line (D::dump_head_skip) from the front of the
// pipe at fd before the load tool is given it. Its first bytes are looked at
// through a tee, so nothing else of the dump passes through this process; the
// dump's error output (efd) is drained meanwhile.
void drop_sandbox_line(int fd, int& efd, Tail& err) {
    int peek[2];
    C::make_pipe(peek);
    C::Fd pr(peek[0]), pw(peek[1]);
    std::optional<size_t> skip;
    int wait = 0;   // ms before looking again, once part of a first line is there
    while (!skip) {
        if (wait) {
            pollfd e{efd, POLLIN, 0};
            if (::poll(&e, efd >= 0 ? 1 : 0, wait) > 0) read_some(efd, err);
            wait = std::min(wait * 2, 100);
        } else {
            pollfd p[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
            if (::poll(p, efd >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno);
            }
            if (efd >= 0 && p[1].revents) read_some(efd, err);
            if (!p[0].revents) continue;
        }
        // the writer's end first: once it is gone, what the tee sees is all there is
        pollfd q{fd, POLLIN, 0};
        const bool ended = ::poll(&q, 1, 0) > 0 && (q.revents & POLLHUP);
        ssize_t n = ::tee(fd, pw.fd, D::DUMP_HEAD_PEEK, SPLICE_F_NONBLOCK);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw OsError(errno);
        }
        std::string head(n, '\0');
        for (ssize_t got = 0; got < n;) {
            ssize_t r = ::read(pr.fd, head.data() + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw OsError(r < 0 ? errno : EIO);
            got += r;
        }
        skip = D::dump_head_skip(head, n > 0 && !ended);
        if (!skip && !wait) wait = 1;
    }
    char buf[D::DUMP_HEAD_PEEK];
    for (size_t left = *skip; left > 0;) {
        ssize_t r = ::read(fd, buf, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw OsError(r < 0 ? errno : EIO);
        left -= r;
    }
}

// The dump ended only because its reader went away: killed by SIGPIPE, or
// an exit that reports errno 32 (EPIPE) on write.
bool broken_pipe(int st, const std::string& err) {
    if (WIFSIGNALED(st)) return WTERMSIG(st) == SIGPIPE;
    return err.find("errno 32") != std::string::npos || err.find("Broken pipe") != std::string::npos;
}

void close_all(std::initializer_list<int*> fds) {
    for (int* f : fds)
        if (*f >= 0) {
            ::close(*f);
            *f = -1;
        }
}

void run_copy(const std::string& cnf, const std::string& src_db, const std::string& dst_db) {
    const std::string opt = "--defaults-extra-file=" + cnf;
    C::SpawnSpec dump, load;
    dump.argv = {D::mysqldump_bin(), opt, "--single-transaction", "--quick", "--routines", "--triggers",
                 "--hex-blob", "--default-character-set=utf8mb4", src_db};
    // The dump holds what the site user put into its database: the client
    // must not run commands of its own (a shell escape, say) found in it.
    load.argv = {D::mysql_bin(), opt, "--binary-mode", "--default-character-set=utf8mb4", dst_db};
    dump.program = dump.argv[0];
    load.program = load.argv[0];
    int data[2], derr[2], lout[2], lerr[2];
    C::make_pipe(data);
    int fds[8] = {data[0], data[1], -1, -1, -1, -1, -1, -1};
    int &d0 = fds[0], &d1 = fds[1], &e0 = fds[2], &e1 = fds[3], &o0 = fds[4], &o1 = fds[5], &l0 = fds[6], &l1 = fds[7];
    pid_t dpid = -1, lpid = -1;
    Tail dump_err, load_err;
    try {
        C::make_pipe(derr);
        e0 = derr[0], e1 = derr[1];
        C::make_pipe(lout);
        o0 = lout[0], o1 = lout[1];
        C::make_pipe(lerr);
        l0 = lerr[0], l1 = lerr[1];
        dump.stdout_fd = d1;
        dump.stderr_fd = e1;
        dpid = C::spawn(dump);
        close_all({&d1, &e1});
        drop_sandbox_line(d0, e0, dump_err);
        load.stdin_fd = d0;
        load.stdout_fd = o1;
        load.stderr_fd = l1;
        lpid = C::spawn(load);
        // the load tool is now the only reader: when it ends, the dump ends on the broken pipe
        close_all({&d0, &o1, &l1});
    } catch (...) {
        close_all({&d0, &d1, &e0, &e1, &o0, &o1, &l0, &l1});
        if (dpid > 0) reap(dpid);
        throw;
    }
    std::vector<std::pair<int, Tail*>> outs = {{o0, nullptr}, {l0, &load_err}};
    if (e0 >= 0) outs.push_back({e0, &dump_err});
    drain(std::move(outs));
    const int lst = reap(lpid), dst = reap(dpid);
    if (lst == 0 && dst == 0) return;
    const std::string dt = dump_err.text(), lt = load_err.text();
    const bool dump_own = dst != 0 && !(lst != 0 && broken_pipe(dst, dt));
    std::string why = dump_own ? (dt.empty() ? lt : dt) : (lt.empty() ? dt : lt);
    throw JobError("Database copy failed: " + T::last(why, 400));
}

}  // namespace

void copy_db(const std::string& src_db, const std::string& dst_db,
             const std::function<void(const std::string&)>& say) {
    for (const std::string* n : {&src_db, &dst_db})
        if (!n->empty() && (*n)[0] == '-')
            throw JobError("Invalid database name: " + T::repr(*n));
    const std::string cnf = D::mysql_cnf();
    try {
        run_copy(cnf, src_db, dst_db);
    } catch (...) {
        if (::unlink(cnf.c_str()) != 0 && errno != ENOENT) throw OsError(errno, cnf);
        throw;
    }
    if (::unlink(cnf.c_str()) != 0 && errno != ENOENT) throw OsError(errno, cnf);
    if (say) say("Database " + src_db + " copied into " + dst_db + ".");
}

}  // namespace qm::jobs
