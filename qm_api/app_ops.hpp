// The actions of one managed app's everyday pages: its .env (read, save with
// history and the configuration cache rebuilt, earlier versions, a first
// .env from the example), Artisan (one-click and custom commands as jobs,
// report-only commands while the panel waits), the failed queue jobs,
// maintenance mode, and its logs. They read the state without the lock,
// write no state and no action-log line.
#pragma once
#include <string>

#include "qm_api/frame.hpp"

namespace qm::api {

// --- .env ---
QM_API Json env_read(Request& get);
// A success once .env and its history version are written: a cache rebuild
// that cannot be made is told at the end of the message.
QM_API Json env_save(Request& get);
QM_API Json env_version(Request& get);
QM_API Json env_from_example(Request& get);

// --- Artisan ---
QM_API Json artisan(Request& get);
QM_API Json artisan_quick(Request& get);

// --- queue and maintenance ---
QM_API Json queue_failed_action(Request& get);
// The bypass secret goes to Artisan on its command line and back in the
// reply's address; no text the system keeps or shows otherwise holds it.
QM_API Json maintenance(Request& get);

// --- logs ---
QM_API Json logs_list(Request& get);
QM_API Json log_read(Request& get);
QM_API Json log_clear(Request& get);

// The app's logs as listed (Laravel's 30 newest regular .log files, each
// worker's, the scheduler's, the website's two nginx logs), "path"
// included. a: the app record, site: its website, sid: its site id.
QM_API Json log_files(const Json& a, const Json& site, const std::string& sid);
// The path of the listed log whose key is key (null reads as ""); UserError
// "Unknown log." for any other key.
QM_API std::string log_path(const std::string& sid, const Json& key);

}  // namespace qm::api
