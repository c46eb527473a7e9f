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
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

template <class Sink>
struct Reader {
    const char* p;
    const char* end;
    Sink& sink;
    std::string buf;           // an escaped text, decoded
    std::vector<bool> open;    // the open containers, innermost last: true for an object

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

    // Up to the end of a plain run; high tells whether it held bytes >= 0x80.
    void run(bool& high) {
        for (;;) {
#ifdef __SSE2__
            // Sixteen bytes at once: a quote, a backslash, or (compared as
            // signed bytes) a control character or a byte >= 0x80 stops.
            while (end - p >= 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                const __m128i stop = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                    _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
                const unsigned mask = (unsigned)_mm_movemask_epi8(stop);
                if (!mask) {
                    p += 16;
                    continue;
                }
                p += __builtin_ctz(mask);
                break;
            }
#else
            while (end - p >= 8 && plain8(p)) p += 8;
#endif
            if (p >= end) return;
            unsigned char c = *p;
            if (c >= 0x80) {
                high = true;
                ++p;
            } else if (c == '"' || c == '\\' || c < 0x20) {
                return;
            } else {
                ++p;
            }
        }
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
        bool lone = false, wide = false;
        buf.clear();
        for (;;) {
            // the raw run before p
            if (high && !qm::text::valid_utf8(std::string_view(start, p - start))) return false;
            wide |= high;
            buf.append(start, p - start);
            if (*p == '"') break;
            if (*p != '\\') return false;
            ++p;
            if (p >= end) return false;
            switch (*p++) {
                case '"': buf += '"'; break;
                case '\\': buf += '\\'; break;
                case '/': buf += '/'; break;
                case 'b': buf += '\b'; break;
                case 'f': buf += '\f'; break;
                case 'n': buf += '\n'; break;
                case 'r': buf += '\r'; break;
                case 't': buf += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const char* save = p;
                        unsigned lo;
                        p += 2;
                        if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        else p = save;
                    }
                    if (cp >= 0xD800 && cp < 0xE000) lone = true;
                    if (cp >= 0x80) wide = true;
                    qm::text::put_utf8(buf, cp);
                    break;
                }
                default: return false;
            }
            start = p;
            high = false;
            run(high);
            if (p >= end) return false;
        }
        ++p;
        Text t = lone ? Text::surrogates : wide ? Text::decoded : Text::ascii;
        return is_key ? sink.key(buf, t) : sink.string(buf, t);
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
