// The work folders, the JSON file store and the state file. state.json is the
// one shared record of managed apps and server settings: read freely with
// load_state, changed only through update_state under the "state" lock.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

QM_API void ensure_dirs();

// Atomic write in the JSON file format; mode 0600 when secret.
QM_API void write_json(const std::string& path, const Json& data, bool secret = true);
// The JSON value the file holds, or def on any failure to open, read, decode or parse.
QM_API Json read_json(const std::string& path, const Json& def = nullptr);
QM_API std::optional<Json> try_read_json(const std::string& path);
// The two halves of those for callers that build or read the value
// themselves (the Python edge): the bytes of a JSON file, nullopt on any
// failure to open or read it; an atomic write of JSON file text.
QM_API std::optional<std::string> read_json_bytes(const std::string& path);
// The same in this thread's reading buffer, valid until the thread reads
// through it again (read_json, try_read_json, read_json_view).
QM_API std::optional<std::string_view> read_json_view(const std::string& path);
QM_API void write_json_text(const std::string& path, const std::string& text, bool secret = true);
// The room this thread makes JSON file texts in (KeptText), kept from file to file.
QM_API std::string& json_text_room();

QM_API Json load_state();
QM_API void save_state(const Json& st);
QM_API void save_state_text(const std::string& text);

// Runs fn on the freshly read state under the lock and saves what fn left in
// it; fn's result is handed back. When fn throws, nothing is saved.
QM_API Json update_state(const std::function<Json(Json&)>& fn);

// The same locked read-modify-write for a state held in another form: edit
// gets the file's bytes (nullopt when there is no file; valid until edit
// returns or reads the state again), sets damaged when they do not hold a
// JSON object, and puts the file text to save in text (empty, with room kept
// from earlier updates). A file that exists but cannot be read fails before
// edit runs; a damaged one is set aside just before the save; when edit
// throws, nothing is saved.
using StateEdit = std::function<void(std::optional<std::string_view> bytes, bool& damaged, std::string& text)>;
QM_API void update_state_text(const StateEdit& edit);

// Fills in the members load_state guarantees (apps, settings and its defaults).
QM_API void state_defaults(Json& st);

}  // namespace qm::common
