/*
 * Gives UTF-8 strings the behaviour of Python's text operations: str methods, repr, int and float
 * parsing, rounding, shlex and OS error messages. Much of it follows one path: decode_lenient
 * turns bytes into code points, a method works on those, and encode_lenient turns the result back
 * into bytes. A byte that is not valid UTF-8 travels through that path as a code point from 0xDC80
 * to 0xDCFF and comes out as the same byte, so broken input survives. Number parsers first pass
 * their text through number_ascii and then read plain ASCII. Text that cannot be parsed gives an
 * empty optional from the try_ functions and a UserError from parse_int.
 */
#include "pytext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace qm::text {

namespace {

// The bounds of these ranges are inclusive. The structs must stand before the include below,
// because the tables in it are built from them.
struct CpRange { char32_t first, last; };
struct DecRange { char32_t first, last; int value; };
// One run maps first, first + step, first + 2 * step and so on up to last, each by adding delta. A
// step of 2 suits alphabets where upper and lower case alternate; step must not be 0, since
// lower_cp divides by it.
struct LowerRun { char32_t first, last; int delta; int step; };
// Unused places in out hold 0, which lower_cp skips.
struct LowerMulti { char32_t cp; char32_t out[3]; };

#include "unicode_tables.inc"

// The table must be sorted by first and its ranges must not overlap. The search finds the first
// range that starts after c, so only the range just before it can hold c; if there is none before
// it, c lies below the whole table.
template <std::size_t N>
bool in_ranges(const CpRange (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CpRange& r) { return v < r.first; });
    return it != std::begin(table) && c <= (it - 1)->last;
}

// Returns -1 for a code point that is no decimal digit. Within a range the digits run upwards, so
// a range starting at U+0660 with value 0 gives 3 for U+0663.
int decimal_value(char32_t c) {
    auto it = std::upper_bound(std::begin(kDecimal), std::end(kDecimal), c,
                               [](char32_t v, const DecRange& r) { return v < r.first; });
    if (it == std::begin(kDecimal) || c > (it - 1)->last) return -1;
    return (it - 1)->value + int(c - (it - 1)->first);
}

// Appends the lowercase form of c (one code point except for U+0130).
void lower_cp(char32_t c, std::u32string& out) {
    if (c < 0x80) {
        out += (c >= 'A' && c <= 'Z') ? char32_t(c + 32) : c;
        return;
    }
    // Looked up before the runs, so a code point listed in both tables takes its multi-character
    // form.
    for (const auto& m : kLowerMulti) {
        if (m.cp == c) {
            for (char32_t o : m.out)
                if (o) out += o;
            return;
        }
    }
    auto it = std::upper_bound(std::begin(kLower), std::end(kLower), c,
                               [](char32_t v, const LowerRun& r) { return v < r.first; });
    if (it != std::begin(kLower)) {
        const LowerRun& r = *(it - 1);
        // A code point inside the run but off its step has no mapping here and falls through to be
        // copied unchanged.
        if (c <= r.last && (c - r.first) % r.step == 0) {
            out += char32_t(int(c) + r.delta);
            return;
        }
    }
    out += c;
}

bool is_ascii_space(char c) {   // Py_ISSPACE
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string encode_lenient(std::u32string_view s);

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to
// the maximal ill-formed subpart length.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    // Plain char may be signed, so the byte is made unsigned before the range tests.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Covers a byte that cannot start a sequence; the loop below sets a larger value when some
    // continuation bytes did fit. On failure cp may be half built, so callers may use it only when
    // the result is not 0.
    bad = 1;
    if (b0 < 0x80) { cp = b0; return 1; }
    std::size_t need;
    // Only the second byte ever has a narrower range. After E0 or F0 the raised lower bound shuts
    // out overlong forms, after ED the lowered upper bound shuts out surrogates, and after F4 it
    // shuts out values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Reached for continuation bytes, for C0 and C1, which could only start overlong forms,
        // and for F5 and above, which lie past U+10FFFF.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The k bytes before this point were acceptable, so they form the ill-formed part. For E2
        // 82 at the end of the text, the check fails at k = 2 and bad is 2.
        if (i + k >= s.size()) { bad = k; return 0; }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) { bad = k; return 0; }
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

}  // namespace

void put_utf8(std::string& out, char32_t c) {
    char b[4];
    // The pointer overload returns the end of what it wrote, so the difference is the number of
    // bytes. Four bytes hold the longest UTF-8 form.
    out.append(b, put_utf8(b, c) - b);
}

// Never fails. Unlike decode_utf8 it steps over bad input one byte at a time and ignores the
// subpart length, so that each byte keeps its own code point and encode_lenient can restore it.
std::u32string decode_lenient(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t bad;
        if (std::size_t n = utf8_seq(s, i, cp, bad)) {
            out += cp;
            i += n;
        } else {
            // Bad bytes are 0x80 or more, so the result lies in 0xDC80 to 0xDCFF: byte 0xFF
            // becomes 0xDCFF. Real text cannot produce these values, because utf8_seq rejects
            // encoded surrogates.
            out += char32_t(0xDC00 + static_cast<unsigned char>(s[i]));
            ++i;
        }
    }
    return out;
}

namespace {

// The inverse of decode_lenient: decoding and encoding again gives back the same bytes, valid or
// not. Other surrogates and values above 0x10FFFF have no UTF-8 form and become U+FFFD.
std::string encode_lenient(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c >= 0xDC80 && c <= 0xDCFF) out += char(c - 0xDC00);
        else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) put_utf8(out, 0xFFFD);
        else put_utf8(out, c);
    }
    return out;
}

// Wider than '\n' and '\r': it takes in vertical tab, form feed, the separators 0x1C to 0x1E, NEL
// and the Unicode line and paragraph separators. splitlines depends on this set.
bool is_linebreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool is_printable(char32_t c) { return !in_ranges(kNonPrintable, c); }

const char* hexdig = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and padded with zeros. For 0x85 with
// two digits the shifts are 4 and 0, giving "85".
void put_hex(std::string& out, char32_t v, int digits) {
    for (int k = digits - 1; k >= 0; --k) out += hexdig[(v >> (4 * k)) & 0xF];
}

std::string repr_u32(std::u32string_view s) {
    const bool has_sq = s.find(U'\'') != std::u32string_view::npos;
    const bool has_dq = s.find(U'"') != std::u32string_view::npos;
    // Single quotes are the default. Double quotes are used only when the text has a single quote
    // and no double one, so it's prints as "it's"; with both kinds present, the single quotes
    // inside are escaped.
    const char quote = (has_sq && !has_dq) ? '"' : '\'';
    std::string out(1, quote);
    for (char32_t c : s) {
        // Only the quote that was chosen needs a backslash; the other kind is copied as it is.
        if (c == char32_t(quote) || c == U'\\') {
            out += '\\';
            out += char(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            put_hex(out, c, 2);
        } else if (c < 0x7F) {
            out += char(c);
        } else if (!is_printable(c)) {
            if (c <= 0xFF) { out += "\\x"; put_hex(out, c, 2); }
            else if (c <= 0xFFFF) { out += "\\u"; put_hex(out, c, 4); }
            else { out += "\\U"; put_hex(out, c, 8); }
        } else {
            put_utf8(out, c);
        }
    }
    out += quote;
    return out;
}

// ASCII form after the interpreter's number preparation: Unicode blanks
// become ' ', Unicode decimal digits their ASCII digit, anything else
// non-ASCII ends the text with '?' so parsing fails.
std::string number_ascii(std::string_view s) {
    std::string out;
    for (char32_t c : decode_lenient(s)) {
        // Control characters pass through here too and are left for the parsers to refuse. 127
        // itself falls to the tests below and ends as '?'.
        if (c < 127) {
            out += char(c);
        } else if (is_space(c)) {
            out += ' ';
        } else {
            const int d = decimal_value(c);
            // Stopping is enough, since none of the parsers accepts '?', whatever follows it.
            if (d < 0) { out += '?'; break; }
            out += char('0' + d);
        }
    }
    return out;
}

std::u32string_view::size_type find_cp(std::u32string_view set, char32_t c) { return set.find(c); }

// pred is asked about code points from the outside inwards and stops at the first one it refuses.
// The bounds a and b cannot cross, so text made up wholly of stripped characters gives an empty
// string.
template <class Pred>
std::string strip_impl(std::string_view s, bool left, bool right, Pred pred) {
    bool ascii = true;
    for (char c : s) ascii &= (unsigned char)c < 0x80;
    // This path only avoids the two conversions; the result is the same as on the path below.
    if (ascii) {  // each byte is its own code point
        std::size_t a = 0, b = s.size();
        if (left) while (a < b && pred(char32_t((unsigned char)s[a]))) ++a;
        if (right) while (b > a && pred(char32_t((unsigned char)s[b - 1]))) --b;
        return std::string(s.substr(a, b - a));
    }
    const std::u32string u = decode_lenient(s);
    std::size_t a = 0, b = u.size();
    if (left) while (a < b && pred(u[a])) ++a;
    if (right) while (b > a && pred(u[b - 1])) --b;
    return encode_lenient(std::u32string_view(u).substr(a, b - a));
}

}  // namespace

// --- UTF-8 and code points -------------------------------------------------

std::string decode_utf8(std::string_view bytes) {
    // Well-formed runs are copied whole: command output is mostly valid.
    std::string out;
    out.reserve(bytes.size());
    // Start of the stretch that has been checked but not yet copied. It moves only when a bad part
    // is replaced, and the rest is copied after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        while (i + 8 <= bytes.size()) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            // The mask picks the top bit of each of the eight bytes, so a zero result means they
            // are all ASCII. memcpy makes the read valid at any alignment.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        char32_t cp;
        std::size_t bad;
        if (std::size_t n = utf8_seq(bytes, i, cp, bad)) {
            i += n;
        } else {
            out.append(bytes.substr(run, i - run));
            out += "\xEF\xBF\xBD";
            // Skips the whole ill-formed part, so it yields one U+FFFD rather than one per byte:
            // 'a' E2 82 'b' becomes 'a', U+FFFD, 'b'.
            i += bad;
            run = i;
        }
    }
    out.append(bytes.substr(run));
    return out;
}

// Checks without building a string and stops at the first ill-formed sequence. Empty input is
// valid.
bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // ASCII runs, eight bytes at a time
        while (i + 8 <= bytes.size()) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < bytes.size() && (unsigned char)bytes[i] < 0x80) ++i;
        if (i >= bytes.size()) break;
        char32_t cp;
        std::size_t bad;
        std::size_t n = utf8_seq(bytes, i, cp, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::u32string to_u32(std::string_view utf8) { return decode_lenient(utf8); }

std::string from_u32(std::u32string_view s) { return encode_lenient(s); }

std::size_t length(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        std::size_t bad;
        std::size_t k = utf8_seq(utf8, i, cp, bad);
        // A bad byte counts as one, in step with decode_lenient, so the result equals the size of
        // the decoded text.
        i += k ? k : 1;
        ++n;
    }
    return n;
}

// Positions count code points and follow Python's slice rules: a negative one counts from the end,
// and one out of range is clamped rather than refused. For "hello" with start -3 and no stop, a is
// 2 and b is 5, giving "llo".
std::string slice(std::string_view utf8, long start, std::optional<long> stop) {
    const std::u32string u = decode_lenient(utf8);
    const long n = static_cast<long>(u.size());
    auto norm = [n](long v) {
        if (v < 0) v += n;
        return std::clamp(v, 0L, n);
    };
    const long a = norm(start), b = stop ? norm(*stop) : n;
    // Also guards the subtraction below, which would wrap to a huge length if b were less than a.
    if (b <= a) return {};
    return encode_lenient(std::u32string_view(u).substr(a, b - a));
}

// Counts lead bytes without decoding. The loop stops at the start of the code point after the nth,
// so the cut never falls between a lead byte and its continuation bytes.
std::string first(std::string_view utf8, std::size_t n) {
    std::size_t i = 0, count = 0;
    for (; i < utf8.size(); ++i) {
        const unsigned char c = (unsigned char)utf8[i];
        // Continuation bytes have the form 10xxxxxx. The first byte is counted whatever it is, so
        // n = 0 always gives an empty string.
        if ((c & 0xC0) != 0x80 || i == 0) {   // a code point begins
            if (count == n) break;
            ++count;
        }
    }
    return std::string(utf8.substr(0, i));
}

std::string last(std::string_view utf8, std::size_t n) {
    if (n == 0) return {};
    const std::u32string u = decode_lenient(utf8);
    if (u.size() <= n) return std::string(utf8);
    return encode_lenient(std::u32string_view(u).substr(u.size() - n));
}

// --- str methods ----------------------------------------------------------

bool is_space(char32_t c) { return in_ranges(kSpace, c); }

std::string strip(std::string_view s) { return strip_impl(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true, is_space); }

// chars is a set of code points, not a prefix or suffix: stripping "xy" from "xxabyx" leaves "ab".
// An empty set strips nothing.
std::string strip_chars(std::string_view s, std::string_view chars) {
    const std::u32string set = decode_lenient(chars);
    return strip_impl(s, true, true, [&](char32_t c) { return find_cp(set, c) != std::u32string::npos; });
}
std::string rstrip_chars(std::string_view s, std::string_view chars) {
    const std::u32string set = decode_lenient(chars);
    return strip_impl(s, false, true, [&](char32_t c) { return find_cp(set, c) != std::u32string::npos; });
}
std::string lstrip_chars(std::string_view s, std::string_view chars) {
    const std::u32string set = decode_lenient(chars);
    return strip_impl(s, true, false, [&](char32_t c) { return find_cp(set, c) != std::u32string::npos; });
}

// Returns the message Python's decoder would give for the first error, or nothing when the bytes
// are valid. The byte ranges are those of utf8_seq, but here need counts the lead byte as well.
std::optional<std::string> utf8_decode_error(std::string_view b) {
    const size_t n = b.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = (unsigned char)b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;   // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) need = 2;
        else if (c == 0xE0) need = 3, lo = 0xA0;
        else if (c == 0xED) need = 3, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) need = 3;
        else if (c == 0xF0) need = 4, lo = 0x90;
        else if (c == 0xF4) need = 4, hi = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3) need = 4;
        const char* why = nullptr;
        size_t k = 1;
        if (!need) {
            why = "invalid start byte";
        } else {
            // On a failure k is the number of bytes that belong together before the problem, which
            // sets the span reported below.
            for (; k < need; ++k) {
                if (i + k >= n) { why = "unexpected end of data"; break; }
                const unsigned char x = (unsigned char)b[i + k];
                if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) { why = "invalid continuation byte"; break; }
            }
        }
        if (!why) {
            i += need;
            continue;
        }
        char buf[160];
        // A lone bad byte is shown by value, a longer part by its first and last position. E2 82
        // at the end of the data, starting at position 0, is reported as "bytes in position 0-1".
        if (k == 1)
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", c, i, why);
        else
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i, i + k - 1,
                          why);
        return std::string(buf);
    }
    return std::nullopt;
}

// Lowercases by code point, except for the Greek capital sigma, whose form depends on its
// neighbours. They are looked up in the undecorated input u and not in out, so earlier mappings
// cannot affect the choice.
std::string lower(std::string_view s) {
    const std::u32string u = decode_lenient(s);
    std::u32string out;
    out.reserve(u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const char32_t c = u[i];
        if (c != 0x3A3) {
            lower_cp(c, out);
            continue;
        }
        // Capital sigma becomes final sigma after a cased letter and not
        // before one (case-ignorable code points in between are skipped).
        std::size_t j = i;
        while (j > 0 && in_ranges(kCaseIgnorable, u[j - 1])) --j;
        // j now sits just after the nearest code point that is not skipped. A sigma with nothing
        // cased before it, such as one standing alone, gets the ordinary form 0x3C3.
        bool final_sigma = j > 0 && in_ranges(kCased, u[j - 1]);
        if (final_sigma) {
            std::size_t k = i + 1;
            while (k < u.size() && in_ranges(kCaseIgnorable, u[k])) ++k;
            final_sigma = k == u.size() || !in_ranges(kCased, u[k]);
        }
        out += final_sigma ? char32_t(0x3C2) : char32_t(0x3C3);
    }
    return encode_lenient(out);
}

// False for empty text, as in Python. It uses a table of its own, separate from the decimal digits
// that isdecimal and the number parsers go by.
bool isdigit(std::string_view s) {
    if (s.empty()) return false;
    for (char32_t c : decode_lenient(s))
        if (!in_ranges(kDigit, c)) return false;
    return true;
}

bool isdecimal(std::string_view s) {
    if (s.empty()) return false;
    for (char32_t c : decode_lenient(s))
        if (decimal_value(c) < 0) return false;
    return true;
}

// A break at the very end adds no empty last line, so "a\n" gives one item, while blank lines in
// between give empty strings.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    const std::u32string u = decode_lenient(s);
    const std::u32string_view v(u);
    std::vector<std::string> out;
    std::size_t i = 0, n = u.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && !is_linebreak(u[j])) ++j;
        // eol is where the returned text stops and j is where the next line starts. For "a\r\nb"
        // without keepends, eol stays 1 while j moves to 3.
        std::size_t eol = j;
        if (j < n) {
            if (u[j] == U'\r' && j + 1 < n && u[j + 1] == U'\n') j += 2;
            else ++j;
            if (keepends) eol = j;
        }
        out.push_back(encode_lenient(v.substr(i, eol - i)));
        i = j;
    }
    return out;
}

// Runs of blanks count as one separator, and blanks at either end give no empty items. Blank text
// gives an empty list.
std::vector<std::string> split_ws(std::string_view s) {
    const std::u32string u = decode_lenient(s);
    const std::u32string_view v(u);
    std::vector<std::string> out;
    std::size_t i = 0, n = u.size();
    while (true) {
        while (i < n && is_space(u[i])) ++i;
        if (i == n) break;
        std::size_t j = i;
        while (j < n && !is_space(u[j])) ++j;
        out.push_back(encode_lenient(v.substr(i, j - i)));
        i = j;
    }
    return out;
}

// Turns "\r\n" and a lone '\r' into '\n'. Working on bytes is enough, because neither value can
// occur inside a multi-byte UTF-8 sequence.
std::string universal_newlines(std::string_view s) {
    if (s.find('\r') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// --- repr -----------------------------------------------------------------

std::string repr(std::string_view s) { return repr_u32(decode_lenient(s)); }

std::string repr_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += repr(v[i]);
    }
    out += ']';
    return out;
}

// --- numbers --------------------------------------------------------------

namespace {

// Reads a decimal integer by Python's rules: blanks around it, one sign, and single underscores
// between digits. With clamp set, a value out of range becomes the nearest limit; otherwise it
// gives no result. Bad syntax gives no result in both cases.
std::optional<long long> int_of(std::string_view s, bool clamp) {
    const std::string a = number_ascii(s);
    std::size_t i = 0, n = a.size();
    while (i < n && is_ascii_space(a[i])) ++i;
    bool neg = false;
    if (i < n && (a[i] == '+' || a[i] == '-')) neg = a[i++] == '-';
    if (i < n && a[i] == '_') return std::nullopt;
    unsigned long long mag = 0;
    // The negative side reaches one further than the positive, so the limit on the magnitude
    // depends on the sign.
    const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
    std::size_t digits = 0;
    char prev = 0;
    for (; i < n && ((a[i] >= '0' && a[i] <= '9') || a[i] == '_'); ++i) {
        if (a[i] == '_') {
            if (prev == '_') return std::nullopt;
        } else {
            const unsigned d = unsigned(a[i] - '0');
            // Tests for overflow before it can happen. With the positive limit and mag at
            // 922337203685477580, a digit 7 just fits, but for 8 the right side drops to
            // 922337203685477579 and the test fires.
            if (mag > (limit - d) / 10) {
                if (!clamp) return std::nullopt;
                // Later digits fire the test again and leave mag at the limit. The loop goes on so
                // that the rest of the text is still checked for syntax.
                mag = limit;
            } else {
                mag = mag * 10 + d;
            }
            ++digits;
        }
        prev = a[i];
    }
    if (prev == '_' || digits == 0) return std::nullopt;
    while (i < n && is_ascii_space(a[i])) ++i;
    if (i != n) return std::nullopt;
    // The magnitude of the lowest value does not fit a signed long long, so it cannot be cast and
    // then negated.
    if (neg) return mag == 9223372036854775808ULL ? std::numeric_limits<long long>::min()
                                                  : -static_cast<long long>(mag);
    return static_cast<long long>(mag);
}

}  // namespace

std::optional<long long> try_int(std::string_view s) { return int_of(s, false); }
std::optional<long long> try_int_clamped(std::string_view s) { return int_of(s, true); }

// Gives the normal decimal text of an integer of any length, for values that would not fit a long
// long. "+1_000" becomes "1000" and "-007" becomes "-7".
std::optional<std::string> int_text(std::string_view s) {
    const std::string a = number_ascii(s);
    std::size_t i = 0, n = a.size();
    while (i < n && is_ascii_space(a[i])) ++i;
    while (n > i && is_ascii_space(a[n - 1])) --n;
    bool neg = false;
    if (i < n && (a[i] == '+' || a[i] == '-')) neg = a[i++] == '-';
    std::string digits;
    char prev = '_';  // no underscore first
    for (; i < n; prev = a[i++]) {
        if (a[i] == '_') {
            if (prev == '_') return std::nullopt;
        } else if (a[i] >= '0' && a[i] <= '9') {
            // Drops leading zeros. Text of zeros alone leaves digits empty, and the check after
            // the loop then returns "0" without a sign.
            if (!(digits.empty() && a[i] == '0')) digits += a[i];
        } else {
            return std::nullopt;
        }
    }
    if (prev == '_') return std::nullopt;  // none, or one last
    if (digits.empty()) return "0";
    return neg ? "-" + digits : digits;
}

long long parse_int(std::string_view s) {
    if (auto v = try_int(s)) return *v;
    // The interpreter cuts the repr at 200 characters.
    const std::u32string r = decode_lenient(repr(s));
    throw UserError("invalid literal for int() with base 10: " +
                    encode_lenient(std::u32string_view(r).substr(0, 200)));
}

// Checks the syntax itself before converting, because the C function also accepts forms Python
// refuses, such as hexadecimal. The order is: strip blanks, remove underscores, take the sign, try
// the named values, then match the decimal grammar.
std::optional<double> try_float(std::string_view s) {
    const std::string a = number_ascii(s);
    std::size_t b = 0, e = a.size();
    while (b < e && is_ascii_space(a[b])) ++b;
    while (e > b && is_ascii_space(a[e - 1])) --e;
    std::string t;
    char prev = 0;
    for (std::size_t i = b; i < e; ++i) {
        const char c = a[i];
        const bool prev_digit = prev >= '0' && prev <= '9';
        if (c == '_') {
            // An underscore must stand between two digits: "1_000.5" is read as 1000.5, while
            // "_1", "1__0" and "1_.5" give no result.
            if (!prev_digit) return std::nullopt;   // only after a digit
        } else {
            if (prev == '_' && !(c >= '0' && c <= '9')) return std::nullopt;   // and before one
            t += c;
        }
        prev = c;
    }
    if (prev == '_' || t.empty()) return std::nullopt;

    std::size_t i = 0;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    std::string rest = t.substr(i);
    std::string low;
    for (char c : rest) low += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (low == "inf" || low == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (low == "nan")
        return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

    // Plain decimal syntax only: digits, an optional point, an optional exponent.
    std::size_t k = 0, digits = 0;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++digits;
    if (k < rest.size() && rest[k] == '.') {
        ++k;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++digits;
    }
    // At least one digit is needed on either side of the point, so "5." and ".5" pass but "." does
    // not.
    if (digits == 0) return std::nullopt;
    if (k < rest.size() && (rest[k] == 'e' || rest[k] == 'E')) {
        ++k;
        if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
        std::size_t ed = 0;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++ed;
        if (ed == 0) return std::nullopt;
    }
    if (k != rest.size()) return std::nullopt;

    // Made once, on the first call, and kept. The fixed locale matters because the ordinary
    // conversion would expect the decimal sign of the current locale, which may be a comma.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    const double v = strtod_l(rest.c_str(), &end, c_locale);
    // Negating at the end keeps the sign of zero, so "-0" gives negative zero.
    return neg ? -v : v;
}

// Rounds on the decimal digits of the exact binary value, since scaling by a power of ten would
// add an error of its own. 2.675 is stored slightly below its written value, so rounding it to two
// digits gives 2.67.
double round_to(double x, int ndigits) {
    // Beyond these the result is x itself or a zero of x's sign.
    if (ndigits > 323) return x;
    if (ndigits < -308) return 0.0 * x;
    if (x == 0.0 || !std::isfinite(x)) return x;

    // The exact decimal expansion of x, rounded half to even at ndigits.
    static constexpr int kPrec = 1100;
    std::string buf(kPrec + 400, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::fixed, kPrec);
    buf.resize(r.ptr - buf.data());
    const std::size_t dot = buf.find('.');
    std::string digits = buf.substr(0, dot) + buf.substr(dot + 1);
    long point = static_cast<long>(dot);   // digits before the point
    // Keep point + ndigits digits; pad on the left so the cut is inside the text.
    long keep = point + ndigits;
    // Happens when ndigits reaches left of the first digit. For 3.0 and -3, keep is -2, so two
    // zeros go in front and the cut falls at position 0.
    if (keep < 0) {
        digits.insert(0, std::string(static_cast<std::size_t>(-keep), '0'));
        point += -keep;
        keep = 0;
    }
    // The extra zero takes a carry out of the top digit, as when 9.5 becomes 10, and ensures that
    // there is a digit before the cut for the even test.
    digits.insert(0, "0");
    ++point;
    ++keep;
    const auto cut = static_cast<std::size_t>(keep);
    bool up = false;
    if (cut < digits.size()) {
        const char first = digits[cut];
        const bool rest_nonzero = digits.find_first_not_of('0', cut + 1) != std::string::npos;
        // Above half rounds up. On an exact half, the last kept digit decides: 2.5 goes to 2
        // because 2 is even, and 3.5 goes to 4.
        if (first > '5' || (first == '5' && rest_nonzero)) up = true;
        else if (first == '5') up = (digits[cut - 1] - '0') % 2 == 1;
        digits.resize(cut);
    }
    if (up) {
        std::size_t p = digits.size();
        // Adds one to the kept digits, turning each 9 to 0 and carrying on until a smaller digit
        // takes the carry.
        while (p > 0) {
            --p;
            if (digits[p] == '9') { digits[p] = '0'; }
            else { ++digits[p]; break; }
        }
    }
    // The exponent puts the point back in place. 1234.0 with ndigits -2 keeps "012" with point at
    // 5, so the text is "012e2", or 1200.
    const std::string text = (x < 0 ? "-" : "") + digits + "e" + std::to_string(point - static_cast<long>(digits.size()));
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const double v = strtod_l(text.c_str(), nullptr, c_locale);
    // Rounding up near the largest double can pass its range, and the conversion then returns
    // infinity.
    if (std::isinf(v)) throw UserError("rounded value too large to represent");
    return v;
}

long long round_int(double x) {
    if (std::isnan(x)) throw UserError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw UserError("cannot convert float infinity to integer");
    const double r = std::nearbyint(x);   // the default mode rounds ties to even
    // Both constants are exact powers of two. The upper one is just past the largest long long,
    // hence >=, while the lower one is itself a valid result, hence <. The cast below is undefined
    // outside this range.
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
        throw UserError("int too large to convert");
    return static_cast<long long>(r);
}

// Writes a double as Python's repr does: the fewest digits that read back to the same value, in
// plain or exponent form depending on size.
std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    char buf[64];
    // With no precision given, to_chars picks the shortest digits that round-trip. Only the digits
    // and the exponent are taken from its text; the layout is built anew below.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr - buf);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int decpt = exp10 + 1;   // value = 0.DIGITS * 10^decpt
    // Exponent form is used below 0.0001 and from 1e16 upwards. For 0.0001, decpt is -3 and it
    // stays plain; 0.00001 has -4 and prints as 1e-05.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        const int e = decpt - 1;
        out += e < 0 ? "e-" : "e+";
        const int ae = std::abs(e);
        // The exponent has at least two digits.
        if (ae < 10) out += '0';
        out += std::to_string(ae);
    } else if (decpt <= 0) {
        out += "0.";
        out += std::string(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        // Whole numbers are filled with zeros up to the point and given ".0", so 1500.0 with
        // digits "15" and decpt 4 prints as "1500.0".
        out += digits;
        out += std::string(decpt - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, decpt);
        out += '.';
        out += digits.substr(decpt);
    }
    return out;
}

namespace {

// Works in turn with py_str: strings are quoted here, while numbers, booleans and null go back to
// py_str. That is why a string is bare on its own but quoted inside a list or object.
std::string py_repr(const Json& v) {
    switch (v.type()) {
    case Json::value_t::string: return repr(v.get_ref<const std::string&>());
    case Json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            out += py_repr(e);
        }
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += repr(k) + ": " + py_repr(e);
        }
        return out + "}";
    }
    default: return py_str(v);
    }
}

}  // namespace

// Python's truth test: null, false, zero and empty strings or containers are false. NaN differs
// from 0.0 and so counts as true.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<long long>() != 0;
        case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

// Throws KeyError when the key is absent. The result refers into obj, so obj must outlive it and
// stay unchanged while it is used.
const Json& at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw qm::KeyError(key);
    return *it;
}

// The lenient counterpart of at: a missing key, or an obj that is not an object, gives a shared
// null value, so lookups can be chained without checks. A missing key and a stored null look the
// same to the caller.
const Json& member(const Json& obj, const char* key) {
    static const Json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

std::string py_str(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_repr(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::discarded: return "None";
    default: return py_repr(v);
    }
}

// --- shell words ----------------------------------------------------------

std::string shlex_quote(std::string_view s) {
    if (s.empty()) return "''";
    bool safe = true;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr("_@%+=:,./-", c) != nullptr;
        // strchr also matches the end mark of its list, so a zero byte would pass the test above
        // and has to be refused here.
        if (!ok || c == '\0') { safe = false; break; }
    }
    if (safe) return std::string(s);
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes. The text is closed, the quote is
        // added in double quotes, and the text is opened again: it's becomes 'it'"'"'s'.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> shlex_split(std::string_view s) {
    // The POSIX-mode lexer with whitespace splitting, one token per pass.
    const std::u32string u = decode_lenient(s);
    std::vector<std::string> out;
    auto is_ws = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\r' || c == U'\n'; };
    std::size_t i = 0;
    const std::size_t n = u.size();
    // Lives outside the token loop. A word that ends at a blank has already set it back to ' ' for
    // the next pass.
    char32_t state = U' ';   // ' ' between words, 'a' in a word, a quote, or '\\'
    bool eof = false;
    while (!eof) {
        std::u32string token;
        // Records that quotes were seen, so that '' gives an empty word instead of being dropped.
        bool quoted = false;
        // The state to return to after a backslash: the open double quote, or 'a' when outside
        // quotes.
        char32_t escaped_state = U' ';
        bool emit = false;
        while (true) {
            const bool end = i >= n;
            // The 0 is only a filler, so each state checks end before it looks at c.
            const char32_t c = end ? 0 : u[i];
            if (!end) ++i;
            if (state == U' ') {
                if (end) { eof = true; break; }
                if (is_ws(c)) {
                    if (!token.empty() || quoted) { emit = true; break; }
                    continue;
                }
                if (c == U'\\') { escaped_state = U'a'; state = c; }
                else if (c == U'\'' || c == U'"') state = c;
                else { token = c; state = U'a'; }
            } else if (state == U'\'' || state == U'"') {
                quoted = true;
                if (end) throw UserError("No closing quotation");
                // Closing a quote leaves the lexer inside the word, so a"b c"d is one word, ab cd.
                if (c == state) state = U'a';
                else if (c == U'\\' && state == U'"') { escaped_state = state; state = c; }
                else token += c;
            } else if (state == U'\\') {
                if (end) throw UserError("No escaped character");
                // Inside double quotes only the quote and the backslash are escaped.
                if ((escaped_state == U'"' || escaped_state == U'\'') && c != state && c != escaped_state)
                    token += state;
                token += c;
                state = escaped_state;
            } else {   // in a word
                if (end) { eof = true; break; }
                if (is_ws(c)) {
                    state = U' ';
                    if (!token.empty() || quoted) { emit = true; break; }
                    continue;
                }
                if (c == U'\'' || c == U'"') state = c;
                else if (c == U'\\') { escaped_state = U'a'; state = c; }
                else token += c;
            }
        }
        // At the end of the text a last word is still added, while trailing blanks leave an empty,
        // unquoted token that is not.
        if (emit || !token.empty() || quoted) out.push_back(encode_lenient(token));
    }
    return out;
}

// --- OS error texts ---------------------------------------------------------

namespace {

std::string strerror_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* t = strerror_r(err, buf, sizeof buf);
    // Returning a std::string copies the text before buf goes out of scope.
    return t ? t : "Unknown error";
}

}  // namespace

std::string os_error_text(int err) {
    return "[Errno " + std::to_string(err) + "] " + strerror_text(err);
}

// The name is shown in repr form, so quotes and control characters in it are escaped, as in [Errno
// 2] No such file or directory: 'x'.
std::string os_error_text(int err, std::string_view filename) {
    return os_error_text(err) + ": " + repr(filename);
}

std::string os_error_text(int err, std::string_view filename, std::string_view filename2) {
    return os_error_text(err) + ": " + repr(filename) + " -> " + repr(filename2);
}

}  // namespace qm::text
