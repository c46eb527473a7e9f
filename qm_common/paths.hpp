// Fixed paths of the system and of the host panel. Each absolute path is its
// documented value prefixed by QUILLMOOR_ROOT, read once when the library
// loads (unset in production), so tests and the demo run inside a folder.
#pragma once
#include <string>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

QM_API const std::string& root();                 // "" in production
QM_API std::string rooted(const std::string& abs);  // root() + abs

// A time limit in seconds: dflt, or under a test root the number in the
// environment variable env (never in production).
QM_API Json limit_knob(const char* env, int dflt);

struct QM_API Paths {
    std::string PANEL, PLUGIN, PY, WORK, STATE_FILE, JOBS, ENV_HIST, LOCK_DIR, LOG_FILE,
        TOOLS, BIN, COMPOSER_PHAR, HOMES, APP_LOGS, NGX_VHOST, NGX_BIN, REWRITE_DIR,
        PHP_BASE, SI_STATE, UNIT_DIR, SYSTEMD_RUN_DIR;
};
QM_API const Paths& paths();

inline constexpr const char* SLICE = "quillmoor.slice";
inline constexpr const char* SAFE_NAME_RE = "^[A-Za-z0-9_.\\-]+$";
inline constexpr const char* LARAVEL_REWRITE =
    "location / {\n    try_files $uri $uri/ /index.php$is_args$query_string;\n}\n";

}  // namespace qm::common
