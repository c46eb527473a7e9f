// The reply shapes and the fixed tables and patterns the actions check
// request values with. The readers and the guard, which follow the
// interpreter, are covered by tests/py/test_api_frame.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_api/frame.hpp"
#include "qm_api/tables.hpp"

namespace API = qm::api;
using qm::Json;
using std::string;

TEST(Replies, Shapes) {
    EXPECT_EQ(API::ok().dump(), R"({"status":true,"msg":"ok","data":null})");
    EXPECT_EQ(API::ok(Json::array({1}), "Saved").dump(), R"({"status":true,"msg":"Saved","data":[1]})");
    // A failure carries no "data" key at all, while a success keeps the key even when its value is
    // null.
    EXPECT_EQ(API::err("Nope.").dump(), R"({"status":false,"msg":"Nope."})");
}

TEST(Tables, Rows) {
    const Json& a = API::ARTISAN_ACTIONS();
    ASSERT_EQ(a.size(), 15u);
    // Tells insertion order from sorted order, in which "custom"-style names or "about" could come
    // first; the table's own order has to survive in the Json object.
    EXPECT_EQ(a.begin().key(), "migrate");
    // A row is a pair: the artisan argument list first, the text shown for it second. QUICK's rows
    // further down are the bare argument list, with no text beside it.
    EXPECT_EQ(a["migrate"], Json::array({Json::array({"migrate", "--force"}), "Run migrations"}));
    EXPECT_EQ(a["queue_retry_all"][0], Json::array({"queue:retry", "all"}));
    EXPECT_EQ(a["queue_flush"][1], "Delete all failed jobs");
    EXPECT_FALSE(a.contains("custom"));
    const Json& q = API::QUICK();
    ASSERT_EQ(q.size(), 6u);
    EXPECT_EQ(q["version"], Json::array({"--version"}));
    EXPECT_EQ(q["migrate_pretend"], Json::array({"migrate", "--pretend", "--force"}));
}

TEST(Patterns, WholeValues) {
    const string l63(63, 'a'), l64(64, 'a');
    // Three labels of 63, three dots and a last label of 8 make 189 + 3 + 8 = 200 characters. With
    // one "a" more the name has 201 while its last label is only 9 long, so that row is refused
    // for its total length alone; l64 tests the limit of one label instead.
    const string n200 = l63 + "." + l63 + "." + l63 + "." + string(8, 'a');
    struct Case {
        const qm::Regex& re;
        std::vector<string> good, bad;
    };
    const std::vector<Case> cases = {
        {API::CMD_RE(), {"a", "make:model", "ide-helper:generate", "x_1-2"}, {"Make", "1x", "-x", "--force", "", "a b"}},
        {API::DOMAIN_RE(),
         {"shop.example.com", l63 + ".com", n200, "my-shop.co", "123.456"},
         {"localhost", "shop.c", "-shop.com", "shop-.com", "a..com", l64 + ".com", n200 + "a", "Shop.com", "shop.com.",
          "shop.com\n"}},
        {API::LOG_KEYS(),
         {"laravel:laravel-2024-05-01.log", "worker:12", "schedule", "nginx_error", "nginx_access"},
         {"laravel:", "worker:", "laravel:a/b", "nginx", "worker:1a", "schedule\n"}},
    };
    for (const Case& c : cases) {
        // The match has to cover the whole value. A search would accept "a b" for its first
        // letter, and a "$" at the end of a pattern could let the final line feed of "schedule\n"
        // pass.
        for (const string& v : c.good) EXPECT_TRUE(c.re.fullmatch(v).has_value()) << v;
        for (const string& v : c.bad) EXPECT_FALSE(c.re.fullmatch(v).has_value()) << v;
    }
}
