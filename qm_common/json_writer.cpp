#include "json_writer.hpp"

#include <charconv>
#include <cmath>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pytext.hpp"

namespace qm::json {

namespace {

const char* const hexdig = "0123456789abcdef";

// Printable ASCII that goes out as it stands.
constexpr bool plain(char32_t c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

void hex4(std::string& out, char32_t v) {
    char b[6] = {'\\', 'u', hexdig[(v >> 12) & 0xF], hexdig[(v >> 8) & 0xF], hexdig[(v >> 4) & 0xF], hexdig[v & 0xF]};
    out.append(b, 6);
}

void escape(std::string& out, char32_t c) {
    switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        default:
            if (plain(c)) {
                out += char(c);
            } else if (c > 0xFFFF) {
                const char32_t v = c - 0x10000;
                hex4(out, 0xD800 + (v >> 10));
                hex4(out, 0xDC00 + (v & 0x3FF));
            } else {
                hex4(out, c);
            }
    }
}

// Bytes from p on that go out as they stand; for UTF-8 text and Latin-1 code
// units alike that is printable ASCII other than the quote and backslash.
std::size_t plain_bytes(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen at once. Compared as signed bytes, every byte >= 0x80 is below
    // 0x20, so a control, DEL, a high byte, the quote or backslash stops.
    for (; n - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i ctl = _mm_or_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x7E)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
        const __m128i q = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
        const unsigned mask = (unsigned)_mm_movemask_epi8(_mm_or_si128(ctl, q));
        if (mask) return i + __builtin_ctz(mask);
    }
#endif
    while (i < n && plain(p[i])) ++i;
    return i;
}

template <class Unit>
void units(std::string& out, const Unit* s, std::size_t n) {
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        std::size_t j;
        if constexpr (sizeof(Unit) == 1) {
            j = i + plain_bytes(s + i, n - i);
            out.append(reinterpret_cast<const char*>(s + i), j - i);
        } else {
            j = i;
            while (j < n && plain(s[j])) ++j;
            const std::size_t at = out.size();
            out.resize(at + (j - i));
            for (std::size_t k = i; k < j; ++k) out[at + k - i] = char(s[k]);
        }
        i = j;
        if (i >= n) break;
        escape(out, s[i++]);
    }
    out += '"';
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
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t j = i + plain_bytes(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
        out.append(s.data() + i, j - i);
        i = j;
        if (i >= s.size()) break;
        if ((unsigned char)s[i] < 0x80) {
            escape(out, (unsigned char)s[i++]);
            continue;
        }
        std::size_t k = i;
        while (k < s.size() && (unsigned char)s[k] >= 0x80) ++k;
        for (char32_t c : text::decode_lenient(s.substr(i, k - i))) escape(out, c);
        i = k;
    }
    out += '"';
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
