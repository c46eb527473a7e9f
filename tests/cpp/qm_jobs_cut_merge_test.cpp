// Reading back the paths git prints with core.quotePath.
#include <gtest/gtest.h>

#include "qm_jobs/cut_merge.hpp"

namespace J = qm::jobs;

TEST(CutMerge, GitQuotedPaths) {
    struct Case {
        std::string shown;
        std::optional<std::string> raw;
    } cases[] = {
        {"app/Kernel.php", "app/Kernel.php"},
        {"with space.txt", "with space.txt"},
        {"\"caf\\303\\251.php\"", "caf\xc3\xa9.php"},
        {"\"a\\tb\\nc\\\\d\\\"e\"", "a\tb\nc\\d\"e"},
        {"\"\\a\\b\\f\\r\\v\"", "\a\b\f\r\v"},
        {"\"\\001x\"", std::string("\001x")},
        {"\"", std::nullopt},
        {"\"ab", std::nullopt},
        {"\"ab\\\"", std::nullopt},
        {"\"\\8\"", std::nullopt},
        {"\"\\40\"", std::nullopt},
        {"\"\\q\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(J::git_unquote(c.shown), c.raw) << c.shown;
}
