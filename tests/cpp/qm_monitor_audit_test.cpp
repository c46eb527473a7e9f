// The audit's report reader: under its bounds the same record as shaping
// json_loads' whole value (the reference, kept here as the audit did it
// before it read reports bounded), and past them the first advisories kept
// and the rest counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qm_common/pytext.hpp"
#include "qm_monitor/audit_report.hpp"

namespace M = qm::monitor;
namespace T = qm::text;
using qm::Json;

namespace {

// Gives a falsy value (null, 0, false, an empty text, list or object) as "", so a report that
// holds "link": [] and one with no link at all make the same record.
Json field(const Json& adv, const char* key) {
    const Json& v = T::member(adv, key);
    return T::truthy(v) ? v : Json("");
}

// Shapes one entry as the record holds it. An entry that is no object throws, which drops the
// whole report and not just that entry: [{}, "x"] ends in the error, though {} alone is a good
// advisory.
Json advisory(const std::string& package, const Json& adv) {
    if (!adv.is_object()) throw qm::UserError("Composer's audit report lists an advisory that is no object.");
    // The cve stands in only for a falsy advisoryId: with "advisoryId": 0 and "cve": 12 the id is
    // 12, and the cve field holds 12 as well.
    Json id = field(adv, "advisoryId");
    if (!T::truthy(id)) id = field(adv, "cve");
    Json title = field(adv, "title");
    // Only a text is cut; a title that is a list or object goes into the record whole.
    if (title.is_string()) title = T::slice(title.get_ref<const std::string&>(), 0, 200);
    return Json{{"package", package}, {"id", id},          {"title", title},
                {"cve", field(adv, "cve")}, {"link", field(adv, "link")}, {"versions", field(adv, "affectedVersions")},
                {"severity", field(adv, "severity")}};
}

// Gives nullopt for text that doesn't parse or whose value is no object, and throws UserError for
// an object with parts of the wrong form. The advisories are gone through before the abandoned
// packages, so a report wrong in both places gives the advisories' error, wherever the two keys
// stand in the text.
std::optional<Json> reference(std::string_view text, long long at) {
    std::optional<Json> rep = T::json_loads(text);
    if (!rep || !rep->is_object()) return std::nullopt;
    Json advisories = Json::array();
    // Falsy advisories count as none before their form is looked at: [] and "" pass, while [1] and
    // "x" reach the throw below.
    if (const Json& by = T::member(*rep, "advisories"); T::truthy(by)) {
        if (!by.is_object()) throw qm::UserError("Composer's audit report has advisories of an unknown form.");
        for (auto it = by.begin(); it != by.end(); ++it) {
            const Json& list = *it;
            // The same rule for each package: {"p": false} is skipped, {"p": 1} throws.
            if (!T::truthy(list)) continue;
            if (!list.is_array() && !list.is_object())
                throw qm::UserError("Composer's audit report has advisories of an unknown form.");
            // A package's list may also be an object such as {"3": {...}, "1": {}}; the loop then
            // takes its values, and the keys "3" and "1" are dropped.
            for (const Json& adv : list) advisories.push_back(advisory(it.key(), adv));
        }
    }
    std::vector<std::string> names;
    if (const Json& ab = T::member(*rep, "abandoned"); T::truthy(ab)) {
        if (!ab.is_object())
            throw qm::UserError("Composer's audit report lists abandoned packages of an unknown form.");
        // Only the keys matter here; what an abandoned package maps to (null, a number) isn't
        // looked at.
        for (auto it = ab.begin(); it != ab.end(); ++it) names.push_back(it.key());
    }
    // Sorted by bytes, so a name that starts with É (0xC3 in UTF-8) comes after "a" and "b". A
    // reader that sorts otherwise would fail the comparison.
    std::sort(names.begin(), names.end());
    return Json{{"at", at}, {"advisories", advisories}, {"abandoned", names}};
}

// The record as JSON text (NaN is no equal of itself), "none" for no
// report, or the error's text.
template <class F>
std::string outcome(F f) {
    try {
        std::optional<Json> r = f();
        // Can't be mistaken for a record, whose text starts with a brace.
        if (!r) return "none";
        return r->dump();
    } catch (const qm::UserError& e) {
        // Only UserError becomes text to compare. An exception of another type leaves the function
        // and fails the test, even if both readers would throw it.
        return e.what();
    }
}

// Lists nested depth deep, 2 * depth bytes long: nest(3) is [[[]]].
std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(AuditReport, SameAsTheWholeValueUnderTheBounds) {
    // The nested cases stand on either side of 1000 levels, counted with what encloses them. Under
    // "other" the report's object adds one: 999 makes 1000, and 1000 makes 1001. Inside an
    // advisory four levels enclose the value (report, advisories, package list, advisory), so 997
    // under "cve" makes 1001 and 996 under "sources" makes 1000.
    const std::vector<std::string> cases{
        "{}", "[]", "1", "\"x\"", "null", "", "{} x", "{\"advisories\": {}} {}",
        R"({"advisories": null})", R"({"advisories": []})", R"({"advisories": [1]})", R"({"advisories": [[]]})",
        R"({"advisories": "x"})", R"({"advisories": ""})", R"({"advisories": 0})", R"({"advisories": 0.0})",
        R"({"advisories": {"p": null}})", R"({"advisories": {"p": []}})", R"({"advisories": {"p": {}}})",
        R"({"advisories": {"p": "x"}})", R"({"advisories": {"p": 1}})", R"({"advisories": {"p": false}})",
        R"({"advisories": {"p": [1]}})", R"({"advisories": {"p": [[]]}})", R"({"advisories": {"p": [{}, "x"]}})",
        R"({"advisories": {"p": [{}]}})", R"({"advisories": {"p": [{}], "q": [3]}})",
        R"({"advisories": {"p": {"3": {"title": "t"}, "1": {}}}})",
        R"({"advisories": {"v/p": [{"advisoryId": "PKSA-1", "packageName": "v/p", "title": "Bad", "cve": "CVE-1",
            "link": "https://l/1", "affectedVersions": ">=1,<2", "severity": "high", "sources": [{"n": 1}]}]}})",
        R"({"advisories": {"p": [{"cve": ["a", {"b": [1, 2.5, null, true]}], "title": {"x": 1, "x": 2}}]}})",
        R"({"advisories": {"p": [{"title": "a", "title": "b", "link": [], "severity": {}}]}})",
        R"({"advisories": {"p": [{"advisoryId": 0, "cve": 12, "affectedVersions": -0, "link": 1e400}]}})",
        R"({"advisories": {"p": [{"advisoryId": NaN, "cve": -Infinity, "severity": true, "link": 18446744073709551616}]}})",
        R"({"advisories": {"p": [{"t\u0069tle": "\u00e9\n\ud800", "cve": "\"\\"}]}})",
        "{\"advisories\": {\"p\": [{\"title\": \"" + std::string(250, 't') + "\"}]}}",
        "{\"advisories\": {\"p\": [{\"title\": \"" + std::string(100, 'e') + "\xc3\xa9" + std::string(150, 'e') + "\"}]}}",
        R"({"advisories": {"p": [{"cve": "1"}]}, "advisories": {"q": [{"cve": "2"}]}})",
        R"({"advisories": {"p": [1]}, "advisories": {"q": [{"cve": "2"}]}})",
        R"({"advisories": {"p": [{"cve": "1"}]}, "advisories": false})",
        R"({"abandoned": {"b": 1, "a": null, "\u00c9": 2}})", R"({"abandoned": {"a": 1, "a": 2}})",
        R"({"abandoned": ["a"]})", R"({"abandoned": []})", R"({"abandoned": "x"})", R"({"abandoned": {}})",
        R"({"abandoned": ["a"], "abandoned": {"b": 1}})", R"({"abandoned": {"b": 1}, "abandoned": ["a"]})",
        R"({"abandoned": ["a"], "advisories": {"p": [1]}})",
        R"({"other": [1, 2, {"x": "\ud83d\ude00"}], "advisories": {"p": [{"link": "l"}]}, "more": {"advisories": 1}})",
        "{\"other\": \"\xff\", \"advisories\": {}}", "{\"advisories\": {\"p\": [{\"x\": \"\xc3\"}]}}",
        "{\"other\": " + nest(999) + ", \"advisories\": {}}", "{\"other\": " + nest(1000) + ", \"advisories\": {}}",
        "{\"advisories\": {\"p\": [{\"cve\": " + nest(997) + "}]}}",
        "{\"advisories\": {\"p\": [{\"sources\": " + nest(996) + "}]}}",
        "{\"advisories\": {\"p\": [{\"link\": " + nest(300) + "}]}}",   // written deep: 93 KB
        R"({"advisories": {"p": [{"cve": 1.5e}]}})", R"({"advisories": {"p": [{"x": 01}]}})",
        "\xef\xbb\xbf{}",
    };
    for (const std::string& text : cases) {
        // Both readers get the same time, 7, so "at" can't make the records differ.
        const std::string want = outcome([&] { return reference(text, 7); });
        const std::string got = outcome([&] { return M::read_report(text, 7); });
        EXPECT_EQ(got, want) << text.substr(0, 200);
    }
}

TEST(AuditReport, KeepsTheFirstAndCountsTheRest) {
    std::string text = "{\"advisories\": {\"v/a\": [";
    for (int i = 0; i < 1300000; ++i) text += i ? ",{}" : "{}";
    text += "], \"v/b\": [{\"cve\": \"late\"}]}, \"abandoned\": {";
    // The names run from 100000 to 101499, all six digits long, so their sorted order is also
    // their order in the text and the first one kept is known.
    for (int i = 0; i < 1500; ++i) text += (i ? ",\"" : "\"") + std::to_string(100000 + i) + "\": null";
    text += "}}";
    const std::optional<Json> r = M::read_report(text, 1);
    ASSERT_TRUE(r);
    // The three usual keys and the two counts of what was left out. The counts are there only when
    // something was dropped: the reference has no such keys, and the test above wants equal texts.
    EXPECT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)["advisories"].size(), M::AUDIT_KEEP);
    EXPECT_EQ((*r)["advisories"][999]["package"], "v/a");
    // 1,300,000 of v/a and the one of v/b, less those kept; the late one is merely counted.
    EXPECT_EQ((*r)["advisories_left"], 1300001 - (long long)M::AUDIT_KEEP);
    EXPECT_EQ((*r)["abandoned"].size(), M::AUDIT_KEEP);
    EXPECT_EQ((*r)["abandoned"][0], "100000");
    EXPECT_EQ((*r)["abandoned_left"], 500);
}

TEST(AuditReport, KeptBytesAreBoundedAsWritten) {
    // Texts of control characters take six bytes each once written: an
    // advisory that would pass the budget is counted, and smaller ones
    // after it are still kept.
    const std::string ctl(20000, '\x01');
    std::string text = "{\"advisories\": {\"p\": [";
    std::string esc;
    for (char c : ctl) (void)c, esc += "\\u0001";
    for (int i = 0; i < 6; ++i) text += "{\"link\": \"" + esc + "\"},";
    text += "{\"cve\": \"small\"}]}}";
    const std::optional<Json> r = M::read_report(text, 1);
    ASSERT_TRUE(r);
    const Json& adv = (*r)["advisories"];
    // Each link takes 6 * 20000 = 120,000 bytes as written, so the quotient is how many of the six
    // fit whole; the 1 is the small advisory after them.
    ASSERT_EQ(adv.size(), 1u + (M::AUDIT_KEEP_BYTES / (6 * ctl.size())));
    EXPECT_EQ(adv.back()["cve"], "small");
    // The small one is taken off the size first, so this is the number of links that didn't fit.
    EXPECT_EQ((*r)["advisories_left"], 6 - (long long)(adv.size() - 1));
    // The record holds the characters themselves; the escapes count only towards the size.
    EXPECT_EQ(adv[0]["link"], ctl);
}

namespace {

// A report of n advisories of one package, each adv.
std::string report(const std::string& package, int n, const std::string& adv) {
    std::string t = "{\"advisories\": {\"" + package + "\": [";
    for (int i = 0; i < n; ++i) t += (i ? "," : "") + adv;
    return t + "]}}";
}

}  // namespace

TEST(AuditReport, AuditJsonWithinItsBudget) {
    // Every byte of audit.json is charged as write_json lays it out: an id
    // that repeats the cve, values nested deep (each level a line further
    // in), DEL (six bytes escaped), a long package name. What fits is kept.
    const std::string cve = "{\"cve\": \"" + std::string(1000, 'c') + "\"}";
    const std::string with_id = "{\"advisoryId\": \"A\", \"cve\": \"" + std::string(1000, 'c') + "\"}";
    const std::string deep = "{\"link\": " + nest(300) + ", \"cve\": " + nest(3) + "}";
    // 60,000 bytes in the report, but 360,000 once written.
    const std::string del = "{\"link\": \"" + std::string(60000, '\x7f') + "\"}";
    const struct {
        const char* what;
        std::string text;
        // A floor, not the exact number. 0 asks only that the size holds; the long titles must all
        // stay, since 100,000 characters are cut to 200 before they are kept.
        std::size_t at_least;   // advisories kept
    } cases[] = {
        {"cve as id", report("v/p", 1000, cve), 240},
        {"cve beside an id", report("v/p", 1000, with_id), 450},
        {"cve a container, as id", report("v/p", 1000, "{\"cve\": [\"" + std::string(1000, 'c') + "\"]}"), 240},
        {"nested 990 deep", report("v/p", 3, "{\"link\": " + nest(990) + "}"), 0},
        {"nested 300 deep", report("v/p", 20, deep), 5},
        {"nested in objects", report("v/p", 400, "{\"link\": {\"" + std::string(2000, 'k') + "\": {\"k\": [1]}}}"), 200},
        {"DEL", report("v/p", 10, del), 1},
        {"long name", report("v/" + std::string(100000, 'n'), 10, "{}"), 5},
        {"long titles, kept cut", report("v/p", 20, "{\"title\": \"" + std::string(100000, 'e') + "\"}"), 20},
    };
    for (const auto& c : cases) {
        const std::optional<Json> r = M::read_report(c.text, 1700000000);
        ASSERT_TRUE(r) << c.what;
        // Measured on the text of the whole record, so the time, the keys and the counts weigh in
        // too, not just the advisories.
        const std::size_t size = T::json_file_text(*r).size();
        EXPECT_LE(size, M::AUDIT_KEEP_BYTES) << c.what;
        EXPECT_GE((*r)["advisories"].size(), c.at_least) << c.what << ": " << size;
    }
}

TEST(AuditReport, LongPackageNameChargedOnce) {
    // A 1 MiB report whose package name is half of it: each advisory costs
    // a count, not the name again (a stall bound only; the tick bench has
    // the ratio).
    const std::string name = "v/" + std::string((1u << 19) - 2, 'n');
    std::string text = "{\"advisories\": {\"" + name + "\": [{}";
    // Fills the text up to 1 MiB with ",{}" of three bytes: the name takes 524,288 and the rest so
    // far 23, which leaves 524,265 bytes, or 174,755 more advisories. To copy the name for each
    // would move some 90 GB.
    const std::size_t n = ((1u << 20) - text.size()) / 3;
    for (std::size_t i = 0; i < n; ++i) text += ",{}";
    text += "], \"v/p\": [{\"cve\": \"kept\"}]}}";
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<Json> r = M::read_report(text, 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r);
    // The n added and the first {}: none of the long-named package is kept, as its name alone
    // passes the budget.
    EXPECT_EQ((*r)["advisories_left"], (long long)n + 1);
    // Running out of room for one package must not end the reading: the small advisory after it
    // still fits.
    ASSERT_EQ((*r)["advisories"].size(), 1u);
    EXPECT_EQ((*r)["advisories"][0]["cve"], "kept");
    EXPECT_LT(took, 10.0);
}
