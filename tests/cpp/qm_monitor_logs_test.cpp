// The log grouping texts: the exception context search against the pattern
// it stands for, entry splitting, and the two normalisers.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_monitor/issues.hpp"
#include "qm_monitor/log_scan.hpp"
#include "qm_monitor/store.hpp"

namespace M = qm::monitor;
using qm::Json;

namespace {

// What EXC_RE itself finds, in the same shape.
std::optional<M::ExcHit> by_pattern(const std::string& s) {
    auto m = M::exc_re().find(s);
    if (!m) return std::nullopt;
    return M::ExcHit{m->str(1), m->str(2), m->str(3), m->str(4)};
}

}  // namespace

TEST(MonitorExc, SameAsThePattern) {
    const std::vector<std::string> cases{
        "",
        "no context at all",
        R"x(msg {"exception":"[object] (RuntimeException(code: 0): Boom at /www/wwwroot/a/app/X.php:12)"})x",
        "msg {\"exception\":\"[object] (RuntimeException(code: 0): Boom at /www/wwwroot/a/app/X.php:12)\n[stacktrace]\n#0 x",
        "(A\\B(code: 42S02): SQLSTATE at at line at /f.php:3)  \n",
        "(A(code: 0): m at  /f.php:3)\n",                 // blank after " at " is no file
        "(A(code: 0): m at x at /f.php:3)\n",
        "(A(code: 0): no location)\n(B(code: 1): second at /g.php:9)\n",
        "(A(code: 0):x at /f.php:3)\n",                   // no blank after the colon
        "(A(code: 0\n1): m at /f.php:3)\n",               // the code may cross lines
        "(A(code: 0): m at /f.php:3) trailing\n",
        "(A(code: 0): m at /f.php:)\n",
        "(A(code: 0): m at /f.php:3\n",
        "((A(code: 0): m at /f.php:12)",
        "(A(code: 0): m at /f.php:x:12)\t\n",
        "(A(code: 0): m at /f.php:١٢)\n",                 // Unicode digits are digits
        "(Ünï\\Çode(code: 0): ünï at /ü.php:7)\n",
        "(A(code: 0): m at :5)\n",
        "(A(code: 0): m at /f.php:3)\r\n(B(code: 0): n at /g.php:4)\n",
        "x (A(code: 0) m at /f.php:3)\n(B(code: 0): n at /g.php:4)",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        auto want = by_pattern(c);
        auto got = M::exc_search(c);
        ASSERT_EQ(bool(want), bool(got));
        if (!want) continue;
        EXPECT_EQ(got->cls, want->cls);
        EXPECT_EQ(got->msg, want->msg);
        EXPECT_EQ(got->file, want->file);
        EXPECT_EQ(got->line, want->line);
    }
}

TEST(MonitorExc, LongLinesCostTheirLength) {
    // Many " at " and "(X(code: " starts on one long line with no location:
    // the pattern retries the rest of the line at each; the search must not.
    std::string junk;
    while (junk.size() < (2u << 20)) junk += "(X(code: 0): y at z at w ";
    std::string spaces(1u << 20, ' ');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(M::exc_search(junk));
    EXPECT_EQ(M::strip_context(spaces + "a" + spaces + "{"), spaces + "a");
    auto ok = M::exc_search(junk + "\n(E(code: 0): m at /f.php:3)");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cls, "E");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 5.0);
}

TEST(MonitorStrip, SameAsTheSubstitution) {
    static const qm::Regex re("\\s*\\{.*$");
    for (std::string c : {"", "Payment failed", "Payment failed {\"a\":1}", "{\"only\":1}", "a  \t {b} {c}",
                          "a}{", "x \u2003{y", "no brace   "}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(M::strip_context(c), re.replace(c, ""));
    }
}

TEST(MonitorNorm, Files) {
    const Json site{{"path", "/www/wwwroot/shop/"}};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/www/wwwroot/shop/releases/20240501-120000/app/Http/Kernel.php", "app/Http/Kernel.php"},
        {"/www/wwwroot/shop/current/routes/web.php", "routes/web.php"},
        {"/www/wwwroot/shop/vendor/x.php", "vendor/x.php"},
        {"/www/wwwroot/shop2/app/x.php", "/www/wwwroot/shop2/app/x.php"},
        {"/usr/share/php/Foo.php", "/usr/share/php/Foo.php"},
        {"/www/wwwroot/shop/releases/2024050-120000/a.php", "releases/2024050-120000/a.php"},
        {"/www/wwwroot/shop/releases/20240501-120000/current/a.php", "current/a.php"},
        {"vendor/laravel/serializable-closure/src/x.php(12) : eval()'d code", "closure (cached route)"},
        {std::string(100, 'a'), std::string(80, 'a')},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(M::norm_file(site, in), want) << in;
    EXPECT_EQ(M::norm_file(Json{{"path", "/www/wwwroot/shop"}}, "/www/wwwroot/shop/current/a.php"), "a.php");
    EXPECT_EQ(M::norm_file(Json{{"path", "/www/wwwroot/s.p"}}, "/www/wwwroot/sxp/a.php"), "/www/wwwroot/sxp/a.php");
}

TEST(MonitorNorm, Messages) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Order 123 at 0x7f3a", "Order N at X"},
        {"Row abcdef123456 locked", "Row X locked"},
        {"Job 42 failed", "Job 42 failed"},
        {"id abcdef12345 short", "id abcdefN short"},
        {"run abcdef1234567g", "run abcdefNg"},
        {"User ١٢٣ gone", "User N gone"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(M::norm_msg(in), want) << in;
    EXPECT_EQ(qm::text::length(M::norm_msg(std::string(300, 'x'))), 200u);
}

TEST(MonitorEntries, Splitting) {
    const std::string text =
        "tail of an earlier entry\n"
        "[2024-05-01 12:00:00] local.ERROR: Boom {\"a\":1}\n[stacktrace]\n#0 x\n"
        "[2024-05-01 12:00:01] local.error: not a header\n"
        "[2024-05-01T12:00:02.123+02:00] prod-x.INFO:  two blanks\r"
        "cr line\n"
        "[2024-05-01 12:00:03] local.DEBUG:\n";
    auto es = M::parse_entries(text);
    ASSERT_EQ(es.size(), 3u);
    EXPECT_EQ(es[0].t, "2024-05-01 12:00:00");
    EXPECT_EQ(es[0].level, "ERROR");
    EXPECT_EQ(es[0].first, "Boom {\"a\":1}");
    EXPECT_EQ(es[0].full,
              "[2024-05-01 12:00:00] local.ERROR: Boom {\"a\":1}\n[stacktrace]\n#0 x\n"
              "[2024-05-01 12:00:01] local.error: not a header");
    EXPECT_EQ(es[1].t, "2024-05-01T12:00:02.123+02:00");
    EXPECT_EQ(es[1].first, " two blanks");
    EXPECT_EQ(es[1].full, "[2024-05-01T12:00:02.123+02:00] prod-x.INFO:  two blanks\ncr line");
    EXPECT_EQ(es[2].first, "");
    EXPECT_TRUE(M::parse_entries("").empty());
    EXPECT_TRUE(M::parse_entries("no header\nat all\n").empty());
}

TEST(MonitorEntries, SixtyLinesAndEveryBoundary) {
    std::string text = "[2024-05-01 12:00:00] local.ERROR: long\n";
    for (int i = 1; i < 100; ++i) text += "#" + std::to_string(i) + "\n";
    text += "[2024-05-01 12:00:01] local.ERROR: next\n";
    auto es = M::parse_entries(text);
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(qm::text::splitlines(es[0].full).size(), 60u);
    EXPECT_EQ(es[1].first, "next");
    // Every str.splitlines boundary ends a line.
    auto b = M::parse_entries("[2024-05-01 12:00:00] a.ERROR: x\va\fb\x1c" "c\x1d" "d\x1e" "e\u0085f\u2028g\u2029h\r\ni");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].full, "[2024-05-01 12:00:00] a.ERROR: x\na\nb\nc\nd\ne\nf\ng\nh\ni");
}

TEST(MonitorGroup, KeysAndIds) {
    const Json site{{"path", "/www/wwwroot/shop"}};
    auto a = M::occurrence(site, "t", "ERROR", "Boom",
                           "x (App\\\\E(code: 0): Boom 1 at \\/www\\/wwwroot\\/shop\\/releases\\/20240501-120000\\/app\\/Models\\/User.php:7)");
    auto b = M::occurrence(site, "t", "ERROR", "Boom",
                           "x (App\\E(code: 0): Boom 2 at /www/wwwroot/shop/current/app/Models/User.php:7)");
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.cls, "App\\E");
    EXPECT_EQ(a.file, "app/Models/User.php");
    EXPECT_EQ(a.line, 7);
    EXPECT_EQ(a.id.size(), 10u);
    // sha1("msg|Payment failed")[:10], and the context does not count.
    auto p = M::occurrence(site, "t", "ERROR", "Payment failed {\"id\":1}", "whole");
    EXPECT_EQ(p.id, M::occurrence(site, "t", "ERROR", "Payment failed", "whole").id);
    EXPECT_EQ(p.message, "Payment failed");
    EXPECT_EQ(p.id, "887f4e030a");
    EXPECT_EQ(M::occurrence(site, "t", "ERROR", "User 123 not found", "").id,
              M::occurrence(site, "t", "ERROR", "User 456 not found", "").id);
    EXPECT_NE(M::occurrence(site, "t", "ERROR", "Job 42 failed", "").id,
              M::occurrence(site, "t", "ERROR", "Job 43 failed", "").id);
}

namespace {

// str.replace(a, b) of the interpreter: non-overlapping, left to right.
std::string replaced(const std::string& s, const std::string& a, const std::string& b) {
    std::string r;
    std::size_t i = 0;
    for (std::size_t j; (j = s.find(a, i)) != std::string::npos; i = j + a.size()) r += s.substr(i, j - i) + b;
    return r + s.substr(i);
}

}  // namespace

TEST(MonitorUnescape, SameAsTheTwoReplacements) {
    std::vector<std::string> cases{"", "\\", "/", "\\/", "\\\\/", "\\\\\\/", "\\\\\\\\/", "a\\b", "x\\\\", "\\\\\\",
                                   "\\//", "/\\", "\\/\\/\\\\\\\\"};
    std::uint32_t seed = 7;
    const char alphabet[] = {'\\', '\\', '/', 'a', '\n'};
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        const int len = n % 40;
        for (int k = 0; k < len; ++k) {
            seed = seed * 1103515245u + 12345u;
            s += alphabet[(seed >> 16) % sizeof alphabet];
        }
        cases.push_back(s);
    }
    for (const auto& s : cases)
        EXPECT_EQ(M::unescape(s), replaced(replaced(s, "\\/", "/"), "\\\\", "\\")) << s;
}

namespace {

// The store as the rule reads: every occurrence of a scan merged into the
// whole object, then the least recently seen dropped, once.
bool reference_merge(Json& store, const M::Occurrence& o, long long now) {
    bool listed = false;
    auto it = store.find(o.id);
    if (it == store.end() || !qm::text::truthy(*it)) {
        store[o.id] = Json{{"id", o.id},     {"class", o.cls},   {"message", o.message}, {"file", o.file},
                           {"line", o.line}, {"level", o.level}, {"count", 0},           {"first", now},
                           {"last", now},    {"status", "open"}, {"trace", o.trace}};
        listed = true;
    } else if (it->value("status", Json()) == "resolved") {
        (*it)["status"] = "open";
        (*it)["reopened"] = now;
        listed = true;
    }
    Json& rec = store[o.id];
    Json& c = rec["count"];
    if (!c.is_number_integer()) c = 1;
    else if (c.is_number_unsigned() ? c.get<std::uint64_t>() < (std::uint64_t)LLONG_MAX : c.get<long long>() < LLONG_MAX)
        c = c.get<long long>() + 1;
    rec["last"] = now;
    rec["last_log_time"] = o.t;
    rec["message"] = o.message;
    return listed;
}

void reference_limit(Json& store) {
    std::vector<std::pair<double, std::string>> order;
    for (auto& [id, rec] : store.items()) {
        const Json last = rec.is_object() ? rec.value("last", Json(0)) : Json(0);
        double t = last.is_number() ? last.get<double>() : 0;
        order.emplace_back(std::isnan(t) ? 0 : t, id);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k + M::MAX_ISSUES < order.size(); ++k) store.erase(order[k].second);
}

M::Occurrence occ(const std::string& id, const std::string& msg) {
    M::Occurrence o;
    o.id = id;
    o.message = msg;
    o.cls = "C" + id;
    o.file = "f/" + id;
    o.line = (long long)id.size();
    o.level = "ERROR";
    o.t = "t";
    return o;
}

// The id an entry would make of n: ten hexadecimal digits.
std::string hex_id(long long n) {
    char b[16];
    std::snprintf(b, sizeof b, "%010llx", n);
    return b;
}

// A store of n issues, seen at 1000 + i / 2 (ties in pairs), every third resolved.
Json full_store(int n) {
    Json s = Json::object();
    for (int i = 0; i < n; ++i) {
        const std::string id = "old" + std::to_string(i);
        s[id] = Json{{"id", id}, {"status", i % 3 ? "open" : "resolved"}, {"last", 1000 + i / 2}, {"count", 1}};
    }
    return s;
}

// What an alert shows of a record.
Json shown(const Json& rec) {
    Json out = Json::object();
    for (const char* k : {"id", "class", "message", "file", "line", "reopened"}) out[k] = rec.value(k, Json());
    return out;
}

}  // namespace

TEST(MonitorStore, SameAsTheBoundAppliedAfterTheScan) {
    // Random scans, each fed the store the last one wrote: new errors, repeats
    // of old issues, of recent new ones and of new ones far back (which can
    // no longer stay), ignored and resolved issues among them, a few records
    // seen "later" than the scan. The store and the alerts are those of the
    // whole store merged and then cut once, whatever alerts are wanted.
    std::uint32_t seed = 11;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    const std::size_t rooms[] = {SIZE_MAX, 0, 7, 500};
    long long next = 0;
    for (int round = 0; round < 8; ++round) {
        Json whole = full_store(round % 2 ? 500 : 320 + 40 * round);
        for (auto& [id, rec] : whole.items()) {
            if (rnd() % 9 == 0) rec["status"] = "ignored";
            if (rnd() % 50 == 0) rec["last"] = 99999;
        }
        for (int scan = 0; scan < 3; ++scan) {
            const long long now = 5000 + round * 10 + scan;
            const std::size_t room = rooms[(round + scan) % 4];
            M::IssueStore store(whole, now, room);
            std::vector<std::string> ids, made;
            for (auto& [id, rec] : whole.items()) ids.push_back(id);
            std::vector<std::string> listed;
            const int entries = 200 + (int)(rnd() % 3000);
            for (int k = 0; k < entries; ++k) {
                const unsigned pick = rnd() % 10;
                std::string id;
                if (pick < 2 && !ids.empty()) id = ids[rnd() % ids.size()];
                else if (pick < 4 && !made.empty()) id = made[made.size() - 1 - rnd() % std::min<std::size_t>(100, made.size())];
                else if (pick < 5 && !made.empty()) id = made[rnd() % made.size()];
                else made.push_back(id = hex_id(next++));
                const M::Occurrence o = occ(id, "m" + std::to_string(k));
                const bool want = reference_merge(whole, o, now);
                if (want) listed.push_back(id);
                ASSERT_EQ(store.merge(o), want) << round << " " << scan << " " << k;
            }
            std::vector<Json> want;
            for (std::size_t k = 0; k < listed.size() && k < room; ++k) want.push_back(shown(whole[listed[k]]));
            std::vector<Json> got;
            for (const Json& rec : store.listed()) got.push_back(shown(rec));
            EXPECT_EQ(got, want) << round << " " << scan;
            EXPECT_EQ(store.listed_count(), listed.size());
            EXPECT_EQ(store.size(), whole.size());
            reference_limit(whole);
            ASSERT_EQ(store.take(), whole) << round << " " << scan;
        }
    }
}

TEST(MonitorStore, BoundAppliedOnceTheScanIsDone) {
    // A store read with more than it may hold keeps them all through the
    // scan; the bound leaves the most recently seen.
    M::IssueStore over(full_store(600), 2000);
    EXPECT_EQ(over.size(), 600u);
    EXPECT_TRUE(over.find("old99"));
    EXPECT_FALSE(over.merge(occ("old1", "seen")));
    const Json cut = over.take();
    EXPECT_EQ(cut.size(), (std::size_t)M::MAX_ISSUES);
    EXPECT_TRUE(cut.contains("old1"));
    EXPECT_FALSE(cut.contains("old0") || cut.contains("old2") || cut.contains("old100"));
    EXPECT_TRUE(cut.contains("old101"));

    // Full, an ignored issue seen, 40,000 new issues, then it and the first
    // new one again: neither is made anew or listed again, and at most the
    // last MAX_ISSUES made are held whole meanwhile.
    Json full = full_store(500);
    full["old3"]["status"] = "ignored";
    full["old3"]["count"] = 7;
    M::IssueStore store(full, 3000, 2);
    EXPECT_FALSE(store.merge(occ("old3", "seen")));
    for (int k = 0; k < 40000; ++k) ASSERT_TRUE(store.merge(occ(hex_id(k), "m")));
    EXPECT_FALSE(store.merge(occ("old3", "again")));
    EXPECT_FALSE(store.merge(occ(hex_id(0), "again")));
    EXPECT_FALSE(store.merge(occ(hex_id(39999), "again")));
    EXPECT_EQ(store.size(), 40500u);
    EXPECT_EQ(store.listed_count(), 40000u);
    EXPECT_FALSE(store.find(hex_id(39499)));
    EXPECT_TRUE(store.find(hex_id(39500)));
    EXPECT_EQ((*store.find("old3"))["count"], 9);
    // the two alerts wanted show the fields after the scan
    const std::vector<Json> listed = store.listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(shown(listed[0]), (Json{{"id", hex_id(0)}, {"class", "C" + hex_id(0)}, {"message", "again"},
                                     {"file", "f/" + hex_id(0)}, {"line", 10}, {"reopened", nullptr}}));
    EXPECT_EQ(listed[1]["id"], hex_id(1));
    const Json kept = store.take();
    ASSERT_EQ(kept.size(), (std::size_t)M::MAX_ISSUES);
    EXPECT_EQ(kept.begin().key(), hex_id(39500));
    EXPECT_EQ(kept[hex_id(39999)]["count"], 2);
    EXPECT_EQ(kept[hex_id(39999)]["message"], "again");
    EXPECT_FALSE(kept.contains("old3"));

    // a record whose time is no number, or NaN, is the first to leave
    Json odd = full_store(500);
    odd["old7"]["last"] = std::nan("");
    odd["old8"]["last"] = "x";
    M::IssueStore marked(odd, 2000);
    marked.merge(occ("a", "m"));
    marked.merge(occ("b", "m"));
    const Json left = marked.take();
    EXPECT_FALSE(left.contains("old7") || left.contains("old8"));
    EXPECT_TRUE(left.contains("old0"));
}

TEST(MonitorStore, NumbersOutOfRangeAreCountedOnWithoutOverflow) {
    // Counts as the text of a damaged or hand-made store holds them, each
    // seen once more: one at or past the largest the store counts to stays.
    const struct {
        const char* stored;
        Json want;
    } counts[] = {
        {"9223372036854775807", LLONG_MAX},
        {"18446744073709551615", ULLONG_MAX},
        {"9223372036854775808", 1ULL << 63},
        {"9223372036854775806", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN + 1},
        {"41", 42},
        {"1e400", 1},
        {"NaN", 1},
        {"2.5", 1},
        {"\"7\"", 1},
    };
    for (const auto& c : counts) {
        const auto read = qm::text::json_loads(std::string(R"({"a": {"id": "a", "status": "open", "last": 1, "count": )") +
                                               c.stored + "}}");
        ASSERT_TRUE(read) << c.stored;
        M::IssueStore store(*read, 2000);
        EXPECT_FALSE(store.merge(occ("a", "again")));
        EXPECT_EQ(store.take()["a"]["count"], c.want) << c.stored;
    }

    // Times out of range in the cut: NaN counts as none, huge ones as the
    // most recent.
    Json odd = full_store(500);
    const std::pair<const char*, bool> times[] = {{"NaN", false},  {"-Infinity", false}, {"Infinity", true},
                                                  {"1e400", true}, {"-1e400", false},   {"18446744073709551615", true},
                                                  {"100000000000000000000000000000", true}};
    for (std::size_t k = 0; k < std::size(times); ++k)
        odd["old" + std::to_string(k)]["last"] = *qm::text::json_loads(times[k].first);
    M::IssueStore cut(odd, 2000);
    for (int k = 0; k < 3; ++k) cut.merge(occ(hex_id(k), "m"));
    const Json left = cut.take();
    EXPECT_EQ(left.size(), (std::size_t)M::MAX_ISSUES);
    for (std::size_t k = 0; k < std::size(times); ++k)
        EXPECT_EQ(left.contains("old" + std::to_string(k)), times[k].second) << times[k].first;
    EXPECT_TRUE(left.contains(hex_id(2)));
}

TEST(MonitorGroup, LongLineNumbersAreCut) {
    // kept whole up to LINE_DIGITS, cut past them; the id from every digit
    const Json site{{"path", "/www/wwwroot/shop"}};
    auto at = [&](const std::string& line) {
        return M::occurrence(site, "t", "ERROR", "Boom", "x (App\\E(code: 0): Boom at /x/A.php:" + line + ")");
    };
    const std::string huge = "7" + std::string(199999, '3');
    EXPECT_EQ(at("12").line, 12);
    EXPECT_EQ(at("99999999999999999999").line, "99999999999999999999");
    EXPECT_EQ(at(std::string(40, '9')).line, std::string(40, '9'));
    EXPECT_EQ(at(std::string(41, '9')).line, std::string(40, '9') + "\u2026");
    EXPECT_EQ(at(huge).line, huge.substr(0, 40) + "\u2026");
    EXPECT_NE(at(huge).id, at(huge.substr(0, 199999) + "4").id);
    EXPECT_EQ(at("0" + huge).id, at(huge).id);   // grouped as int() reads it
    EXPECT_EQ(M::line_kept(M::line_kept(Json(huge))), M::line_kept(Json(huge)));
    EXPECT_EQ(M::line_kept(Json(7)), 7);
}
