// Texts, numbers and JSON exactly as the panel's interpreter would make them.
// Every text that reaches a user or another program goes through here, so the
// system reads the same whichever way it is called.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "json.hpp"

namespace qm::text {

// --- UTF-8 and code points -------------------------------------------------
// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD by
// CPython's rule (maximal subpart of an ill-formed sequence).
QM_API std::string decode_utf8(std::string_view bytes);
QM_API bool valid_utf8(std::string_view bytes);
// The strict decoder's message for the first bytes that are not UTF-8
// ("'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
// nullopt when all is valid.
QM_API std::optional<std::string> utf8_decode_error(std::string_view bytes);
// Decodes bytes as UTF-8 keeping every byte: one that does not decode becomes
// U+DC80..U+DCFF, as the interpreter's surrogateescape handler shows it.
QM_API std::u32string decode_lenient(std::string_view bytes);
// Writes the UTF-8 form of one code point (a surrogate too, as three bytes)
// at o, up to 4 bytes; returns the end.
inline char* put_utf8(char* o, char32_t c) {
    if (c < 0x80) {
        *o++ = char(c);
    } else if (c < 0x800) {
        *o++ = char(0xC0 | (c >> 6));
        *o++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = char(0xE0 | (c >> 12));
        *o++ = char(0x80 | ((c >> 6) & 0x3F));
        *o++ = char(0x80 | (c & 0x3F));
    } else {
        *o++ = char(0xF0 | (c >> 18));
        *o++ = char(0x80 | ((c >> 12) & 0x3F));
        *o++ = char(0x80 | ((c >> 6) & 0x3F));
        *o++ = char(0x80 | (c & 0x3F));
    }
    return o;
}
// Appends it.
QM_API void put_utf8(std::string& out, char32_t c);
QM_API std::u32string to_u32(std::string_view utf8);   // input must be valid UTF-8
QM_API std::string from_u32(std::u32string_view s);
QM_API std::size_t length(std::string_view utf8);       // in code points
// Code-point slices with Python's s[start:stop] meaning (negative counts from the end).
QM_API std::string slice(std::string_view utf8, long start, std::optional<long> stop = std::nullopt);
QM_API std::string last(std::string_view utf8, std::size_t n);   // s[-n:] (all when shorter)
// s[:n] without decoding the rest: a text of any size cut cheaply. For
// bytes that are not UTF-8 it counts a byte that starts no sequence as one
// code point, and one that continues none with the one before it.
QM_API std::string first(std::string_view utf8, std::size_t n);

// --- str methods ----------------------------------------------------------
QM_API bool is_space(char32_t c);                       // str.isspace
QM_API std::string strip(std::string_view s);           // str.strip()
QM_API std::string lstrip(std::string_view s);
QM_API std::string rstrip(std::string_view s);
QM_API std::string strip_chars(std::string_view s, std::string_view chars);   // str.strip(chars)
QM_API std::string rstrip_chars(std::string_view s, std::string_view chars);
QM_API std::string lstrip_chars(std::string_view s, std::string_view chars);
QM_API std::string lower(std::string_view s);           // str.lower
QM_API bool isdigit(std::string_view s);                // str.isdigit (false when empty)
QM_API bool isdecimal(std::string_view s);
// str.splitlines(): boundaries \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029.
QM_API std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// str.split() without arguments: runs of whitespace, no empty parts.
QM_API std::vector<std::string> split_ws(std::string_view s);
// Universal newlines: \r\n and lone \r become \n (text-mode reading).
QM_API std::string universal_newlines(std::string_view s);

// --- repr -----------------------------------------------------------------
QM_API std::string repr(std::string_view s);                        // repr(str)
QM_API std::string repr_list(const std::vector<std::string>& v);    // repr(list of str)

// --- numbers --------------------------------------------------------------
// int(text): Unicode blanks around, a sign, underscores between digits,
// Unicode decimal digits. Failure: UserError "invalid literal for int() with
// base 10: '<text>'". Values beyond 64 bits fail the same way.
QM_API long long parse_int(std::string_view s);
QM_API std::optional<long long> try_int(std::string_view s);
// str(int(text)) for a value of any size: its decimal digits, a '-' before
// them where negative; no value where int() refuses the text.
QM_API std::optional<std::string> int_text(std::string_view s);
// int(text) as try_int reads it, a value beyond 64 bits given as the nearest
// end of the range (2**63 as 9223372036854775807) instead of no value.
QM_API std::optional<long long> try_int_clamped(std::string_view s);
// float(text): decimal or exponent notation, inf/nan, blanks around, underscores.
QM_API std::optional<double> try_float(std::string_view s);
// round(x, ndigits) with ties to even on the exact value; round(x) to an integer.
QM_API double round_to(double x, int ndigits);
QM_API long long round_int(double x);
// repr(float): shortest text that reads back, "100.0", "1e+16", "inf".
QM_API std::string float_repr(double x);
// The interpreter's truth value of a JSON value: null, false, 0, 0.0, "",
// [] and {} are false.
QM_API bool truthy(const Json& v);
// str() of a JSON number or other scalar as the interpreter prints it (600, 0.2, True, None).
QM_API std::string py_str(const Json& v);
// A record value as text: a text as it is, anything else its str().
QM_API std::string text_of(const Json& v);
// obj[key] as the interpreter's dict lookup: KeyError naming the key when missing.
QM_API const Json& at(const Json& obj, const char* key);
// obj.get(key): null when obj is no mapping or lacks the key.
QM_API const Json& member(const Json& obj, const char* key);

// --- shell words ----------------------------------------------------------
QM_API std::string shlex_quote(std::string_view s);
// shlex.split in POSIX mode with comments off; errors: UserError
// "No closing quotation" / "No escaped character".
QM_API std::vector<std::string> shlex_split(std::string_view s);

// --- JSON -----------------------------------------------------------------
// json.dumps(v) with its default spacing (", " and ": ") and ASCII escapes.
QM_API std::string json_dumps(const Json& v);
// The JSON file format: indent of one blank, ASCII escapes, order kept, no final line feed.
QM_API std::string json_file_text(const Json& v);
// json.loads(text): nullopt where it would raise (bad syntax, trailing text,
// control characters in strings, invalid UTF-8, nesting beyond 1000 levels).
// NaN and Infinity are read; for a repeated key the last value wins at the
// first one's place. C++ texts are UTF-8, so a lone surrogate escape becomes
// U+FFFD and an integer beyond 64 bits the nearest float; Python callers get
// both exactly (py/json_edge.hpp).
QM_API std::optional<Json> json_loads(std::string_view text);

// --- OS error texts ---------------------------------------------------------
// "[Errno 2] No such file or directory: '/x'" (strerror text, repr of the path).
QM_API std::string os_error_text(int err);
QM_API std::string os_error_text(int err, std::string_view filename);
QM_API std::string os_error_text(int err, std::string_view filename, std::string_view filename2);

}  // namespace qm::text
