/*
 * Writes, removes and reports on the cron file behind an app's scheduler. The cron line and the
 * status are tied together by a stamp file: the command stores the current time there before it
 * starts Artisan, and scheduler_status compares that time with the clock. apply_scheduler prepares
 * the log folder first, because the stamp and the log both go there.
 */
#include "scheduler.hpp"

#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "names.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"
#include "unit_text.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

namespace {

// cron ends a command at an unescaped "%"
std::string cron_escape(const std::string& s) {
    // Applied after quote: cron turns "\%" back into "%" before the shell reads the line, so a
    // folder "a%b" written as "a\%b" arrives intact.
    std::string out;
    for (char c : s) {
        if (c == '%') out += '\\';
        out += c;
    }
    return out;
}

std::string name_of(const SiteInfo& site) {
    const Json& n = need(site, "name");
    return n.is_string() ? n.get<std::string>() : T::py_str(n);
}

}  // namespace

std::string cron_text(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php) {
    const Json site_id = need(site, "id");
    const std::string name = name_of(site);
    // A line break in one of these would start a new line in the cron file, which cron could read
    // as another job.
    check_one_line(d, "the app folder");
    check_one_line(name, "the site name");
    check_one_line(user, "the site user");
    const std::string wrappers = C::ensure_wrappers(php);
    const std::string logp = schedule_log(site_id), stamp = schedule_stamp(site_id);
    const std::string home = C::user_home(user);
    std::string t;
    t += "# Quillmoor scheduler for " + name + " (managed by the aaPanel plugin; edits are overwritten)\n";
    t += "SHELL=/bin/sh\n";
    t += "PATH=" + wrappers + ":/usr/local/bin:/usr/bin:/bin\n";
    t += "HOME=" + home + "\n";
    // The parts are chained with &&, so a missing app folder leaves the stamp old and the status
    // turns late. The stamp tells that a run started, not that it succeeded.
    t += "* * * * * " + user + " cd " + cron_escape(quote(d)) + " && date +\\%s > " + cron_escape(quote(stamp)) +
         " && php artisan schedule:run >> " + cron_escape(quote(logp)) + " 2>&1\n";
    return t;
}

void apply_scheduler(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php,
                     const Json& enabled) {
    const std::string path = cron_file(need(site, "id"));
    if (!T::truthy(enabled)) {
        // A file that is already gone counts as removed, so switching off twice works.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno, path);
        return;
    }
    // without cron's folder the write would fail naming its temporary file
    if (!C::is_dir(CRON_DIR())) throw CommandError("cron is not installed: " + CRON_DIR() + " is missing");
    // Must come before the cron file: without this folder the stamp's redirection fails and
    // Artisan is not started.
    qm::apps::ensure_log_dir(need(site, "id"), user);
    write_if_changed(path, cron_text(site, d, user, php), 0644);
}

Json scheduler_status(const Json& site_id, const Json& enabled) {
    // Stays 0 when the stamp is absent, unreadable or not a number, which reports as "waiting".
    long long last = 0;
    try {
        // the user's own folder: a FIFO or a link there is no stamp
        if (const auto raw = C::read_confined(schedule_stamp(site_id), 4096))
            if (auto n = T::try_int(T::strip(T::decode_utf8(*raw)))) last = *n;
    } catch (const OsError&) {
    }
    C::RunOpts o;
    // pgrep exits nonzero when it finds no process; that is an answer here, not an error.
    o.check = false;
    o.timeout = 10;
    const C::CommandResult r = C::run({"sh", "-c", "pgrep -x cron || pgrep -x crond"}, o);
    const bool cron_running = !T::strip(r.out).empty();
    const bool on = T::truthy(enabled);
    std::string status;
    if (!on) status = "off";
    else if (last == 0) status = "waiting";
    else {
        const double now = C::now_f();
        // Runs are a minute apart, so 150 seconds tolerates two missed ones: a stamp 149 seconds
        // old is "ok", one of 150 is "late".
        status = now - (double)last < 150 ? "ok" : "late";
    }
    return Json{{"enabled", on}, {"last", last}, {"status", status}, {"cron_running", cron_running},
                {"installed", C::exists(cron_file(site_id))}};
}

}  // namespace qm::procs
