/*
 * Works out the fixed paths, each absolute one with an optional prefix from the environment in
 * front. The prefix and the table are function-local statics, built once, and the table is forced
 * into being at load, so a later change of the variable has no effect.
 */
#include "paths.hpp"

#include <cstdlib>

#include "pytext.hpp"

namespace qm::common {

namespace {
std::string read_root() {
    const char* r = std::getenv("QUILLMOOR_ROOT");
    // An unset variable counts as empty. Trailing slashes go because rooted() appends paths that
    // begin with one: "/tmp/t/" becomes "/tmp/t", and "/" alone becomes empty, the same as unset.
    std::string s = r ? r : "";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

const std::string& root() {
    static const std::string r = read_root();
    return r;
}

std::string rooted(const std::string& abs) { return root() + abs; }

Json limit_knob(const char* env, int dflt) {
    if (!root().empty())
        if (const char* t = std::getenv(env)) {
            // Tried as an integer first, so a whole number stays one in the Json; text that is
            // neither falls through to dflt.
            if (auto i = text::try_int(t)) return *i;
            if (auto v = text::try_float(t)) return *v;
        }
    return dflt;
}

const Paths& paths() {
    static const Paths p = [] {
        Paths p;
        // PANEL, WORK and TOOLS must be set before the members built from them.
        p.PANEL = rooted("/www/server/panel");
        p.PLUGIN = p.PANEL + "/plugin/quillmoor";
        p.PY = p.PANEL + "/pyenv/bin/python3";
        p.WORK = rooted("/www/backup/quillmoor");
        p.STATE_FILE = p.WORK + "/state.json";
        p.JOBS = p.WORK + "/jobs";
        p.ENV_HIST = p.WORK + "/env_history";
        p.LOCK_DIR = p.WORK + "/locks";
        p.LOG_FILE = p.WORK + "/actions.log";
        p.TOOLS = rooted("/www/server/quillmoor");
        p.BIN = p.TOOLS + "/bin";
        p.COMPOSER_PHAR = p.BIN + "/composer.phar";
        p.HOMES = p.TOOLS + "/home";
        p.APP_LOGS = p.TOOLS + "/logs";
        p.NGX_VHOST = p.PANEL + "/vhost/nginx";
        p.NGX_BIN = rooted("/www/server/nginx/sbin/nginx");
        p.REWRITE_DIR = p.PANEL + "/vhost/rewrite";
        p.PHP_BASE = rooted("/www/server/php");
        p.SI_STATE = rooted("/www/backup/site_isolation/state.json");
        p.UNIT_DIR = rooted("/etc/systemd/system");
        p.SYSTEMD_RUN_DIR = rooted("/run/systemd/system");
        return p;
    }();
    return p;
}

// Read the root at load, as the module constants are fixed from then on.
static const bool loaded = (paths(), true);

}  // namespace qm::common
