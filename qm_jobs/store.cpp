#include "store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/state.hpp"
#include "step.hpp"
#include "stop.hpp"

namespace qm::jobs {
namespace C = qm::common;

const std::vector<std::string>& TYPES() {
    static const std::vector<std::string> t{
        "create", "artisan", "composer", "deploy", "exts", "composer_setup", "release", "convert",
        "unconvert", "rollback", "snapshot", "restore_db", "octane_install", "staging_create", "staging_refresh"};
    return t;
}

bool known_type(const std::string& kind) {
    for (const auto& t : TYPES())
        if (t == kind) return true;
    return false;
}

std::string jpath(const std::string& jid) { return C::paths().JOBS + "/" + jid + ".json"; }
std::string lpath(const std::string& jid) { return C::paths().JOBS + "/" + jid + ".log"; }

bool valid_id(const Json& jid) {
    static const Regex re(ID_RE);
    if (!jid.is_string()) return false;
    const std::string& s = jid.get_ref<const std::string&>();
    return !s.empty() && re.fullmatch(s).has_value();
}

Json get(const Json& jid) {
    if (!valid_id(jid)) return nullptr;
    auto j = C::try_read_json(jpath(jid.get<std::string>()));
    if (!j || !j->is_object()) return nullptr;
    return std::move(*j);
}

std::string id_of(const Json& job) {
    if (!job.is_object()) return "";
    auto it = job.find("id");
    return it != job.end() && it->is_string() ? it->get<std::string>() : "";
}

void save(const Json& job) {
    if (!job.is_object() || !job.contains("id")) throw qm::KeyError("id");
    C::write_json(jpath(id_of(job)), job);
}

void blank_params(Json& job) {
    if (!job.is_object()) return;
    if (auto it = job.find("params"); it != job.end()) blank_passwords(*it);
}

void forget_passwords(const std::string& jid) {
    Json j = get(jid);
    if (!j.is_object()) return;
    blank_params(j);
    save(j);
}

Json for_reply(Json job) {
    if (!job.is_object()) return job;
    blank_params(job);
    auto mask = [](Json& v) {
        if (v.is_string()) v = mask_credentials(v.get<std::string>());
    };
    if (auto p = job.find("params"); p != job.end() && p->is_object())
        if (auto r = p->find("repo"); r != p->end()) mask(*r);
    if (auto t = job.find("title"); t != job.end()) mask(*t);
    return job;
}

void say(const std::string& jid, const std::string& msg) {
    std::string line = msg;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    line += '\n';
    const std::string path = lpath(jid);
    C::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!f || !C::append_whole(f.fd, line)) throw_errno(path);
}

C::Fd lock_log(const std::string& jid) {
    const std::string path = lpath(jid);
    C::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f) return f;
    while (::flock(f.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return f;
}

bool alive(const Json& job) {
    if (!job.is_object()) return false;
    auto st = job.find("status");
    if (st == job.end() || !st->is_string() || (*st != "queued" && *st != "running")) return false;
    auto pid = job.find("pid");
    if (pid != job.end() && text::truthy(*pid)) {
        // Only a whole positive number names a process; anything else is gone.
        if (!pid->is_number_integer()) return false;
        long long p = pid->get<long long>();
        if (p <= 0 || p > 0x7fffffff) return false;
        if (auto same = runner_by_start(job, (pid_t)p)) return *same;
        return ::kill((pid_t)p, 0) == 0;
    }
    double created = 0;
    auto c = job.find("created");
    if (c != job.end() && c->is_number()) created = c->get<double>();
    return now_f() - created < 120;
}

std::optional<bool> runner_by_start(const Json& job, pid_t pid) {
    auto start = job.find("pid_start");
    if (start == job.end()) return std::nullopt;
    ProcStat ps;
    if (!proc_stat(pid, ps) || ps.state == 'Z' || ps.state == 'X') return false;
    return start->is_number_integer() && start->get<long long>() >= 0 &&
           start->get<unsigned long long>() == ps.start;
}

void blank_passwords(Json& v) {
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "password") *it = "";
            else blank_passwords(*it);
        }
    } else if (v.is_array()) {
        for (auto& e : v) blank_passwords(e);
    }
}

}  // namespace qm::jobs
