// Expected values are what CPython 3.12's re gives (offsets in UTF-8 bytes).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

#include "qm_common/regex.hpp"

using qm::Regex;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

namespace {
// Only the byte range of group 0 is kept, so empty matches, whose text is the same, can still be
// told apart by position.
Spans spans(const Regex& re, std::string_view s) {
    Spans out;
    for (const auto& m : re.find_all(s)) out.emplace_back(m.starts[0], m.ends[0]);
    return out;
}
}  // namespace

TEST(Regex, GroupsAndUnsetGroups) {
    static const Regex re(R"((\d+)-(\d+)?)");
    const auto m = re.find("v 12- x");
    ASSERT_TRUE(m);
    // The list always covers group 0 plus both groups of the pattern, though group 2 took no part
    // here. str() gives "" for an unset group, so has() or npos is what tells unset from matched
    // empty.
    ASSERT_EQ(m->groups.size(), 3u);
    EXPECT_EQ(m->str(), "12-");
    EXPECT_EQ(m->str(1), "12");
    EXPECT_FALSE(m->has(2));
    EXPECT_EQ(m->str(2), "");
    EXPECT_EQ(m->starts[2], std::string::npos);
    EXPECT_EQ(m->ends[2], std::string::npos);
    EXPECT_EQ(m->starts[0], 2u);
    EXPECT_EQ(m->ends[0], 5u);
    // An index past the last group reads as unset instead of failing.
    EXPECT_FALSE(m->has(7));
    EXPECT_EQ(m->str(7), "");
    EXPECT_FALSE(re.search("no digits"));
    EXPECT_FALSE(re.find("no digits"));
}

TEST(Regex, UnicodeClasses) {
    const auto d = Regex(R"(\d+)").find("x ٣٤ y");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->str(), "٣٤");
    EXPECT_EQ(d->starts[0], 2u);
    // Each of these digits takes two bytes in UTF-8, so the match runs from 2 to 2 + 2 * 2 = 6.
    EXPECT_EQ(d->ends[0], 6u);
    EXPECT_EQ(Regex(R"(\w+)").find("  héllo wörld")->str(), "héllo");
    EXPECT_EQ(Regex(R"(\s+)").find("a\u3000\u00a0b")->str(), "\u3000\u00a0");
    EXPECT_EQ(Regex("..").find("é😀")->str(), "é😀");   // a dot is one code point
}

TEST(Regex, Flags) {
    EXPECT_FALSE(Regex("a.b").search("a\nb"));
    EXPECT_TRUE(Regex("a.b", Regex::DOTALL).search("a\nb"));
    EXPECT_TRUE(Regex("ÉCOLE", Regex::IGNORECASE).search("école"));
    EXPECT_FALSE(Regex("ÉCOLE").search("école"));
    const Regex lines(R"(^\w+$)", Regex::MULTILINE);
    const auto all = lines.find_all("ab\ncd\n");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].str(), "ab");
    EXPECT_EQ(all[1].str(), "cd");
    EXPECT_EQ(Regex("^", Regex::MULTILINE).replace("a\nb\n", ">"), ">a\n>b\n>");   // also after a final \n
}

TEST(Regex, DollarAndAnchors) {
    EXPECT_TRUE(Regex("^b$").search("b\n"));        // $ matches before a final line feed
    EXPECT_FALSE(Regex("b$").search("b\n\n"));
    EXPECT_FALSE(Regex("b").fullmatch("b\n"));      // fullmatch needs the whole text
    EXPECT_TRUE(Regex("b").fullmatch("b"));
    // Two empty matches: offset 1, before the final line feed, and offset 2, the very end.
    EXPECT_EQ(Regex("$").replace("a\n", "!"), "a!\n!");
    EXPECT_EQ(Regex("$", Regex::MULTILINE).replace("a\nb\n", "!"), "a!\nb!\n!");
    EXPECT_FALSE(Regex(R"(\d)").match("a1"));
    EXPECT_EQ(Regex("a|ab").match("ab")->str(), "a");
    EXPECT_EQ(Regex("a|ab").fullmatch("ab")->str(), "ab");   // backtracks to reach the end
    // Only a followed by bcd reaches the end; ab followed by c would stop at offset 3.
    EXPECT_TRUE(Regex("(?:a|ab)(c|bcd)").fullmatch("abcd"));
}

TEST(Regex, FindFromAnOffset) {
    const Regex after_a("(?<=a)b");
    EXPECT_EQ(after_a.find("ab", 1)->starts[0], 1u);   // look-behind sees text before the start
    EXPECT_EQ(after_a.find("xab", 2)->starts[0], 2u);
    EXPECT_FALSE(Regex("^b").find("ab", 1));          // ^ is the real start only
    // Offset 3 lies past the two-byte subject and finds nothing, while an offset equal to the
    // length is still searched, as the next line shows.
    EXPECT_FALSE(after_a.find("ab", 3));
    EXPECT_TRUE(Regex("").find("ab", 2));
}

TEST(Regex, EmptyMatchesLikeFinditer) {
    struct Case { const char* pattern; const char* subject; Spans spans; };
    // An empty match may directly follow a non-empty one: a* gives {1, 4}, then {4, 4}. After an
    // empty match the same offset is tried again for a non-empty one, hence {2, 2}, then {2, 3}.
    // Otherwise the search moves on by a whole code point, so é has no match at offset 1.
    const Case cases[] = {
        {"a*", "baaac", {{0, 0}, {1, 4}, {4, 4}, {5, 5}}},
        {"(?=a)|a", "--a-", {{2, 2}, {2, 3}}},
        {"", "é", {{0, 0}, {2, 2}}},
        {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
        {"x", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans(Regex(c.pattern), c.subject), c.spans) << c.pattern;
}

TEST(Regex, Replace) {
    struct Case { const char* pattern; const char* subject; const char* with; std::size_t count; const char* out; };
    // A count of 0 sets no limit; 2 leaves the third a of banana alone. In abxd the x is replaced
    // and the empty match right after it as well, which gives the double dash.
    const Case cases[] = {
        {"x*", "abxd", "-", 0, "-a-b--d-"},
        {"", "ab", "-", 0, "-a-b-"},
        {"a", "banana", "<>", 2, "b<>n<>na"},
        {"a", "banana", "", 0, "bnn"},
        {"(a)", "a", R"(\1$0)", 0, R"(\1$0)"},   // the replacement is literal
        {"z", "banana", "<>", 0, "banana"},
        {R"(\s+)", "a \u3000 b", " ", 0, "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Regex(c.pattern).replace(c.subject, c.with, c.count), c.out) << c.pattern << " " << c.subject;
}

TEST(Regex, InvalidPatternIsAProgrammingError) {
    // The last entry is a raw string holding a single backslash, an escape with nothing after it.
    for (const char* bad : {"(", "[a", "a{2,1}", "(?<n>a)(?<n>b)", R"(\)"})
        EXPECT_THROW(Regex{bad}, std::logic_error) << bad;
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
    const Regex re(R"(\d+)");
    // The literal is split because \xff12 would be read as one longer hex escape.
    const std::string subject = "x\xff" "12\xc3";
    const auto m = re.find(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "12");
    EXPECT_EQ(re.replace(subject, "N"), "x\xff" "N\xc3");
}

TEST(Regex, SharedAcrossThreads) {
    static const Regex re(R"((\w+)=(\d+))");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            const std::string subject = "k" + std::to_string(t) + "=" + std::to_string(t * 7) + " rest";
            for (int i = 0; i < 2000; ++i) {
                const auto m = (i % 2) ? re.find(subject) : re.match(subject);
                if (!m || m->str(2) != std::to_string(t * 7)) ++bad;
                // The trailing " rest" must keep fullmatch from succeeding, so a match here counts
                // as an error.
                if (re.fullmatch(subject)) ++bad;
            }
        });
    }
    // Every thread must be joined before bad is read, and before the vector goes, since destroying
    // a joinable thread ends the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}
