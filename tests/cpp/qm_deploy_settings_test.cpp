// Deploy settings defaults, history entries and release names: record logic
// without files.
#include <gtest/gtest.h>

#include "qm_deploy/releases.hpp"
#include "qm_deploy/settings.hpp"

namespace D = qm::deploy;
using qm::Json;

TEST(DeploySettings, Defaults) {
    Json want = Json::parse(R"({"mode": "inplace", "keep": 5, "snapshot": true,
        "health": {"enabled": true, "path": "/", "status": "200-399", "tries": 3},
        "webhook": {"enabled": false}, "meta": {}, "history": []})");
    EXPECT_EQ(D::deploy_settings(Json::object()), want);
    EXPECT_EQ(D::deploy_settings(Json{{"deploy", nullptr}}), want);
    Json rec = Json::parse(R"({"deploy": {"mode": "releases", "keep": 0, "snapshot": false, "extra": 1}})");
    Json got = D::deploy_settings(rec);
    EXPECT_EQ(got["mode"], "releases");
    EXPECT_EQ(got["keep"], 5);
    EXPECT_EQ(got["snapshot"], false);
    EXPECT_EQ(got["extra"], 1);
}

TEST(DeployHistory, NewestFirstAndKept) {
    Json st = Json::parse(R"({"apps": {"12": {"site_id": 12}}})");
    for (int i = 0; i < 35; ++i) D::history_add(st, 12, Json{{"n", i}});
    const Json& h = st["apps"]["12"]["deploy"]["history"];
    ASSERT_EQ(h.size(), 30u);
    EXPECT_EQ(h[0]["n"], 34);
    EXPECT_EQ(h[29]["n"], 5);
    D::history_add(st, "12", Json{{"n", 99}}, 1);
    EXPECT_EQ(st["apps"]["12"]["deploy"]["history"], Json::parse(R"([{"n": 99}])"));
    Json none = Json::parse(R"({"apps": {}})");
    D::history_add(none, 3, Json{{"n", 1}});
    EXPECT_EQ(none, Json::parse(R"({"apps": {}})"));
}

TEST(ReleaseNames, WholeTextOnly) {
    for (const char* ok : {"20250101-120000", "99999999-000000"}) EXPECT_TRUE(D::is_release_name(ok)) << ok;
    for (const char* bad : {"", "20250101-12000", "20250101-1200001", "20250101-120000\n", "20250101_120000",
                            "../20250101-120000", "x20250101-120000"})
        EXPECT_FALSE(D::is_release_name(bad)) << bad;
}
