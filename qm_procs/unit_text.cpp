/*
 * Builds the text of a systemd template unit from a worker record. The worker's command passes
 * through three layers: its words are quoted for the shell, the line gets its redirection to the
 * log, and exec_start quotes that whole line again and escapes it for systemd. worker_argv
 * supplies the words for the kinds that are a plain Artisan call; where it returns nullopt,
 * worker_unit_text takes the FrankenPHP launcher or the custom command instead. Values are checked
 * for line breaks before anything is written.
 */
#include "unit_text.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "files.hpp"
#include "names.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/users.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

namespace {

const Json& field(const Json& w, const char* key) { return need(w, key); }

std::string text_field(const Json& w, const char* key) {
    const Json& v = field(w, key);
    return v.is_string() ? v.get<std::string>() : T::py_str(v);
}

// "%d" % value
std::string d_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    if (v.is_number_float() && std::isfinite(v.get<double>())) {
        char buf[64];
        // Truncated first because "%.0f" alone would round: 3.9 gives "3", not "4". Infinity and
        // NaN do not get here and end in the error below.
        std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v.get<double>()));
        return buf;
    }
    const char* type = v.is_string() ? "str" : v.is_null() ? "NoneType" : v.is_array() ? "list" : v.is_object() ? "dict" : "float";
    throw UserError(std::string("%d format: a real number is required, not ") + type);
}

std::string kind_of(const Json& w) {
    auto it = w.find("kind");
    if (it == w.end()) return "queue";
    return it->is_string() ? it->get<std::string>() : T::py_str(*it);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // Steps past the inserted text. Otherwise the "%" just written would be found again and the
    // loop would never end.
    for (size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size()) s.replace(i, from.size(), to);
    return s;
}

}  // namespace

std::string quote(const std::string& s) { return T::shlex_quote(s); }

std::string unit_escape(const std::string& s) { return replace_all(s, "%", "%%"); }

bool has_shell_comment(const std::string& cmd) {
    // The quote character that is open, or 0 outside quotes. Single quotes are tested first
    // because a backslash has no meaning inside them.
    char q = 0;
    for (size_t i = 0; i < cmd.size(); ++i) {
        const char c = cmd[i];
        if (q == '\'') {
            if (c == '\'') q = 0;
        } else if (c == '\\') {
            ++i;   // an escaped character, in double quotes or not
        } else if (q == '"') {
            if (c == '"') q = 0;
        } else if (c == '\'' || c == '"') {
            // From here a "#" is ordinary text until the same quote character closes: "echo a #b"
            // holds a comment, while "echo 'a #b'" and "echo a#b" do not.
            q = c;
        } else if (c == '#' && (i == 0 || std::string_view(" \t;&|()<>").find(cmd[i - 1]) != std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

// In the form for commands with a comment, exec without a program redirects the shell itself, and
// the command after it inherits that output.
std::string custom_line(const std::string& cmd, const std::string& logp) {
    const std::string to_log = ">> " + quote(logp) + " 2>&1";
    // a comment runs to the end of the line: a redirection after it would be part of it
    if (has_shell_comment(cmd)) return "exec " + to_log + "; " + cmd;
    return cmd + " " + to_log;
}

// Quoting comes first and escaping second, as systemd undoes its escapes before the shell sees the
// word. The line "echo $HOME 5%" becomes /bin/sh -c 'echo $$HOME 5%%'.
std::string exec_start(const std::string& line) {
    std::string out = "/bin/sh -c ";
    // systemd reads C escapes, $VARIABLES and %specifiers even inside quotes;
    // a double quote inside the single quotes is taken as it stands
    for (char c : quote(line)) {
        if (c == '\\') out += "\\\\";
        else if (c == '$') out += "$$";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// The words are returned unquoted; worker_unit_text quotes them. "artisan" is a relative path, so
// the command works only from the app folder.
std::optional<std::vector<std::string>> worker_argv(const std::string& php, const Json& w) {
    const std::string P = C::wrapper_dir(php) + "/php";
    const std::string kind = kind_of(w);
    if (kind == "horizon") return std::vector<std::string>{P, "artisan", "horizon"};
    if (kind == "reverb")
        return std::vector<std::string>{P, "artisan", "reverb:start", "--host=127.0.0.1", "--port=" + d_of(field(w, "port"))};
    if (kind == "octane") {
        const std::string server = text_field(w, "server");
        if (server == "frankenphp") return std::nullopt;
        return std::vector<std::string>{P, "artisan", "octane:start", "--server=" + server, "--host=127.0.0.1",
                                        "--port=" + d_of(field(w, "port"))};
    }
    if (kind == "custom") return std::nullopt;
    // Reached by "queue" and by a kind not named above. The options max_jobs, max_time and backoff
    // are left out when zero or empty, yet their keys must exist because field requires them.
    std::vector<std::string> a{P, "artisan", "queue:work"};
    if (T::truthy(field(w, "connection"))) a.push_back(text_field(w, "connection"));
    a.push_back("--queue=" + text_field(w, "queue"));
    a.push_back("--sleep=" + d_of(field(w, "sleep")));
    a.push_back("--tries=" + d_of(field(w, "tries")));
    a.push_back("--timeout=" + d_of(field(w, "timeout")));
    a.push_back("--memory=" + d_of(field(w, "memory")));
    for (auto [key, opt] : {std::pair{"max_jobs", "--max-jobs="}, {"max_time", "--max-time="}, {"backoff", "--backoff="}})
        if (T::truthy(field(w, key))) a.push_back(opt + d_of(field(w, key)));
    return a;
}

std::string octane_launcher_text() {
    // sed adds a default_bind line below the global options placeholder of Octane's own Caddyfile
    // and saves the result as the third argument. The stub's path is relative to the app folder.
    // If sed fails the script stops, so Octane does not start without the binding. The final exec
    // lets PHP take the shell's place and receive its signals.
    return "#!/bin/sh\n"
           "# Quillmoor: start Octane on FrankenPHP bound to 127.0.0.1 (usage: <php> <port> <caddyfile>)\n"
           "sed 's/{$CADDY_GLOBAL_OPTIONS}/{$CADDY_GLOBAL_OPTIONS}\\n\\tdefault_bind 127.0.0.1/' "
           "vendor/laravel/octane/src/Commands/stubs/Caddyfile > \"$3\" || exit 1\n"
           "exec \"$1\" artisan octane:start --server=frankenphp --host=127.0.0.1 --port=\"$2\" --caddyfile=\"$3\"\n";
}

std::string octane_frankenphp_cmd(const std::string& php, const Json& w, const std::string& home,
                                  const Json& site_id, const Json& wid) {
    const Json& port = field(w, "port");
    // Stricter than d_of, which would cut 8000.5 down to 8000; here a fraction is refused.
    if (!port.is_number_integer() && !port.is_number_unsigned() && !port.is_boolean())
        throw UserError("The Octane port must be an integer.");
    check_one_line(home, "the user's home");
    write_if_changed(OCTANE_FP_SCRIPT(), octane_launcher_text(), 0755);
    // Both ids are in the name so that workers sharing a home do not overwrite each other's file.
    // It lies in the user's home because the launcher writes it as that user.
    const std::string caddy = home + "/octane-" + C::site_key(site_id) + "-" + wid_text(wid) + ".Caddyfile";
    return OCTANE_FP_SCRIPT() + " " + quote(C::wrapper_dir(php) + "/php") + " " + d_of(port) + " " + quote(caddy);
}

std::string worker_unit_text(const SiteInfo& site, const std::string& d, const std::string& user,
                             const std::string& php, const Json& wid, const Json& w) {
    const Json site_id = need(site, "id");
    const std::string site_name = need(site, "name").is_string() ? need(site, "name").get<std::string>() : T::py_str(need(site, "name"));
    // A line break in a value would end its unit line and let the rest be read as another
    // directive. The checks precede ensure_wrappers and the launcher, so refused input leaves
    // nothing behind.
    check_one_line(d, "the app folder");
    check_one_line(site_name, "the site name");
    check_one_line(user, "the site user");
    check_one_line(wid_text(wid), "the worker id");
    check_record_lines(w);

    const std::string wrappers = C::ensure_wrappers(php);
    const std::string home = C::user_home(user);
    const std::string logp = worker_log(site_id, wid);
    const auto argv = worker_argv(php, w);
    const std::string kind = kind_of(w);

    std::string line;
    if (argv && !argv->empty()) {
        // exec replaces /bin/sh with PHP, so the unit's main process is the worker itself and gets
        // the stop signal directly.
        line = "exec ";
        for (size_t i = 0; i < argv->size(); ++i) line += (i ? " " : "") + quote((*argv)[i]);
        line += " >> " + quote(logp) + " 2>&1";
    } else if (kind == "octane") {
        line = "exec " + octane_frankenphp_cmd(php, w, home, site_id, wid) + " >> " + quote(logp) + " 2>&1";
    } else {
        line = custom_line(text_field(w, "command"), logp);
    }

    std::string stop;
    // A stop_wait of 0 counts as not set. A queue worker then gets its job timeout plus 10
    // seconds, so a timeout of 60 gives 70 and a running job can end before systemd kills it.
    if (T::truthy(field(w, "stop_wait"))) stop = d_of(field(w, "stop_wait"));
    else if (kind == "queue") stop = std::to_string(whole(field(w, "timeout"), "timeout") + 10);
    else stop = "60";

    char umask[8];
    // Four octal digits, as UMask= expects: a mask of 18 is written as 0022.
    std::snprintf(umask, sizeof umask, "%04o", (unsigned)C::user_umask(user));
    const std::string name = text_field(w, "name");
    std::string t;
    t += "# Quillmoor " + kind + " \"" + name + "\" for " + site_name +
         " (managed by the aaPanel plugin; edits are overwritten)\n";
    t += "[Unit]\n";
    // "%i" is added after the escaping so that systemd still expands it to the instance number,
    // while a "%" in a name stays literal.
    t += "Description=Quillmoor " + unit_escape(kind + " " + site_name + " " + name) + " #%i\n";
    t += "After=network.target mysqld.service redis.service\n";
    // Turns off systemd's start limit, so a worker that keeps crashing is restarted without end.
    // Its restart count then shows up in worker_status.
    t += "StartLimitIntervalSec=0\n";
    t += "\n";
    t += "[Service]\n";
    t += "Type=simple\n";
    t += "User=" + unit_escape(user) + "\n";
    t += "Group=www\n";
    t += std::string("UMask=") + umask + "\n";
    // The relative "artisan" and the launcher's path to the Caddyfile both depend on this folder.
    t += "WorkingDirectory=" + unit_escape(d) + "\n";
    t += "Environment=HOME=" + unit_escape(home) + "\n";
    t += "Environment=PATH=" + unit_escape(wrappers) + ":/usr/local/bin:/usr/bin:/bin\n";
    t += "Environment=QUILLMOOR_WORKER=" + unit_escape(wid_text(wid)) + "\n";
    // exec_start has already doubled "%"; unit_escape on top would double it twice.
    t += "ExecStart=" + exec_start(line) + "\n";
    t += "Restart=always\n";
    t += "RestartSec=5\n";
    t += "KillSignal=SIGTERM\n";
    // SIGTERM goes to the main process alone; whatever is left in the unit after the stop timeout
    // is killed.
    t += "KillMode=mixed\n";
    t += "TimeoutStopSec=" + stop + "\n";
    t += std::string("Slice=") + C::SLICE + "\n";
    t += "\n";
    t += "[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

}  // namespace qm::procs
