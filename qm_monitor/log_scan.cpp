#include "log_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "issues.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/state.hpp"
#include "alerts.hpp"
#include "outbox.hpp"
#include "store.hpp"

namespace qm::monitor {
namespace C = qm::common;
using text::truthy;

namespace {

// Length of the line boundary at byte i of valid UTF-8 (str.splitlines'
// set), 0 when there is none.
inline std::size_t boundary(std::string_view s, std::size_t i) {
    const unsigned char c = s[i];
    switch (c) {
        case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E: return 1;
        case '\r': return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
        case 0xC2: return i + 1 < s.size() && (unsigned char)s[i + 1] == 0x85 ? 2 : 0;
        case 0xE2:
            return i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
                           ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)
                       ? 3
                       : 0;
        default: return 0;
    }
}

// The end of the line starting at i: the first boundary byte, or the end.
inline std::size_t line_end(std::string_view s, std::size_t i, std::size_t* blen) {
    const std::size_t n = s.size();
    constexpr std::uint64_t k20 = 0x2020202020202020ULL, k80 = 0x8080808080808080ULL;
    while (i < n) {
        // Printable ASCII eight bytes at a time: no boundary among them.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((((w - k20) & ~w) | w) & k80) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = s[i];
        if (c < 0x20 || c == 0xC2 || c == 0xE2) {
            if (std::size_t b = boundary(s, i)) {
                *blen = b;
                return i;
            }
        }
        ++i;
    }
    *blen = 0;
    return n;
}

struct LogFile {
    std::string name;
    struct stat st;
};

// The log files of the folder: regular "*.log" entries not starting with
// "." (a link is left out, never followed), oldest modification first.
std::vector<LogFile> list_logs(int dirfd) {
    std::vector<LogFile> out;
    int dup = ::dup(dirfd);
    if (dup < 0) throw_errno();
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        throw_errno();
    }
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.empty() || n[0] == '.' || n.size() < 4 || n.compare(n.size() - 4, 4, ".log") != 0) continue;
        LogFile f{n, {}};
        if (::fstatat(dirfd, n.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(f.st.st_mode)) continue;
        out.push_back(std::move(f));
    }
    ::closedir(d);
    auto mt = [](const struct stat& s) { return std::make_pair((long long)s.st_mtim.tv_sec, (long long)s.st_mtim.tv_nsec); };
    std::stable_sort(out.begin(), out.end(), [&](const LogFile& a, const LogFile& b) {
        return mt(a.st) < mt(b.st) || (mt(a.st) == mt(b.st) && a.name < b.name);
    });
    return out;
}

// The alerts of the issues a run created or reopened.
void alert_issues(Json& st, const Json& site, const std::vector<Json>& listed) {
    const std::string name = text::text_of(text::at(site, "name"));
    for (const Json& rec : listed) {
        const std::string title = name + ": " + (truthy(rec.value("reopened", Json())) ? "recurring" : "new") + " error";
        // cut again: a record stored before its fields were cut may still hold them whole
        const std::string cls = head(text::text_of(rec.value("class", Json(""))), FIELD_CHARS);
        const std::string file = head(text::text_of(rec.value("file", Json(""))), FIELD_CHARS);
        std::string msg = cls.empty() ? "" : cls + ": ";
        msg += head(text::text_of(rec.value("message", Json(""))), FIELD_CHARS) + "\n";
        const std::string line = text::text_of(line_kept(rec.value("line", Json(0))));
        if (!file.empty()) msg += text::strip(" at " + file + ":" + line);
        send(st, title, msg, std::string("error_new"));
    }
}

long long int_of(const Json& v, long long def) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return (long long)v.get<double>();
    return def;
}

}  // namespace

void each_entry(std::string_view text, const std::function<bool(std::string_view)>& want,
                const std::function<void(LogEntry&)>& fn) {
    LogEntry cur;
    bool open = false, keep = false;
    std::size_t lines = 0;
    // While every line break of a kept entry is a lone "\n", its text is the
    // span [from, to) of the log itself, copied once when the entry ends.
    bool span = false;
    std::size_t from = 0, to = 0;
    auto finish = [&] {
        if (span) cur.full.assign(text.substr(from, to - from));
        fn(cur);
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        std::size_t blen;
        const std::size_t e = line_end(text, i, &blen);
        const std::string_view line = text.substr(i, e - i);
        const std::size_t start = i;
        i = e + blen;
        if (!line.empty() && line[0] == '[') {
            if (auto m = head_re().match(line)) {
                if (open) finish();
                cur.t = m->str(1);
                cur.level = m->str(2);
                cur.first = m->str(3);
                keep = want(cur.level);
                cur.full.clear();
                span = keep;
                from = start;
                to = e;
                open = true;
                lines = 1;
                continue;
            }
        }
        if (!open || lines >= ENTRY_LINES) continue;
        ++lines;
        if (!keep) continue;
        if (span && to < n && text[to] == '\n' && to + 1 == start) {
            to = e;
            continue;
        }
        if (span) {
            cur.full.assign(text.substr(from, to - from));
            span = false;
        }
        cur.full += '\n';
        cur.full.append(line);
    }
    if (open) finish();
}

std::vector<LogEntry> parse_entries(std::string_view text) {
    std::vector<LogEntry> out;
    each_entry(text, [](std::string_view) { return true; }, [&](LogEntry& e) { out.push_back(std::move(e)); });
    return out;
}

std::pair<long long, long long> scan_logs(Json& st, const Json& site, const Json& a) {
    const Json sid = sid_text(text::at(site, "id"));
    mdir(sid);
    std::vector<Json> listed;
    long long made = 0, errors = 0;
    bool queued = false;
    {
        C::Lock held(issues_lock(sid), ISSUES_LOCK_WAIT);
        Json offsets = rj(sid, "offsets.json", Json::object());
        if (!offsets.is_object()) offsets = Json::object();
        // The alerts the scan can send: the pass's outbox lets APP_WAITING of
        // an app's wait, none go out with their event switched off.
        std::size_t room = Outbox::current() ? (std::size_t)APP_WAITING : SIZE_MAX;
        try {
            if (!switched_on(st, "error_new")) room = 0;
        } catch (const std::exception&) {
            // settings that cannot be read fail the alerts themselves, after the store is written
        }
        IssueStore store(rj(sid, "issues.json", Json::object()), C::now_s(), room);

        // The logs are the site user's: the folder is accepted only inside
        // the website folder, and is then walked without following links.
        const std::string dir = a.is_object() && a.contains("dir") ? text::text_of(a["dir"]) : "";
        const std::string site_path = text::text_of(text::at(site, "path"));
        std::optional<std::string> real;
        if (!dir.empty() && !site_path.empty()) real = C::resolve_inside(dir + "/storage/logs", {site_path});
        C::Fd dfd;
        if (real) dfd = C::open_resolved_dir(*real);
        if (dfd) {
            std::vector<LogFile> files = list_logs(dfd.fd);
            if (files.size() > LOG_FILES) files.erase(files.begin(), files.end() - LOG_FILES);
            for (const LogFile& lf : files) {
                struct stat s;
                if (::fstatat(dfd.fd, lf.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(s.st_mode)) continue;
                const std::string path = *real + "/" + lf.name;
                const long long size = s.st_size, ino = (long long)s.st_ino;
                Json o = offsets.contains(path) ? offsets[path] : Json::object();
                if (!o.is_object()) o = Json::object();
                const long long off = int_of(o.value("off", Json(0)), 0);
                long long start;
                if (!o.contains("ino") || int_of(o["ino"], -1) != ino || off > size)
                    start = truthy(o) ? 0 : std::max(0LL, size - FIRST_READ);
                else
                    start = off;
                if (size - start > MAX_READ) start = size - MAX_READ;
                if (start >= size) {
                    offsets[path] = Json{{"ino", ino}, {"off", size}};
                    continue;
                }
                C::Fd fd(::openat(dfd.fd, lf.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!fd) throw_errno(path);
                std::string data((std::size_t)(size - start), '\0');
                std::size_t got = 0;
                while (got < data.size()) {
                    const ssize_t r = ::pread(fd.fd, data.data() + got, data.size() - got, start + (off_t)got);
                    if (r < 0) {
                        if (errno == EINTR) continue;
                        throw_errno(path);
                    }
                    if (r == 0) break;
                    got += (std::size_t)r;
                }
                data.resize(got);
                // The last entry may still be being written: leave it for the next run.
                const std::size_t cut = data.rfind("\n[");
                const double mtime = (double)s.st_mtim.tv_sec + s.st_mtim.tv_nsec / 1e9;
                if (cut != std::string::npos && cut > 0 && mtime > C::now_f() - HOLD_BACK_S) data.resize(cut + 1);
                offsets[path] = Json{{"ino", ino}, {"off", start + (long long)data.size()}};
                if (!text::valid_utf8(data)) data = text::decode_utf8(data);
                each_entry(data, [](std::string_view lv) { return is_error_level(lv); }, [&](LogEntry& e) {
                    if (!is_error_level(e.level)) return;
                    ++errors;
                    store.merge(occurrence(site, e.t, e.level, e.first, e.full));
                });
            }
        }
        listed = store.listed();
        made = (long long)store.listed_count();
        // The pass queues them before the store that makes them known: killed
        // in between, it reads the entries again and alerts them once more.
        // Other callers deliver them once the lock is let go.
        queued = Outbox::current() != nullptr;
        if (queued) {
            alert_issues(st, site, listed);
            // past the first APP_WAITING, the outbox would drop them all
            if (room == (std::size_t)APP_WAITING && (std::size_t)made > room) {
                const long long over = made - (long long)room;
                C::log(text::text_of(text::at(site, "name")) + ": " + std::to_string(over) +
                       (over == 1 ? " alert" : " alerts") + " dropped: " + std::to_string(APP_WAITING) +
                       " already wait to be sent");
            }
        }
        wj(sid, "offsets.json", offsets);
        wj(sid, "issues.json", store.take());
    }
    if (!queued) alert_issues(st, site, listed);

    const std::string name = text::text_of(text::at(site, "name"));

    const Json spike = app_cfg(a)["spike"];
    long long threshold = 50;
    if (truthy(spike)) threshold = spike.is_string() ? text::parse_int(spike.get<std::string>()) : int_of(spike, 50);
    if (errors >= threshold) {
        const std::string path = MON() + "/spikes.json";
        Json marks = C::read_json(path, Json::object());
        if (!marks.is_object() || marks.empty()) marks = Json::object();
        const std::string key = sid.get<std::string>();
        const double mark = marks.contains(key) && marks[key].is_number() ? marks[key].get<double>() : 0;
        const double now = C::now_f();
        if (now - mark > SPIKE_EVERY) {
            marks[key] = (long long)std::floor(now);
            C::write_json(path, marks);
            send(st, name + ": error spike", std::to_string(errors) + " errors in the last minute.",
                 std::string("error_spike"));
        }
    }
    return {made, errors};
}

}  // namespace qm::monitor
