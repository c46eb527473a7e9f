#include "issues.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qm_common/locks.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "store.hpp"

namespace qm::monitor {
using text::truthy;

namespace {

// The code point that starts at byte i of valid UTF-8, and its length.
char32_t cp_at(std::string_view s, std::size_t i, std::size_t* len) {
    const unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    if (len) *len = n;
    return text::to_u32(s.substr(i, n))[0];
}

// Start of the code point that ends right before byte i.
std::size_t cp_before(std::string_view s, std::size_t i) {
    do --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
    return i;
}

bool is_digit_cp(std::string_view s, std::size_t i, std::size_t* len) {
    std::size_t n;
    cp_at(s, i, &n);
    if (len) *len = n;
    return text::isdecimal(s.substr(i, n));
}

// `n` Unicode decimal digits at byte i; the byte after them, or npos.
std::size_t digits(std::string_view s, std::size_t i, int n) {
    for (int k = 0; k < n; ++k) {
        std::size_t len;
        if (i >= s.size() || !is_digit_cp(s, i, &len)) return std::string::npos;
        i += len;
    }
    return i;
}

std::string sha1_hex(const std::string& data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

double num(const Json& v) { return v.is_number() ? v.get<double>() : 0; }

}  // namespace

std::string head(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

std::string issues_lock(const Json& sid) { return "issues-" + sid_text(sid); }

std::string norm_file(const Json& site, const std::string& path) {
    if (path.empty() || path[0] != '/') {
        if (path.find("serializable-closure") != std::string::npos) return "closure (cached route)";
        return head(path, 80);
    }
    const std::string base =
        text::rstrip_chars(site.is_object() && site.contains("path") ? text::text_of(site["path"]) : "", "/");
    std::string_view p = path;
    const std::string rel = base + "/releases/";
    if (p.substr(0, rel.size()) == rel) {
        std::size_t i = digits(p, rel.size(), 8);
        if (i != std::string::npos && i < p.size() && p[i] == '-') {
            i = digits(p, i + 1, 6);
            if (i != std::string::npos && i < p.size() && p[i] == '/') p.remove_prefix(i + 1);
        }
    }
    const std::string top = base + "/";
    if (p.substr(0, top.size()) == top) {
        p.remove_prefix(top.size());
        if (p.substr(0, 8) == "current/") p.remove_prefix(8);
    }
    return std::string(p);
}

std::string norm_msg(const std::string& m) {
    static const Regex hex("0x[0-9a-fA-F]+|\\b[0-9a-fA-F]{12,}\\b");
    static const Regex num3("\\d{3,}");
    return head(num3.replace(hex.replace(m, "X"), "N"), 200);
}

namespace {

// A time read as a NaN would have no place in the order: it counts as 0.
double last_of(const Json& rec) {
    const double t = num(rec.is_object() ? rec.value("last", Json()) : Json());
    return std::isnan(t) ? 0 : t;
}

// A count seen once more. One at or past the largest the store counts to
// (only a damaged or hand-made file holds one) stays as it is.
Json counted(const Json& c) {
    constexpr long long most = std::numeric_limits<long long>::max();
    if (c.is_number_unsigned()) {
        const std::uint64_t u = c.get<std::uint64_t>();
        return u >= (std::uint64_t)most ? c : Json((long long)u + 1);
    }
    if (!c.is_number_integer()) return 1;
    const long long n = c.get<long long>();
    return n == most ? c : Json(n + 1);
}

void newest_first(std::vector<Json>& v) {
    std::stable_sort(v.begin(), v.end(), [](const Json& a, const Json& b) { return last_of(a) > last_of(b); });
}

}  // namespace

Json issues(const Json& sid, const std::optional<std::string>& status) {
    Json store = rj(sid, "issues.json", Json::object());
    std::vector<Json> out;
    if (store.is_object())
        for (auto& [id, rec] : store.items())
            if (!status || status->empty() || (rec.is_object() && rec.value("status", Json()) == *status))
                out.push_back(std::move(rec));
    newest_first(out);
    return Json(out);
}

IssuePage issue_page(const Json& sid, const std::optional<std::string>& status, std::size_t limit) {
    Json store = rj(sid, "issues.json", Json::object());
    IssuePage page;
    if (!store.is_object()) return page;
    std::vector<Json> out;
    for (auto& [id, rec] : store.items()) {
        const Json st = rec.is_object() ? rec.value("status", Json()) : Json();
        if (st == "open") ++page.open;
        else if (st == "resolved") ++page.resolved;
        else if (st == "ignored") ++page.ignored;
        if (status && !(rec.is_object() && st == *status)) continue;
        if (rec.is_object()) rec.erase("trace");
        out.push_back(std::move(rec));
    }
    newest_first(out);
    if (out.size() > limit) out.resize(limit);
    page.list = Json(std::move(out));
    return page;
}

void set_issue(const Json& sid, const std::string& iid, const Json& status) {
    mdir(sid);
    common::Lock held(issues_lock(sid), ISSUE_SET_WAIT);
    Json store = rj(sid, "issues.json", Json::object());
    if (!store.is_object()) store = Json::object();
    if (iid == "*") {
        for (auto& [id, rec] : store.items())
            if (rec.is_object() && rec.value("status", Json()) == "open") rec["status"] = status;
    } else if (store.contains(iid) && store[iid].is_object()) {
        store[iid]["status"] = status;
    } else {
        throw UserError("Issue not found.");
    }
    wj(sid, "issues.json", store);
}

std::string unescape(std::string_view full) {
    // The two replacements, "\\/" by "/" and then "\\\\" by "\\", in one pass:
    // the first takes the last backslash of a run that precedes "/", and the
    // second halves what is left of each run (runs never merge in between).
    const std::size_t n = full.size();
    std::string r;
    r.resize(n);
    char* o = r.data();
    const char* s = full.data();
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    while (i < n) {
        // eight bytes at a time up to the next backslash (a trace has one every few words)
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            const std::uint64_t x = w ^ (ones * '\\');
            if ((x - ones) & ~x & highs) break;
            std::memcpy(o, &w, 8);
            o += 8;
            i += 8;
        }
        while (i < n && s[i] != '\\') *o++ = s[i++];
        if (i == n) break;
        std::size_t k = i;
        while (k < n && s[k] == '\\') ++k;
        std::size_t m = k - i;
        if (k < n && s[k] == '/') --m;
        for (m -= m / 2; m; --m) *o++ = '\\';
        i = k;
    }
    r.resize((std::size_t)(o - r.data()));
    return r;
}

std::string strip_context(const std::string& m) {
    // Every match runs from the white space before the first "{" to the end,
    // so one cut does what the substitution does, without its quadratic
    // retries on long runs of blanks.
    const std::size_t brace = m.find('{');
    if (brace == std::string::npos) return m;
    std::size_t cut = brace;
    while (cut > 0) {
        const std::size_t b = cp_before(m, cut);
        if (!text::is_space(cp_at(m, b, nullptr))) break;
        cut = b;
    }
    return m.substr(0, cut);
}

std::optional<ExcHit> exc_search(std::string_view s) {
    // The opening "(Class(code: " by the pattern itself; what follows it by
    // hand, which keeps the lazy groups from retrying the rest of a long line
    // at every " at ". Every position cached below only moves forward.
    static const Regex open("\\(([\\w\\\\]+)\\(code: ");
    std::size_t paren = std::string::npos, paren_from = 0;   // first ")" at or after paren_from
    std::size_t eol = std::string::npos, tail = std::string::npos;   // the line of the last q and its ":"
    std::size_t at_from = 0, at_hit = std::string::npos;   // first usable " at " at or after at_from on that line
    bool have_line = false, have_at = false, have_paren = false;

    for (std::size_t from = 0; from <= s.size();) {
        auto m = open.find(s, from);
        if (!m) return std::nullopt;
        const std::size_t p = m->starts[0], after = m->ends[0];
        from = p + 1;
        if (!have_paren || after > paren || paren_from > after) {
            paren = s.find(')', after);
            paren_from = after;
            have_paren = true;
        }
        if (paren == std::string::npos) return std::nullopt;   // no ")" is left for any later start
        if (s.substr(paren, 3) != "): ") continue;
        const std::size_t q = paren + 3;
        if (!have_line || q > eol) {
            eol = s.find('\n', q);
            if (eol == std::string::npos) eol = s.size();
            // The line must end in ":<digits>)" and blanks; tail is that ":".
            tail = std::string::npos;
            std::size_t k = eol;
            while (k > q) {
                const std::size_t b = cp_before(s, k);
                if (!text::is_space(cp_at(s, b, nullptr))) break;
                k = b;
            }
            if (k > q && s[k - 1] == ')') {
                std::size_t d = k - 1, first_digit = d;
                while (d > q) {
                    const std::size_t b = cp_before(s, d);
                    if (!is_digit_cp(s, b, nullptr)) break;
                    d = b;
                    first_digit = d;
                }
                if (first_digit < k - 1 && first_digit > q && s[first_digit - 1] == ':') tail = first_digit - 1;
            }
            have_line = true;
            have_at = false;
        }
        if (tail == std::string::npos) continue;
        if (!have_at || q > at_hit || at_from > q) {
            at_from = q;
            at_hit = std::string::npos;
            for (std::size_t x = q;;) {
                const std::size_t i = s.find(" at ", x);
                if (i == std::string::npos || i + 5 > tail) break;
                if (!text::is_space(cp_at(s, i + 4, nullptr))) {
                    at_hit = i;
                    break;
                }
                x = i + 1;
            }
            have_at = true;
        }
        if (at_hit == std::string::npos) continue;
        const std::size_t j = at_hit + 4;
        std::size_t close = s.find(')', tail);
        ExcHit h;
        h.cls = m->str(1);
        h.msg = std::string(s.substr(q, at_hit - q));
        h.file = std::string(s.substr(j, tail - j));
        h.line = std::string(s.substr(tail + 1, close - tail - 1));
        return h;
    }
    return std::nullopt;
}

Occurrence occurrence(const Json& site, const std::string& t, const std::string& level, const std::string& first,
                      const std::string& full) {
    Occurrence o;
    o.t = t;
    o.level = level;
    o.trace = unescape(full);
    std::string key;
    if (auto h = exc_search(o.trace)) {
        o.cls = std::move(h->cls);
        o.message = std::move(h->msg);
        o.file = norm_file(site, h->file);
        // A line number of any size groups as the interpreter's int() would.
        const std::string n = text::int_text(h->line).value_or("0");
        if (const auto v = text::try_int(n)) o.line = *v;
        else o.line = line_kept(n);
        key = o.cls + "|" + o.file + ":" + n;
    } else {
        o.message = strip_context(first);
        key = "msg|" + norm_msg(o.message);
    }
    o.id = sha1_hex(key).substr(0, 10);
    return o;
}

Json line_kept(const Json& line) {
    if (!line.is_string()) return line;
    const std::string& s = line.get_ref<const std::string&>();
    std::string h = head(s, LINE_DIGITS);
    if (h.size() == s.size()) return line;
    return h + "\xE2\x80\xA6";   // U+2026
}

namespace {

// A ten-digit lower-case hexadecimal id as a number (with a bit that keeps
// it from 0), or 0 for any other text.
std::uint64_t id_bits(const std::string& id) {
    if (id.size() != 10) return 0;
    std::uint64_t v = 0;
    for (char c : id) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return 0;
        v = v << 4 | (std::uint64_t)d;
    }
    return v | 1ULL << 63;
}

std::size_t spread(std::uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return (std::size_t)v;
}

}  // namespace

bool IssueStore::IdSet::contains(std::uint64_t v) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = spread(v) & mask;; i = (i + 1) & mask) {
        if (slots_[i] == v) return true;
        if (slots_[i] == 0) return false;
    }
}

void IssueStore::IdSet::insert(std::uint64_t v) {
    if (2 * (n_ + 1) > slots_.size()) {
        std::vector<std::uint64_t> old(std::max<std::size_t>(64, 2 * slots_.size()), 0);
        old.swap(slots_);
        n_ = 0;
        for (std::uint64_t x : old)
            if (x) insert(x);
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = spread(v) & mask;
    while (slots_[i] != 0) {
        if (slots_[i] == v) return;
        i = (i + 1) & mask;
    }
    slots_[i] = v;
    ++n_;
}

IssueStore::IssueStore(Json store, long long now, std::size_t room) : now_(now), room_(room) {
    fresh_.resize((std::size_t)MAX_ISSUES + 1);
    if (!store.is_object()) return;
    by_id_.reserve(store.size());
    for (auto& [id, rec] : store.items()) {
        const double last = last_of(rec);
        by_id_.emplace(id, Slot{std::move(rec), made_++, last});
    }
}

// A new issue with MAX_ISSUES issues made after it: they all have the scan's
// time and stand after it, so the bound removes it whatever the scan still
// reads. What a later occurrence needs of it is that it exists (it is not
// made again) and, while its alert is wanted, the fields that alert shows.
void IssueStore::retire(const std::string& id) {
    const std::uint64_t bits = id_bits(id);
    if (!bits) return;   // an id no entry makes: held whole
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    Slot& slot = it->second;
    if (slot.listed && slot.listed <= room_) {
        Json& r = slot.rec;
        alerted_.emplace(id, std::make_pair(slot.listed, Json{{"id", id},
                                                              {"class", std::move(r["class"])},
                                                              {"message", std::move(r["message"])},
                                                              {"file", std::move(r["file"])},
                                                              {"line", std::move(r["line"])}}));
    }
    gone_.insert(bits);
    by_id_.erase(it);
}

bool IssueStore::merge(const Occurrence& o) {
    if (gone_.size()) {
        if (const std::uint64_t bits = id_bits(o.id); bits && gone_.contains(bits)) {
            // made in this scan and open: counted, never listed again
            if (auto a = alerted_.find(o.id); a != alerted_.end()) a->second.second["message"] = head(o.message, FIELD_CHARS);
            return false;
        }
    }
    bool listed = false;
    auto it = by_id_.find(o.id);
    // A record that is no object holds nothing to count on: made anew in its place.
    if (it == by_id_.end() || !it->second.rec.is_object() || it->second.rec.empty()) {
        Json rec{{"id", o.id},
                 {"class", head(o.cls, FIELD_CHARS)},
                 {"message", head(o.message, FIELD_CHARS)},
                 {"file", head(o.file, FIELD_CHARS)},
                 {"line", line_kept(o.line)},
                 {"level", o.level},
                 {"count", 0},        {"first", now_},    {"last", now_},
                 {"status", "open"},  {"trace", head(o.trace, 6000)}};
        if (it == by_id_.end()) {
            it = by_id_.emplace(o.id, Slot{std::move(rec), made_++, 0}).first;
            // the ring holds the ids made in the scan up to MAX_ISSUES back
            std::string& slot = fresh_[fresh_at_];
            fresh_at_ = (fresh_at_ + 1) % fresh_.size();
            std::string& oldest = fresh_[fresh_at_];
            slot = o.id;
            if (!oldest.empty()) {
                retire(oldest);
                oldest.clear();
            }
        } else {
            it->second.rec = std::move(rec);
        }
        listed = true;
    } else if (it->second.rec.value("status", Json()) == "resolved") {
        it->second.rec["status"] = "open";
        it->second.rec["reopened"] = now_;
        listed = true;
    }
    Slot& slot = it->second;
    Json& rec = slot.rec;
    rec["count"] = counted(rec["count"]);
    rec["last"] = now_;
    rec["last_log_time"] = head(o.t, FIELD_CHARS);   // the header's pattern lets a stamp run on
    rec["message"] = head(o.message, FIELD_CHARS);
    slot.last = (double)now_;
    if (listed && !slot.listed) slot.listed = ++listed_;
    return listed;
}

const Json* IssueStore::find(const std::string& id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second.rec;
}

std::vector<Json> IssueStore::listed() const {
    std::vector<std::pair<std::uint64_t, const Json*>> order;
    for (const auto& [id, slot] : by_id_)
        if (slot.listed && slot.listed <= room_) order.emplace_back(slot.listed, &slot.rec);
    for (const auto& [id, a] : alerted_) order.emplace_back(a.first, &a.second);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Json> out;
    out.reserve(order.size());
    for (const auto& e : order) out.push_back(*e.second);
    return out;
}

Json IssueStore::take() {
    using Entry = std::pair<const std::string, Slot>;
    std::vector<Entry*> order;
    order.reserve(by_id_.size());
    for (auto& e : by_id_) order.push_back(&e);
    // Those gone leave first (each has MAX_ISSUES held above it); of the
    // rest, the least recently seen, the earlier made among equals.
    const std::size_t total = size();
    if (total > (std::size_t)MAX_ISSUES) {
        const std::size_t leave = total - (std::size_t)MAX_ISSUES - gone_.size();
        auto before = [](const Entry* a, const Entry* b) {
            return a->second.last < b->second.last || (a->second.last == b->second.last && a->second.made < b->second.made);
        };
        std::nth_element(order.begin(), order.begin() + (std::ptrdiff_t)leave, order.end(), before);
        order.erase(order.begin(), order.begin() + (std::ptrdiff_t)leave);
    }
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->second.made < b->second.made; });
    Json out = Json::object();
    // ids are distinct: appended without the ordered map's search for each
    auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    members.reserve(order.size());
    for (Entry* e : order) members.emplace_back(e->first, std::move(e->second.rec));
    by_id_.clear();
    gone_.clear();
    alerted_.clear();
    return out;
}

}  // namespace qm::monitor
