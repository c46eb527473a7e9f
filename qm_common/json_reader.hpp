// The one JSON grammar of the system, with json.loads' rules: NaN, Infinity
// and -Infinity are read, a text must be valid UTF-8 and holds no raw control
// character, nothing but blanks may follow the value, a byte-order mark is
// refused. The reader only recognises; a sink builds the result. Two sinks
// exist: qm::Json for C++ callers (json_parse.cpp) and Python objects for
// Python callers (py/json_edge.hpp).
//
// The reader is a loop with a stack of open containers, not a recursion, so
// nesting costs no C stack; the sink decides how deep it lets values go.
#pragma once
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "json.hpp"
#include "pytext.hpp"

namespace qm::json {

// What the bytes of a text handed to a sink are.
enum class Text {
    ascii,       // ASCII only (escapes resolved, if any): the bytes as they stand
    utf8,        // raw bytes, some of them >= 0x80, not yet checked: the sink decodes them strictly
    decoded,     // escapes resolved: valid UTF-8
    surrogates,  // like decoded, but also holds lone surrogates from \uXXXX escapes, each as
                 // its three-byte form (ED A0..BF xx), which no valid UTF-8 holds
};

// A sink answers these calls; each returns false to stop the reading (the
// depth limit, a text that does not decode, no memory):
//   bool null(); bool boolean(bool); bool special(double)     NaN, Infinity, -Infinity
//   bool integer(std::string_view)    -?(0|[1-9][0-9]*)
//   bool floating(std::string_view)   an integer part with a fraction and/or an exponent
//   bool string(std::string_view, Text); bool key(std::string_view, Text)
//   bool begin_object(); bool end_object(); bool begin_array(); bool end_array()
// Between begin_object and end_object come pairs of key and value.
template <class Sink>
bool read(std::string_view text, Sink& sink);

// What a sink that builds qm::Json makes of a number or a text; every such
// sink uses these, so they agree.

// A float token, correctly rounded: strtod only for what from_chars finds
// out of range (inf or 0). False for text that is no number of the grammar.
inline bool float_value(std::string_view s, double& d) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(s).c_str(), nullptr);
    else if (r.ec != std::errc()) return false;
    return true;
}

// An integer token: a signed 64-bit value where it fits, else an unsigned
// one; beyond 64 bits, which qm::Json cannot hold, the nearest float.
inline Json integer_value(std::string_view s) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (*b == '-') {
        long long v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Json(v);
    } else {
        unsigned long long u;
        auto r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) {
            if (u <= (unsigned long long)std::numeric_limits<long long>::max()) return Json((long long)u);
            return Json(u);
        }
    }
    double d = 0;
    float_value(s, d);   // digits alone always convert
    return Json(d);
}

// A text handed to a sink as C++ text, UTF-8: a lone surrogate becomes
// U+FFFD, whose UTF-8 form has the same three bytes' length. Bytes of
// Text::utf8 are taken as they are: the sink checks them first.
inline std::string utf8_text(std::string_view s, Text t) {
    std::string out(s);
    if (t == Text::surrogates)
        for (std::size_t i = 0; i + 2 < out.size(); ++i)
            if ((unsigned char)out[i] == 0xED && (unsigned char)out[i + 1] >= 0xA0) {
                out[i] = char(0xEF);
                out[i + 1] = char(0xBF);
                out[i + 2] = char(0xBD);
                i += 2;
            }
    return out;
}

namespace detail {

inline bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Eight bytes at once: true when none of them ends a plain run (a quote, a
// backslash, a control character or a byte >= 0x80).
inline bool plain8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    return ((x & highs) | zero(x ^ (ones * '"')) | zero(x ^ (ones * '\\')) | ((x - ones * 0x20) & ~x & highs)) == 0;
}

#ifdef __SSE2__
// Checked once per process; the writer asks it too.
inline const bool has_ssse3 = [] {
    __builtin_cpu_init();  // this runs among the constructors
    return __builtin_cpu_supports("ssse3") != 0;
}();

// What gathers the bytes of eight that stay, by the eight's escape
// backslashes, and how many stay.
struct Gather {
    alignas(16) unsigned char shuffle[256][8];
    unsigned char size[256];
};
inline constexpr Gather gather = [] {
    Gather t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned j = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (!(m >> k & 1)) t.shuffle[m][j++] = (unsigned char)k;
        t.size[m] = (unsigned char)j;
        for (; j < 8; ++j) t.shuffle[m][j] = 0x80;
    }
    return t;
}();

// Sixty-four bytes inside a text (plain bytes and short escapes only, no
// quote that ends the text) decoded at o, an escape's letter replacing the
// escape and each eight's bytes gathered with one shuffle: the bytes
// written, with *used the bytes read (65 when the last one starts an
// escape). -1, and nothing meant written, for anything else: a \u escape,
// a bad one, a raw control character, the text's end.
__attribute__((target("ssse3"))) inline int squeeze64(char* o, const char* p, unsigned& used) {
    std::uint64_t slash = 0, quote = 0, control = 0;
    __m128i x[4];
    for (int b = 0; b < 4; ++b) {
        x[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        slash |= std::uint64_t((unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(x[b], _mm_set1_epi8('\\')))) << (16 * b);
        quote |= std::uint64_t((unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(x[b], _mm_set1_epi8('"')))) << (16 * b);
        control |= std::uint64_t((unsigned)_mm_movemask_epi8(
                       _mm_cmpeq_epi8(_mm_min_epu8(x[b], _mm_set1_epi8(0x1F)), x[b]))) << (16 * b);
    }
    if (control) return -1;
    // Which backslashes start an escape and which bytes they escape: in a
    // run of them every other one, from its first.
    constexpr std::uint64_t odd = 0xAAAAAAAAAAAAAAAAULL;
    const std::uint64_t code = (((slash << 1) | odd) - slash) ^ odd;
    const std::uint64_t escaped = code ^ slash, escape = code & slash;
    if (quote & ~escaped) return -1;
    char last = 0;
    used = 64;
    if (escape >> 63) {  // the escape goes on past the sixty-four
        const unsigned char c = (unsigned char)p[64];
        last = c < 128 ? short_escapes.plain[c] : 0;  // the table holds ASCII only
        if (!last) return -1;
        used = 65;
    }
    // An escape's letter by a hash of its bits that no two letters share:
    // the letter expected there, and what it stands for.
    const __m128i expect = _mm_setr_epi8(0, 0, 0, 0, 'n', '"', 0, 'r', 't', '\\', 0, 0, '/', 'b', 0, 'f');
    const __m128i means = _mm_setr_epi8(0, 0, 0, 0, '\n', '"', 0, '\r', '\t', '\\', 0, 0, '/', '\b', 0, '\f');
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    char* const start = o;
    for (int b = 0; b < 4; ++b) {
        const __m128i h = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(x[b], 1), nibble),
                                       _mm_and_si128(_mm_srli_epi16(x[b], 3), nibble));
        const unsigned e16 = unsigned(escaped >> (16 * b)) & 0xFFFF;
        const __m128i em = _mm_cmpeq_epi8(
            _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128((int)e16), spread), bit), bit);
        const __m128i good = _mm_cmpeq_epi8(_mm_shuffle_epi8(expect, h), x[b]);
        if ((unsigned)_mm_movemask_epi8(_mm_andnot_si128(good, em))) return -1;
        const __m128i y = _mm_or_si128(_mm_andnot_si128(em, x[b]), _mm_and_si128(em, _mm_shuffle_epi8(means, h)));
        const unsigned drop = unsigned(escape >> (16 * b)) & 0xFFFF;
        const unsigned lo = drop & 0xFF, hi = drop >> 8;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o),
                         _mm_shuffle_epi8(y, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(gather.shuffle[lo]))));
        o += gather.size[lo];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o),
                         _mm_shuffle_epi8(_mm_srli_si128(y, 8),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(gather.shuffle[hi]))));
        o += gather.size[hi];
    }
    if (used == 65) *o++ = last;
    return int(o - start);
}
#endif

template <class Sink>
struct Reader {
    const char* p;
    const char* end;
    Sink& sink;
    std::string buf;           // an escaped text, decoded
    std::vector<unsigned char> open;   // the open containers, innermost last: 1 for an object (bytes, not bits: one is looked at after every value)

    void ws() {
        while (p < end && blank(*p)) ++p;
    }

    bool literal(const char* word, std::size_t n) {
        if ((std::size_t)(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }

    bool hex4(unsigned& v) {
        if (end - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return false;
        }
        p += 4;
        return true;
    }

    // Sixteen bytes at once: the positions of a quote, a backslash or a
    // control character; highs: those of the bytes >= 0x80.
#ifdef __SSE2__
    static unsigned stops16(const char* at, unsigned& highs) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        highs = (unsigned)_mm_movemask_epi8(x);
        const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);  // x <= 0x1F unsigned
        const __m128i q = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
        return (unsigned)_mm_movemask_epi8(_mm_or_si128(ctl, q));
    }

    // n bytes from `from` to o, sixteen at a time: up to 15 more are written.
    static void copy(char* o, const char* from, unsigned n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        for (unsigned c = 16; c < n; c += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + c), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + c)));
    }
#endif

    static bool stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

    // Up to the end of a plain run; high tells whether it held bytes >= 0x80.
    void run(bool& high) {
#ifdef __SSE2__
        while (end - p >= 16) {
            unsigned highs;
            const unsigned mask = stops16(p, highs);
            if (mask) {
                const unsigned k = __builtin_ctz(mask);
                high |= (highs & ((1u << k) - 1)) != 0;  // only the run's own bytes
                p += k;
                return;
            }
            high |= highs != 0;
            p += 16;
        }
#else
        while (end - p >= 8 && plain8(p)) p += 8;
#endif
        for (; p < end && !stop((unsigned char)*p); ++p) high |= (unsigned char)*p >= 0x80;
    }

    // The simple escapes: the character after the backslash to the one it
    // stands for; 0 for \u and anything else.
    static char unescape(unsigned char c) { return c < 128 ? short_escapes.plain[c] : 0; }

    // A \u escape at p (past the "\u"), and the low half of a surrogate pair
    // after it, as UTF-8 at o: the end of what was written, nullptr for no
    // escape. lone: a lone surrogate; wide: a code point >= 0x80.
    char* unicode(char* o, bool& lone, bool& wide) {
        unsigned cp;
        if (!hex4(cp)) return nullptr;
        if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const char* save = p;
            unsigned lo;
            p += 2;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else p = save;
        }
        if (cp >= 0xD800 && cp < 0xE000) lone = true;
        if (cp >= 0x80) wide = true;
        return qm::text::put_utf8(o, cp);
    }

    // A text after its opening quote, up to and past the closing one.
    bool text(bool is_key) {
        const char* start = p;
        bool high = false;
        run(high);
        if (p >= end) return false;
        if (*p == '"') {
            std::string_view s(start, p - start);
            ++p;
            Text t = high ? Text::utf8 : Text::ascii;
            return is_key ? sink.key(s, t) : sink.string(s, t);
        }
        if (*p != '\\') return false;  // a raw control character
        // Escapes: the text is decoded into buf. Locals only in the loop, as
        // every store through o could otherwise change what p and end hold.
        // The raw bytes are checked as UTF-8 once, escapes and all: an escape
        // is ASCII and cannot split a sequence without breaking it either way.
        constexpr std::ptrdiff_t step = 160;  // more than one turn of the loop writes
        const char* q = p;
        const char* const stop_at = end;
        bool lone = false, wide = false;
        const std::size_t n = q - start;
        if (buf.size() < n + step) buf.resize(std::max(buf.size() * 2, n + step));
        char* o = buf.data();
        char* lim = o + buf.size();
        std::memcpy(o, start, n);
        o += n;
        for (;;) {
            if (lim - o < step) {
                const std::size_t used = o - buf.data();
                buf.resize(buf.size() * 2);
                o = buf.data() + used;
                lim = buf.data() + buf.size();
            }
#ifdef __SSE2__
            if (stop_at - q >= 96) {
                // Sixty-four bytes and every stop among them in turn, the
                // plain runs between copied sixteen bytes at a time (only
                // their own bytes count). What a stop means follows from the
                // masks, not from a byte read before it, so the stops of a
                // block do not wait on one another. Output never outgrows the
                // input read.
                std::uint64_t stops = 0, highs = 0;
                for (int b = 0; b < 4; ++b) {
                    unsigned h;
                    stops |= std::uint64_t(stops16(q + 16 * b, h)) << (16 * b);
                    highs |= std::uint64_t(h) << (16 * b);
                }
                const std::uint64_t two = stops & (stops - 1);
                if (has_ssse3 && (two & (two - 1))) {  // three stops or more
                    unsigned used;
                    const int w = squeeze64(o, q, used);
                    if (w >= 0) {
                        high |= highs != 0;
                        o += w;
                        q += used;
                        continue;
                    }
                }
                unsigned pos = 0;
                bool resume = false;
                while (stops) {
                    const unsigned k = __builtin_ctzll(stops);
                    stops &= stops - 1;
                    copy(o, q + pos, k - pos);
                    o += k - pos;
                    if (q[k] == '"') {
                        high |= (highs & ((std::uint64_t(1) << k) - 1)) != 0;  // not what follows the text
                        q += k;
                        goto closed;
                    }
                    if (q[k] != '\\') return false;  // a raw control character
                    if (const char c = unescape((unsigned char)q[k + 1])) {
                        *o++ = c;
                        pos = k + 2;
                        stops &= ~(std::uint64_t(2) << k);  // an escaped quote or backslash is no stop
                        continue;
                    }
                    if (q[k + 1] != 'u') return false;
                    high |= (highs & ((std::uint64_t(1) << k) - 1)) != 0;
                    p = q + k + 2;
                    if (!(o = unicode(o, lone, wide))) return false;
                    q = p;
                    resume = true;
                    break;
                }
                if (resume) continue;
                high |= highs != 0;
                if (pos < 64) {
                    copy(o, q + pos, 64 - pos);
                    o += 64 - pos;
                    pos = 64;
                }
                q += pos;
                continue;
            }
#endif
            // near the file's end (or without SSE): a byte at a time
            if (q >= stop_at) return false;
            const unsigned char c = *q;
            if (c == '"') break;
            if (c == '\\') {
                if (stop_at - q < 2) return false;
                if (const char e = unescape((unsigned char)q[1])) {
                    *o++ = e;
                    q += 2;
                    continue;
                }
                if (q[1] != 'u') return false;
                p = q + 2;
                if (!(o = unicode(o, lone, wide))) return false;
                q = p;
                continue;
            }
            if (c < 0x20) return false;
            high |= c >= 0x80;
            *o++ = char(c);
            ++q;
        }
    closed:
        if (high) {
            if (!qm::text::valid_utf8(std::string_view(start, q - start))) return false;
            wide = true;
        }
        p = q + 1;
        const std::string_view s(buf.data(), o - buf.data());
        Text t = lone ? Text::surrogates : wide ? Text::decoded : Text::ascii;
        return is_key ? sink.key(s, t) : sink.string(s, t);
    }

    bool number() {
        const char* start = p;
        if (*p == '-') {
            ++p;
            if (p < end && *p == 'I')
                return literal("Infinity", 8) && sink.special(-std::numeric_limits<double>::infinity());
        }
        if (p >= end) return false;
        if (*p == '0') ++p;
        else if (*p >= '1' && *p <= '9') while (p < end && *p >= '0' && *p <= '9') ++p;
        else return false;
        bool is_float = false;
        if (p + 1 < end && *p == '.' && p[1] >= '0' && p[1] <= '9') {
            is_float = true;
            ++p;
            while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            const char* q = p + 1;
            if (q < end && (*q == '+' || *q == '-')) ++q;
            if (q < end && *q >= '0' && *q <= '9') {
                is_float = true;
                p = q;
                while (p < end && *p >= '0' && *p <= '9') ++p;
            }
        }
        std::string_view s(start, p - start);
        return is_float ? sink.floating(s) : sink.integer(s);
    }

    bool scalar() {
        switch (*p) {
            case '"': ++p; return text(false);
            case 't': return literal("true", 4) && sink.boolean(true);
            case 'f': return literal("false", 5) && sink.boolean(false);
            case 'n': return literal("null", 4) && sink.null();
            case 'N': return literal("NaN", 3) && sink.special(std::numeric_limits<double>::quiet_NaN());
            case 'I': return literal("Infinity", 8) && sink.special(std::numeric_limits<double>::infinity());
            default: return number();
        }
    }

    // At a member's opening quote: its key, the colon and the blanks after it.
    bool member() {
        if (p >= end || *p != '"') return false;
        ++p;
        if (!text(true)) return false;
        ws();
        if (p >= end || *p != ':') return false;
        ++p;
        ws();
        return true;
    }

    bool all() {
        ws();
        for (;;) {
            // a value starts at p
            if (p >= end) return false;
            if (*p == '{') {
                ++p;
                if (!sink.begin_object()) return false;
                ws();
                if (p < end && *p == '}') {
                    ++p;
                    if (!sink.end_object()) return false;
                } else {
                    open.push_back(true);
                    if (!member()) return false;
                    continue;
                }
            } else if (*p == '[') {
                ++p;
                if (!sink.begin_array()) return false;
                ws();
                if (p < end && *p == ']') {
                    ++p;
                    if (!sink.end_array()) return false;
                } else {
                    open.push_back(false);
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // after a value: a comma leads to the next one, a bracket closes
            for (;;) {
                ws();
                if (open.empty()) return p == end;
                if (p >= end) return false;
                const bool obj = open.back();
                if (*p == ',') {
                    ++p;
                    ws();
                    if (obj && !member()) return false;
                    break;
                }
                if (*p != (obj ? '}' : ']')) return false;
                ++p;
                open.pop_back();
                if (!(obj ? sink.end_object() : sink.end_array())) return false;
            }
        }
    }
};

}  // namespace detail

template <class Sink>
bool read(std::string_view text, Sink& sink) {
    detail::Reader<Sink> r{text.data(), text.data() + text.size(), sink, {}, {}};
    return r.all();
}

}  // namespace qm::json
