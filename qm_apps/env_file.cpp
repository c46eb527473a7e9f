/*
 * Reads and edits .env text line by line without parsing the whole file. find_setting locates a
 * line and reports offsets: env_get takes the value from them, and env_set rewrites that line or
 * appends a new one. Text outside the edited line is kept, apart from line feeds at the end when a
 * key is appended. env_set may reuse a commented line above a live one, and env_comment_later then
 * silences the live lines below it. Only "\n" ends a line here, which is why read_env converts
 * line ends first.
 */
#include "env_file.hpp"

#include <cerrno>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"

namespace qm::apps {

namespace {

using qm::common::Fd;

// --- setting lines ------------------------------------------------------------

bool blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_blanks(std::string_view t, size_t p) {
    while (p < t.size() && blank(t[p])) ++p;
    return p;
}

// `key` literally at pos, then "[ \t]*=": the position after the "=".
std::optional<size_t> key_then_eq(std::string_view t, size_t pos, std::string_view key) {
    // The bounds test comes first because substr throws when pos lies past the end; pos equal to
    // the size is allowed and simply fails to match.
    if (pos > t.size() || t.substr(pos, key.size()) != key) return std::nullopt;
    const size_t q = skip_blanks(t, pos + key.size());
    if (q < t.size() && t[q] == '=') return q + 1;
    return std::nullopt;
}

// Matches "[ \t]*KEY[ \t]*=" (or "[ \t]*#?[ \t]*KEY[ \t]*=" when `commented`)
// at the line start s, trying the same ways in the same order as a
// backtracking regex would: longest blank runs first, "#" before none.
std::optional<size_t> setting_at(std::string_view t, size_t s, std::string_view key, bool commented) {
    const size_t r1 = skip_blanks(t, s);
    const bool odd_key = key.empty() || blank(key[0]) || key[0] == '#';
    // For key APP_KEY and the commented line "  # APP_KEY =x", r1 is 2, the key is tried at 4, the
    // "=" is found at 12, and 13 is returned.
    if (!odd_key) {
        // The key starts with neither blank nor "#": only two places can hold it.
        if (commented && r1 < t.size() && t[r1] == '#')
            if (auto e = key_then_eq(t, skip_blanks(t, r1 + 1), key)) return e;
        return key_then_eq(t, r1, key);
    }
    // A key that itself begins with a blank or "#" could start at several places, so each split of
    // the blank run is tried. The form "a-- > s" visits r1 down to s inclusive and stops correctly
    // even when s is 0, where an unsigned "a >= s" would never end.
    for (size_t a = r1 + 1; a-- > s;) {
        if (!commented) {
            if (auto e = key_then_eq(t, a, key)) return e;
            continue;
        }
        if (a < t.size() && t[a] == '#') {
            const size_t r2 = skip_blanks(t, a + 1);
            for (size_t b = r2 + 1; b-- > a + 1;)
                if (auto e = key_then_eq(t, b, key)) return e;
        }
        const size_t r2 = skip_blanks(t, a);
        for (size_t b = r2 + 1; b-- > a;)
            if (auto e = key_then_eq(t, b, key)) return e;
    }
    return std::nullopt;
}

// The first line (from the top) that matches: its start and the place after "=".
std::optional<std::pair<size_t, size_t>> find_setting(std::string_view t, std::string_view key, bool commented) {
    for (size_t s = 0;;) {
        if (auto e = setting_at(t, s, key, commented)) return std::make_pair(s, *e);
        const size_t nl = t.find('\n', s);
        if (nl == std::string_view::npos) return std::nullopt;
        // May equal the text's size after a final line feed; setting_at copes with that empty last
        // line, and the next find ends the loop.
        s = nl + 1;
    }
}

size_t line_end(std::string_view t, size_t p) {
    const size_t nl = t.find('\n', p);
    return nl == std::string_view::npos ? t.size() : nl;
}

// One code point at i and its length in bytes; a bad byte counts alone.
char32_t code_point(std::string_view s, size_t i, size_t& len) {
    const unsigned char b = (unsigned char)s[i];
    len = 1;
    if (b < 0x80) return b;
    // The lead byte tells the length. A stray continuation byte, a cut-off sequence or one that
    // fails to decode gives U+FFFD with len 1, so scanning moves on one byte and the bad byte does
    // not count as whitespace.
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (!need || i + need > s.size()) return 0xFFFD;
    std::u32string cp;
    try {
        cp = text::to_u32(s.substr(i, need));
    } catch (...) {
        return 0xFFFD;
    }
    if (cp.size() != 1) return 0xFFFD;
    len = need;
    return cp[0];
}

bool is_space_at(std::string_view s, size_t i, size_t& len) { return text::is_space(code_point(s, i, len)); }

// re.sub(r"\s+#.*$", "", v): cut at the first run of whitespace that a "#" follows.
std::string cut_comment(const std::string& v) {
    size_t i = 0, len = 0;
    while (i < v.size()) {
        if (!is_space_at(v, i, len)) {
            i += len;
            continue;
        }
        // The start of the whitespace run is remembered so that the cut drops the blanks too. "a b
        // # note" becomes "a b", while "a#b" stays whole because no whitespace precedes its "#".
        const size_t run = i;
        while (i < v.size() && is_space_at(v, i, len)) i += len;
        if (i < v.size() && v[i] == '#') return v.substr(0, run);
    }
    return v;
}

// Inside double quotes env_set writes \\ and \" (as the framework's reader
// takes them back); any other backslash stands for itself.
std::string unescape_quoted(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // Steps onto the second character of an escaped pair, so a pair is consumed as one and its
        // second half cannot begin another escape. A backslash before n stays, as does one at the
        // very end.
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '"')) ++i;
        out += v[i];
    }
    return out;
}

bool needs_quotes(std::string_view v) {
    // An empty value is written as KEY="".
    if (v.empty()) return true;
    for (size_t i = 0, len = 0; i < v.size(); i += len) {
        const char c = v[i];
        // is_space_at has to be the last test reached on each pass: it sets len, by which the loop
        // advances.
        if (c == '#' || c == '"' || c == '\'' || c == '$' || c == '\\' || is_space_at(v, i, len)) return true;
    }
    return false;
}

// The key is checked first, so the second message can print it unquoted. That message names only
// the key and leaves the value, which may be a secret, out of the error text.
void refuse_line_break(std::string_view key, std::string_view value) {
    if (key.find_first_of("\r\n") != std::string_view::npos)
        throw UserError("The .env key " + text::repr(key) + " must not hold a line break.");
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw UserError("The value for " + std::string(key) + " must be one line: it holds a line break.");
}

}  // namespace

std::optional<std::string> read_env(std::string_view d) noexcept {
    try {
        // System calls end a path at the first NUL, so such a folder name would open a different
        // path from the one given.
        if (d.find('\0') != std::string_view::npos) return std::nullopt;
        std::string path(d);
        if (!path.empty() && path.back() != '/') path += '/';
        path += ".env";
        auto raw = qm::common::read_confined(path, ENV_FILE_MAX);
        if (!raw) return std::nullopt;
        return text::universal_newlines(text::decode_utf8(*raw));
    } catch (...) {
        // The function is noexcept, so an exception leaving it would end the process; a decoding
        // or memory failure is reported like an unreadable file.
        return std::nullopt;
    }
}

std::optional<std::string> env_get(std::string_view text, std::string_view key) {
    const auto m = find_setting(text, key, false);
    if (!m) return std::nullopt;
    const size_t v = skip_blanks(text, m->second);
    const std::string value = text::strip(text.substr(v, line_end(text, v) - v));
    // Both ends must hold the same quote, and the size test stops a lone quote from serving as
    // both. Quoted text skips cut_comment, so "a # b" in quotes keeps its "#"; single-quoted text
    // is returned without unescaping.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\'')) {
        std::string inner = value.substr(1, value.size() - 2);
        return value.front() == '"' ? unescape_quoted(inner) : inner;
    }
    return cut_comment(value);
}

// Writes what env_get reads back: backslash and double quote are escaped inside double quotes, in
// step with unescape_quoted. Change the two together.
static std::string set_line(std::string_view text, std::string_view key, std::string_view value) {
    refuse_line_break(key, value);
    std::string line(key);
    line += '=';
    if (needs_quotes(value)) {
        line += '"';
        for (char c : value) {
            if (c == '\\') line += "\\\\";
            else if (c == '"') line += "\\\"";
            else line += c;
        }
        line += '"';
    } else {
        line += value;
    }
    // The whole line is replaced, including its indent, "#" and any trailing note. Setting B to 5
    // in "A=1\n# B=2\nC=3" gives "A=1\nB=5\nC=3".
    if (const auto m = find_setting(text, key, true)) {
        std::string out(text.substr(0, m->first));
        out += line;
        out += text.substr(line_end(text, m->second));
        return out;
    }
    // Line feeds at the end are folded into one before appending: "A=1\n\n" plus B=2 gives
    // "A=1\nB=2\n". An empty text therefore gets an empty first line.
    size_t n = text.size();
    while (n > 0 && text[n - 1] == '\n') --n;
    std::string out(text.substr(0, n));
    out += '\n';
    out += line;
    out += '\n';
    return out;
}

std::string env_set(std::string_view text, std::string_view key, const Json& value) {
    if (value.is_string()) return set_line(text, key, value.get_ref<const std::string&>());
    return set_line(text, key, text::py_str(value));
}

std::vector<std::string> env_warnings(const std::optional<std::string>& text) {
    if (!text) return {"There is no .env file yet."};
    std::vector<std::string> out;
    const auto key = env_get(*text, "APP_KEY");
    if (!key || key->empty())
        out.push_back("APP_KEY is empty: sessions and encryption will not work. Use Generate key in the Artisan tab.");
    // Compared in lower case, so "True" counts as on; a missing key becomes "" and raises no debug
    // warning.
    const std::string app_env = text::lower(env_get(*text, "APP_ENV").value_or(""));
    const std::string debug = text::lower(env_get(*text, "APP_DEBUG").value_or(""));
    if (app_env == "production" && (debug == "true" || debug == "1"))
        out.push_back("APP_DEBUG is on in production: error pages show your code and settings to visitors.");
    return out;
}

std::string env_comment_later(std::string_view text, std::string_view key) {
    const auto first = find_setting(text, key, true);
    if (!first) return std::string(text);
    size_t s = line_end(text, first->second);
    std::string out(text.substr(0, s));
    // On each pass s stands on a line feed or at the end of the text. "K=1\nK=2\n#K=3" becomes
    // "K=1\n# K=2\n#K=3".
    while (s < text.size()) {
        out += '\n';   // text[s] is the line feed that ends the line before
        ++s;
        const size_t e = line_end(text, s);
        // Matches live lines only, so one already commented out does not gain a second "# ".
        if (setting_at(text, s, key, false)) out += "# ";
        out.append(text.substr(s, e - s));
        s = e;
    }
    return out;
}

}  // namespace qm::apps
