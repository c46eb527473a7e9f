// The alert outbox as the pass and the sender read it: one batch (alert
// lines, perhaps a counts line last, damaged or cut anywhere) and the marks
// beside it. What waits per app must be a count the batch can hold, and the
// sender must deliver each alert that no mark says was sent exactly once,
// and leave nothing behind. Input: the batch, NUL, the marks, NUL, the
// batch's name (its characters beyond [0-9a-z-] left out, cut to fit).
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>

#include "fuzz.hpp"

#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_monitor/outbox.hpp"

using namespace qm::fuzz;
namespace C = qm::common;
namespace M = qm::monitor;
namespace T = qm::text;

namespace {

std::size_t alert_lines(const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(" alert: ", at)) != std::string::npos; ++at) ++n;
    return n;
}

void put(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), (std::streamsize)data.size());
    QM_FUZZ_CHECK(f.good(), "cannot write " + path);
}

std::string name_of(std::string_view raw) {
    std::string n;
    for (char c : raw)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-') n += c;
    if (n.empty()) n = "0";
    return n.substr(0, 200);
}

// The lines marked sent as the format says: "+" (or, of an earlier version,
// nothing) before the line number, then a space; a cut last line is none.
std::set<unsigned long> marked(std::string_view marks) {
    std::set<unsigned long> done;
    for (std::size_t at = 0, end; (end = marks.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view l = marks.substr(at, end - at);
        if (!l.empty() && l[0] == '+') l.remove_prefix(1);
        unsigned long n = 0;
        const auto [p, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
        if (ec == std::errc() && p != l.data() && p < l.data() + l.size() && *p == ' ') done.insert(n);
    }
    return done;
}

// What the action log says of the alerts of the batch that no mark says were
// sent: lines that are JSON objects with a text title and msg (the counts
// line is none); the count of " alert: " in its lines.
std::size_t unsent(std::string_view batch, const std::set<unsigned long>& done) {
    std::size_t n = 0;
    unsigned long i = 0;
    for (std::size_t at = 0; at < batch.size(); ++i) {
        std::size_t end = batch.find('\n', at);
        if (end == std::string_view::npos) end = batch.size();
        const std::optional<qm::Json> j = T::json_loads(batch.substr(at, end - at));
        at = end + 1;
        if (done.count(i) || !j || !j->is_object()) continue;
        auto t = j->find("title"), m = j->find("msg");
        if (t != j->end() && t->is_string() && m != j->end() && m->is_string())
            n += alert_lines("0000-00-00 00:00:00 alert: " + t->get<std::string>() + "\n");
    }
    return n;
}

void clear(const std::string& dir) {
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] && (e->d_name[1] != '.' || e->d_name[2])))
                ::unlink((dir + "/" + e->d_name).c_str());
        ::closedir(d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        root();
        C::ensure_dirs();
        C::write_json(C::paths().STATE_FILE, qm::Json{{"apps", qm::Json::object()}, {"settings", qm::Json::object()}});
        return true;
    }();
    (void)ready;
    std::string_view in = bytes(data, size);
    const std::string_view batch = field(in), marks = field(in);
    const std::string stem = name_of(in), dir = M::OUTBOX();
    make_dirs(dir);
    clear(dir);
    put(dir + "/" + stem + ".batch", batch);
    if (!marks.empty()) put(dir + "/" + stem + ".sent", marks);
    ::unlink(C::paths().LOG_FILE.c_str());

    long long total = 0;
    for (const auto& [app, n] : M::waiting_per_app()) {
        QM_FUZZ_CHECK(n > 0, "an app with " + std::to_string(n) + " waiting");
        QM_FUZZ_CHECK(n <= (long long)batch.size() - total, "more waiting than the batch can hold");
        total += n;
    }

    const std::size_t want = unsent(batch, marked(marks));
    M::send_queued();
    std::string log;
    if (std::optional<std::string> l = C::read_file_if_exists(C::paths().LOG_FILE)) log = *l;
    const std::size_t sent = alert_lines(log);
    QM_FUZZ_CHECK(sent == want, "sent " + std::to_string(sent) + " of " + std::to_string(want));
    QM_FUZZ_CHECK(M::waiting_per_app().empty(), "alerts wait after the sender");
    return 0;
}
