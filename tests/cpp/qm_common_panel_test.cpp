// The panel bridge's logic without the panel: answers to (ok, message), the
// message channel list and the vhost readers, with a fake PanelHost. The
// database, files, nginx and the real host are covered by tests/py/test_panel*.py.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qm_common/panel.hpp"
#include "qm_common/site_conf.hpp"

namespace C = qm::common;
using qm::Json;

namespace {

// One settable answer serves both entry points: a test sets answer, or sets fail to make both
// throw PanelError, and reads calls to see what was passed on. msg_configs leaves no entry in
// calls.
struct FakeHost : C::PanelHost {
    Json answer;
    bool fail = false;
    std::vector<Json> calls;
    Json call(const std::string& module, const std::string& cls, const std::string& method,
              const Json& fields) override {
        // Recorded before the fail check, so a call that throws still shows up in calls.
        calls.push_back(Json{{"module", module}, {"cls", cls}, {"method", method}, {"fields", fields}});
        if (fail) throw C::PanelError("boom", nullptr);
        return answer;
    }
    Json msg_configs() override {
        if (fail) throw C::PanelError("No module named 'config'", nullptr);
        return answer;
    }
};

// The fixture keeps its own pointer to the installed fake, which lets a test change answer or fail
// between two calls. TearDown takes the fake out again, so the next test doesn't start with this
// one's host.
struct WithHost : ::testing::Test {
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    void SetUp() override { C::set_panel_host(host); }
    void TearDown() override { C::set_panel_host(nullptr); }
};

}  // namespace

// Non-objects pass with an empty message, even false. In an object, status passes when it is true
// or a numeric zero. Thus true passes and 1 fails, so a boolean can't be treated as a number here.
TEST(PanelOk, AnswerShapes) {
    struct Case {
        const char* answer;
        bool ok;
        const char* msg;
    };
    // A msg that is present and not null wins over message, even when empty. An object in message
    // gives its result, then its msg if result is empty, and with neither key its whole JSON text:
    // {"code": 7, ...} comes out with é escaped. A result that is itself an object is written the
    // Python way instead, with True and None. A msg of 0 or false counts as empty, while 12
    // becomes "12".
    const std::vector<Case> cases = {
        {"null", true, ""},
        {"\"text\"", true, ""},
        {"[1, 2]", true, ""},
        {"false", true, ""},
        {"{\"status\": true, \"msg\": \"Saved\"}", true, "Saved"},
        {"{\"status\": 0, \"message\": \"Done\"}", true, "Done"},
        {"{\"status\": 0.0}", true, ""},
        {"{\"status\": false, \"msg\": \"No\"}", false, "No"},
        {"{\"status\": 1, \"message\": \"x\"}", false, "x"},
        {"{\"status\": -1}", false, ""},
        {"{\"status\": \"0\"}", false, ""},
        {"{\"status\": null}", false, ""},
        {"{\"msg\": \"no status\"}", false, "no status"},
        {"{\"status\": 0, \"msg\": null, \"message\": \"from message\"}", true, "from message"},
        {"{\"status\": 0, \"msg\": \"\", \"message\": \"ignored\"}", true, ""},
        {"{\"status\": 0, \"message\": {\"result\": \"r\", \"msg\": \"m\"}}", true, "r"},
        {"{\"status\": 0, \"message\": {\"result\": \"\", \"msg\": \"m\"}}", true, "m"},
        {"{\"status\": -1, \"message\": {\"code\": 7, \"w\": \"\u00e9\"}}", false, "{\"code\": 7, \"w\": \"\\u00e9\"}"},
        {"{\"status\": -1, \"message\": {}}", false, "{}"},
        {"{\"status\": 0, \"message\": {\"result\": {\"a\": [1, true, null]}}}", true, "{'a': [1, True, None]}"},
        {"{\"status\": true, \"msg\": 0}", true, ""},
        {"{\"status\": true, \"msg\": false}", true, ""},
        {"{\"status\": true, \"msg\": 12}", true, "12"},
        {"{\"status\": true, \"msg\": [\"a\", 1.5]}", true, "['a', 1.5]"},
    };
    for (const auto& c : cases) {
        auto [ok, msg] = C::panel_ok(Json::parse(c.answer));
        EXPECT_EQ(ok, c.ok) << c.answer;
        EXPECT_EQ(msg, c.msg) << c.answer;
    }
}

TEST_F(WithHost, CallReachesTheHost) {
    host->answer = Json{{"status", 0}};
    Json fields{{"id", "3"}, {"runPath", "/"}};
    // The answer comes back as the host gave it; judging the status is left to panel_ok.
    EXPECT_EQ(C::panel_call("panel_site_v2", "panelSite", "SetSiteRunPath", fields), host->answer);
    ASSERT_EQ(host->calls.size(), 1u);
    // Comparing the dumped text also pins the order of the fields, which a comparison of objects
    // might not.
    EXPECT_EQ(host->calls[0].dump(),
              R"({"module":"panel_site_v2","cls":"panelSite","method":"SetSiteRunPath","fields":{"id":"3","runPath":"/"}})");
    // A PanelError from the host passes through panel_call to the caller.
    host->fail = true;
    EXPECT_THROW(C::panel_call("panel_site_v2", "panelSite", "AddSite", Json::object()), C::PanelError);
}

TEST_F(WithHost, MessageChannels) {
    // A channel is listed when setup is truthy or data is not empty: dingding gets in by its url,
    // sms has neither, and feishu lacks both keys. A missing or empty title falls back to the
    // channel's name, as for dingding and wx. Entries that are not objects are skipped.
    host->answer = Json::parse(R"({
        "mail": {"setup": true, "title": "E-mail", "data": {}},
        "dingding": {"setup": false, "data": {"url": "x"}},
        "sms": {"setup": false, "data": {}, "title": "SMS"},
        "wx": {"setup": 1, "title": ""},
        "tg": "not a mapping",
        "feishu": {"title": "Feishu"}
    })");
    EXPECT_EQ(C::msg_channels().dump(),
              R"([{"name":"mail","title":"E-mail"},{"name":"dingding","title":"dingding"},{"name":"wx","title":"wx"}])");
    host->answer = Json::array({"mail"});
    EXPECT_EQ(C::msg_channels(), Json::array());
    // Unlike panel_call, the channel list turns a host error into an empty list.
    host->fail = true;
    EXPECT_EQ(C::msg_channels(), Json::array());
}

// The host is cleared here explicitly, so the result does not depend on which test ran before.
TEST(PanelHostMissing, ChannelsEmptyCallsThrow) {
    C::set_panel_host(nullptr);
    EXPECT_EQ(C::msg_channels(), Json::array());
    EXPECT_THROW(C::panel_call("m", "c", "f", Json::object()), std::logic_error);
}

// The value may be quoted, and all its trailing slashes go. That makes "root /;" an empty string,
// which is a found root and not the fallback.
TEST(VhostText, WebRoot) {
    struct Case {
        const char* conf;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"server {\n    root \"/www/wwwroot/a/public/\";\n}", "/www/wwwroot/a/public"},
        {"root '/www/a//';", "/www/a"},
        {"\troot   /www/a  ;", "/www/a"},
        {"root /www/a;\nroot /www/b;", "/www/a"},                 // the first counts
        {"#root /www/x;\n    # root /www/y;\n  root /www/z;", "/www/z"},   // commented lines never
        {"listen 80; root /www/a;", "FALLBACK"},                  // only blanks before the word
        {"rooted /www/a;", "FALLBACK"},
        {"root /www/a", "FALLBACK"},                              // no ";"
        {"root /;", ""},
        {"", "FALLBACK"},
    };
    for (const auto& c : cases) EXPECT_EQ(C::root_of_conf(c.conf, "FALLBACK"), c.want) << c.conf;
}

// The tag stays text, so "00" keeps both digits. The -wpfastcgi suffix is accepted but -other is
// not, and the first matching include wins. No match gives an empty string.
TEST(VhostText, PhpTag) {
    struct Case {
        const char* conf;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"    include enable-php-83.conf;", "83"},
        {"include enable-php-83-wpfastcgi.conf;", "83"},
        {"include   enable-php-00.conf;", "00"},
        {"include enable-php-74.conf;\ninclude enable-php-83.conf;", "74"},
        {"include enable-php-82-other.conf;", ""},
        {"Include enable-php-82.conf;", ""},                      // case counts
        {"include enable-php-.conf;", ""},
        {"server { root /a; }", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(C::php_of_conf(c.conf), c.want) << c.conf;
}
