#include "runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "qm_apps/apps.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/state.hpp"
#include "stop.hpp"
#include "qm_monitor/alerts.hpp"
#include "store.hpp"
#include "convert_jobs.hpp"
#include "create.hpp"
#include "deploy_jobs.hpp"
#include "release_job.hpp"
#include "snapshot_jobs.hpp"
#include "staging_jobs.hpp"
#include "tool_jobs.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace A = qm::apps;
namespace M = qm::monitor;

using qm::text::text_of;

namespace {

// What the interpreter raises when a record vanished under the runner.
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bodies by kind; an unknown kind fails the job with the missing name.
const std::vector<std::pair<std::string, Body>>& table() {
    static const std::vector<std::pair<std::string, Body>> t{
        {"create", &do_create},
        {"artisan", &do_artisan},
        {"composer", &do_composer},
        {"composer_setup", &do_composer_setup},
        {"exts", &do_exts},
        {"octane_install", &do_octane_install},
        {"snapshot", &do_snapshot},
        {"restore_db", &do_restore_db},
        {"staging_create", &do_staging_create},
        {"staging_refresh", &do_staging_refresh},
        {"deploy", &do_deploy},
        {"release", &do_release},
        {"rollback", &do_rollback},
        {"convert", &do_convert},
        {"unconvert", &do_unconvert},
    };
    return t;
}

thread_local std::vector<std::string> unwound;

// --- stop signals -----------------------------------------------------------
// The group of the command being run; set as soon as its first process
// exists (spawn blocks every signal until then), so a stop signal at any
// moment, its start included, reaches it before the runner ends.
volatile sig_atomic_t g_current = 0;
volatile sig_atomic_t g_stopping = 0;   // a stop signal arrived
volatile sig_atomic_t g_held = 0;       // StopHolds open

void die() {
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
}

// The running command's whole group ends before the runner does, and so do
// the groups of the site users' commands whose output it reads: a command
// that ignores SIGTERM gets SIGKILL after a short grace, so that once the
// runner is gone nothing of the job runs on.
void end_command() {
    pid_t groups[1 + C::WATCHED_MOST];
    int n = 0;
    if (const pid_t p = g_current; p > 0) groups[n++] = p;
    n += C::watched_groups(groups + n, C::WATCHED_MOST);
    if (n > 0) end_groups(groups, n, STOP_GRACE);
}

void on_term(int) {
    g_stopping = 1;
    if (g_held) return;   // the hold's end stops the runner
    end_command();
    die();   // the record is the canceller's to write
}

void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

std::string trace_text(const std::string& kind, const std::string& msg) {
    std::string t = "Traceback (most recent call last):\n  File \"qm_jobs\", in run\n";
    for (auto it = unwound.rbegin(); it != unwound.rend(); ++it) t += "  File \"qm_jobs\", in " + *it + "\n";
    t += kind;
    if (!msg.empty()) t += ": " + msg;
    return t;
}

bool shown_without_trace(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const qm::JobError&) {
        return true;
    } catch (const qm::UserError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string what_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

// The alert of a failed deploy names the release a failed health check
// switched back to.
void deploy_alert(const Json& job, const std::string& msg) {
    static const qm::Regex rolled("rolled back to (\\d{8}-\\d{6})");
    auto m = rolled.find(msg);
    const Json none;
    M::deploy_failed(job.contains("site_id") ? job["site_id"] : none, job.contains("title") ? job["title"] : none,
                     msg, m ? Json(m->str(1)) : none);
}

Json reread(const std::string& jid) {
    Json j = get(jid);
    if (!j.is_object()) throw TypeError("'NoneType' object does not support item assignment");
    return j;
}

}  // namespace

std::string kind_name(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const qm::JobError&) {
        return "JobError";
    } catch (const qm::UserError&) {
        return "ValueError";
    } catch (const qm::LockBusy&) {
        return "LockBusy";
    } catch (const qm::KeyError&) {
        return "KeyError";
    } catch (const qm::TimeoutError&) {
        return "TimeoutError";
    } catch (const qm::OsError& x) {
        switch (x.err) {
            case ENOENT: return "FileNotFoundError";
            case EACCES: case EPERM: return "PermissionError";
            case EEXIST: return "FileExistsError";
            case ENOTDIR: return "NotADirectoryError";
            case EISDIR: return "IsADirectoryError";
            default: return "OSError";
        }
    } catch (const TypeError&) {
        return "TypeError";
    } catch (const nlohmann::json::exception&) {
        return "TypeError";
    } catch (...) {
        return "RuntimeError";
    }
}

Frame::Frame(const char* n) : name(n), uncaught(std::uncaught_exceptions()) {}
Frame::~Frame() {
    if (std::uncaught_exceptions() > uncaught) {
        if (unwound.size() > 64) unwound.clear();   // outside the runner nobody reads them
        unwound.emplace_back(name);
    }
}

CommandScope::CommandScope() = default;

void CommandScope::started(pid_t pgid) {
    g_current = pgid;
    if (g_stopping && !g_held) {
        end_command();
        die();
    }
}

CommandScope::~CommandScope() {
    if (g_stopping && !g_held) {
        // The leader may have ended on the signal while others of its group live on.
        end_command();
        die();
    }
    g_current = 0;
}

StopHold::StopHold() { g_held = g_held + 1; }

StopHold::~StopHold() {
    g_held = g_held - 1;
    if (g_held == 0 && g_stopping) {
        end_command();
        die();
    }
}

bool stop_requested() { return g_stopping != 0; }

Body body_of(const std::string& kind) {
    for (const auto& [k, b] : table())
        if (k == kind) return b;
    return nullptr;
}

C::Fd logf(const Json& job) {
    const std::string path = lpath(id_of(job));
    C::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!f) throw_errno(path);
    if (::lseek(f.fd, 0, SEEK_END) < 0) throw_errno(path);
    return f;
}

void say_left_out(const std::string& jid, std::uint64_t bytes) {
    if (bytes)
        say(jid, "\n... " + std::to_string(bytes) + " bytes of output left out (the job log is capped at " +
                     std::to_string(LOG_CAP >> 20) + " MiB)");
}

JobContext ctx(const Json& job) {
    Frame f("_ctx");
    JobContext c;
    c.st = C::load_state();
    const Json site_id = job.is_object() && job.contains("site_id") ? job["site_id"] : Json(nullptr);
    A::AppContext a = A::app_ctx(c.st, site_id);
    c.rec = a.rec;
    c.site = std::move(a.site);
    c.dir = std::move(a.dir);
    c.user = std::move(a.user);
    c.php = std::move(a.php);
    C::ensure_wrappers(c.php);
    return c;
}

void run(const std::string& jid) {
    if (!get(jid).is_object()) return;
    Json job;
    {
        C::Fd held = lock_log(jid);   // against a cancel marking it meanwhile
        job = get(jid);
        if (!job.is_object()) return;
        // A record that is already final (cancelled before the runner began) is not run.
        auto st = job.find("status");
        if (st != job.end() && (*st == "done" || *st == "failed")) return;
        job["status"] = "running";
        job["pid"] = (long long)::getpid();
        // what tells a cancel that the pid still names this runner
        if (ProcStat me; proc_stat(::getpid(), me)) job["pid_start"] = me.start;
        job["started"] = now_s();
        save(job);
    }
    ::setpgid(0, 0);
    install_stop_handler();

    const std::string type = job.contains("type") ? text_of(job["type"]) : "None";
    Json fresh;
    std::exception_ptr failure;
    unwound.clear();
    try {
        const std::string name = "_do_" + type;
        Body body = body_of(type);
        if (!body) throw qm::KeyError(name);
        Json result;
        {
            Frame f(name.c_str());
            result = body(job);
        }
        fresh = reread(jid);
        fresh["status"] = "done";
        fresh["result"] = std::move(result);
        fresh["ended"] = now_s();
        say(jid, "\nDone.");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::string msg = what_of(failure);
        fresh = reread(jid);
        fresh["status"] = "failed";
        fresh["error"] = msg;
        fresh["ended"] = now_s();
        say(jid, "\nFAILED: " + msg);
        if (type == "deploy" || type == "release") deploy_alert(job, msg);
        if (!shown_without_trace(failure)) say(jid, text::last(trace_text(kind_name(failure), msg), 3000));
    }
    blank_params(fresh);   // the body has read its passwords by now
    save(fresh);
    const std::string err = fresh.contains("error") ? text_of(fresh["error"]) : "";
    C::log("job " + jid + " " + type + " " + text_of(fresh["status"]) + " " + err);
}

}  // namespace qm::jobs
