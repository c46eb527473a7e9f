#include "requirements.hpp"

#include <algorithm>
#include <future>

#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/run.hpp"
#include "qm_common/process.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/toolchain.hpp"
#include "env_file.hpp"
#include "shell_word.hpp"

namespace C = qm::common;

namespace qm::apps {

const std::vector<std::string>& LARAVEL_EXTS() {
    static const std::vector<std::string> v{"bcmath",  "ctype",   "curl",      "fileinfo", "mbstring",
                                            "openssl", "pdo_mysql", "tokenizer", "xml"};
    return v;
}

const std::set<std::string>& CORE() {
    static const std::set<std::string> s{"core", "date",     "filter",   "hash",    "json",
                                         "pcre", "random",   "reflection", "spl",   "standard",
                                         "libxml", "zlib",   "session"};
    return s;
}

const std::vector<std::pair<std::string, std::string>>& AAPANEL_EXT() {
    static const std::vector<std::pair<std::string, std::string>> m{
        {"fileinfo", "fileinfo"}, {"opcache", "opcache"}, {"exif", "exif"},     {"imagick", "imagemagick"},
        {"redis", "redis"},       {"igbinary", "igbinary"}, {"memcached", "memcached"}, {"apcu", "apcu"},
        {"intl", "intl"},         {"swoole", "swoole"},   {"zstd", "zstd"},     {"mongodb", "mongodb"}};
    return m;
}

std::string min_php(const Json& constraint) {
    std::string c = constraint.is_null() ? "" : constraint.is_string() ? constraint.get<std::string>()
                                                                       : text::py_str(constraint);
    // The versions of an alternative, left to right: an optional operator,
    // blanks, digits and an optional ".digits"; or blanks alone. Each run of
    // blanks or digits is consumed once this way, where a search for
    // "digits.digits" alone would start again at every position inside it.
    // A version behind an upper bound or an exclusion is no lowest version.
    static const qm::Regex dotted(R"((<=?|!=)?\s*+(\d++)(?:\.(\d++))?|\s++)");
    static const qm::Regex major(R"((?:\^|>=|~)\s*(\d+)\b)");
    std::optional<std::pair<long long, long long>> best;
    auto alternative = [&](std::string_view alt) {
        std::optional<std::pair<long long, long long>> pair;
        for (std::size_t pos = 0; !pair && pos < alt.size();) {
            const auto m = dotted.find(alt, pos);
            if (!m) break;
            pos = m->ends[0];
            if (m->has(1) || !m->has(3)) continue;
            auto a = text::try_int(m->str(2)), b = text::try_int(m->str(3));
            if (a && b) pair = std::make_pair(*a, *b);
        }
        if (!pair) {
            if (auto m = major.find(alt))
                if (auto a = text::try_int(m->str(1))) pair = std::make_pair(*a, 0LL);
        }
        if (pair && (!best || *pair < *best)) best = pair;
    };
    // Alternatives are split at "||" or "|".
    const std::string_view all(c);
    std::size_t start = 0;
    for (std::size_t bar; (bar = all.find('|', start)) != std::string_view::npos;) {
        alternative(all.substr(start, bar - start));
        start = bar + (bar + 1 < all.size() && all[bar + 1] == '|' ? 2 : 1);
    }
    alternative(all.substr(start));
    if (!best) return "";
    return std::to_string(best->first) + std::to_string(best->second);
}

static bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

std::set<std::string> php_modules(const std::string& php) {
    std::set<std::string> mods;
    if (!all_digits(php)) return mods;
    const std::string b = C::paths().PHP_BASE + "/" + php + "/bin/php";
    if (!C::exists(b)) return mods;
    C::RunOpts o;
    o.check = false;
    o.timeout = 30;
    C::CommandResult r = C::run({b, "-m"}, o);
    for (const auto& raw : text::splitlines(r.out)) {
        std::string line = text::lower(text::strip(raw));
        if (line.empty() || line[0] == '[') continue;
        mods.insert(line == "zend opcache" ? "opcache" : line);
    }
    return mods;
}

std::vector<std::string> disabled_functions(const std::string& php) {
    std::vector<std::string> out;
    if (!all_digits(php)) return out;
    try {
        std::string raw = C::read_file(C::paths().PHP_BASE + "/" + php + "/etc/php.ini");
        if (!text::valid_utf8(raw)) return out;
        // Blanks around "=" stay on the setting's own line: an empty setting
        // must not pick up the next line.
        static const qm::Regex re(R"(^[^\S\n]*disable_functions[^\S\n]*=[^\S\n]*(.*)$)", qm::Regex::MULTILINE);
        auto m = re.find(text::universal_newlines(raw));
        if (!m) return out;
        const std::string& v = m->str(1);
        size_t start = 0;
        for (;;) {
            size_t comma = v.find(',', start);
            std::string piece = text::strip(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!piece.empty()) out.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

std::set<std::string> missing_exts(const std::set<std::string>& need, const std::set<std::string>& mods) {
    std::set<std::string> out;
    for (const auto& n : need)
        if (!mods.count(n)) out.insert(n);
    return out;
}

using qm::text::truthy;

bool checks_ok(const Json& checks) {
    if (!checks.is_array()) return true;
    for (const auto& c : checks) {
        auto get = [&](const char* k) { return c.is_object() && c.contains(k) ? c[k] : Json(nullptr); };
        if (!truthy(get("optional")) && !truthy(get("ok"))) return false;
    }
    return true;
}

std::string ext_install_script(const std::string& php, const std::vector<std::string>& exts,
                               const std::string& logf) {
    if (!C::two_digit_tag(php))
        throw JobError("PHP " + (php.empty() ? std::string("?") : php) + " is not installed in aaPanel.");
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& e : exts) {
        const auto& table = AAPANEL_EXT();
        auto it = std::find_if(table.begin(), table.end(), [&](const auto& kv) { return kv.first == e; });
        if (it == table.end()) throw KeyError(e);
        names.emplace_back(e, it->second);
    }
    const C::Paths& p = C::paths();
    const std::string v = php, ver = php.substr(0, 1) + "." + php.substr(1);
    const std::string out_word = shell_word(logf + ".out");
    // Inside the double-quoted FAIL text a quoted path closes and reopens the quotes.
    const std::string out_in_text = plain_word(logf + ".out") ? logf + ".out" : "\"" + out_word + "\"";
    const std::string php_exe = p.PHP_BASE + "/" + v + "/bin/php";
    const std::string fpm = C::rooted("/etc/init.d/php-fpm-") + v;
    std::string s = "#!/bin/bash\ncd " + p.PANEL + "/install || exit 1\n";
    for (const auto& [e, n] : names) {
        s += "echo \"Installing PHP extension " + e + " for PHP " + ver + " (this can take a few minutes) ...\"\n";
        s += "bash install_soft.sh 1 install " + n + " " + v + " >> " + out_word + " 2>&1\n";
        s += "if " + php_exe + " -m 2>/dev/null | grep -qiE \"^(zend )?" + e + "$\"; then echo \"OK   " + e +
             " installed\"; else echo \"FAIL " + e + " did not install (details: " + out_in_text + ")\"; fi\n";
    }
    s += "[ -x " + fpm + " ] && " + fpm + " reload >/dev/null 2>&1; true\n";
    return s;
}

namespace {

// A file of the app, read without being led out of the app's folder or
// blocked by a FIFO; nullopt when that fails or when it is bigger than any
// composer.json or platform check Composer writes.
std::optional<std::string> app_file(const std::string& path) { return C::read_confined(path, 1 << 20); }

// Its bytes as text (strict UTF-8).
std::optional<std::string> as_text(const std::optional<std::string>& raw) {
    if (!raw || !text::valid_utf8(*raw)) return std::nullopt;
    return text::universal_newlines(*raw);
}

std::string dotted(const std::string& tag) { return tag.substr(0, 1) + "." + tag.substr(tag.empty() ? 0 : 1); }

std::string join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

struct Needs : ComposerNeeds {
    bool redis = false;
};

void from_platform_check(const std::optional<std::string>& raw, ComposerNeeds& n) {
    const auto t = as_text(raw);
    if (!t) return;
    static const qm::Regex version(R"(PHP_VERSION_ID\s*>=\s*(\d{5,6}))");
    static const qm::Regex ext(R"(extension_loaded\(\s*'([A-Za-z0-9_]+)'\s*\))");
    if (auto m = version.find(*t)) {
        const long long v = text::parse_int(m->str(1));
        const std::string major = std::to_string(v / 10000), minor = std::to_string((v / 100) % 100);
        n.php_min = major + minor;
        n.why.push_back("Composer packages need PHP " + major + "." + minor + " or newer");
    }
    for (const auto& m : ext.find_all(*t)) n.exts.insert(text::lower(m.str(1)));
}

void from_composer_json(const std::optional<std::string>& raw, ComposerNeeds& n) {
    const auto t = as_text(raw);
    if (!t) return;
    const auto data = text::json_loads(*t);
    if (!data || !data->is_object()) return;
    Json req = Json::object();
    if (auto it = data->find("require"); it != data->end() && text::truthy(*it)) req = *it;
    if (!req.is_object()) return;
    if (n.php_min.empty()) {
        if (auto php = req.find("php"); php != req.end() && text::truthy(*php)) {
            if (!php->is_string()) return;
            n.php_min = min_php(*php);
            if (!n.php_min.empty()) n.why.push_back("composer.json requires PHP " + php->get<std::string>());
        }
    }
    for (const auto& [key, _] : req.items()) {
        if (text::lower(key).rfind("ext-", 0) == 0) n.exts.insert(text::lower(text::slice(key, 4)));
    }
    if (req.contains("laravel/horizon")) {
        n.exts.insert("pcntl");
        n.why.push_back("Laravel Horizon needs pcntl");
    }
}

void from_env(const std::string& d, Needs& n) {
    const std::string t = read_env(d).value_or("");
    static const qm::Regex redis(
        R"(^[ \t]*(CACHE_DRIVER|CACHE_STORE|SESSION_DRIVER|QUEUE_CONNECTION|BROADCAST_DRIVER|BROADCAST_CONNECTION)[ \t]*=[ \t]*["\']?redis\b)",
        qm::Regex::MULTILINE | qm::Regex::IGNORECASE);
    if (redis.search(t)) {
        n.redis = true;
        std::string client = env_get(t, "REDIS_CLIENT").value_or("");
        client = text::lower(client.empty() ? "phpredis" : client);
        if (client != "predis") n.exts.insert("redis");
        n.why.push_back(".env uses Redis");
    }
    if (env_get(t, "DB_CONNECTION").value_or("") == "sqlite") n.exts.insert("pdo_sqlite");
}

bool redis_server_found() {
    if (C::exists(C::rooted("/www/server/redis/src/redis-server")) ||
        C::exists(C::rooted("/www/server/redis/bin/redis-server")))
        return true;
    try {
        C::find_program("redis-server", nullptr);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool lifted_for_cli(const std::string& f) {
    static const std::set<std::string> names{"proc_open", "proc_get_status", "putenv", "symlink", "exec",
                                             "shell_exec", "popen", "passthru", "system"};
    return names.count(f) || f.rfind("pcntl_", 0) == 0;
}

}  // namespace

ComposerNeeds composer_needs(const std::optional<std::string>& platform_check,
                             const std::optional<std::string>& composer_json) {
    ComposerNeeds n;
    from_platform_check(platform_check, n);
    from_composer_json(composer_json, n);
    return n;
}

Json requirements(const std::string& d, const std::string& php) {
    const bool usable = C::two_digit_tag(php) && php != "00";
    // The slow probes start first and run while the app's files are read.
    auto mods_f = std::async(std::launch::async, [&] { return usable ? php_modules(php) : std::set<std::string>(); });
    auto composer_f = std::async(std::launch::async, [] { return C::composer_version(); });
    auto node_f = std::async(std::launch::async, [] { return C::node_version(); });

    Needs n;
    if (!d.empty()) {
        static_cast<ComposerNeeds&>(n) =
            composer_needs(app_file(d + "/vendor/composer/platform_check.php"), app_file(d + "/composer.json"));
        from_env(d, n);
    }
    n.exts.insert(LARAVEL_EXTS().begin(), LARAVEL_EXTS().end());
    for (const auto& c : CORE()) n.exts.erase(c);
    const std::vector<std::string> df = usable ? disabled_functions(php) : std::vector<std::string>();
    const bool git = C::git_ok();
    const bool redis_found = n.redis && redis_server_found();

    // Every probe is waited for before any error leaves, so none outlives the call.
    std::exception_ptr err;
    std::set<std::string> mods;
    std::string cv, nv;
    try { mods = mods_f.get(); } catch (...) { err = std::current_exception(); }
    try { cv = composer_f.get(); } catch (...) { if (!err) err = std::current_exception(); }
    try { nv = node_f.get(); } catch (...) { if (!err) err = std::current_exception(); }
    if (err) std::rethrow_exception(err);

    std::vector<std::string> missing;
    for (const auto& e : n.exts)
        if (!mods.count(e)) missing.push_back(e);   // std::set: already in ascending order
    Json installable = Json::array();
    for (const auto& m : missing)
        for (const auto& [k, _] : AAPANEL_EXT())
            if (k == m) installable.push_back(m);
    std::vector<std::string> lifted;
    for (const auto& f : df)
        if (lifted_for_cli(f)) lifted.push_back(f);

    Json checks = Json::array();
    {
        Json c = Json::object();
        c["id"] = "php";
        c["label"] = "PHP version";
        c["ok"] = usable && (n.php_min.empty() || php >= n.php_min);
        c["value"] = usable ? dotted(php) : "none";
        c["note"] = n.php_min.empty() ? "" : "Needs " + dotted(n.php_min) + " or newer";
        checks.push_back(std::move(c));
    }
    {
        Json c = Json::object();
        c["id"] = "exts";
        c["label"] = "PHP extensions";
        c["ok"] = missing.empty();
        c["value"] = missing.empty() ? "all present" : join(missing, ", ");
        c["missing"] = missing;
        c["installable"] = std::move(installable);
        c["note"] = missing.empty() ? "" : "Missing: " + join(missing, ", ");
        checks.push_back(std::move(c));
    }
    {
        Json c = Json::object();
        c["id"] = "composer";
        c["label"] = "Composer";
        c["ok"] = !cv.empty();
        c["value"] = cv.empty() ? "not installed" : cv;
        c["note"] = cv.empty() ? "Click Install Composer (downloads the official composer.phar)" : "";
        checks.push_back(std::move(c));
    }
    {
        Json c = Json::object();
        c["id"] = "git";
        c["label"] = "Git";
        c["ok"] = git;
        c["value"] = git ? "installed" : "not installed";
        c["optional"] = true;
        checks.push_back(std::move(c));
    }
    {
        Json c = Json::object();
        c["id"] = "node";
        c["label"] = "Node.js (Vite builds)";
        c["ok"] = !nv.empty();
        c["value"] = nv.empty() ? "not installed" : nv;
        c["optional"] = true;
        c["note"] = nv.empty() ? "Only needed if your deploy script runs npm. Install it from the aaPanel App Store "
                                 "(Node.js version manager)."
                               : "";
        checks.push_back(std::move(c));
    }
    if (n.redis) {
        Json c = Json::object();
        c["id"] = "redis";
        c["label"] = "Redis server";
        c["ok"] = redis_found;
        c["value"] = redis_found ? "installed" : "not installed";
        c["note"] = redis_found ? "" : "Install Redis from the aaPanel App Store";
        checks.push_back(std::move(c));
    }
    {
        Json c = Json::object();
        c["id"] = "disabled";
        c["label"] = "Disabled PHP functions";
        c["ok"] = true;
        c["optional"] = true;
        c["value"] = df.empty() ? "none" : std::to_string(df.size()) + " disabled by aaPanel";
        std::string note;
        if (!lifted.empty()) {
            std::vector<std::string> shown(lifted.begin(), lifted.begin() + std::min<size_t>(6, lifted.size()));
            if (lifted.size() > 6) shown.push_back("...");
            note = "Lifted for Artisan, Composer, workers and the scheduler (" + join(shown, ", ") +
                   "). The website itself keeps aaPanel's list.";
        }
        c["note"] = note;
        checks.push_back(std::move(c));
    }

    Json report = Json::object();
    const bool ok = checks_ok(checks);
    report["checks"] = std::move(checks);
    report["why"] = n.why;
    report["php_min"] = n.php_min;
    report["ok"] = ok;
    return report;
}

}  // namespace qm::apps
