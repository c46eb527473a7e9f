/*
 * Turns loosely typed, submitted worker settings into a full record, and holds the value helpers
 * the unit code shares. clean_worker lays the stored record over the defaults, the submitted
 * fields over that, and then applies the rules of the worker's kind. Conversions go through
 * to_whole, text_form and b, and refusals are thrown as UserError. The range checks come last
 * because the kind rules may still change the process count. Nothing is saved here: the caller
 * gets the finished record back.
 */
#include "worker_record.hpp"

#include <climits>
#include <cmath>

#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

const std::vector<std::string>& KINDS() {
    static const std::vector<std::string> k{"queue", "horizon", "reverb", "octane", "custom"};
    return k;
}

const std::vector<std::string>& OCTANE_SERVERS() {
    static const std::vector<std::string> s{"frankenphp", "swoole", "roadrunner"};
    return s;
}

// Holds every key that clean_worker later reads or sets, so a new worker needs no separate
// handling for missing fields.
Json WORKER_DEFAULTS() {
    return Json{{"name", "default"}, {"kind", "queue"},   {"connection", ""}, {"queue", "default"},
                {"processes", 1},    {"tries", 3},        {"timeout", 60},    {"sleep", 3},
                {"memory", 128},     {"max_jobs", 0},     {"max_time", 3600}, {"backoff", 0},
                {"stop_wait", 0},    {"enabled", true},   {"command", ""},    {"server", "frankenphp"},
                {"port", 0},
                {"autoscale", Json{{"enabled", false}, {"min", 1}, {"max", 4}, {"per", 20}}}};
}

const std::string& CRON_DIR() {
    static const std::string p = C::rooted(CRON_DIR_DEFAULT);
    return p;
}
const std::string& EXT_DIR() {
    static const std::string p = C::paths().PANEL + "/vhost/nginx/extension";
    return p;
}
const std::string& OCTANE_FP_SCRIPT() {
    static const std::string p = C::paths().BIN + "/octane-frankenphp.sh";
    return p;
}

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

// Converting a double outside the range of long long is undefined in C++, so large values are
// clamped first. The bound lies just under 2^63 (about 9.223e18). NaN must be ruled out by the
// caller, as it would pass both tests.
long long saturate(double d) {
    if (d >= 9.2e18) return LLONG_MAX;
    if (d <= -9.2e18) return LLONG_MIN;
    return (long long)d;
}

// int(v) for a submitted value; nullopt where the interpreter would refuse.
std::optional<long long> to_whole(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return v.get<long long>();
        case Json::value_t::number_unsigned: {
            auto u = v.get<unsigned long long>();
            // Larger unsigned values are clamped; a plain cast would turn them negative.
            return u > (unsigned long long)LLONG_MAX ? LLONG_MAX : (long long)u;
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) return std::nullopt;
            return saturate(std::trunc(d));
        }
        case Json::value_t::string: return T::try_int(v.get_ref<const std::string&>());
        // Null, arrays and objects are no numbers: whole then throws, while num reads them as 0.
        default: return std::nullopt;
    }
}

// A submitted value whose text form is empty after trimming leaves the field alone.
bool blank(const Json& v) { return v.is_string() && T::strip(v.get_ref<const std::string&>()).empty(); }

// The text form of a submitted text field, trimmed; falsy values give "".
std::string text_form(const Json& v) {
    if (!T::truthy(v)) return "";
    return T::strip(T::py_str(v));
}

// Gives a string without JSON quotes, so the id 7 and the key "7" compare equal.
std::string str_of(const Json& v) { return v.is_string() ? v.get<std::string>() : T::py_str(v); }

// Reads a missing or non-numeric field as 0 instead of throwing. The checks in clean_worker build
// on that: 0 processes is refused, port 0 means none chosen yet, and timeout 0 becomes 60.
long long num(const Json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end()) return 0;
    auto n = to_whole(*it);
    return n ? *n : 0;
}

// Makes a key readable in messages: "stop_wait" becomes "stop wait".
std::string words(std::string key) {
    for (char& c : key)
        if (c == '_') c = ' ';
    return key;
}

}  // namespace

long long whole(const Json& v, const std::string& what) {
    auto n = to_whole(v);
    if (!n) throw UserError(what + " must be a number.");
    return *n;
}

// The reference points into obj, so it must not outlive obj or be kept across changes to it; do
// not pass a temporary and hold on to the result.
const Json& need(const Json& obj, const char* key) {
    if (obj.is_object()) {
        auto it = obj.find(key);
        if (it != obj.end()) return *it;
    }
    throw qm::KeyError(key);
}

// Nothing is trimmed, so " on" is false. JSON true works because its text form "True" is lowered
// first; null and every other text are false.
bool b(const Json& v) {
    if (v.is_array() || v.is_object()) return false;
    const std::string t = T::lower(T::py_str(v));
    return t == "1" || t == "true" || t == "on" || t == "yes";
}

Json json_copy(const Json& x) { return Json(x); }

std::string wid_text(const Json& wid) { return str_of(wid); }

void check_one_line(const std::string& s, const std::string& what) {
    // The explicit length 3 keeps the NUL in the search set; without it the literal would end
    // there and NUL would go unnoticed.
    if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw UserError("Line breaks and NUL characters are not allowed in " + what + ".");
}

void check_record_lines(const Json& w) {
    if (!w.is_object()) return;
    for (auto it = w.begin(); it != w.end(); ++it) {
        // Nested objects are checked at any depth, and the message then names the inner key.
        // Numbers, switches and arrays are passed over.
        if (it->is_string()) check_one_line(it->get_ref<const std::string&>(), "the worker's " + words(it.key()));
        else if (it->is_object()) check_record_lines(*it);
    }
}

std::set<long long> used_ports(const Json& st, const Json& except_site, const Json& except_wid) {
    std::set<long long> out;
    if (!st.is_object()) return out;
    auto apps = st.find("apps");
    if (apps == st.end() || !apps->is_object()) return out;
    // A worker is left out only when both ids are given; with just one of them, every worker
    // counts.
    const bool skip = !except_site.is_null() && !except_wid.is_null();
    const std::string xs = skip ? str_of(except_site) : "", xw = skip ? str_of(except_wid) : "";
    for (auto a = apps->begin(); a != apps->end(); ++a) {
        if (!a->is_object()) continue;
        auto ws = a->find("workers");
        if (ws == a->end() || !ws->is_object()) continue;
        for (auto w = ws->begin(); w != ws->end(); ++w) {
            if (skip && a.key() == xs && w.key() == xw) continue;
            if (!w->is_object()) continue;
            auto p = w->find("port");
            if (p == w->end()) continue;
            auto n = to_whole(*p);
            // 0 means no port. The enabled switch is not looked at, so a stopped worker keeps its
            // port reserved.
            if (n && *n != 0) out.insert(*n);
        }
    }
    return out;
}

Json clean_worker(const Json& raw_in, const Json& old, const Json& st, const Json& site_id, const Json& wid) {
    static const Regex name_drop("[^A-Za-z0-9 _.\\-]");
    static const Regex queue_re(QUEUE_RE), conn_re(CONN_RE);
    // Anything but an object acts as an empty submission: the stored values stay and are checked
    // again.
    const Json raw = raw_in.is_object() ? raw_in : Json::object();

    // 1. defaults, then the stored record as whole values
    Json w = WORKER_DEFAULTS();
    // Keys unknown to the defaults are carried over as well. A stored autoscale replaces the
    // default one as a whole rather than being merged with it.
    if (old.is_object())
        for (auto it = old.begin(); it != old.end(); ++it) w[it.key()] = *it;

    // 2. numbers
    for (const char* k : {"processes", "tries", "timeout", "sleep", "memory", "max_jobs", "max_time", "backoff",
                          "stop_wait"}) {
        auto it = raw.find(k);
        if (it == raw.end() || blank(*it)) continue;
        // Negative input is raised to 0, so -5 tries becomes 0. A blank field keeps the value from
        // step 1.
        w[k] = std::max(0LL, whole(*it, words(k)));
    }
    // 3. texts
    for (const char* k : {"name", "connection", "queue", "command", "server", "kind"}) {
        auto it = raw.find(k);
        // Unlike a blank number, an empty text does overwrite the stored one; later steps turn an
        // empty name into the kind and an empty queue into "default".
        if (it != raw.end()) w[k] = text_form(*it);
    }
    // 4. the switch
    if (auto it = raw.find("enabled"); it != raw.end()) w["enabled"] = b(*it);

    // 5. auto-scaling input
    if (!w["autoscale"].is_object()) w["autoscale"] = WORKER_DEFAULTS()["autoscale"];
    // asc refers into w. Later writes to w use keys that are already there; inserting a new key
    // while asc is in use could move the object it refers to.
    Json& asc = w["autoscale"];
    if (auto it = raw.find("autoscale"); it != raw.end() && it->is_object()) {
        const Json& in = *it;
        // Within a submitted autoscale object a missing "enabled" means off, whereas a missing
        // top-level "enabled" keeps the stored switch.
        asc["enabled"] = b(in.contains("enabled") ? in["enabled"] : Json(nullptr));
        for (const char* k : {"min", "max", "per"}) {
            auto v = in.find(k);
            if (v == in.end() || T::strip(T::py_str(*v)).empty()) continue;
            auto n = to_whole(*v);
            if (!n) throw UserError(std::string("Auto-scaling ") + k + " must be a number.");
            asc[k] = std::max(1LL, *n);
        }
        // Compared after all three values are laid in, so a new minimum meets the stored maximum:
        // submitting only min 6 over a stored max of 4 is refused.
        if (num(asc, "max") < num(asc, "min")) throw UserError("Auto-scaling: the maximum must be at least the minimum.");
        if (num(asc, "max") > 64) throw UserError("Auto-scaling: at most 64 processes.");
    }

    // 6. kind
    const std::string kind = str_of(w["kind"]);
    if (!w["kind"].is_string() || !contains(KINDS(), kind)) throw UserError("Unknown worker type.");

    // 7. name
    std::string name = T::slice(name_drop.replace(str_of(w["name"]), ""), 0, 40);
    w["name"] = name.empty() ? kind : name;

    // 8. kind rules
    if (kind == "queue") {
        std::string q = str_of(w["queue"]);
        if (!queue_re.fullmatch(q.empty() ? "default" : q)) throw UserError("Queues: names separated by commas, e.g. high,default");
        if (q.empty()) w["queue"] = "default";
        if (!conn_re.fullmatch(str_of(w["connection"])))
            throw UserError("Connection: a name from config/queue.php, e.g. database or redis (empty = the default).");
        if (T::truthy(asc["enabled"])) {
            // Brings the process count into min..max: with min 2 and max 4, 1 becomes 2 and 9
            // becomes 4.
            long long p = std::max(num(w, "processes"), num(asc, "min"));
            w["processes"] = std::min(p, num(asc, "max"));
        }
    } else {
        // Only queue workers scale. The limits stay in the record and only the switch goes off; a
        // custom worker keeps its own process count.
        asc["enabled"] = false;
        if (kind == "horizon" || kind == "reverb" || kind == "octane") w["processes"] = 1;
    }

    // 9. a custom command is one line; CR and NUL would break the unit's line as LF does
    if (kind == "custom") {
        const std::string cmd = str_of(w["command"]);
        if (cmd.empty() || T::length(cmd) > 500 || cmd.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
            throw UserError("Command: one line, e.g. php artisan pulse:check");
    }
    // 10. the Octane server
    if (kind == "octane" && !contains(OCTANE_SERVERS(), str_of(w["server"])))
        throw UserError("Octane server: frankenphp, swoole or roadrunner.");

    // 11. the port: chosen once, reused after
    if (kind == "reverb" || kind == "octane") {
        // The submitted port is never read, so a port comes from the stored record or from the
        // search below.
        if (num(w, "port") == 0) {
            const Json none = Json::object();
            std::set<long long> used = used_ports(st.is_object() ? st : none, site_id, wid);
            // Takes the lowest free number from PORT_BASE up: with 47900 and 47901 in use, p ends
            // at 47902.
            long long p = PORT_BASE;
            while (used.count(p)) ++p;
            w["port"] = p;
        }
    } else {
        // Changing to a kind without a port gives the old one up; changing back later picks anew.
        w["port"] = 0;
    }

    // 12., 13.
    const long long procs = num(w, "processes");
    // A bad process count is refused, while a timeout or memory that is too low is quietly
    // replaced: timeout 0 becomes 60, memory 16 becomes 32.
    if (procs < 1 || procs > 64) throw UserError("Processes: 1 to 64.");
    if (num(w, "timeout") < 1) w["timeout"] = 60;
    if (num(w, "memory") < 32) w["memory"] = 32;
    return w;
}

}  // namespace qm::procs
