// The listener's wire form of an answer and the secret comparison.
#include <gtest/gtest.h>

#include <algorithm>

#include "qm_hook/push.hpp"
#include "qm_hook/server.hpp"
#include "qm_hook/setup.hpp"

namespace H = qm::hook;
using qm::Json;

TEST(HookWire, AnswerBytes) {
    const std::string date = "Tue, 15 Dec 2026 16:09:00 GMT";
    EXPECT_EQ(H::answer_bytes(404, Json{{"ok", false}, {"error", "not found"}}, date),
              "HTTP/1.0 404 Not Found\r\nServer: QuillmoorHook/1.0\r\nDate: Tue, 15 Dec 2026 16:09:00 GMT\r\n"
              "Content-Type: application/json\r\nContent-Length: 35\r\n\r\n{\"ok\": false, \"error\": \"not found\"}");
    // non-ASCII as escapes: the length counts the escaped bytes
    const std::string a = H::answer_bytes(200, Json{{"ok", true}, {"ignored", "d\xc3\xa9v"}}, date);
    EXPECT_NE(a.find("Content-Length: 35\r\n\r\n{\"ok\": true, \"ignored\": \"d\\u00e9v\"}"), std::string::npos) << a;
}

TEST(HookWire, Reasons) {
    const std::pair<int, const char*> cases[] = {{200, "OK"}, {202, "Accepted"}, {403, "Forbidden"},
                                                 {405, "Method Not Allowed"}, {409, "Conflict"},
                                                 {413, "Request Entity Too Large"}, {429, "Too Many Requests"},
                                                 {500, "Internal Server Error"}, {299, ""}};
    for (const auto& [code, phrase] : cases) EXPECT_STREQ(H::reason(code), phrase) << code;
}

TEST(HookWire, DateForm) {
    const std::string d = H::http_date();
    ASSERT_EQ(d.size(), 29u) << d;
    EXPECT_EQ(d.substr(3, 2), ", ");
    EXPECT_EQ(d.substr(25), " GMT");
}

TEST(HookSecrets, SameSecret) {
    EXPECT_TRUE(H::same_secret("", ""));
    EXPECT_TRUE(H::same_secret("abc", "abc"));
    EXPECT_FALSE(H::same_secret("abc", "abd"));
    EXPECT_FALSE(H::same_secret("abc", "abcd"));
    EXPECT_FALSE(H::same_secret("ab\xc3\xa9", "ab\xc3\xa9"));   // beyond ASCII never equals
    EXPECT_FALSE(H::same_secret(std::string("a\0b", 3), "a"));
}

TEST(HookSetup, LocationText) {
    const std::string t = H::hook_text();
    EXPECT_NE(t.find("\n    proxy_pass http://127.0.0.1:47817;\n"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 2), "}\n");
    EXPECT_NE(t.find("\n    access_log off;\n    error_log /dev/null crit;\n}\n"), std::string::npos);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 11);
}
