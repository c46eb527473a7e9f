// The work folders, the JSON file store and the state file. state.json is the
// one shared record of managed apps and server settings: read freely with
// load_state, changed only through update_state under the "state" lock.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

QM_API void ensure_dirs();

// Atomic write in the JSON file format; mode 0600 when secret.
QM_API void write_json(const std::string& path, const Json& data, bool secret = true);
// The JSON value the file holds, or def on any failure to open, read, decode or parse.
QM_API Json read_json(const std::string& path, const Json& def = nullptr);
QM_API std::optional<Json> try_read_json(const std::string& path);

QM_API Json load_state();
QM_API void save_state(const Json& st);

// Runs fn on the freshly read state under the lock and saves what fn left in
// it; fn's result is handed back. When fn throws, nothing is saved.
QM_API Json update_state(const std::function<Json(Json&)>& fn);

// Fills in the members load_state guarantees (apps, settings and its defaults).
QM_API void state_defaults(Json& st);

}  // namespace qm::common
