// Reading one `systemctl show` that names several units: systemd prints each
// unit's properties in its own order (service properties before Id), blocks
// separated by an empty line.
#include <gtest/gtest.h>

#include "qm_procs/status.hpp"

namespace P = qm::procs;
using qm::Json;

TEST(ParseShow, BlocksMatchedById) {
    const std::string out =
        "MainPID=812\nNRestarts=3\nId=quillmoor-12-w1@1.service\nActiveState=active\nSubState=running\n"
        "ActiveEnterTimestamp=Tue 2026-12-15 08:00:00 UTC\n\n"
        "MainPID=0\nNRestarts=\nId=quillmoor-12-w1@2.service\nActiveState=failed\nSubState=failed\n"
        "ActiveEnterTimestamp=\n";
    // asked in the other order: the Id decides
    auto r = P::parse_show(out, {"quillmoor-12-w1@2.service", "quillmoor-12-w1@1.service"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["ActiveState"], "failed");
    EXPECT_EQ(r[0]["NRestarts"], "");
    EXPECT_EQ(r[1]["MainPID"], "812");
    EXPECT_EQ(r[1]["ActiveEnterTimestamp"], "Tue 2026-12-15 08:00:00 UTC");
}

TEST(ParseShow, WithoutIdsByPositionAndOddLines) {
    const std::string out = "ActiveState=active\nnot a property\nX=a=b\nActiveState=reloading\n\n\nActiveState=failed\n";
    auto r = P::parse_show(out, {"a.service", "b.service", "c.service"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["ActiveState"], "reloading");   // a later line wins
    EXPECT_EQ(r[0]["X"], "a=b");                    // split at the first "="
    EXPECT_EQ(r[1]["ActiveState"], "failed");
    EXPECT_EQ(r[2], Json::object());                // nothing printed for it
    EXPECT_EQ(P::parse_show("", {"a.service"})[0], Json::object());
}
