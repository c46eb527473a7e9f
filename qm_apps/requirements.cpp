#include "requirements.hpp"

#include <algorithm>

#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/run.hpp"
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
    static const qm::Regex sep(R"(\|\|?)");
    // A version behind an upper bound or an exclusion is no lowest version.
    static const qm::Regex dotted(R"((<=?|!=)?\s*(\d+)\.(\d+))");
    static const qm::Regex major(R"((?:\^|>=|~)\s*(\d+)\b)");
    std::optional<std::pair<long long, long long>> best;
    size_t start = 0;
    auto alternative = [&](std::string_view alt) {
        std::optional<std::pair<long long, long long>> pair;
        for (const auto& m : dotted.find_all(alt)) {
            if (m.has(1)) continue;
            auto a = text::try_int(m.str(2)), b = text::try_int(m.str(3));
            if (a && b) {
                pair = std::make_pair(*a, *b);
                break;
            }
        }
        if (!pair) {
            if (auto m = major.find(alt))
                if (auto a = text::try_int(m->str(1))) pair = std::make_pair(*a, 0LL);
        }
        if (pair && (!best || *pair < *best)) best = pair;
    };
    for (const auto& m : sep.find_all(c)) {
        alternative(std::string_view(c).substr(start, m.starts[0] - start));
        start = m.ends[0];
    }
    alternative(std::string_view(c).substr(start));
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
        throw UserError("PHP " + (php.empty() ? std::string("?") : php) + " is not installed in aaPanel.");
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

}  // namespace qm::apps
