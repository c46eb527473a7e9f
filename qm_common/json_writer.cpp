#include "json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "json_reader.hpp"  // has_ssse3
#include "pytext.hpp"

namespace qm::json {

namespace {

const char* const hexdig = "0123456789abcdef";

// Printable ASCII that goes out as it stands.
constexpr bool plain(char32_t c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

char* hex4(char* o, char32_t v) {
    *o++ = '\\';
    *o++ = 'u';
    *o++ = hexdig[(v >> 12) & 0xF];
    *o++ = hexdig[(v >> 8) & 0xF];
    *o++ = hexdig[(v >> 4) & 0xF];
    *o++ = hexdig[v & 0xF];
    return o;
}

// One character as it goes out, at o: up to 12 bytes.
[[gnu::always_inline]] inline char* escape(char* o, char32_t c) {
    if (const char e = c < 0x80 ? short_escapes.letter[c] : 0) {
        o[0] = '\\';
        o[1] = e;
        return o + 2;
    }
    if (plain(c)) {
        *o = char(c);
        return o + 1;
    }
    if (c > 0xFFFF) {
        const char32_t v = c - 0x10000;
        return hex4(hex4(o, 0xD800 + (v >> 10)), 0xDC00 + (v & 0x3FF));
    }
    return hex4(o, c);
}

#ifdef __SSE2__
// The bytes of sixteen that do not go out as they stand. Compared as signed
// bytes, every byte >= 0x80 is below 0x20, so a control, DEL, a high byte,
// the quote or backslash is one.
unsigned stops16(const unsigned char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i ctl = _mm_or_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x7E)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    const __m128i q = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(ctl, q));
}

// n bytes from `from` to o, sixteen at a time: up to 15 more are written.
void copy16(char* o, const unsigned char* from, unsigned n) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    for (unsigned c = 16; c < n; c += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + c), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + c)));
}

// Sixty-four bytes whose stops are all short escapes (a quote, a backslash,
// \b \t \n \f \r), as they go out at o: each eight bytes spread to their
// places with one shuffle, a backslash put before each stop. -1, and nothing
// meant written, for bytes that need more (\u escapes, a high byte).
struct Spread {
    alignas(16) unsigned char shuffle[256][16];  // by the stops of eight: where each output byte comes from
    alignas(16) unsigned char slash[256][16];    // and the backslashes put between
    unsigned char size[256];                      // how many bytes the eight make
};
constexpr Spread spread = [] {
    Spread t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned j = 0;
        for (unsigned k = 0; k < 8; ++k) {
            if (m >> k & 1) {
                t.shuffle[m][j] = 0x80;  // pshufb: a zero here
                t.slash[m][j++] = '\\';
            }
            t.shuffle[m][j++] = (unsigned char)k;
        }
        t.size[m] = (unsigned char)j;
        for (; j < 16; ++j) t.shuffle[m][j] = 0x80;
    }
    return t;
}();

__attribute__((target("ssse3"))) int spread64(char* o, const unsigned char* p) {
    // the letters of the control characters with a short escape, by their low nibble
    const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    char* const start = o;
    for (int b = 0; b < 4; ++b) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x7E)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))),
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        // x < 0x10 as unsigned bytes, so each control's nibble is its own
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x0F)), x);
        const __m128i letter = _mm_and_si128(_mm_shuffle_epi8(letters, x), low);
        const __m128i has = _mm_andnot_si128(_mm_cmpeq_epi8(letter, _mm_setzero_si128()), low);
        const __m128i esc = _mm_or_si128(has, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
        const unsigned m = (unsigned)_mm_movemask_epi8(esc);
        if ((unsigned)_mm_movemask_epi8(stop) & ~m) return -1;
        const __m128i out = _mm_or_si128(_mm_andnot_si128(low, x), letter);  // each stop's letter in its place
        const unsigned lo = m & 0xFF, hi = m >> 8;
        const __m128i a = _mm_or_si128(
            _mm_shuffle_epi8(out, _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle[lo]))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(spread.slash[lo])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
        o += spread.size[lo];
        const __m128i upper = _mm_srli_si128(out, 8);
        const __m128i c = _mm_or_si128(
            _mm_shuffle_epi8(upper, _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle[hi]))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(spread.slash[hi])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), c);
        o += spread.size[hi];
    }
    return int(o - start);
}

using detail::has_ssse3;
#endif

// A text goes out through a buffer on the stack, into out in pieces: between
// escapes a text is mostly short plain runs, and an append to out for each
// run and each escape would cost more than the copying.
class Chunk {
public:
    static constexpr std::size_t size = 4096;
    static constexpr std::size_t slack = 512;  // what one step of a walk may write past size

    explicit Chunk(std::string& out) : out_(out) {}
    char* begin() { return b_; }
    // o, or the buffer's start once what is before o went to out; at least
    // slack bytes are free after the result.
    char* room(char* o) {
        if (std::size_t(o - b_) <= size) return o;
        out_.append(b_, o - b_);
        return b_;
    }
    void flush(char* o) { out_.append(b_, o - b_); }

private:
    std::string& out_;
    char b_[size + slack];
};

// s as a JSON string. Units of one byte are UTF-8 (Utf8: a byte >= 0x80 starts
// a sequence, decoded leniently) or Latin-1 code points; wider ones are code
// points or UTF-16 units. Each step below writes at most 64 escapes of 6 bytes
// and 15 bytes past a copy, or 32 + 12 bytes for wide units, and the closing
// quote one more: within slack.
template <class Unit, bool Utf8 = false>
void units(std::string& out, const Unit* s, std::size_t n) {
    Chunk c(out);
    char* o = c.begin();
    *o++ = '"';
    std::size_t i = 0;
    while (i < n) {
        o = c.room(o);
        if constexpr (sizeof(Unit) == 1) {
#ifdef __SSE2__
            if (n - i >= 96) {
                // Sixty-four at once, and every stop among them in turn: the
                // runs between are copied sixteen bytes at a time, only their
                // own bytes counting.
                std::uint64_t mask = 0;
                for (int b = 0; b < 4; ++b) mask |= std::uint64_t(stops16(s + i + 16 * b)) << (16 * b);
                const std::uint64_t two = mask & (mask - 1);
                if (has_ssse3 && (two & (two - 1))) {
                    const int w = spread64(o, s + i);
                    if (w >= 0) {
                        o += w;
                        i += 64;
                        continue;
                    }
                }
                unsigned pos = 0;
                bool high = false;
                while (mask) {
                    const unsigned k = __builtin_ctzll(mask);
                    mask &= mask - 1;
                    copy16(o, s + i + pos, k - pos);
                    o += k - pos;
                    if (Utf8 && s[i + k] >= 0x80) {  // a sequence: decoded below
                        pos = k;
                        high = true;
                        break;
                    }
                    o = escape(o, s[i + k]);
                    pos = k + 1;
                }
                if (!high) {
                    if (pos < 64) {
                        copy16(o, s + i + pos, 64 - pos);
                        o += 64 - pos;
                        pos = 64;
                    }
                    i += pos;
                    continue;
                }
                i += pos;
            } else
#endif
            {
                const std::size_t stop = std::min(n, i + 16);
                while (i < stop && plain(s[i])) *o++ = char(s[i++]);
                if (i < n && plain(s[i])) continue;
            }
        } else {
            const std::size_t stop = std::min(n, i + 32);
            while (i < stop && plain(s[i])) *o++ = char(s[i++]);
            if (i < n && plain(s[i])) continue;
        }
        if (i >= n) break;
        if constexpr (Utf8) {
            if ((unsigned char)s[i] >= 0x80) {
                std::size_t k = i;
                while (k < n && (unsigned char)s[k] >= 0x80) ++k;
                const std::string_view run(reinterpret_cast<const char*>(s + i), k - i);
                for (char32_t cp : text::decode_lenient(run)) o = escape(c.room(o), cp);
                i = k;
                continue;
            }
        }
        o = escape(o, s[i++]);
    }
    *o++ = '"';
    c.flush(o);
}

}  // namespace

void Writer::item() {
    if (indent_ < 0) {
        if (!first_) out += ", ";
    } else {
        if (!first_) out += ',';
        out += '\n';
        out.append(std::size_t(indent_) * level_, ' ');
    }
    first_ = false;
}

void Writer::close(char bracket) {
    --level_;
    if (!first_ && indent_ >= 0) {
        out += '\n';
        out.append(std::size_t(indent_) * level_, ' ');
    }
    out += bracket;
    first_ = false;
}

void Writer::integer(long long v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr - b);
}

void Writer::integer(unsigned long long v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr - b);
}

void Writer::floating(double d) {
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
    else out += text::float_repr(d);
}

void Writer::text(std::string_view s) {
    units<unsigned char, true>(out, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

void Writer::text(const std::uint8_t* s, std::size_t n) { units(out, s, n); }
void Writer::text(const std::uint16_t* s, std::size_t n) { units(out, s, n); }
void Writer::text(const std::uint32_t* s, std::size_t n) { units(out, s, n); }

void write(Writer& w, const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: w.boolean(v.get<bool>()); break;
        case Json::value_t::number_integer: w.integer((long long)v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: w.integer((unsigned long long)v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: w.floating(v.get<double>()); break;
        case Json::value_t::string: w.text(std::string_view(v.get_ref<const std::string&>())); break;
        case Json::value_t::binary:  // the list of its bytes, the nearest JSON shape
            w.open('[');
            for (auto b : v.get_binary()) {
                w.item();
                w.integer((long long)b);
            }
            w.close(']');
            break;
        case Json::value_t::array:
            w.open('[');
            for (const Json& e : v) {
                w.item();
                write(w, e);
            }
            w.close(']');
            break;
        case Json::value_t::object:
            w.open('{');
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.item();
                w.text(std::string_view(it.key()));
                w.colon();
                write(w, *it);
            }
            w.close('}');
            break;
        default: w.null(); break;
    }
}

}  // namespace qm::json

namespace qm::text {

std::string json_dumps(const Json& v) {
    json::Writer w(-1);
    json::write(w, v);
    return std::move(w.out);
}

std::string json_file_text(const Json& v) {
    json::Writer w(1);
    json::write(w, v);
    return std::move(w.out);
}

}  // namespace qm::text
