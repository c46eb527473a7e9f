// Queue workers that follow their backlog: once a minute the upkeep reads
// how many jobs wait in a worker's queues (the app's own queue:monitor) and
// grows the worker at once to what the backlog needs, or shrinks it by one
// after three low readings in a row. The low readings between minutes are
// kept in the counters file, keyed "<site id>:<worker id>".
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/run.hpp"

namespace qm::procs {

using qm::Json;
using qm::common::SiteInfo;

// Seconds the readings of one upkeep pass take in all.
inline constexpr int READINGS_S = 20;

// Jobs waiting in the worker's queues, summed over the sizes queue:monitor
// prints; nullopt when it fails or prints none. Runs as the site user, 60 s.
QM_API std::optional<long long> queue_size(const SiteInfo& site, const std::string& d, const std::string& user,
                                           const std::string& php, const Json& w);
// The command queue_size runs in the app folder d, and what its result says.
QM_API std::vector<std::string> queue_command(const std::string& d, const Json& w);
QM_API std::optional<long long> backlog(const qm::common::CommandResult& r);

// The backlog readings of one upkeep pass, run side by side. The pass starts
// the reading of every worker it will scale before it walks the apps, and
// each worker's step takes its own in its turn, so readings that never answer
// cost the pass READINGS_S once, however many there are. Each is the command
// queue_size runs, as the site user; one not done READINGS_S after the set
// was made is ended with its whole process group and fails as a reading
// that timed out.
class QM_API Readings {
public:
    explicit Readings(const Json& limit = READINGS_S);
    ~Readings();   // what was not taken is ended
    Readings(const Readings&) = delete;
    Readings& operator=(const Readings&) = delete;

    // Starts the reading of worker wid of the app in folder d, unless one
    // was started for it already. What fails before the command starts (the
    // worker's queue, the account) is kept and raised by take().
    void start(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php,
               const Json& wid, const Json& w);
    // The started reading's backlog, as queue_size gives it; once per start.
    std::optional<long long> take(const SiteInfo& site, const Json& wid);
    // The site's readings not taken are ended: their steps will not run.
    void drop(const Json& site_id);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// One minute's step for one worker: changes w (processes, last_size) and
// low_counts in place, applies the new count without restarting running
// instances and logs the change. nullopt when the backlog could not be
// read (nothing changes then). When applying fails, processes and the
// counter get back their values before the call and the failure is raised.
// With readings, the backlog is the worker's reading there (started now
// when it was not yet); without, queue_size's.
QM_API std::optional<long long> autoscale(const SiteInfo& site, const Json& a, const std::string& user,
                                          const std::string& php, const Json& wid, Json& w, Json& low_counts,
                                          Readings* readings = nullptr);

// WORK/autoscale.json, its map (empty on any failure) and its writing.
QM_API std::string counters_file();
QM_API Json load_counters();
QM_API void save_counters(const Json& counts);

}  // namespace qm::procs
