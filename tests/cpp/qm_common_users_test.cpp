// Site-user pieces without a process: the umask per user kind, the time-out
// text of streamed commands, and the folder test behind resolved paths.
// Running commands as real users is in tests/py/test_users.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"

namespace C = qm::common;
using qm::Json;

TEST(Users, Umask) {
    EXPECT_EQ(C::user_umask("www"), 022u);
    EXPECT_EQ(C::user_umask("site7"), 027u);
    EXPECT_EQ(C::user_umask("WWW"), 027u);
}

TEST(Users, StoppedText) {
    const std::vector<std::pair<Json, const char*>> cases = {
        {1800, "Stopped after 30 minutes."}, {90, "Stopped after 1 minutes."},
        {30, "Stopped after 0 minutes."},    {119.9, "Stopped after 1 minutes."},
        {0.5, "Stopped after 0 minutes."},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(C::stopped_text(t), want) << t.dump();
}

TEST(SafeFs, PathWithin) {
    struct Case {
        const char* real;
        const char* folder;
        bool strict, want;
    };
    const std::vector<Case> cases = {
        {"/www/site/storage", "/www/site", true, true},
        {"/www/site", "/www/site", true, false},
        {"/www/site", "/www/site", false, true},
        {"/www/site2/storage", "/www/site", true, false},   // a longer name is not inside
        {"/www", "/www/site", false, false},
        {"/etc", "/", true, true},
        {"/", "/", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(C::path_within(c.real, c.folder, c.strict), c.want) << c.real << " in " << c.folder;
}
