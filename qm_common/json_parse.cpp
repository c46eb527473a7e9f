// A JSON reader with json.loads' rules, several times faster than the
// generic parser on the state file's sizes (every state change reads it whole).
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "pytext.hpp"

namespace qm::text {

namespace {

struct Reader {
    const char* p;
    const char* end;
    int depth = 0;

    void ws() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }

    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) out += char(cp);
        else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F));
        }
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

    // After the opening quote.
    bool string(std::string& out) {
        for (;;) {
            const char* start = p;
            while (p < end && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20) ++p;
            out.append(start, p - start);
            if (p >= end) return false;
            char c = *p++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a raw control character
            if (p >= end) return false;
            char e = *p++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        unsigned lo;
                        const char* save = p;
                        if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && (p += 2, hex4(lo)) && lo >= 0xDC00 && lo < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            p = save;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        cp = 0xFFFD;
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    bool literal(const char* word, size_t n) {
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }

    bool number(Json& out) {
        const char* start = p;
        bool neg = false;
        if (p < end && *p == '-') { neg = true; ++p; }
        if (p < end && *p == 'I') {
            if (!literal("Infinity", 8)) return false;
            out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return true;
        }
        if (p >= end) return false;
        if (*p == '0') ++p;
        else if (*p >= '1' && *p <= '9') while (p < end && *p >= '0' && *p <= '9') ++p;
        else return false;
        bool is_float = false;
        if (p < end && *p == '.' && p + 1 < end && p[1] >= '0' && p[1] <= '9') {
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
        if (!is_float) {
            if (neg) {
                long long v;
                auto r = std::from_chars(start, p, v);
                if (r.ec == std::errc() && r.ptr == p) { out = v; return true; }
            } else {
                unsigned long long u;
                auto r = std::from_chars(start, p, u);
                if (r.ec == std::errc() && r.ptr == p) {
                    if (u <= (unsigned long long)std::numeric_limits<long long>::max()) out = (long long)u;
                    else out = u;
                    return true;
                }
            }
        }
        double d;
        auto r = std::from_chars(start, p, d);
        if (r.ptr != p) return false;
        out = d;  // out of range gives inf, as the interpreter's float does
        if (r.ec == std::errc::result_out_of_range) out = std::strtod(std::string(start, p).c_str(), nullptr);
        return true;
    }

    bool value(Json& out) {
        if (p >= end) return false;
        switch (*p) {
            case '{': {
                if (++depth > 1000) return false;  // the interpreter stops near here too
                ++p;
                out = Json::object();
                ws();
                if (p < end && *p == '}') { ++p; --depth; return true; }
                // Members gather in a vector of movable pairs first: the
                // object's own pairs have const keys, copied on every growth.
                std::vector<std::pair<std::string, Json>> obj;
                // Large objects get an index for the repeated-key check.
                std::unordered_map<std::string, size_t> index;
                for (;;) {
                    ws();
                    if (p >= end || *p != '"') return false;
                    ++p;
                    std::string key;
                    if (!string(key)) return false;
                    ws();
                    if (p >= end || *p != ':') return false;
                    ++p;
                    ws();
                    Json v;
                    if (!value(v)) return false;
                    // a repeated key keeps its first place and takes the last value
                    size_t found = obj.size();
                    if (!index.empty()) {
                        auto it = index.find(key);
                        if (it != index.end()) found = it->second;
                    } else {
                        for (size_t i = 0; i < obj.size(); ++i)
                            if (obj[i].first == key) { found = i; break; }
                    }
                    if (found < obj.size()) {
                        obj[found].second = std::move(v);
                    } else {
                        if (!index.empty()) index.emplace(key, obj.size());
                        obj.emplace_back(std::move(key), std::move(v));
                        if (index.empty() && obj.size() > 16)
                            for (size_t i = 0; i < obj.size(); ++i) index.emplace(obj[i].first, i);
                    }
                    ws();
                    if (p < end && *p == ',') { ++p; continue; }
                    if (p < end && *p == '}') {
                        ++p;
                        --depth;
                        Json::object_t::Container& dst = out.get_ref<Json::object_t&>();
                        dst.reserve(obj.size());
                        for (auto& kv : obj) dst.emplace_back(std::move(kv.first), std::move(kv.second));
                        return true;
                    }
                    return false;
                }
            }
            case '[': {
                if (++depth > 1000) return false;  // the interpreter stops near here too
                ++p;
                out = Json::array();
                auto& arr = out.get_ref<Json::array_t&>();
                ws();
                if (p < end && *p == ']') { ++p; --depth; return true; }
                for (;;) {
                    ws();
                    arr.emplace_back();
                    if (!value(arr.back())) return false;
                    ws();
                    if (p < end && *p == ',') { ++p; continue; }
                    if (p < end && *p == ']') { ++p; --depth; return true; }
                    return false;
                }
            }
            case '"': {
                ++p;
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': if (!literal("true", 4)) return false; out = true; return true;
            case 'f': if (!literal("false", 5)) return false; out = false; return true;
            case 'n': if (!literal("null", 4)) return false; out = nullptr; return true;
            case 'N': if (!literal("NaN", 3)) return false; out = std::numeric_limits<double>::quiet_NaN(); return true;
            default: return number(out);
        }
    }
};

}  // namespace

std::optional<Json> json_loads(std::string_view text) {
    if (!valid_utf8(text)) return std::nullopt;
    Reader r{text.data(), text.data() + text.size()};
    r.ws();
    Json out;
    if (!r.value(out)) return std::nullopt;
    r.ws();
    if (r.p != r.end) return std::nullopt;
    return out;
}

}  // namespace qm::text
