// The worker record: one queue worker, Horizon, Reverb or Octane server, or
// custom daemon of an app, stored under its id in the app record's "workers".
// clean_worker turns what the administrator submits into a complete, valid
// record; the worker save action calls it under the state lock, so the ports
// it picks are read from the state about to be saved.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::procs {

using qm::Json;

inline constexpr const char* CRON_DIR_DEFAULT = "/etc/cron.d";
inline constexpr int UNITS_V = 5;
inline constexpr long long PORT_BASE = 47900;
inline constexpr const char* QUEUE_RE = R"(^[A-Za-z0-9_.,:\-]{1,200}$)";
inline constexpr const char* CONN_RE = R"(^[A-Za-z0-9_\-]{0,50}$)";

QM_API const std::vector<std::string>& KINDS();           // queue, horizon, reverb, octane, custom
QM_API const std::vector<std::string>& OCTANE_SERVERS();  // frankenphp, swoole, roadrunner
// The defaults of every record, keys in record order (a fresh copy each call).
QM_API Json WORKER_DEFAULTS();

// Rooted fixed paths of this module: CRON_DIR, EXT_DIR (the panel's per-site
// nginx extension folders) and OCTANE_FP_SCRIPT (the FrankenPHP launcher).
QM_API const std::string& CRON_DIR();
QM_API const std::string& EXT_DIR();
QM_API const std::string& OCTANE_FP_SCRIPT();

// A complete, valid record from the submitted raw object laid over old (the
// stored record, or null for a new worker). st gives the ports in use; the
// worker's own (site_id, wid) does not count. UserError with the text the
// administrator sees; the arguments are not changed.
QM_API Json clean_worker(const Json& raw, const Json& old = nullptr, const Json& st = nullptr,
                         const Json& site_id = nullptr, const Json& wid = nullptr);

// Ports held by worker records of every app in st, but the one worker
// (except_site, except_wid), both compared as texts.
QM_API std::set<long long> used_ports(const Json& st, const Json& except_site = nullptr,
                                      const Json& except_wid = nullptr);

// The truth of a submitted switch: str(v).lower() in 1, true, on, yes.
QM_API bool b(const Json& v);
// A deep copy sharing nothing with x.
QM_API Json json_copy(const Json& x);

// A worker id as it goes into names: a text as it is, a number in decimal.
QM_API std::string wid_text(const Json& wid);
// The value as a whole number, for stored record fields (a float cut toward
// zero, a bool as 0/1, decimal text); UserError "<what> must be a number."
QM_API long long whole(const Json& v, const std::string& what);

// obj[key], KeyError 'key' when it is missing (or obj is no object).
QM_API const Json& need(const Json& obj, const char* key);

// UserError unless s is free of CR, LF and NUL: a line break in a unit, cron
// or nginx text would add a line of its own (a second User=, a cron entry
// run as root). what names the value in the message.
QM_API void check_one_line(const std::string& s, const std::string& what);
// check_one_line on every text value of a worker record (and its autoscale).
QM_API void check_record_lines(const Json& w);

}  // namespace qm::procs
