// PHP requirement logic without a process: the lowest version of a Composer
// constraint, the two tests of the requirements report and the installer
// script's refusals. Probing a real PHP is in tests/py/test_requirements.py.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qm_apps/requirements.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"

namespace A = qm::apps;
using qm::Json;

TEST(MinPhp, Table) {
    struct Case {
        Json constraint;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"^8.1", "81"},
        {"^7.3|^8.0", "73"},
        {"^7.3 || ^8.0", "73"},
        {"^8.2 || ^8.1", "81"},        // the lowest alternative wins, in either order
        {"^8.1 || ^8.2", "81"},
        {">=7.2.5", "72"},
        {"~7.4.0", "74"},
        {"^8", "80"},
        {">= 8", "80"},
        {">=7.4 <9.0", "74"},
        {"<8.0 >=7.4", "74"},          // an upper bound names no lowest version
        {"<=8.0 >=7.3", "73"},
        {"!=8.0.1 ^7.4", "74"},
        {"< 8.0", ""},
        {"<8.0 || ^8.2", "82"},
        {"8.*", ""},
        {"*", ""},
        {"8", ""},
        {">8", ""},
        {"^8.10", "810"},              // no separator, no leading zeros
        {"^08.01", "81"},
        {"", ""},
        {nullptr, ""},
        {"dev-main", ""},
        {"^٨.١", "81"},                // Unicode digits read like the interpreter's int()
    };
    for (const auto& c : cases) EXPECT_EQ(A::min_php(c.constraint), c.want) << c.constraint.dump();
}

namespace {

// The plain reading: every "digits.digits" found by search, left to right,
// the first one behind no upper bound or exclusion; else ^, >= or ~ with a
// major version. Slow on long runs of blanks or digits, fine for short texts.
std::string min_php_plain(const std::string& c) {
    static const qm::Regex sep(R"(\|\|?)");
    static const qm::Regex dotted(R"((<=?|!=)?\s*(\d+)\.(\d+))");
    static const qm::Regex major(R"((?:\^|>=|~)\s*(\d+)\b)");
    std::optional<std::pair<long long, long long>> best;
    auto alternative = [&](std::string_view alt) {
        std::optional<std::pair<long long, long long>> pair;
        for (const auto& m : dotted.find_all(alt)) {
            if (m.has(1)) continue;
            auto a = qm::text::try_int(m.str(2)), b = qm::text::try_int(m.str(3));
            if (a && b) {
                pair = std::make_pair(*a, *b);
                break;
            }
        }
        if (!pair)
            if (auto m = major.find(alt))
                if (auto a = qm::text::try_int(m->str(1))) pair = std::make_pair(*a, 0LL);
        if (pair && (!best || *pair < *best)) best = pair;
    };
    size_t start = 0;
    for (const auto& m : sep.find_all(c)) {
        alternative(std::string_view(c).substr(start, m.starts[0] - start));
        start = m.ends[0];
    }
    alternative(std::string_view(c).substr(start));
    return best ? std::to_string(best->first) + std::to_string(best->second) : "";
}

}  // namespace

TEST(MinPhp, SameAsThePlainReading) {
    // Short random texts over the characters that matter, Unicode blanks and digits among them.
    const std::vector<std::string> pieces{"<", "=", "!", "|", "^", "~", ">", " ", "\t", "1", "2", "0", "9",
                                          ".", "x", "_", "\u00a0", "\u0663", "\u2003", "8.", "<=", "||"};
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::string c;
        const int n = (int)(rng() % 14);
        for (int k = 0; k < n; ++k) c += pieces[rng() % pieces.size()];
        ASSERT_EQ(A::min_php(c), min_php_plain(c)) << c;
    }
}

TEST(RequirementTests, MissingExtensions) {
    std::set<std::string> need{"bcmath", "curl", "intl"};
    EXPECT_EQ(A::missing_exts(need, {}), need);
    EXPECT_EQ(A::missing_exts(need, {"curl", "bcmath", "opcache"}), (std::set<std::string>{"intl"}));
    EXPECT_EQ(A::missing_exts(need, {"Curl"}).count("curl"), 1u);   // exact equality only
}

TEST(RequirementTests, Verdict) {
    struct Case {
        const char* checks;
        bool want;
    };
    const std::vector<Case> cases = {
        {"[]", true},
        {R"([{"ok": true}, {"ok": false, "optional": true}])", true},
        {R"([{"ok": true}, {"ok": false}])", false},
        {R"([{"ok": false, "optional": false}])", false},
        {R"([{"optional": true}])", true},
        {R"([{}])", false},
    };
    for (const auto& c : cases) EXPECT_EQ(A::checks_ok(Json::parse(c.checks)), c.want) << c.checks;
}

TEST(ExtInstallScript, Refusals) {
    for (const char* tag : {"", "8", "830", "8.3", "83\n", "٨٣", "a3"})
        EXPECT_THROW(A::ext_install_script(tag, {}, "/j.log"), qm::JobError) << tag;
    try {
        A::ext_install_script("83", {"redis", "bogus"}, "/j.log");
        FAIL() << "no KeyError";
    } catch (const qm::KeyError& e) {
        EXPECT_EQ(e.key, "bogus");
    }
}

TEST(ExtInstallScript, UnusualLogPathIsQuoted) {
    std::string s = A::ext_install_script("83", {"redis"}, "/j o$b/x.log");
    EXPECT_NE(s.find(">> '/j o$b/x.log.out' 2>&1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("(details: \"'/j o$b/x.log.out'\")\"; fi\n"), std::string::npos) << s;
}
