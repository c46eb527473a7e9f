// json_loads against what json.loads accepts and gives, and the round trip
// through the file format.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "qm_common/json_reader.hpp"
#include "qm_common/json_writer.hpp"
#include "qm_common/pytext.hpp"

using qm::Json;
using qm::text::json_file_text;
using qm::text::json_loads;

namespace {

struct Case {
    // The row's line in the fixture file, used only to name it in failure messages.
    int line;
    std::string input, want;
};

// tests/fixtures/json_cases.txt, shared with the Python sink's suite.
std::vector<Case> cases() {
    // Binary mode keeps the bytes as they are on disk on every platform. A file that cannot be
    // opened gives no rows and no error here; the size check in SharedCases is what turns that
    // into a failure.
    std::ifstream f(std::string(QM_SOURCE_DIR) + "/tests/fixtures/json_cases.txt", std::ios::binary);
    std::vector<Case> out;
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        // Skipped lines still count, since the loop's step raises n on continue as well, so the
        // number reported is the one an editor shows.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        // Splits at every tab and keeps empty columns: "a", tab, tab, "b" gives three columns, the
        // middle one empty.
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        std::string input;
        for (std::size_t i = 0; i < cols[0].size(); ++i) {
            // The fixture writes a raw byte as \x{HH}, with exactly two hex digits, so that an
            // input can hold a tab or line feed without breaking the row. The form is six
            // characters long: five are skipped here and the sixth by the loop's own step.
            if (cols[0].compare(i, 3, "\\x{") == 0) {
                input += char(std::stoi(cols[0].substr(i + 3, 2), nullptr, 16));
                i += 5;
            } else {
                input += cols[0][i];
            }
        }
        // A third column, where there is one, takes the place of the second as the expected text.
        // A row needs at least two columns, because the second is read without a test.
        out.push_back({n, input, cols.size() > 2 ? cols[2] : cols[1]});
    }
    return out;
}

}  // namespace

TEST(JsonLoads, SharedCases) {
    auto all = cases();
    ASSERT_GT(all.size(), 0u);
    for (const auto& c : all) {
        auto j = json_loads(c.input);
        // The bare word cannot be mistaken for an expected value: a JSON string of that word would
        // be written with its quotes.
        if (c.want == "error") {
            EXPECT_FALSE(j.has_value()) << "line " << c.line;
        } else {
            ASSERT_TRUE(j.has_value()) << "line " << c.line;
            EXPECT_EQ(qm::text::json_dumps(*j), c.want) << "line " << c.line;
        }
    }
}

TEST(JsonLoads, LargeObjectsKeepOrderAndRepeatedKeys) {
    std::string text = "{";
    // The keys run down from k99 to k0, so keeping the order of the text differs from sorting. k50
    // first gets the value 49; the repeated key at the end then replaces it without adding a
    // member, which leaves the size at 100.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(99 - i) + "\": " + std::to_string(i) + ", ";
    text += "\"k50\": \"again\"}";
    auto j = json_loads(text);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->size(), 100u);
    EXPECT_EQ(j->begin().key(), "k99");
    EXPECT_EQ((*j)["k50"], "again");
    EXPECT_EQ(json_loads(json_file_text(*j)), j);
}

TEST(JsonLoads, DeepNestingFailsInsteadOfCrashing) {
    // One stack frame per bracket could exhaust the stack here, so the point is that the call
    // returns at all. The balanced text of 500 levels shows that the limit does not hit moderate
    // nesting.
    std::string deep(200000, '[');
    EXPECT_FALSE(json_loads(deep).has_value());
    std::string ok(500, '[');
    ok += std::string(500, ']');
    EXPECT_TRUE(json_loads(ok).has_value());
}

// Each escape, and each fault, at every place of a text long enough for the
// reader's steps of sixty-four bytes, with the file ending right after the
// text and 100 blanks later.
TEST(JsonLoads, EscapesAtEveryPlaceOfALongText) {
    const std::pair<std::string, std::string> good[] = {
        {"\\n", "\n"}, {"\\\\", "\\"}, {"\\\"", "\""}, {"\\/", "/"}, {"\\u00e9", "\xc3\xa9"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"}, {"\\\\\\\\", "\\\\"}, {"\\\\\\\"", "\\\""},
        {"\xc3\xa9\\t", "\xc3\xa9\t"}, {"\\r\\b\\f\\n\\t\\\"\\\\\\/\\r\\b\\f\\n\\t\\\"\\\\\\/", "\r\b\f\n\t\"\\/\r\b\f\n\t\"\\/"}};
    const std::string bad[] = {"\\x", "\\\x01", "\x01", "\\n\xff", "\xc3\\n", "\\u12", "\\", "\\\\\\"};
    const std::string blanks(100, ' ');
    // pre and post together are always 70 bytes, so only the place of the escape moves. With k =
    // 62 the opening quote is byte 0, the backslash byte 63 and the character after it byte 64,
    // which splits the escape at a multiple of sixty-four counted from the start of the text.
    for (int k = 0; k <= 70; ++k)
        for (const std::string& tail : {std::string(), blanks}) {
            const std::string pre(k, 'x'), post(70 - k, 'y');
            for (const auto& [esc, raw] : good) {
                auto j = json_loads("\"" + pre + esc + post + "\"" + tail);
                ASSERT_TRUE(j.has_value()) << k << " " << esc;
                EXPECT_EQ(j->get<std::string>(), pre + raw + post) << k << " " << esc;
                // Here another escape comes just before the tested one, so the text is already
                // being decoded when it arrives, and the closing quote follows at once.
                j = json_loads("[\"" + pre + "\\n" + esc + "\"]" + tail);
                ASSERT_TRUE(j.has_value()) << k << " " << esc;
                EXPECT_EQ((*j)[0].get<std::string>(), pre + "\n" + raw) << k << " " << esc;
            }
            for (const auto& b : bad) {
                EXPECT_FALSE(json_loads("\"" + pre + "\\n" + b + post + "\"" + tail).has_value()) << k << " " << b;
                EXPECT_FALSE(json_loads("\"" + pre + b + post + "\"" + tail).has_value()) << k << " " << b;
            }
            EXPECT_FALSE(json_loads("\"" + pre + "\\n" + post + tail).has_value()) << k;  // never closed
        }
}

// A sink that notes what kind each text was handed over as.
struct Kinds {
    // Keys and string values go into this one list in document order, so an object with two
    // members gives key, value, key, value.
    std::vector<qm::json::Text> seen;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool special(double) { return true; }
    bool integer(std::string_view) { return true; }
    bool floating(std::string_view) { return true; }
    bool string(std::string_view, qm::json::Text t) { return seen.push_back(t), true; }
    bool key(std::string_view, qm::json::Text t) { return seen.push_back(t), true; }
    bool begin_object() { return true; }
    bool end_object() { return true; }
    bool begin_array() { return true; }
    bool end_array() { return true; }
};

// A text's kind is that of its own bytes, not of the bytes read with them.
TEST(JsonLoads, TextKindIsTheTextsOwn) {
    using K = qm::json::Text;
    const std::string x(70, 'x'), blanks(100, ' ');
    const std::pair<std::string, std::vector<K>> cases[] = {
        {"[\"ab\", \"\xc3\xa9\"]", {K::ascii, K::utf8}},
        {"[\"a\\nb\", \"\xc3\xa9\"]" + blanks, {K::ascii, K::utf8}},
        {"[\"" + x + "\\n\", \"\xc3\xa9\"]" + blanks, {K::ascii, K::utf8}},
        {"[\"\\n" + x + "\", \"\xc3\xa9\\n\"]" + blanks, {K::ascii, K::decoded}},
        {"[\"\\u0041\", \"\xc3\xa9\"]" + blanks, {K::ascii, K::utf8}},
        {"{\"k\\n\": \"\xc3\xa9\", \"\\u00e9\": \"\\ud800\"}" + blanks, {K::ascii, K::utf8, K::decoded, K::surrogates}},
    };
    for (const auto& [text, want] : cases) {
        Kinds k;
        ASSERT_TRUE(qm::json::read(text, k)) << text;
        EXPECT_EQ(k.seen, want) << text;
    }
}

// Long texts dense with escapes, through the writer and back: the writer
// against a plain escaper, one character at a time.
TEST(JsonText, DenseEscapesRoundTrip) {
    // Mostly plain bytes and short escapes, so that whole blocks of them
    // come up, now and then one that needs more.
    const std::string alphabet[] = {"a", "b", " ", "/", "\\", "\"", "\n", "\t", "\r", "\b", "\f"};
    const std::string rare[] = {"\x01", "\x18", "\x1c", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    auto plain_escape = [](const std::string& s) {
        std::string out = "\"";
        for (char32_t c : qm::text::to_u32(s)) {
            static const char* const hex = "0123456789abcdef";
            auto u = [&](char32_t v) {
                out += "\\u";
                for (int sh = 12; sh >= 0; sh -= 4) out += hex[(v >> sh) & 0xF];
            };
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else if (c == '\b') out += "\\b";
            else if (c == '\f') out += "\\f";
            else if (c >= 0x20 && c < 0x7f) out += char(c);
            else if (c > 0xFFFF) u(0xD800 + ((c - 0x10000) >> 10)), u(0xDC00 + ((c - 0x10000) & 0x3FF));
            else u(c);
        }
        return out + "\"";
    };
    // A fixed start value gives the same texts on every run, so a failure can be repeated from its
    // length alone.
    unsigned seed = 7;
    // The lengths sit on and beside 16 and 32, where a writer working in blocks changes from one
    // block to the next. They count pieces, not bytes, as a rare piece can be up to four bytes
    // long.
    for (int len : {1, 15, 16, 17, 31, 32, 33, 100, 3000, 20000}) {
        std::string s;
        for (int i = 0; i < len; ++i) {
            seed = seed * 1103515245 + 12345;
            const unsigned r = seed >> 16;
            // One draw in about forty takes a rare piece, and the quotient then picks which: r =
            // 80 leaves no remainder and gives rare[2], r = 81 gives alphabet[2].
            s += r % 40 ? alphabet[r / 40 % std::size(alphabet)] : rare[r / 40 % std::size(rare)];
        }
        const std::string text = qm::text::json_dumps(Json(s));
        // Comparing with the plain escaper comes before the round trip, which alone would miss a
        // fault that the writer and the reader have in common.
        EXPECT_EQ(text, plain_escape(s)) << len;
        auto back = json_loads(text);
        ASSERT_TRUE(back.has_value()) << len;
        EXPECT_EQ(back->get<std::string>(), s) << len;
    }
}

// Arrays nested n deep, the innermost one empty.
static Json nested(std::size_t n) {
    Json v = Json::array();
    // The first array is already one level, so n - 1 wraps follow: nested(3) is [[[]]]. Moving the
    // value outward avoids copying the whole inner part at each level.
    for (std::size_t i = 1; i < n; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(JsonFileText, RefusesWhatTheReaderWouldNotRead) {
    // Taken from the reader's own constant, so the test stays at the exact border if the limit
    // changes.
    const std::size_t n = qm::json::max_depth;
    Json deepest = nested(n);
    auto back = json_loads(json_file_text(deepest));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, deepest);
    EXPECT_TRUE(json_loads(qm::text::json_dumps(deepest)).has_value());

    Json over = Json::object();
    // The object is itself a level, so the value is now n + 1 deep, one beyond what was just read
    // back. The writer has to throw, since a file it wrote like this could not be loaded again.
    over["apps"] = nested(n);  // one level more
    EXPECT_THROW(json_file_text(over), qm::json::TooDeep);
    EXPECT_THROW(qm::text::json_dumps(over), qm::json::TooDeep);
    // The same depth is built as text by hand, because the writer refuses to produce it; this
    // shows that both sides draw the line at the same level.
    EXPECT_FALSE(json_loads("{\"apps\": " + std::string(n, '[') + std::string(n, ']') + "}").has_value());
}
