/*
 * Keeps each app's monitoring data as JSON files in a folder named after its site id, and
 * completes settings from built-in defaults. Reads go through rj and writes through wj; both take
 * their path from mdir, so the id check and the folder's creation happen on reads as well as
 * writes. settings edits the caller's state in place, while app_cfg returns a merged copy and
 * leaves the record alone. The tables and patterns are function-local statics, built on first use
 * and shared after that.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"

namespace qm::monitor {
namespace C = qm::common;

const std::string& MON() {
    static const std::string m = C::paths().WORK + "/monitor";
    return m;
}

const std::vector<std::string>& LEVELS() {
    static const std::vector<std::string> l{"ERROR", "CRITICAL", "ALERT", "EMERGENCY"};
    return l;
}

bool is_error_level(std::string_view level) {
    for (const auto& l : LEVELS())
        if (l == level) return true;
    return false;
}

const Regex& head_re() {
    static const Regex r(HEAD_RE_TEXT);
    return r;
}

const Regex& exc_re() {
    static const Regex r(EXC_RE_TEXT, Regex::MULTILINE);
    return r;
}

const std::vector<std::pair<std::string, std::string>>& EVENTS() {
    static const std::vector<std::pair<std::string, std::string>> e{
        {"error_new", "New error in the app"},
        {"error_spike", "Error spike"},
        {"down", "Site down / back up"},
        {"ssl", "SSL certificate expiring"},
        {"audit", "Vulnerable Composer packages"},
        {"deploy", "Deploy failed or rolled back"},
        {"worker", "Queue worker down or restarting in a loop"},
        {"scheduler", "Scheduler not running"},
    };
    return e;
}

const Json& DEFAULT_ALERTS() {
    static const Json d = [] {
        Json ev = Json::object();
        // Each key of EVENTS starts switched on, so an event added to that table needs no change
        // here.
        for (const auto& [k, label] : EVENTS()) ev[k] = true;
        return Json{{"channels", Json::array()}, {"webhook", ""}, {"events", ev}};
    }();
    return d;
}

const Json& DEFAULT_MON() {
    static const Json d{{"enabled", true}, {"uptime_path", "/"}, {"uptime_status", "200-399"}, {"spike", 50}};
    return d;
}

std::string sid_text(const Json& sid) { return text::text_of(sid); }

std::string mdir(const Json& sid) {
    const std::string s = sid_text(sid);
    // The id names a folder of its own inside MON, never MON itself or a path.
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\0') != std::string::npos)
        throw UserError("Pick an app.");
    const std::string d = MON() + "/" + s;
    // The mkdir doubles as the existence test: success or EEXIST settles it, and only ENOENT, a
    // missing parent, goes on to create MON and try again.
    if (::mkdir(d.c_str(), 0700) == 0) return d;
    if (errno == EEXIST) {
        // EEXIST is also the answer when a plain file has this name, and no file could then be
        // opened beneath it.
        if (!C::is_dir(d)) throw OsError(EEXIST, d);
        return d;
    }
    if (errno != ENOENT) throw_errno(d);
    // MON gets no mode of its own: it lies inside the private work folder.
    C::makedirs(MON(), 0777);
    // EEXIST is accepted because another process may have made the folder since the first attempt.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(d);
    return d;
}

Json rj(const Json& sid, const std::string& name, const Json& def) { return C::read_json(mdir(sid) + "/" + name, def); }

namespace {

// Whether path is already root's 0600 file holding exactly text.
bool holds(const std::string& path, const std::string& text) {
    // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps a FIFO at this path from
    // blocking the open until a writer comes. Both cases end in false, so wj writes the file anew.
    C::Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sb;
    if (!f || ::fstat(f.fd, &sb) != 0 || !S_ISREG(sb.st_mode) || (sb.st_mode & 07777) != 0600 ||
        (std::size_t)sb.st_size != text.size())
        return false;
    std::string have(text.size(), '\0');
    std::size_t got = 0;
    while (got < have.size()) {
        const ssize_t n = ::read(f.fd, have.data() + got, have.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means the file shrank after fstat; counting that as a mismatch also keeps
        // the loop from spinning.
        if (n <= 0) return false;
        got += (std::size_t)n;
    }
    return have == text;
}

}  // namespace

// A file that holds the text already is left as it is: a run changes few of
// an app's files, and every rewrite costs the minute's pass two disk syncs.
void wj(const Json& sid, const std::string& name, const Json& data) {
    const std::string path = mdir(sid) + "/" + name;
    const std::string text = text::json_file_text(data);
    if (!holds(path, text)) C::write_json_text(path, text);
}

Json& settings(Json& st) {
    // A missing key is refused first because operator[] below would add a null "settings" entry to
    // the caller's state.
    if (!st.is_object() || !st.contains("settings")) throw KeyError("settings");
    Json& s = st["settings"];
    if (!s.is_object()) throw UserError("the state's settings are not an object");
    if (!s.contains("alerts")) s["alerts"] = DEFAULT_ALERTS();
    Json& al = s["alerts"];
    if (!al.is_object()) throw UserError("the alert settings are not an object");
    if (!al.contains("events")) al["events"] = Json::object();
    Json& ev = al["events"];
    if (!ev.is_object()) throw UserError("the alert events are not an object");
    for (const auto& [k, label] : EVENTS())
        if (!ev.contains(k)) ev[k] = true;
    if (!al.contains("channels")) al["channels"] = Json::array();
    if (!al.contains("webhook")) al["webhook"] = "";
    return al;
}

Json app_cfg(const Json& a) {
    Json cfg = DEFAULT_MON();
    if (a.is_object()) {
        auto m = a.find("monitor");
        if (m != a.end() && m->is_object())
            for (auto it = m->begin(); it != m->end(); ++it) cfg[it.key()] = *it;
    }
    return cfg;
}

}  // namespace qm::monitor
