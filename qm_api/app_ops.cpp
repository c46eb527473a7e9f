/*
 * Serves the requests on one managed app: its .env, its Artisan commands, its maintenance mode and
 * its logs. Handlers take the website id from the request and, where they need the app's record,
 * load the state and look it up. Short Artisan commands run through php_artisan while the request
 * waits; artisan() starts a job instead. Writers of .env take the EnvSaveLock before they load the
 * state. For logs, log_files builds the list of entries and log_path accepts only a key from that
 * list, so reading and clearing share one way from key to path.
 */
#include "app_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qm_api/tables.hpp"
#include "qm_apps/apps.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_apps/env_history.hpp"
#include "qm_apps/env_save.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_common/util.hpp"
#include "qm_jobs/start.hpp"
#include "qm_procs/names.hpp"

namespace qm::api {

namespace C = qm::common;
namespace A = qm::apps;
namespace J = qm::jobs;
namespace P = qm::procs;
namespace T = qm::text;

using T::at;
using T::text_of;

namespace {

// os.path.join(d, rel) for a relative rel.
std::string join(const std::string& d, const std::string& rel) {
    // An empty d gives rel alone, and a slash already at the end is not doubled: "/a" and "/a/"
    // with "b" both give "/a/b".
    return d.empty() || d.back() == '/' ? d + rel : d + "/" + rel;
}

std::string field(Request& get, const char* name) { return text_of(get.arg(name, "")); }

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

bool ends_with(std::string_view s, std::string_view x) {
    // The size is tested first, as the subtraction would wrap around when s is shorter than x.
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// Every occurrence of secret in text as "***".
std::string hide(std::string text, const std::string& secret) {
    // An empty secret would be found at every position, and the loop below would never end.
    if (secret.empty()) return text;
    // The step of 3 passes over the "***" just written, so the replacement is not searched again.
    for (size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += 3) text.replace(p, secret.size(), "***");
    return text;
}

// The text a short Artisan command failed with: its standard error when it
// printed anything there (blanks count), else its standard output; trimmed,
// the last `keep` characters.
std::string failure_of(const C::CommandResult& r, size_t keep) {
    return T::last(T::strip(r.err.empty() ? r.out : r.err), keep);
}

// Runs Artisan as the app's user, in its folder and with its PHP version. The words "php artisan"
// are put in front here, so callers pass the command and its options alone.
C::CommandResult php_artisan(const A::AppContext& ctx, std::vector<std::string> args, int timeout) {
    args.insert(args.begin(), {"php", "artisan"});
    C::RunAsOpts o;
    o.timeout = timeout;
    return C::run_as(ctx.user, args, ctx.dir, ctx.php, o);
}

}  // namespace

// --- .env ---------------------------------------------------------------------

Json env_read(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    const std::string d = text_of(at(app.rec, "dir"));
    const auto text = A::read_env(d);
    Json data = Json::object();
    // A missing .env and an empty one both show as empty text; "exists" tells them apart.
    data["text"] = text ? *text : "";
    data["exists"] = text.has_value();
    data["warnings"] = A::env_warnings(text);
    data["versions"] = A::env_versions(sid);
    data["example"] = C::exists(join(d, ".env.example"));
    return ok(std::move(data));
}

Json env_save(Request& get) {
    const std::string sid = get.sid();
    const std::string text = field(get, "text");
    if (T::length(text) > 200000) return err("The .env file is too large.");
    if (text.find('\0') != std::string::npos) return err("Binary data in .env.");
    // The record is read under the lock: a move that just ended names its new folder.
    const A::EnvSaveLock held(sid);
    Json st = C::load_state();
    // The result says whether a config cache has to be rebuilt: Laravel reads a cached config in
    // place of .env, so the new values would not take effect before that.
    const bool cached = A::save_env(st, sid, text, C::site_user(sid).first);
    std::string msg = ".env saved (previous version kept)";
    if (cached) {
        // The file is saved: a cache that cannot be rebuilt (a static site,
        // a failed or stuck command) is told, not made the save's failure.
        try {
            const A::AppContext ctx = A::app_ctx(st, sid);
            const C::CommandResult r = php_artisan(ctx, {"config:cache", "--no-interaction"}, 120);
            msg += r.code == 0 ? "; config cache rebuilt" : "; config:cache failed: " + failure_of(r, 300);
        } catch (const std::exception& e) {
            msg += std::string("; config:cache failed: ") + e.what();
        }
    }
    Json data = Json::object();
    data["warnings"] = A::env_warnings(text);
    return ok(std::move(data), msg);
}

Json env_version(Request& get) {
    const std::string sid = get.sid();
    const std::string vid = field(get, "version");
    Json data = Json::object();
    data["text"] = A::env_version_text(sid, vid);
    return ok(std::move(data));
}

Json env_from_example(Request& get) {
    const std::string sid = get.sid();
    // Taken before the test for an existing .env, so another save that holds this lock cannot
    // create one between the test and the write.
    const A::EnvSaveLock held(sid);
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    const std::string d = text_of(at(app.rec, "dir"));
    if (A::read_env(d)) return err(".env already exists.");
    // A link there (to a file only root may read) must not become a .env the
    // site user reads, nor a FIFO hold the panel.
    const std::string path = join(d, ".env.example");
    C::Fd f = C::open_regular(path, O_RDONLY);
    // A link or a FIFO that is refused is reported as a file that is not there.
    if (!f) throw OsError(ENOENT, path);
    // As much as a .env is ever read: the site user sets the file's size.
    std::string raw;
    const C::ReadCapped got = C::read_capped(f.fd, A::ENV_FILE_MAX, raw);
    if (got == C::ReadCapped::failed) throw OsError(errno, path);
    if (got == C::ReadCapped::too_big) return err("The .env.example file is larger than 1 MiB; no .env was created.");
    // Bytes that are not UTF-8 are refused with the decoder's message, so the new .env never holds
    // silently replaced characters.
    if (const auto bad = T::utf8_decode_error(raw)) throw UserError(*bad);
    // Line ends become plain newlines first: "A=1\r\nB=2" is saved as "A=1\nB=2".
    A::save_env(st, sid, T::universal_newlines(raw), C::site_user(sid).first);
    return ok(nullptr, ".env created from .env.example. Set APP_KEY with Generate key.");
}

// --- Artisan ------------------------------------------------------------------

namespace {

// Commands that run until stopped: workers, not jobs.
constexpr const char* LONG_RUNNING[] = {"tinker",        "serve",   "queue:work",   "queue:listen", "schedule:work",
                                        "horizon",       "reverb:start", "octane:start", "pail"};

const qm::Regex& ARTISAN_PREFIX() {
    // Lets a command be pasted as typed in a shell: "php artisan migrate" and "artisan migrate"
    // both become "migrate". The blank after "artisan" is required, so "artisan" alone stays as it
    // is.
    static const qm::Regex re(R"(^(php\s+)?artisan\s+)");
    return re;
}

}  // namespace

Json artisan(Request& get) {
    const std::string sid = get.sid();
    const std::string act = field(get, "act");
    Json st = C::load_state();
    // Called for its checks, not its result: an app that has no usable context throws here, before
    // a job is started.
    A::app_ctx(st, sid);
    Json args = Json::array();
    std::string title;
    if (act == "custom") {
        const std::string cmd = ARTISAN_PREFIX().replace(T::strip(field(get, "command")), "", 1);
        std::vector<std::string> words;
        try {
            // Quotes group words as in a shell: migrate --path='a b' gives two words, the second
            // being --path=a b. A quote left open throws.
            words = T::shlex_split(cmd);
        } catch (const UserError& e) {
            return err(std::string("Could not read that command: ") + e.what());
        }
        if (words.empty() || !CMD_RE().fullmatch(words[0]))
            return err("Enter an Artisan command, e.g. cache:clear or migrate:rollback --step=1");
        // Only the first word is compared, and as a whole: "queue:work" is refused, "queue:retry"
        // is not.
        for (const char* w : LONG_RUNNING)
            if (words[0] == w)
                return err("\"" + words[0] + "\" runs until stopped. Use the Workers tab for long-running processes.");
        for (auto& w : words) args.push_back(std::move(w));
        title = "php artisan " + cmd;
    } else if (auto row = ARTISAN_ACTIONS().find(act); row != ARTISAN_ACTIONS().end()) {
        // A row holds the argument list first and the job's title second.
        args = (*row)[0];
        title = (*row)[1].get<std::string>();
    } else {
        return err("Unknown action.");
    }
    Json params = Json::object();
    params["args"] = std::move(args);
    const Json rec = J::start("artisan", sid, params, title);
    Json data = Json::object();
    data["job"] = rec["id"];
    return ok(std::move(data), "");
}

Json artisan_quick(Request& get) {
    const std::string sid = get.sid();
    const std::string what = field(get, "what");
    const auto row = QUICK().find(what);
    if (row == QUICK().end()) return err("Unknown command.");
    Json st = C::load_state();
    const A::AppContext ctx = A::app_ctx(st, sid);
    std::vector<std::string> args = row->get<std::vector<std::string>>();
    // No colour codes in the output, and no question that would wait for an answer until the
    // timeout.
    args.insert(args.end(), {"--no-ansi", "--no-interaction"});
    const C::CommandResult r = php_artisan(ctx, std::move(args), 90);
    std::string out = r.out;
    if (!T::strip(r.err).empty()) out += "\n" + r.err;
    Json data = Json::object();
    // A failed command is still an ok reply; the caller learns of the failure from this code and
    // the output.
    data["code"] = r.code;
    data["output"] = T::last(T::strip(out), 60000);
    return ok(std::move(data));
}

// --- queue and maintenance ------------------------------------------------------

Json queue_failed_action(Request& get) {
    // never an option: a leading '-' would be read as one before "--"
    static const qm::Regex JOB_ID(R"(^[A-Za-z0-9][A-Za-z0-9\-]{0,63}$)");
    const std::string sid = get.sid();
    const std::string act = field(get, "act");
    const std::string id = T::strip(field(get, "id"));
    // Both parts are tested before the state is loaded. An id has at most 64 characters, one
    // letter or digit and up to 63 more, which fits plain numbers as well as UUIDs.
    if ((act != "retry" && act != "forget") || !JOB_ID.fullmatch(id)) return err("Enter a failed job id.");
    Json st = C::load_state();
    const A::AppContext ctx = A::app_ctx(st, sid);
    // After "--" Artisan reads the id as an argument only.
    const C::CommandResult r = php_artisan(ctx, {"queue:" + act, "--no-ansi", "--no-interaction", "--", id}, 90);
    if (r.code != 0) return err(failure_of(r, 500));
    const std::string out = T::strip(r.out);
    return ok(nullptr, T::last(out.empty() ? "Done" : out, 300));
}

Json maintenance(Request& get) {
    const std::string sid = get.sid();
    const bool on = get.flag("on");
    Json st = C::load_state();
    const A::AppContext ctx = A::app_ctx(st, sid);
    if (!on) {
        const C::CommandResult r = php_artisan(ctx, {"up", "--no-interaction"}, 90);
        if (r.code != 0) return err(failure_of(r, 500));
        return ok(nullptr, "The app is live again");
    }
    // Laravel lets a visitor who opens this path past the maintenance page, so the secret goes
    // into the reply's bypass address and is masked in error texts.
    const std::string secret = C::random_urlsafe(16);
    C::CommandResult r;
    try {
        r = php_artisan(ctx, {"down", "--secret=" + secret, "--no-interaction"}, 90);
    } catch (const TimeoutError& e) {
        throw TimeoutError(hide(e.what(), secret));   // its text names the command line
    }
    // The command's own output may repeat its arguments, so it is masked as well.
    if (r.code != 0) return err(hide(failure_of(r, 500), secret));
    // Slashes at the end are dropped, so that just one stands before the secret.
    std::string base = C::site_url(ctx.site);
    while (!base.empty() && base.back() == '/') base.pop_back();
    Json data = Json::object();
    data["bypass"] = base + "/" + secret;
    return ok(std::move(data), "Maintenance mode is on");
}

// --- logs ------------------------------------------------------------------------

namespace {

constexpr size_t LARAVEL_LISTED = 30;
constexpr long long WINDOW_BYTES = 2097152;

// A log file found in the folder, with what fstatat said of it; order is its place in the listing
// and settles equal times.
struct Listed {
    std::string name;
    struct stat st;
    size_t order;
};

// Newer first; equal times in listing order.
bool newer(const Listed& a, const Listed& b) {
    // Seconds decide first and nanoseconds only between equal seconds. The last test on order
    // leaves no two files equal, which matters because partial_sort does not keep the order of
    // equals.
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
    if (a.st.st_mtim.tv_nsec != b.st.st_mtim.tv_nsec) return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
    return a.order < b.order;
}

// The regular ".log" files of the Laravel log folder, the newest 30 by
// modification time. One read of the folder; a name that cannot be examined
// or is no regular file (a link, a FIFO) is left out alone.
std::vector<Listed> newest_logs(const std::string& folder) {
    std::vector<Listed> out;
    C::Fd dir = C::open_confined(folder, C::Opened::folder);
    // A folder that cannot be opened, such as one not made yet, gives an empty list, not an error.
    if (!dir) return out;
    std::vector<char> buf(1 << 18);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir.fd, buf.data(), buf.size());
        // 0 is the end of the folder and a negative value an error; either way the files found so
        // far are used.
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const C::Dirent64*>(buf.data() + off);
            // Moved on before the tests below, since their continue would otherwise read the same
            // entry forever.
            off += e->d_reclen;
            const std::string_view name(e->d_name);
            if (!ends_with(name, ".log")) continue;
            // The type in the entry spares a stat for folders and links. Some file systems give
            // DT_UNKNOWN, so those entries go on to fstatat, which decides.
            if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
            // out.size() is the index this entry will get, so order rises with each file kept.
            Listed l{std::string(name), {}, out.size()};
            if (::fstatat(dir.fd, e->d_name, &l.st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(l.st.st_mode)) continue;
            out.push_back(std::move(l));
        }
    }
    const size_t keep = std::min(out.size(), LARAVEL_LISTED);
    // Only the first keep places are sorted: of 100 files the 30 newest come to the front in
    // order, and resize drops the other 70.
    std::partial_sort(out.begin(), out.begin() + keep, out.end(), newer);
    out.resize(keep);
    return out;
}

Json entry(const std::string& key, const std::string& label, const std::string& path) {
    Json e = Json::object();
    e["key"] = key;
    e["label"] = label;
    e["path"] = path;
    return e;
}

// size and mtime of a regular file; size null (and no mtime) otherwise.
void put_size(Json& e, const struct stat* st) {
    if (st) {
        e["size"] = (long long)st->st_size;
        e["mtime"] = (long long)st->st_mtim.tv_sec;
    } else {
        e["size"] = nullptr;
    }
}

// The entry at path examined without following a link in its last part.
void put_size(Json& e, const std::string& path) {
    C::Fd dir = C::open_confined(C::dirname(path), C::Opened::folder);
    struct stat st;
    // Examined relative to the opened folder. If the folder did not open, st is never filled, and
    // the null below keeps it from being read.
    const bool regular = dir && ::fstatat(dir.fd, C::basename(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode);
    put_size(e, regular ? &st : nullptr);
}

// The bytes of the log's window: from 2 MiB before its end as fstat gives
// it (the first, partial line dropped) to that end. Missing: size -1.
std::string window_of(const std::string& path, long long& size) {
    // Set before the open, so a missing log (-1) differs from an empty one (0).
    size = -1;
    C::Fd f = C::open_regular(path, O_RDONLY);
    if (!f) return "";
    struct stat st;
    if (::fstat(f.fd, &st) != 0) throw OsError(errno, path);
    size = st.st_size;
    // A log of 3000000 bytes is read from 3000000 - 2097152 = 902848; one of up to 2 MiB is read
    // from 0.
    const long long from = std::max(0LL, size - WINDOW_BYTES);
    std::string data((size_t)(size - from), '\0');
    size_t got = 0;
    // pread may return less than asked, so it is repeated from where it stopped until the window
    // is full; an interrupted call is simply tried again.
    while (got < data.size()) {
        const ssize_t r = ::pread(f.fd, data.data() + got, data.size() - got, from + (off_t)got);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, path);
        }
        if (r == 0) break;   // cut meanwhile
        got += (size_t)r;
    }
    // Drops the zero bytes left at the end when the file became shorter during the read.
    data.resize(got);
    // A window that starts inside the file may begin in the middle of a line or even of a
    // character. Without any newline nothing whole is left, and all of it is dropped.
    if (from > 0) {
        const size_t nl = data.find('\n');
        data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
    }
    return data;
}

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

bool holds(const std::string& line, const std::string& needle) {
    // Needle must already be in lower case, as only the line is lowered here. Pure ASCII lines
    // take the cheap loop below, where adding 32 turns 'A' (65) into 'a' (97).
    if (!ascii(line)) return T::lower(line).find(needle) != std::string::npos;
    std::string low(line);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c += 32;
    return low.find(needle) != std::string::npos;
}

}  // namespace

// Gives the Laravel logs newest first, then the workers, then three fixed entries. The keys made
// here are what log_path compares with, so a changed key must change in the same way for the page
// that sends it.
Json log_files(const Json& a, const Json& site, const std::string& sid) {
    Json out = Json::array();
    const std::string folder = join(text_of(at(a, "dir")), "storage/logs");
    for (const Listed& l : newest_logs(folder)) {
        Json e = entry("laravel:" + l.name, "Laravel: " + l.name, join(folder, l.name));
        put_size(e, &l.st);
        out.push_back(std::move(e));
    }
    if (auto w = a.find("workers"); w != a.end() && w->is_object()) {
        std::vector<std::pair<long long, std::string>> ids;
        for (const auto& [id, _] : w->items()) ids.emplace_back(T::parse_int(id), id);
        // Sorted by number, as text order would put "10" before "9"; ids of equal value keep the
        // order they had in the record.
        std::stable_sort(ids.begin(), ids.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [_, id] : ids) {
            Json e = entry("worker:" + id, "Worker: " + text_of(at((*w)[id], "name")), P::worker_log(sid, id));
            put_size(e, e["path"].get<std::string>());
            out.push_back(std::move(e));
        }
    }
    const std::string name = text_of(at(site, "name"));
    const std::string www_logs = C::rooted("/www/wwwlogs/");
    // These are listed even when the file does not exist yet; size is then null.
    for (Json e : {entry("schedule", "Scheduler", P::schedule_log(sid)),
                   entry("nginx_error", "Nginx error log", www_logs + name + ".error.log"),
                   entry("nginx_access", "Nginx access log", www_logs + name + ".log")}) {
        put_size(e, e["path"].get<std::string>());
        out.push_back(std::move(e));
    }
    return out;
}

std::string log_path(const std::string& sid, const Json& key_in) {
    const std::string key = key_in.is_null() ? "" : text_of(key_in);
    if (!LOG_KEYS().fullmatch(key)) throw UserError("Unknown log.");
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    // Only a listed entry's own path: a Laravel key is never joined to a folder.
    for (const Json& e : log_files(app.rec, app.site, sid))
        if (e["key"] == key) return e["path"].get<std::string>();
    throw UserError("Unknown log.");
}

Json logs_list(Request& get) {
    const std::string sid = get.sid();
    Json st = C::load_state();
    A::AppRef app = A::get_app(st, sid);
    Json out = log_files(app.rec, app.site, sid);
    // The server's paths stay out of the reply; a client names a log by its key.
    for (Json& e : out) e.erase("path");
    return ok(std::move(out));
}

Json log_read(Request& get) {
    // Matches the first line of a Laravel entry and captures the level: with "local.ERROR:" after
    // the bracketed time, group 1 is "ERROR".
    static const qm::Regex HEADER(R"(^\[\d{4}-\d\d-\d\d[ T][\d:.+\-]+\]\s+\w+\.(\w+):)");
    const std::string sid = get.sid();
    const std::string path = log_path(sid, field(get, "key"));
    const std::string lines_field = field(get, "lines");
    // An empty field means 300 lines; other numbers are brought into range, so "5" becomes 20 and
    // "9999" becomes 5000.
    const long long n = std::clamp(lines_field.empty() ? 300LL : T::parse_int(lines_field), 20LL, 5000LL);
    // Lowered here because holds() expects its needle in lower case.
    const std::string search = T::lower(T::strip(field(get, "search")));
    // The level is compared case-blind on both sides.
    const std::string level = T::lower(T::strip(field(get, "level")));

    long long size;
    const std::string raw = window_of(path, size);
    std::vector<std::string> lines = T::splitlines(T::decode_utf8(raw));
    // Without a filter the last n lines are enough. With one, up to 20000 are looked through, so
    // that matches further back are found, and the result is cut to n at the end.
    const size_t window = search.empty() && level.empty() ? (size_t)n : 20000;
    if (lines.size() > window) lines.erase(lines.begin(), lines.end() - (long)window);
    if (!level.empty()) {
        // Starts false, so lines before the first header are dropped: the level of their entry is
        // not known.
        bool keep = false;
        std::vector<std::string> kept;
        for (std::string& l : lines) {
            // Only a header changes keep, so the stack trace below one follows its level. The test
            // for '[' spares the regex on other lines, and a '[' line that does not match changes
            // nothing.
            if (!l.empty() && l[0] == '[')
                if (auto m = HEADER.match(l)) keep = T::lower(m->str(1)) == level;
            if (keep) kept.push_back(std::move(l));
        }
        lines = std::move(kept);
    }
    // Works on single lines after the level filter, so a hit does not bring the rest of its entry
    // along.
    if (!search.empty())
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const std::string& l) { return !holds(l, search); }),
                    lines.end());
    if (lines.size() > (size_t)n) lines.erase(lines.begin(), lines.end() - n);
    Json data = Json::object();
    data["lines"] = std::move(lines);
    // The -1 of a missing log is shown as 0.
    data["size"] = size < 0 ? 0 : size;
    return ok(std::move(data));
}

Json log_clear(Request& get) {
    const std::string sid = get.sid();
    const std::string key = field(get, "key");
    // The prefix covers both nginx keys and is tested before any lookup.
    if (starts_with(key, "nginx")) return err("Clear nginx logs in aaPanel itself.");
    const std::string path = log_path(sid, key);
    // Emptied as the site user in its own folders: root's rights never reach
    // a file linked in there. The opened file is cut, none is created.
    const C::UserIds ids = C::user_ids(C::site_user(sid).first);
    {
        C::FileIdentity as(ids.uid, ids.gid);
        C::Fd f = C::open_regular(path, O_WRONLY);
        // A log that does not open, for instance because nothing was written yet, is passed over;
        // only a failed cut is an error.
        if (f && ::ftruncate(f.fd, 0) != 0) throw OsError(errno, path);
    }
    return ok(nullptr, "Log cleared");
}

}  // namespace qm::api
