// The app record and the state checks of the lookup that come before any
// panel read. Lookups that reach the panel's database are in tests/py/test_apps.py.
#include <gtest/gtest.h>

#include "qm_apps/apps.hpp"
#include "qm_common/clock.hpp"

namespace A = qm::apps;
using qm::Json;

TEST(NewRecord, KeysOrderAndValues) {
    // The clock is read on both sides of the call, so "adopted" can be checked as a range without
    // a fixed time.
    long long before = qm::common::now_s();
    Json r = A::new_record(Json{{"id", 12}, {"name", "shop.test"}}, "/www/wwwroot/shop.test", "adopt");
    long long after = qm::common::now_s();
    std::vector<std::string> keys;
    // The keys are collected in iteration order because comparing two objects by their values
    // would not pin the order in which they are written to the file.
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"site_id", "dir", "adopted", "created_by", "workers", "scheduler", "git"}));
    EXPECT_EQ(r["site_id"], 12);
    EXPECT_EQ(r["dir"], "/www/wwwroot/shop.test");
    EXPECT_GE(r["adopted"].get<long long>(), before);
    EXPECT_LE(r["adopted"].get<long long>(), after);
    EXPECT_TRUE(r["adopted"].is_number_integer());
    EXPECT_EQ(r["created_by"], "adopt");
    EXPECT_EQ(r["workers"].dump(), "{}");
    EXPECT_EQ(r["scheduler"].dump(), R"({"enabled":false})");
    EXPECT_EQ(r["git"].dump(),
              R"({"repo":"","branch":"main","script":"composer install --no-dev --no-interaction --prefer-dist --optimize-autoloader\nphp artisan migrate --force\nphp artisan optimize\nphp artisan queue:restart\n","last":null})");
    // A site without an "id" is refused with KeyError; no record with a null site_id comes out.
    EXPECT_THROW(A::new_record(Json{{"name", "x"}}, "/x", "adopt"), qm::KeyError);
}

TEST(NewRecord, RecordsShareNothing) {
    Json site{{"id", 3}};
    Json a = A::new_record(site, "/a", "create"), b = A::new_record(site, "/a", "create");
    EXPECT_EQ(a, b);   // same second, same content
    // Changes one record at two depths, a new key inside "workers" and a replaced value inside
    // "git". Defaults held in common by both records would let either change show up in b.
    a["workers"]["1"] = Json{{"kind", "queue"}};
    a["git"]["repo"] = "x";
    EXPECT_EQ(b["workers"], Json::object());
    EXPECT_EQ(b["git"]["repo"], "");
}

TEST(GetApp, UnmanagedNeverReachesThePanel) {
    // No test root here: reaching the panel's database would fail differently.
    for (const char* st : {R"({"apps": {}})", R"({"apps": {"12": {}}})", R"({"apps": {"12": null}})",
                           R"({"apps": {"13": {"dir": "/x"}}})", R"({})", R"({"apps": []})"}) {
        // The states are: no apps, an empty record, a null record, a record for another id only,
        // no "apps" key, and "apps" as an array. All six have to end in the same refusal, so an
        // empty record counts as unmanaged and an odd shape does not surface as a type error.
        Json s = Json::parse(st);
        try {
            A::get_app(s, 12);
            ADD_FAILURE() << st;
        } catch (const qm::UserError& e) {
            // The text is compared as well as the type, since another UserError raised later in
            // the lookup would otherwise pass for this one.
            EXPECT_STREQ(e.what(), "That app is not managed by Quillmoor.") << st;
        }
        // Here the id comes as text where get_app was given a number; both stand for the key "12".
        EXPECT_THROW(A::app_ctx(s, "12"), qm::UserError) << st;
    }
}

TEST(AppKey, TextAsIsNumbersDecimal) {
    EXPECT_EQ(A::app_key(12), "12");
    EXPECT_EQ(A::app_key("12"), "12");
    // Text is not trimmed, so " 12" is a different key from "12" and finds no record stored under
    // the latter.
    EXPECT_EQ(A::app_key(" 12"), " 12");
}
