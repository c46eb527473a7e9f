#include "cut_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/path_text.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_open.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_common/walk.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;

namespace {

// --- the index lock ---------------------------------------------------------

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::string read_small(int dirfd, const char* name) {
    C::Fd f(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (!f) return "";
    char buf[64];
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, (std::size_t)n) : "";
}

bool within(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Whether some process may be the git that holds the lock: one has it open
// (a git keeps its lock open while it writes), or a git of anyone works in
// real_dir (one that closed its lock before running a hook, say). /proc that
// cannot be read counts as held.
bool lock_may_be_held(const struct stat& lock, const std::string& real_dir) {
    C::Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return true;
    std::vector<char> buf(32768), fdbuf(32768);
    bool held = false;
    const bool listed = C::list_dir(proc.fd, buf, [&](const C::Dirent64& d) {
        if (held || !all_digits(d.d_name)) return;
        C::Fd p(::openat(proc.fd, d.d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!p) return;   // gone meanwhile
        if (read_small(p.fd, "comm") == "git\n" && within(C::read_link(p.fd, "cwd"), real_dir)) {
            held = true;
            return;
        }
        C::Fd fds(::openat(p.fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds) return;
        C::list_dir(fds.fd, fdbuf, [&](const C::Dirent64& e) {
            struct stat st;
            if (!held && ::fstatat(fds.fd, e.d_name, &st, 0) == 0 && C::same_inode(st, lock)) held = true;
        });
    });
    return held || !listed;
}

bool unchanged(const struct stat& a, const struct stat& b) {
    return C::same_inode(a, b) && a.st_size == b.st_size && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// --- the files of a cut merge -----------------------------------------------

// Lists of a whole tree's paths can be long; a list cut short is not used.
constexpr std::size_t LIST_KEEP = 64u << 20;

struct Git {
    const std::string& user;
    const std::string& dir;
    const std::string& php;
    const Json& genv;

    // What the command printed, or nullopt when it failed or its output was cut.
    std::optional<std::string> out(const std::vector<std::string>& argv,
                                   std::optional<std::string> input = std::nullopt) const {
        C::RunAsOpts o;
        o.timeout = 600;
        o.keep = LIST_KEEP;
        bool cut = false;
        o.out_cut = &cut;
        o.input = std::move(input);
        Json env = genv.is_object() ? genv : Json::object();
        env["GIT_LITERAL_PATHSPECS"] = "1";   // paths given are names, never patterns
        o.extra_env = env;
        C::CommandResult r = C::run_as(user, argv, dir, php, o);
        if (r.code != 0 || cut) return std::nullopt;
        return std::move(r.out);
    }
};

std::vector<std::string> git_words(std::initializer_list<const char*> args) {
    std::vector<std::string> v{"git", "-c", "core.quotePath=true"};
    for (const char* a : args) v.emplace_back(a);
    return v;
}

std::vector<std::string_view> lines_of(const std::string& s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) nl = s.size();
        if (nl > pos) out.emplace_back(s.data() + pos, nl - pos);
        pos = nl + 1;
    }
    return out;
}

// A path as git showed it, and its bytes.
struct Shown {
    std::string raw, shown;
};

// What the commit target has at a path where it differs from HEAD.
struct Change {
    std::string mode, blob, shown;
    bool in_head = true;   // HEAD has the path too
    bool deleted = false;  // target has nothing there
};

bool is_hex(const std::string& s) {
    return s.size() >= 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string record_path(const Json& site_id) {
    return C::paths().WORK + "/merge-" + C::site_key(site_id) + ".json";
}

// Paths target adds, changes, retypes or deletes against HEAD (submodules left out).
std::optional<std::map<std::string, Change>> changes(const Git& g, const std::string& head, const std::string& target) {
    std::vector<std::string> argv = git_words({"diff-tree", "-r", "--no-renames", "--no-abbrev", "--raw"});
    argv.push_back(head);
    argv.push_back(target);
    auto text = g.out(argv);
    if (!text) return std::nullopt;
    std::map<std::string, Change> m;
    for (std::string_view l : lines_of(*text)) {
        // ":<old mode> <new mode> <old blob> <new blob> <status>\t<path>"
        const std::size_t tab = l.find('\t');
        if (l.empty() || l[0] != ':' || tab == std::string_view::npos) continue;
        std::vector<std::string> f;
        for (std::size_t a = 1; a < tab;) {
            std::size_t sp = l.find(' ', a);
            if (sp == std::string_view::npos || sp > tab) sp = tab;
            f.emplace_back(l.substr(a, sp - a));
            a = sp + 1;
        }
        if (f.size() != 5 || f[4].empty()) continue;
        const char st = f[4][0];
        if ((st != 'A' && st != 'M' && st != 'T' && st != 'D') || f[0] == "160000" || f[1] == "160000") continue;
        auto raw = git_unquote(l.substr(tab + 1));
        if (!raw) return std::nullopt;
        m[*raw] = Change{f[1], f[3], std::string(l.substr(tab + 1)), st != 'A', st == 'D'};
    }
    return m;
}

// Of the given paths of target, those whose file holds exactly target's
// content, as git itself sees it (filters, links and modes included): an
// index of just those entries, refreshed against the folder; what
// diff-files then names differs.
std::optional<std::vector<std::string>> matching(const Git& g, const std::vector<std::string>& paths,
                                                 const std::map<std::string, Change>& ch) {
    std::string input;
    for (const std::string& p : paths) {
        const Change& c = ch.at(p);
        input += c.mode + " " + c.blob + "\t" + p;
        input += '\0';
    }
    static const char* script =
        "i=.git/qm-cut.index; rm -f \"$i\" \"$i.lock\"; GIT_INDEX_FILE=$i; export GIT_INDEX_FILE\n"
        "git update-index -z --index-info || { rm -f \"$i\"; exit 1; }\n"
        "git update-index -q --refresh >/dev/null 2>&1\n"
        "git -c core.quotePath=true diff-files --name-only; s=$?; rm -f \"$i\"; exit $s";
    auto text = g.out({"/bin/sh", "-c", script}, input);
    if (!text) return std::nullopt;
    std::vector<std::string> differ;
    for (std::string_view l : lines_of(*text)) {
        auto raw = git_unquote(l);
        if (!raw) return std::nullopt;
        differ.push_back(*raw);
    }
    std::sort(differ.begin(), differ.end());
    std::vector<std::string> same;
    for (const std::string& p : paths)
        if (!std::binary_search(differ.begin(), differ.end(), p)) same.push_back(p);
    return same;
}

// Whether the regular file at path, last written no earlier than `since`
// (Unix seconds), holds a proper start of the content blob gives it there:
// the file a cut git was writing (empty when it was cut right after making
// it). One the app changed before that merge began is the app's own.
bool holds_start_of(const Git& g, const std::string& path, const std::string& blob, long long since) {
    static const char* script =
        "cd -- \"$(git rev-parse --show-toplevel)\" || exit 1; f=./$1; test -f \"$f\" && test ! -h \"$f\" || exit 1\n"
        "t=$(stat -c %Y -- \"$f\") && test \"$t\" -ge \"$3\" || exit 1\n"
        "n=$(stat -c %s -- \"$f\") && m=$(git cat-file --filters --path=\"$1\" \"$2\" | wc -c) || exit 1\n"
        "test \"$n\" -lt \"$m\" || exit 1\n"
        "git cat-file --filters --path=\"$1\" \"$2\" | cmp -s -n \"$n\" - \"$f\"";
    return g.out({"/bin/sh", "-c", script, "sh", path, blob, std::to_string(since)}).has_value();
}

// argv run on the NUL-separated paths of its input, in the folder git's
// paths are relative to (a core.worktree of the app's may name another).
std::vector<std::string> in_worktree(std::initializer_list<const char*> argv) {
    std::vector<std::string> v{"/bin/sh", "-c",
                               "cd -- \"$(git rev-parse --show-toplevel)\" && exec xargs -0 -r \"$@\"", "sh"};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
}

std::string nul_joined(const std::vector<const Shown*>& v) {
    std::string s;
    for (const Shown* p : v) {
        s += p->raw;
        s += '\0';
    }
    return s;
}

}  // namespace

std::optional<std::string> git_unquote(std::string_view s) {
    if (s.empty() || s[0] != '"') return std::string(s);
    if (s.size() < 2 || s.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i + 1 >= s.size()) return std::nullopt;
        c = s[i];
        switch (c) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '"': case '\\': out += c; break;
            default: {
                if (c < '0' || c > '3' || i + 3 >= s.size()) return std::nullopt;
                int v = 0;
                for (int k = 0; k < 3; ++k) {
                    const char d = s[i + k];
                    if (d < '0' || d > '7') return std::nullopt;
                    v = v * 8 + (d - '0');
                }
                out += (char)v;
                i += 2;
            }
        }
    }
    return out;
}

void clear_stale_index_lock(const std::string& jid, const std::string& dir) {
    // a link the site user put in the app's place leads nowhere else
    C::Fd app = C::open_confined(dir, C::Opened::folder);
    C::Fd git = app ? C::open_dir_at(app.fd, ".git") : C::Fd();
    if (!git) return;
    struct stat st;
    if (::fstatat(git.fd, "index.lock", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    // A git shows in /proc as the lock's holder only once its open() returns:
    // a lock that has not changed for a moment was not just made.
    const double age = C::now_f() - ((double)st.st_ctim.tv_sec + st.st_ctim.tv_nsec / 1e9);
    if (age < LOCK_SETTLE) {
        const double wait = std::min(LOCK_SETTLE, LOCK_SETTLE - age);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        struct stat again;
        if (::fstatat(git.fd, "index.lock", &again, AT_SYMLINK_NOFOLLOW) != 0 || !unchanged(again, st)) return;
    }
    const std::string real_dir = C::read_link(AT_FDCWD, ("/proc/self/fd/" + std::to_string(app.fd)).c_str());
    if (real_dir.empty() || real_dir[0] != '/' || lock_may_be_held(st, real_dir)) return;
    struct stat now;
    if (::fstatat(git.fd, "index.lock", &now, AT_SYMLINK_NOFOLLOW) != 0 || !unchanged(now, st)) return;
    if (::unlinkat(git.fd, "index.lock", 0) != 0) return;
    say(jid, "Removed .git/index.lock: an interrupted git left it, and no running git holds it.");
}

void undo_cut_merge(const Json& job, const std::string& user, const std::string& dir, const std::string& php,
                    const Json& genv, const Json& site_id, const std::string& target) {
    const Git g{user, dir, php, genv};
    const std::string rpath = record_path(site_id);
    auto revs = g.out({"git", "rev-parse", "HEAD^{commit}", target + "^{commit}"});
    if (!revs) return;   // the merge says what is wrong
    const std::vector<std::string_view> rv = lines_of(*revs);
    if (rv.size() != 2) return;
    const std::string head(rv[0]), now_target(rv[1]);
    // the commit a cut merge from this HEAD was writing
    std::string cut_target;
    long long cut_began = 0;   // when it was written down (a second of slack: coarse file times)
    struct stat rst;
    if (auto rec = C::try_read_json(rpath); rec && rec->is_object() && ::stat(rpath.c_str(), &rst) == 0) {
        const Json& r = *rec;
        if (r.value("dir", Json()) == Json(dir) && r.value("head", Json()) == Json(head) &&
            r.value("target", Json()).is_string() && is_hex(r["target"].get<std::string>())) {
            cut_target = r["target"].get<std::string>();
            cut_began = (long long)rst.st_mtim.tv_sec - 1;
        }
    }

    if (auto status = g.out(git_words({"--no-optional-locks", "status", "--porcelain", "--untracked-files=all",
                                       "--no-renames", "--ignore-submodules=all"}))) {
        std::map<std::string, std::string> dirty;   // raw path -> as shown
        std::set<std::string> untracked;           // of those, the ones the index lacks
        std::set<std::string> missing;             // HEAD's files gone from the folder (in no merge's way)
        bool whole = true;
        for (std::string_view l : lines_of(*status)) {
            if (l.size() < 4) continue;
            auto raw = git_unquote(l.substr(3));
            if (!raw) {
                whole = false;
                continue;
            }
            if (l.substr(0, 3) == "?? ") untracked.insert(*raw);
            if (l.substr(0, 3) == " D ") missing.insert(*raw);
            dirty[*raw] = std::string(l.substr(3));
        }
        std::map<std::string, Shown> undo_head, undo_new;   // set back to HEAD's file / removed
        std::set<std::string> files_gone;   // HEAD's files a target deletes
        std::string from;
        std::map<std::string, Change> now_ch;   // what the merge about to run changes
        std::vector<std::string> targets{now_target};
        if (!cut_target.empty() && cut_target != now_target) targets.push_back(cut_target);
        for (const std::string& t : targets) {
            if (!whole || dirty.empty()) break;
            auto ch = changes(g, head, t);
            if (!ch) break;
            if (t == now_target) now_ch = *ch;
            std::vector<std::string> cands;
            for (const auto& [p, shown] : dirty)   // in order: git writes files in this order
                if (auto it = ch->find(p); it != ch->end() && !it->second.deleted) cands.push_back(p);
            for (const auto& [p, c] : *ch)
                if (c.deleted) files_gone.insert(p);
            if (cands.empty()) continue;
            auto same = matching(g, cands, *ch);
            if (!same) break;
            // git writes a merge's files in path order: the one it was writing
            // when cut is the first of target's files it had not written whole
            if (t == cut_target) {
                const std::string* next = nullptr;
                for (const auto& [p, c] : *ch)
                    if (!c.deleted && !std::binary_search(same->begin(), same->end(), p)) {
                        next = &p;
                        break;
                    }
                const Change* c = next ? &ch->at(*next) : nullptr;
                if (c && std::binary_search(cands.begin(), cands.end(), *next) &&
                    (c->mode == "100644" || c->mode == "100755") && holds_start_of(g, *next, c->blob, cut_began)) {
                    same->insert(std::upper_bound(same->begin(), same->end(), *next), *next);
                }
            }
            for (const std::string& p : *same) {
                const Change& c = ch->at(p);
                (c.in_head ? undo_head : undo_new)[p] = Shown{p, dirty[p]};
            }
            if (!same->empty()) from = t.substr(0, 7);
        }
        // A change of the app's own in the merge's way stops it anyway: then
        // the live files stay as they are, even those that equal the commit's.
        for (const auto& [p, c] : now_ch)
            if (dirty.count(p) && !undo_head.count(p) && !undo_new.count(p) && !missing.count(p)) {
                undo_head.clear();
                undo_new.clear();
                break;
            }
        std::vector<const Shown*> back, gone;
        for (auto& [p, s] : undo_head) back.push_back(&s);
        for (auto& [p, s] : undo_new)
            if (!undo_head.count(p) && untracked.count(p)) gone.push_back(&s);
        // By name, each looked up once: git's pathspecs would match every
        // path against every other, too slow for a merge of many files.
        static const char* restore =
            "i=.git/qm-restore.index; rm -f \"$i\" \"$i.lock\"; GIT_INDEX_FILE=$i; export GIT_INDEX_FILE\n"
            "git read-tree HEAD && git checkout-index -f -z --stdin; s=$?; rm -f \"$i\"; exit $s";
        if (!back.empty() && !g.out({"/bin/sh", "-c", restore}, nul_joined(back))) back.clear();
        if (!gone.empty() && !g.out(in_worktree({"rm", "-f", "--"}), nul_joined(gone))) gone.clear();
        // Where the cut git had put a folder in place of one of HEAD's files,
        // the folders it made stand in the merge's way once empty.
        std::set<std::string, std::greater<>> made;   // deepest first
        for (const Shown* s : gone) {
            std::vector<std::string> up;
            for (std::size_t cut = s->raw.rfind('/'); cut != std::string::npos && cut > 0;
                 cut = s->raw.rfind('/', cut - 1)) {
                up.push_back(s->raw.substr(0, cut));
                if (files_gone.count(up.back())) {
                    made.insert(up.begin(), up.end());
                    break;
                }
            }
        }
        if (!made.empty()) {
            std::string dirs;
            for (const std::string& d : made) dirs += d + '\0';
            g.out(in_worktree({"rmdir", "--ignore-fail-on-non-empty", "--"}), dirs);
        }
        const std::size_t n = back.size() + gone.size();
        if (n > 0) {
            std::string msg = "An interrupted deploy had written " + std::to_string(n) + " file" + (n == 1 ? "" : "s") +
                              " of commit " + from + "; set back to " + head.substr(0, 7) + " before the merge:";
            std::size_t shown = 0;
            for (auto* v : {&back, &gone})
                for (const Shown* s : *v)
                    if (shown++ < 50) msg += "\n  " + s->shown + (v == &back ? " (restored)" : " (removed)");
            if (n > 50) msg += "\n  ... and " + std::to_string(n - 50) + " more";
            say(id_of(job), msg);
        }
    }
    Json rec = Json::object();
    rec["dir"] = dir;
    rec["head"] = head;
    rec["target"] = now_target;
    rec["job"] = id_of(job);
    C::write_json(rpath, rec);
}

void merge_ended(const Json& site_id) { ::unlink(record_path(site_id).c_str()); }

}  // namespace qm::jobs
