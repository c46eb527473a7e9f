// Saving an app's .env from the panel's editor: the previous text becomes a
// version in the app's history (ENV_HIST/<site id>, trimmed to the
// env_versions setting) and the new text replaces the file in one rename.
// Runs as root in a folder the site user controls: the file written is the
// one .env resolves to only when that lies inside the website folder.
#pragma once
#include <memory>
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/locks.hpp"

namespace qm::apps {

// Versions kept when the setting is missing, not a number above 0, or unset.
inline constexpr long long ENV_VERSIONS_DEFAULT = 10;

// Replaces <dir>/.env of the app with text (a final line feed added when it
// has none), owned by user (group from user_ids), mode 0640 for "www" and
// 0600 for a dedicated user; keeps the old text as a 0600 version first.
// True when <dir>/bootstrap/cache/config.php exists afterwards (the caller
// rebuilds the configuration cache). st is only read. Refusals: get_app's,
// and a UserError when .env resolves outside the website folder.
QM_API bool save_env(const Json& st, const Json& site_id, const std::string& text, const std::string& user);

// The app's .env lock (a named lock, "env-<site id>"). A job that moves or
// links .env between the layouts holds it from before it looks at .env until
// the record names the new folder; every save of .env from the panel holds
// it from loading the record to the end of the save, so a save never writes
// where a move has just been. A killed holder leaves nothing behind (flock).
QM_API std::string env_lock(const Json& site_id);
// Where a layout move of the app writes down, before its first change, what
// it is about to do (root's), until the move stands or is taken back. While
// it is there a save refuses: the .env of a move cut short may stand in
// either layout, and the next move puts it back first.
QM_API std::string move_note_path(const Json& site_id);
// How long a save from the panel waits for a layout change of the app.
inline constexpr double ENV_SAVE_WAIT = 5;
// A layout change that holds the app's .env lock waits this long for a save
// (its configuration cache rebuild included) to end.
inline constexpr double ENV_MOVE_WAIT = 150;

// The .env lock held for a save from the panel: waits ENV_SAVE_WAIT seconds,
// then raises UserError "A layout change is running for this app ...", or
// once it has the lock, a UserError when a move was cut short.
class QM_API EnvSaveLock {
public:
    explicit EnvSaveLock(const Json& site_id);
    ~EnvSaveLock();
    EnvSaveLock(const EnvSaveLock&) = delete;
    EnvSaveLock& operator=(const EnvSaveLock&) = delete;

private:
    std::unique_ptr<common::Lock> held_;
};

// settings.env_versions read as the interpreter's int() would; a value that
// is false-like or below 1 counts as ENV_VERSIONS_DEFAULT. A text that is no
// integer is a UserError with int()'s message.
QM_API long long versions_to_keep(const Json& setting);

}  // namespace qm::apps
