// What a layout move says of the entries it kept beside taken names: one
// line each, whatever the tenant named them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_deploy/convert.hpp"

namespace D = qm::deploy;

namespace {

std::vector<std::string> said(const std::vector<std::string>& kept) {
    std::vector<std::string> lines;
    D::say_kept("/www/wwwroot/a/shared", kept, [&](const std::string& l) { lines.push_back(l); });
    return lines;
}

const std::string KEPT = "Written by the app meanwhile, kept beside a name already taken: /www/wwwroot/a/shared/";

}  // namespace

TEST(SayKept, EachNameOnALineOfItsOwn) {
    struct Case {
        std::string rel, shown;
    };
    const std::string long_name = "storage/" + std::string(300, 'x') + ".kept-abcdef";
    const std::vector<Case> cases = {
        {"storage/logs/laravel.log.kept-1f2e3d", "storage/logs/laravel.log.kept-1f2e3d"},
        {"storage/caf\xc3\xa9.kept-000000", "storage/caf\xc3\xa9.kept-000000"},
        // a line feed or a line separator in a name cannot start a line
        {"storage/a\nDone.\n.kept-000001", "'storage/a\\nDone.\\n.kept-000001'"},
        {"storage/a\xe2\x80\xa8x.kept-000002", "'storage/a\\u2028x.kept-000002'"},
        {"storage/\xff.kept-000003", "'storage/\\udcff.kept-000003'"},   // a byte no UTF-8 holds
        {long_name, long_name.substr(0, 200) + "..."},
    };
    for (const Case& c : cases) {
        const auto lines = said({c.rel});
        ASSERT_EQ(lines.size(), 1u) << c.rel;
        EXPECT_EQ(lines[0], KEPT + c.shown);
    }
    EXPECT_TRUE(said({}).empty());
}

TEST(SayKept, ManyAreCounted) {
    std::vector<std::string> kept;
    for (int i = 0; i < 1003; ++i) kept.push_back("storage/s" + std::to_string(i) + ".kept-000000");
    const auto lines = said(kept);
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines[999], KEPT + "storage/s999.kept-000000");
    EXPECT_EQ(lines[1000], "... and 3 more such entries below /www/wwwroot/a/shared/storage, each named "
                           "<name>.kept-<hex>.");
}
