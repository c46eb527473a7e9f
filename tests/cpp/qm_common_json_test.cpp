// json_loads against what json.loads accepts and gives, and the round trip
// through the file format.
#include <gtest/gtest.h>

#include <cmath>

#include "qm_common/pytext.hpp"

using qm::Json;
using qm::text::json_file_text;
using qm::text::json_loads;

TEST(JsonLoads, AcceptsWhatTheInterpreterAccepts) {
    struct Case { const char* text; const char* dumped; };
    const Case cases[] = {
        {" {\"b\": 1, \"a\": [true, false, null]} ", "{\"b\": 1, \"a\": [true, false, null]}"},
        {"{\"k\": 1, \"j\": 2, \"k\": 3}", "{\"k\": 3, \"j\": 2}"},          // last value, first place
        {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
        {"\"\\u00e9\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9/\\b\\f\\n\\r\\t\""},
        {"-0", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5e3", "1500.0"},
        {"1E400", "Infinity"},
        {"[-Infinity, NaN]", "[-Infinity, NaN]"},
        {"\"\xc3\xa9\"", "\"\\u00e9\""},
    };
    for (const auto& c : cases) {
        auto j = json_loads(c.text);
        ASSERT_TRUE(j.has_value()) << c.text;
        EXPECT_EQ(qm::text::json_dumps(*j), c.dumped) << c.text;
    }
}

TEST(JsonLoads, RejectsWhatTheInterpreterRejects) {
    const char* bad[] = {"", " ", "{", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1",
                         "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "{} x", "\xEF\xBB\xBF{}", "\"\xff\"",
                         "tru", "nul", "[1 2]", "{1: 2}", "'a'"};
    for (const char* t : bad) EXPECT_FALSE(json_loads(t).has_value()) << t;
}

TEST(JsonLoads, LoneSurrogatesBecomeReplacement) {
    EXPECT_EQ(json_loads("\"a\\ud800b\"")->get<std::string>(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(json_loads("\"\\udc00\"")->get<std::string>(), "\xEF\xBF\xBD");
}

TEST(JsonLoads, LargeObjectsKeepOrderAndRepeatedKeys) {
    std::string text = "{";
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
    std::string deep(200000, '[');
    EXPECT_FALSE(json_loads(deep).has_value());
    std::string ok(500, '[');
    ok += std::string(500, ']');
    EXPECT_TRUE(json_loads(ok).has_value());
}
