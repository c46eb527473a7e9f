// How one worker is doing, from systemd's view of its known instances. Read
// only: one list-units and one show naming every instance, however many
// instances the worker has.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::procs {

using qm::Json;

// {status: stopped|running|partly|down, running, procs: [{n, state, sub,
// restarts, since, pid}]}; only enabled and processes of w are read.
QM_API Json worker_status(const Json& site_id, const Json& wid, const Json& w);

// Properties of each unit from `systemctl show` output naming them in this
// order: blocks separated by an empty line, each matched to its unit by Id
// (by position when a block has none).
QM_API std::vector<Json> parse_show(const std::string& out, const std::vector<std::string>& units);

}  // namespace qm::procs
