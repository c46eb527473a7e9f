#include "snapshots.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "qm_apps/env_file.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/process.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/util.hpp"
#include "releases.hpp"

namespace qm::deploy {
namespace C = qm::common;

std::string mysqldump_bin() { return C::rooted("/www/server/mysql/bin/mysqldump"); }
std::string mysql_bin() { return C::rooted("/www/server/mysql/bin/mysql"); }
std::string mysql_socket() { return C::rooted("/tmp/mysql.sock"); }

namespace {

constexpr size_t PIECE = 1048576;

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string id_text(const Json& site_id) {
    if (site_id.is_number_integer()) return std::to_string(site_id.get<long long>());
    if (site_id.is_string() && all_digits(site_id.get<std::string>())) return site_id.get<std::string>();
    throw UserError("invalid site id: " +
                    (site_id.is_string() ? text::repr(site_id.get<std::string>()) : text::py_str(site_id)));
}

// The end of a tool's error output, kept small however much it writes: the
// last 64 KiB up to its last non-blank byte, and the blanks after it.
struct ErrTail {
    std::string tail, blanks;
    void add(const char* p, size_t n) {
        size_t k = n;
        while (k > 0 && std::isspace((unsigned char)p[k - 1])) --k;
        if (k == 0) {
            blanks.append(p, n);
        } else {
            tail += blanks;
            tail.append(p, k);
            blanks.assign(p + k, n - k);
            if (tail.size() > (128u << 10)) tail.erase(0, tail.size() - (64u << 10));
        }
        if (blanks.size() > 4096) blanks.erase(0, blanks.size() - 4096);
    }
    // The last 400 characters of the stripped text.
    std::string last400() const { return text::last(text::strip(text::decode_utf8(tail + blanks)), 400); }
};

bool read_into(int& fd, ErrTail& et) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        et.add(buf, n);
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    ::close(fd);
    fd = -1;
    return false;
}

// The wait status; a child reaped elsewhere (SIGCHLD ignored) counts as a clean exit.
int reap(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return 0;
    }
    return st;
}

// A write to a client that stopped reading gives EPIPE here, not a signal.
struct PipeSignalBlock {
    sigset_t set, old;
    PipeSignalBlock() {
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    ~PipeSignalBlock() {
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

}  // namespace

std::string local_stamp() { return local_time("%Y%m%d-%H%M%S"); }

std::optional<size_t> dump_head_skip(std::string_view head, bool more) {
    static constexpr std::string_view LINES[] = {"/*M!999999\\- enable the sandbox mode */",
                                                 "/*!999999\\- enable the sandbox mode */"};
    if (head.size() >= DUMP_HEAD_PEEK) {
        head = head.substr(0, DUMP_HEAD_PEEK);
        more = false;
    }
    bool maybe = false;   // head may still grow into one of them
    for (std::string_view t : LINES) {
        const size_t n = std::min(head.size(), t.size());
        if (head.substr(0, n) != t.substr(0, n)) continue;
        size_t i = n;
        if (n == t.size())
            while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
        if (i < head.size()) {
            if (head[i] == '\n') return i + 1;
            continue;
        }
        maybe = true;
    }
    if (maybe && more) return std::nullopt;
    return 0;
}

namespace {

void unlink_quiet(const std::string& p) { ::unlink(p.c_str()); }

void remove_stale_cnfs() {
    const std::string& work = C::paths().WORK;
    DIR* d = ::opendir(work.c_str());
    if (!d) return;
    static const Regex re("^\\.my-([0-9]+)\\.cnf$");
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        auto m = re.fullmatch(e->d_name);
        if (!m) continue;
        long long pid = std::atoll(m->str(1).c_str());
        if (pid <= 0 || pid == ::getpid() || pid > 0x7fffffff) continue;
        if (::kill((pid_t)pid, 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : stale) unlink_quiet(work + "/" + n);
}

std::string key_of(const Json& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }

// The ids (as keys) of the website whose folder holds d: the longest such
// path, every website of that path when the panel has several. Empty when
// no website holds d.
std::set<std::string> owner_sites(const std::string& d) {
    std::string dn = d;
    while (dn.size() > 1 && dn.back() == '/') dn.pop_back();
    std::set<std::string> best;
    size_t best_len = 0;
    for (const Json& row : C::db_rows("SELECT id, path FROM sites")) {
        if (!row["path"].is_string()) continue;
        std::string p = row["path"].get<std::string>();
        while (!p.empty() && p.back() == '/') p.pop_back();
        if (p.empty()) continue;
        if (!(dn == p || (dn.size() > p.size() && dn.compare(0, p.size(), p) == 0 && dn[p.size()] == '/')) ||
            p.size() < best_len)
            continue;
        if (p.size() > best_len) best.clear();
        best.insert(key_of(row["id"]));
        best_len = p.size();
    }
    return best;
}

// The held snapshots stand in this file of the app's folder, oldest first:
// each is its id on a line, then a line with the kind of run it was taken
// before, followed by " crossed" once a run of another kind began while it
// stood and did not succeed. An id alone (the file of an earlier version) is
// a restore's; an id whose file is gone (the administrator deleted it)
// counts as none.
constexpr const char* HELD = "before-restore.id";

const Regex& id_re() {
    static const Regex re("^\\d{8}-\\d{6}-[A-Za-z0-9_.\\-]+$");
    return re;
}

Holds read_held(const std::string& dir) {
    std::optional<std::string> t = C::read_file_if_exists(dir + "/" + HELD);
    Holds all;
    if (!t) return all;
    bool kept = false;   // the line before named a hold kept
    for (const std::string& raw : text::splitlines(*t)) {
        const std::string line = text::strip(raw);
        if (id_re().fullmatch(line)) {
            kept = C::exists(dir + "/" + line + ".sql.gz");
            if (kept) all.push_back({line, "restore", false});
            continue;
        }
        if (!kept) continue;
        kept = false;
        const std::vector<std::string> words = text::split_ws(line);
        if (!words.empty() && (words[0] == "deploy" || words[0] == "refresh")) all.back().what = words[0];
        all.back().crossed = words.size() > 1 && words[1] == "crossed";
    }
    // one per kind, the first
    Holds out;
    std::set<std::string> kinds;
    for (Held& h : all)
        if (kinds.insert(h.what).second) out.push_back(std::move(h));
    return out;
}

void write_held(const std::string& dir, const Holds& holds) {
    if (holds.empty()) {
        unlink_quiet(dir + "/" + HELD);
        return;
    }
    std::string t;
    for (const Held& h : holds) t += h.id + "\n" + h.what + (h.crossed ? " crossed" : "") + "\n";
    C::write_atomic(dir + "/" + HELD, t, 0600, true);
}

bool same(const Holds& a, const Holds& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Held& x, const Held& y) {
               return x.id == y.id && x.what == y.what && x.crossed == y.crossed;
           });
}

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Rewrites the app's holds through change, when it changes them.
void change_held(const Json& site_id, const std::function<Holds(Holds)>& change) {
    const std::string dir = snap_dir(site_id);
    const Holds now = read_held(dir);
    Holds next = change(now);
    if (!same(now, next)) write_held(dir, next);
}

// The same at the end of a run, where an error must not take the place of
// the run's own outcome: holds not rewritten (a full disk) stay, the safe way.
void change_held_quietly(const Json& site_id, const std::function<Holds(Holds)>& change) {
    try {
        change_held(site_id, change);
    } catch (const std::exception&) {
    }
}

// "snapshot A holds <its> state before the first failed <A's kind>[, snapshot
// B its state before the first failed <B's kind>][; snapshot C its state
// before this one]." over the run's earlier holds, its own kind's first, or
// about its own snapshot when nothing was held.
std::string state_clause(const HoldRun& run, const std::string& its) {
    if (run.earlier.empty()) {
        if (run.snap) return "snapshot " + *run.snap + " holds " + its + " state before the " + run.what + ".";
        return "no snapshot of " + its + " state before the " + run.what + " was taken.";
    }
    Holds order;
    for (const Held& h : run.earlier)
        if (h.what == run.what) order.push_back(h);
    for (const Held& h : run.earlier)
        if (h.what != run.what) order.push_back(h);
    std::string t;
    bool named = false;   // the run's own snapshot is one of them
    for (const Held& h : order) {
        t += t.empty() ? "snapshot " + h.id + " holds " + its : ", snapshot " + h.id + " its";
        t += " state before the first failed " + h.what;
        named = named || (run.snap && *run.snap == h.id);
    }
    if (run.snap && !named) t += "; snapshot " + *run.snap + " its state before this one";
    return t + ".";
}

// Parts of earlier dumps (<id>.sql.gz.tmp) that no process writes any longer.
// Each writer holds an exclusive lock on its part until it is renamed, so a
// part that can be locked has lost its writer: the kernel dropped the lock
// with the process, whatever became of its number since.
void remove_orphan_parts(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> parts;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n.size() > 11 && n.substr(n.size() - 11) == ".sql.gz.tmp") parts.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : parts) {
        const std::string p = dir + "/" + n;
        C::Fd f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!f || ::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat a, b;
        // the name still leads to the file locked
        if (::fstat(f.fd, &a) == 0 && S_ISREG(a.st_mode) && ::lstat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
            a.st_ino == b.st_ino)
            unlink_quiet(p);
    }
}

}  // namespace

std::string snap_dir(const Json& site_id) {
    const std::string p = SNAPS() + "/" + id_text(site_id);
    C::makedirs(p, 0700);
    return p;
}

HoldRun begin_hold(const Json& site_id, const std::optional<std::string>& snap, const std::string& what) {
    HoldRun run{site_id, what, snap, {}, {}, {}};
    change_held(site_id, [&](Holds holds) {
        run.earlier = holds;
        // a restore's hold ends only with a restore that succeeds
        for (Held& h : holds)
            if (h.what != what && h.what != "restore" && !h.crossed) {
                h.crossed = true;
                run.crossed.push_back(h.id);
            }
        const bool kind_held =
            std::any_of(holds.begin(), holds.end(), [&](const Held& h) { return h.what == what; });
        if (snap && !kind_held) {
            holds.push_back({*snap, what, false});
            run.added = *snap;
        }
        return holds;
    });
    return run;
}

void end_hold(const HoldRun& run) {
    change_held_quietly(run.site_id, [&](Holds holds) {
        Holds left;
        if (run.what == "restore") return left;   // the database is one whole snapshot again
        for (Held& h : holds) {
            if (listed(run.crossed, h.id)) h.crossed = false;
            if (h.what != run.what || h.crossed) left.push_back(std::move(h));
        }
        return left;
    });
}

void undo_hold(const HoldRun& run) {
    change_held_quietly(run.site_id, [&](Holds holds) {
        Holds left;
        for (Held& h : holds) {
            if (!run.added.empty() && h.id == run.added && h.what == run.what) continue;
            if (listed(run.crossed, h.id)) h.crossed = false;
            left.push_back(std::move(h));
        }
        return left;
    });
}

std::string earlier_state_text(const HoldRun& run) { return state_clause(run, "its"); }

std::optional<std::string> own_hold(const HoldRun& run) {
    for (const Held& h : run.earlier)
        if (h.what == run.what) return h.id;
    return run.snap;
}

std::string held_state_sentence(const HoldRun& run) {
    std::string t = state_clause(run, "the database's");
    t[0] = (char)std::toupper((unsigned char)t[0]);
    return t;
}

Json snapshots(const Json& site_id) {
    const std::string dir = snap_dir(site_id);
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(dir.c_str());
        if (!d) throw OsError(errno, dir);
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    static const Regex re("^(\\d{8}-\\d{6})-(.+)\\.sql\\.gz$");
    Json out = Json::array();
    for (const auto& n : names) {
        if (n.size() < 7 || n.compare(n.size() - 7, 7, ".sql.gz") != 0) continue;
        struct stat st;
        const std::string p = dir + "/" + n;
        if (::stat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;   // pruned meanwhile
            throw OsError(errno, p);
        }
        auto m = re.match(n);
        Json e = Json::object();
        e["id"] = n.substr(0, n.size() - 7);
        e["at"] = (long long)st.st_mtime;
        e["db"] = m ? m->str(2) : std::string();
        e["size"] = (long long)st.st_size;
        out.push_back(std::move(e));
    }
    return out;
}

AppDb find_app_db(const Json& d) {
    AppDb out;
    if (!d.is_string()) return out;
    const std::string dir = d.get<std::string>();
    std::string env = qm::apps::read_env(dir).value_or("");
    std::string conn = text::lower(qm::apps::env_get(env, "DB_CONNECTION").value_or(""));
    if (conn != "mysql" && conn != "mariadb") return out;
    std::string host = qm::apps::env_get(env, "DB_HOST").value_or("");
    if (host.empty()) host = "127.0.0.1";
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") return out;
    std::string name = qm::apps::env_get(env, "DB_DATABASE").value_or("");
    static const Regex safe(C::SAFE_NAME_RE);
    if (!safe.fullmatch(name) || name[0] == '-') return out;
    // The name comes from a file the site user writes: the system's own
    // schemas, other websites' databases, the administrator's own and those
    // left behind by deleted websites are not this app's to dump or load.
    // Only a database the panel lists for the app's own website is.
    std::string low = text::lower(name);
    for (const char* sys : {"mysql", "information_schema", "performance_schema", "sys"})
        if (low == sys) return out;
    out.named = name;
    Json listed = C::db_rows("SELECT pid FROM databases WHERE name=?", Json::array({name}));
    const std::set<std::string> owners = owner_sites(dir);
    bool own = false;
    for (const Json& row : listed) {
        if (!owners.count(key_of(row["pid"]))) return out;
        own = true;
    }
    if (own) out.name = std::move(name);
    else out.unlisted = std::move(name);
    return out;
}

std::optional<std::string> app_db(const Json& d) { return find_app_db(d).name; }

std::optional<std::string> listed_app_db(const Json& d) {
    AppDb db = find_app_db(d);
    if (!db.unlisted.empty()) throw UserError(unlisted_db_text(db.unlisted));
    return db.name;
}

std::string unlisted_db_text(const std::string& name) {
    return "Database '" + name + "' is not listed for this website in aaPanel; add it to the website in aaPanel first.";
}

std::string mysql_cnf() {
    Json rows = C::db_rows("SELECT mysql_root FROM config WHERE id=1");
    if (rows.empty() || (!rows[0]["mysql_root"].is_string() && !rows[0]["mysql_root"].is_number()))
        throw std::runtime_error("The panel database holds no MySQL root password (config row 1).");
    const Json& v = rows[0]["mysql_root"];
    std::string pw = v.is_string() ? v.get<std::string>() : text::py_str(v);
    if (pw.find('\n') != std::string::npos)
        throw std::runtime_error("The MySQL root password holds a line feed; the MySQL tools cannot be given it.");
    std::string esc;
    for (char c : pw) {
        if (c == '\\') esc += "\\\\";
        else if (c == '"') esc += "\\\"";
        else esc += c;
    }
    remove_stale_cnfs();
    const std::string path = C::paths().WORK + "/.my-" + std::to_string(::getpid()) + ".cnf";
    C::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f && errno == ENOENT) {
        C::makedirs(C::paths().WORK, 0700);
        f = C::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!f) throw OsError(errno, path);
    if (::fchmod(f.fd, 0600) != 0) throw OsError(errno, path);
    C::write_all(f.fd, "[client]\nuser=root\npassword=\"" + esc + "\"\nsocket=" + mysql_socket() + "\n", path);
    return path;
}

namespace {

// One piece of the dump compressed on its own: raw deflate level 9 primed
// with the 32 KiB before it, ended on a byte boundary (the last one ends the
// stream), so the pieces joined in order are one gzip member.
struct Packed {
    std::string out;
    uLong crc = 0;
    size_t len = 0;
    bool ok = true;
};

Packed pack(std::string data, std::string dict, bool last) {
    Packed r;
    r.len = data.size();
    r.crc = crc32(0L, (const Bytef*)data.data(), (uInt)data.size());
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        r.ok = false;
        return r;
    }
    if (!dict.empty()) deflateSetDictionary(&z, (const Bytef*)dict.data(), (uInt)dict.size());
    // left untouched until deflate writes it: only the compressed bytes cost memory
    const size_t cap = deflateBound(&z, data.size()) + 64;
    std::unique_ptr<char[]> buf(new char[cap]);
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)buf.get();
    z.avail_out = (uInt)cap;
    int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc == Z_STREAM_ERROR || z.avail_in != 0 || (last && rc != Z_STREAM_END)) r.ok = false;
    data = std::string();
    r.out.assign(buf.get(), cap - z.avail_out);
    deflateEnd(&z);
    return r;
}

// Streams the dump tool's output through gzip level 9 into fd, compressing
// pieces on a few threads while the next ones are read; its error output is
// drained by a thread of its own. The tool's exit status and its error tail.
// Throws on a write or compression failure (the tool is then killed and reaped).
std::pair<int, std::string> dump_into(const std::vector<std::string>& argv, int fd, const std::string& shown) {
    int out[2], err[2];
    C::make_pipe(out);
    try {
        C::make_pipe(err);
    } catch (...) {
        ::close(out[0]); ::close(out[1]);
        throw;
    }
    ::fcntl(out[0], F_SETPIPE_SZ, (int)PIECE);   // fewer, larger reads; a hint only
    C::SpawnSpec spec;
    spec.argv = argv;
    spec.program = argv[0];
    spec.stdout_fd = out[1];
    spec.stderr_fd = err[1];
    pid_t pid;
    try {
        pid = C::spawn(spec);
    } catch (...) {
        for (int x : {out[0], out[1], err[0], err[1]}) ::close(x);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    int ofd = out[0], efd = err[0];
    ErrTail et;
    std::thread drain([&et, efd]() mutable {
        while (efd >= 0) read_into(efd, et);
    });
    unsigned hw = std::thread::hardware_concurrency();
    const size_t inflight = std::max(1u, std::min(3u, hw > 1 ? hw - 1 : 1u));
    std::deque<std::future<Packed>> pending;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned long long total = 0;
    auto put = [&](Packed p) {
        if (!p.ok) throw std::runtime_error("zlib failed");
        C::write_all(fd, p.out, shown);
        crc = crc32_combine(crc, p.crc, (z_off_t)p.len);
        total += p.len;
    };
    try {
        // gzip header: no name, no time, maximum compression, Unix
        C::write_all(fd, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10), shown);
        std::string dict, chunk;
        chunk.reserve(PIECE);
        std::string buf(PIECE, '\0');
        for (;;) {
            ssize_t got = ::read(ofd, buf.data(), PIECE - chunk.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno);
            }
            if (got > 0) chunk.append(buf.data(), got);
            if (got > 0 && chunk.size() < PIECE) continue;
            bool last = got == 0;
            std::string next_dict = chunk.size() >= 32768 ? chunk.substr(chunk.size() - 32768) : dict + chunk;
            if (next_dict.size() > 32768) next_dict.erase(0, next_dict.size() - 32768);
            pending.push_back(std::async(std::launch::async, pack, std::move(chunk), std::move(dict), last));
            dict = std::move(next_dict);
            chunk = std::string();
            chunk.reserve(PIECE);
            while (pending.size() >= inflight || (last && !pending.empty())) {
                Packed p = pending.front().get();
                pending.pop_front();
                put(std::move(p));
            }
            if (last) break;
        }
        ::close(ofd);
        ofd = -1;
        int st = reap(pid);
        pid = -1;
        drain.join();
        if (st == 0) {
            unsigned char tr[8];
            for (int i = 0; i < 4; ++i) tr[i] = (unsigned char)(crc >> (8 * i));
            for (int i = 0; i < 4; ++i) tr[4 + i] = (unsigned char)(total >> (8 * i));
            C::write_all(fd, std::string((const char*)tr, 8), shown);
        }
        return {st, et.last400()};
    } catch (...) {
        for (auto& f : pending) f.wait();
        if (ofd >= 0) ::close(ofd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap(pid);
        }
        if (drain.joinable()) drain.join();
        throw;
    }
}

}  // namespace

std::optional<std::string> snapshot(const Json& site_id, const Json& d, const Say& say, const std::string& spare) {
    auto db = listed_app_db(d);
    if (!db) return std::nullopt;
    const std::string tool = mysqldump_bin();
    if (!C::exists(tool)) return std::nullopt;
    const std::string dir = snap_dir(site_id);
    std::set<std::string> held;
    for (const Held& h : read_held(dir)) held.insert(h.id);
    remove_orphan_parts(dir);
    // A snapshot of the same second would take the name of the one spared
    // or held, or of one named while the clock ran ahead, and replace it:
    // wait for a second no snapshot is named after.
    auto taken = [&](const std::string& sid) {
        struct stat st;
        return sid == spare || held.count(sid) || ::lstat((dir + "/" + sid + ".sql.gz").c_str(), &st) == 0;
    };
    std::string id = local_stamp() + "-" + *db;
    while (taken(id)) {
        ::usleep(20000);
        id = local_stamp() + "-" + *db;
    }
    const std::string path = dir + "/" + id + ".sql.gz";
    const std::string part = path + ".tmp";
    const std::string cnf = mysql_cnf();
    try {
        C::Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f) throw OsError(errno, part);
        // held until the rename: a part nobody holds is an orphan to remove
        while (::flock(f.fd, LOCK_EX) != 0)
            if (errno != EINTR) throw OsError(errno, part);
        auto [st, err] = dump_into({tool, "--defaults-extra-file=" + cnf, "--single-transaction", "--quick",
                                    "--routines", "--triggers", "--events", "--hex-blob",
                                    "--default-character-set=utf8mb4", *db},
                                   f.fd, part);
        if (st != 0) throw CommandError("mysqldump failed: " + err);
        if (::fsync(f.fd) != 0) throw OsError(errno, part);
        if (::fchmod(f.fd, 0600) != 0) throw OsError(errno, part);
        f.close();
        if (::rename(part.c_str(), path.c_str()) != 0) throw OsError(errno, part, path);
    } catch (...) {
        unlink_quiet(cnf);
        unlink_quiet(part);
        throw;
    }
    unlink_quiet(cnf);
    unlink_quiet(part);

    Json all = snapshots(site_id);   // newest first
    // Names begin with the local time, which may have stepped back: the new
    // snapshot can sort after older ones, and is spared all the same.
    auto spared = [&](const std::string& sid) {
        return sid == id || (!spare.empty() && sid == spare) || held.count(sid);
    };
    size_t room = SNAP_KEEP;
    for (const auto& e : all)
        if (spared(e["id"].get<std::string>()) && room > 0) --room;
    for (const auto& e : all) {
        const std::string sid = e["id"].get<std::string>();
        if (spared(sid)) continue;
        if (room > 0) --room;
        else unlink_quiet(dir + "/" + sid + ".sql.gz");
    }
    if (say) {
        struct stat st;
        long long size = ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
        say("Database snapshot: " + id + " (" + C::human(size) + ")");
    }
    return id;
}

namespace {

// Decompresses bytes [0, length) of the gzip file open at src (one member or
// several joined) and hands the output to out a piece at a time; out returns
// false to stop early. Throws with the interpreter's gzip texts for a stream
// that is damaged or ends early. False when out stopped.
bool inflate_file(int src, off_t length, const std::string& shown,
                  const std::function<bool(const unsigned char*, size_t)>& out) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("zlib could not be started");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<unsigned char> zin(1 << 18), piece(PIECE);
    off_t at = 0;
    bool ended = false;   // the last gzip member read is complete
    bool started = false;
    for (;;) {
        if (z.avail_in == 0) {
            const size_t want = (size_t)std::min<off_t>((off_t)zin.size(), length - at);
            ssize_t got = want ? ::pread(src, zin.data(), want, at) : 0;
            if (got < 0) {
                if (errno == EINTR) continue;
                throw OsError(errno, shown);
            }
            if (got == 0) {
                if (started && !ended)
                    throw std::runtime_error("Compressed file ended before the end-of-stream marker was reached");
                return true;
            }
            at += got;
            z.next_in = zin.data();
            z.avail_in = (uInt)got;
            if (ended) {   // another gzip member follows
                inflateReset(&z);
                ended = false;
            }
            started = true;
        }
        z.next_out = piece.data();
        z.avail_out = (uInt)piece.size();
        int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ended = true;
            if (z.avail_in > 0) {
                inflateReset(&z);
                ended = false;
            }
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            throw std::runtime_error(std::string("Error ") + std::to_string(r) +
                                     " while decompressing data: " + (z.msg ? z.msg : "invalid data"));
        }
        size_t have = piece.size() - z.avail_out;
        if (have && !out(piece.data(), have)) return false;
    }
}

// Why the snapshot open at src, length bytes long, is not a whole dump (its
// gzip stream with every check and the dump tool's closing comment line), or
// empty when it is one.
std::string why_not_whole(int src, off_t length, const std::string& shown) {
    if (length == 0) return "it is empty";
    std::string tail;   // the last bytes of the dump, after a line feed when it is longer
    bool cut = false;
    try {
        inflate_file(src, length, shown, [&tail, &cut](const unsigned char* p, size_t n) {
            constexpr size_t KEEP = 4096;
            if (n >= KEEP) {
                tail.assign((const char*)p + n - KEEP, KEEP);
                cut = true;
            } else {
                tail.append((const char*)p, n);
                if (tail.size() > 2 * KEEP) {
                    tail.erase(0, tail.size() - KEEP);
                    cut = true;
                }
            }
            return true;
        });
    } catch (const OsError&) {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    }
    // The dump tool writes this comment line last, once everything else is out.
    std::string_view t = tail;
    bool done = false;
    if (!t.empty() && t.back() == '\n') {
        t.remove_suffix(1);
        const size_t nl = t.rfind('\n');
        if (nl != std::string_view::npos || !cut) {
            std::string_view line = nl == std::string_view::npos ? t : t.substr(nl + 1);
            constexpr std::string_view MARK = "-- Dump completed";
            done = line.substr(0, MARK.size()) == MARK &&
                   (line.size() == MARK.size() || line.substr(MARK.size(), 4) == " on ");
        }
    }
    if (!done) return "the dump's closing line \"-- Dump completed\" is missing";
    return "";
}

// Feeds the gzip file open at src, decompressed, to the client's input while
// collecting its error output. The client's exit status and error tail, and
// whether it took all of the input. started is set once the client runs.
struct Load {
    int status = 0;
    std::string err;
    bool took_all = true;
};

Load load_into(const std::vector<std::string>& argv, int src, off_t length, const std::string& shown,
               bool& started) {
    int in[2], err[2];
    C::make_pipe(in);
    try {
        C::make_pipe(err);
    } catch (...) {
        ::close(in[0]); ::close(in[1]);
        throw;
    }
    ::fcntl(in[1], F_SETPIPE_SZ, (int)PIECE);
    C::Fd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    C::SpawnSpec spec;
    spec.argv = argv;
    spec.program = argv[0];
    spec.stdin_fd = in[0];
    spec.stdout_fd = devnull.fd;
    spec.stderr_fd = err[1];
    pid_t pid;
    try {
        pid = C::spawn(spec);
    } catch (...) {
        for (int x : {in[0], in[1], err[0], err[1]}) ::close(x);
        throw;
    }
    started = true;
    ::close(in[0]);
    ::close(err[1]);
    devnull.close();
    int wfd = in[1], efd = err[0];
    ::fcntl(wfd, F_SETFL, ::fcntl(wfd, F_GETFL) | O_NONBLOCK);
    ::fcntl(efd, F_SETFL, ::fcntl(efd, F_GETFL) | O_NONBLOCK);

    PipeSignalBlock no_sigpipe;
    ErrTail et;
    Load res;
    try {
        // Writes data[0, n) to the client, reading its errors meanwhile;
        // false when it stopped reading.
        auto feed = [&](const unsigned char* data, size_t n) -> bool {
            size_t off = 0;
            while (off < n) {
                pollfd p[2] = {{wfd, POLLOUT, 0}, {efd, POLLIN, 0}};
                int np = efd >= 0 ? 2 : 1;
                if (::poll(p, np, -1) < 0) {
                    if (errno == EINTR) continue;
                    throw OsError(errno);
                }
                if (np == 2 && p[1].revents) read_into(efd, et);
                if (p[0].revents & (POLLERR | POLLHUP)) return false;
                if (!(p[0].revents & POLLOUT)) continue;
                ssize_t w = ::write(wfd, data + off, n - off);
                if (w > 0) off += w;
                else if (w < 0 && errno == EPIPE) return false;
                else if (w < 0 && errno != EAGAIN && errno != EINTR) throw OsError(errno);
            }
            return true;
        };
        // The dump's first bytes wait in head until dump_head_skip tells
        // whether they begin with the sandbox line.
        std::string head;
        bool deciding = true;
        auto pass = [&](const unsigned char* data, size_t n, bool more) -> bool {
            if (deciding) {
                const size_t take = std::min(n, DUMP_HEAD_PEEK - head.size());
                if (take) {
                    head.append((const char*)data, take);
                    data += take;
                    n -= take;
                }
                std::optional<size_t> skip = dump_head_skip(head, more || n > 0);
                if (!skip) return true;
                deciding = false;
                if (head.size() > *skip &&
                    !feed((const unsigned char*)head.data() + *skip, head.size() - *skip))
                    return false;
            }
            return n == 0 || feed(data, n);
        };
        bool open_pipe = inflate_file(src, length, shown,
                                      [&](const unsigned char* p, size_t n) { return pass(p, n, true); });
        if (open_pipe) open_pipe = pass(nullptr, 0, false);
        res.took_all = open_pipe;
        ::close(wfd);
        wfd = -1;
        while (efd >= 0) {
            pollfd p{efd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) throw OsError(errno);
            read_into(efd, et);
        }
        int st = reap(pid);
        pid = -1;
        res.status = st;
        res.err = et.last400();
        return res;
    } catch (...) {
        // Stop the client before it sees the end of its input: half a dump
        // must not run to its end as if it were whole.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap(pid);
        }
        if (wfd >= 0) ::close(wfd);
        if (efd >= 0) ::close(efd);
        throw;
    }
}

// Whether the file was written meanwhile (its name replaced or removed is
// not: the descriptor holds what was checked).
bool unwritten(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::optional<std::string> restore_snapshot(const Json& site_id, const Json& d, const Json& sid_name,
                                            const Say& say) {
    const std::string name = sid_name.is_string() ? sid_name.get<std::string>() : "";
    if (name.empty() || !id_re().fullmatch(name)) throw UserError("bad snapshot");
    auto db = listed_app_db(d);
    // the stamp is 15 characters of ASCII once the pattern matched
    if (!db || name.substr(16) != *db)
        throw UserError("This snapshot is of another database than the one the app uses now.");
    const std::string dir = snap_dir(site_id);
    const std::string file = dir + "/" + name + ".sql.gz";
    auto damaged = [&name](const std::string& why) {
        return UserError("Snapshot " + name + " is damaged or incomplete (" + why + "); nothing was restored.");
    };
    // Held open from here: the safety snapshot's pruning may delete the name.
    // The check and the load read this one descriptor, the load no further
    // than the check did, so a file swapped or grown meanwhile is not loaded.
    C::Fd src(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!src) {
        if (errno == ENOENT) throw UserError("Snapshot not found.");
        if (errno == ELOOP) throw damaged("not a regular file");
        throw OsError(errno, file);
    }
    struct stat checked;
    if (::fstat(src.fd, &checked) != 0) throw OsError(errno, file);
    if (!S_ISREG(checked.st_mode)) throw damaged("not a regular file");
    ::posix_fadvise(src.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (std::string why = why_not_whole(src.fd, checked.st_size, file); !why.empty()) throw damaged(why);
    if (say) say("Saving the current database first ...");
    // the snapshot being restored is never the one pruned to make room
    std::optional<std::string> before = snapshot(site_id, d, say, name);
    struct stat now;
    if (::fstat(src.fd, &now) != 0) throw OsError(errno, file);
    if (!unwritten(checked, now)) throw damaged("it changed after it was checked");

    // After a restore that did not succeed the database is damaged, and so
    // is this safety snapshot: the one held from before the first failed
    // restore stays held. Otherwise this one is, before anything is loaded.
    const HoldRun run = begin_hold(site_id, before, "restore");
    // Nothing was loaded: what this try held is not held any longer.
    auto unhold = [&] { undo_hold(run); };
    // What a load that stopped part-way leaves, and where the earlier state is.
    const std::string partly = "; the database may be partly restored, and " + earlier_state_text(run);

    std::string cnf;
    try {
        cnf = mysql_cnf();
    } catch (...) {
        unhold();
        throw;
    }
    Load r;
    bool started = false;
    try {
        // The dump holds what the site user put into its database: the client
        // must not run commands of its own (a shell escape, say) found in it.
        r = load_into({mysql_bin(), "--defaults-extra-file=" + cnf, "--binary-mode", "--default-character-set=utf8mb4",
                       *db},
                      src.fd, checked.st_size, file, started);
    } catch (const std::exception& e) {
        unlink_quiet(cnf);
        if (started) throw CommandError("Restore failed: " + std::string(e.what()) + partly);
        unhold();
        throw;
    } catch (...) {
        unlink_quiet(cnf);
        if (!started) unhold();
        throw;
    }
    unlink_quiet(cnf);
    if (r.status != 0) throw CommandError("Restore failed: " + r.err + partly);
    if (!r.took_all)
        throw CommandError("Restore failed: " + (r.err.empty() ? std::string("mysql stopped reading the dump") : r.err) +
                           partly);
    end_hold(run);   // pruned as any other from now on
    if (say)
        say("Database " + *db + " restored from " + name + " (the state before the restore is snapshot " +
            before.value_or("none") + ").");
    return before;
}

}  // namespace qm::deploy
