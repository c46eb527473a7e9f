// .env text operations: values, setting lines and warnings. Reading files and
// the history folder are covered by tests/py/test_env.py.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qm_apps/env_file.hpp"

namespace A = qm::apps;
using qm::Json;
using std::nullopt;
using std::optional;
using std::string;

namespace {
const char* const KEY_MSG = "APP_KEY is empty: sessions and encryption will not work. Use Generate key in the Artisan tab.";
const char* const DEBUG_MSG = "APP_DEBUG is on in production: error pages show your code and settings to visitors.";
}  // namespace

TEST(EnvGet, Table) {
    struct Case {
        const char* text;
        const char* key;
        optional<string> want;
    };
    const std::vector<Case> cases = {
        {"A=1", "A", "1"},
        {" \tA \t= \t1 \t\n", "A", "1"},                      // blanks around key, "=" and line end
        {"A=", "A", ""},                                        // set but empty: not none
        {"A=\nB=2", "A", ""},
        {"A=\"x  y\"", "A", "x  y"},                            // quotes removed, blanks inside kept
        {"A='x  y'", "A", "x  y"},
        {"A=\"a\\\"b\"", "A", "a\"b"},                             // \" and \\ inside double quotes
        {"A=\"a\\\\b\"", "A", "a\\b"},
        {"A=\"\\\\\\\"\"", "A", "\\\""},
        {"A=\"a\\\\\"", "A", "a\\"},                              // a doubled backslash before the end quote
        {"A=\"a\\\"", "A", "a\\"},                                // a lone one at the end stands for itself
        {"A=\"C:\\x\\$y\"", "A", "C:\\x\\$y"},                   // so does any other backslash
        {"A='a\\\\b\\'c'", "A", "a\\\\b\\'c"},                    // single quotes: nothing unescaped
        {"A=a\\\\b", "A", "a\\\\b"},                               // unquoted: nothing unescaped
        {"A=\"x", "A", "\"x"},                                  // a quote at the start only
        {"A=\"x'", "A", "\"x'"},
        {"A=\"", "A", "\""},
        {"A=''", "A", ""},
        {"A=1 # note", "A", "1"},
        {"A=1\t#note # more", "A", "1"},
        {"A=a#b", "A", "a#b"},                                  // "#" without whitespace before it stays
        {"A=a#b #c", "A", "a#b"},
        {"A=\"x\" # note", "A", "\"x\""},                       // ends in no quote: comment rule applies
        {"A=# all", "A", "# all"},                              // value starting with "#" kept whole
        {"A=  #x", "A", "#x"},
        {"#A=1", "A", nullopt},                                 // commented line
        {"  # A=1\nA=2", "A", "2"},
        {"AB=1", "A", nullopt},                                 // a longer key does not set A
        {"AB=1\nA=2", "A", "2"},
        {"XA=1", "A", nullopt},
        {"A=1\nA=2", "A", "1"},                                 // the upper line wins
        {"AxB=1\nA.B=2", "A.B", "2"},                           // a dot only matches a dot
        {"AAB=1", "A+B", nullopt},
        {"A+B=3", "A+B", "3"},
        {"(A)=4", "(A)", "4"},
        {"A\\E=5", "A\\E", "5"},
        {"A=1\r\nB=2\r\n", "A", "1"},                           // CRLF: the CR is trailing whitespace
        {"A= 1\xc2\xa0\r", "A", "1"},                           // Unicode blanks at the ends go
        {"A=1\xc2\xa0# n", "A", "1"},                           // a no-break space before "#" counts
        {"A=1\x1c# n", "A", "1"},                               // so does U+001C, as in re's \s
        {"A=1\xe3\x80\x80#n", "A", "1"},
        {"A=\xc3\xa9t\xc3\xa9", "A", "\xc3\xa9t\xc3\xa9"},
        {"\xc3\xa9=1", "\xc3\xa9", "1"},
        {"A\xc2\xa0=1", "A", nullopt},                          // only blanks and tabs before "="
        {"A = \"x\" ", "A", "x"},
        {"", "A", nullopt},
        {"A=1", "", nullopt},
        {"=1", "", "1"},
        {"x\n\nA=1\n", "A", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(A::env_get(c.text, c.key), c.want) << "text " << testing::PrintToString(c.text) << " key " << c.key;
}

TEST(EnvSet, Table) {
    struct Case {
        const char* text;
        const char* key;
        Json value;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"", "A", "x", "\nA=x\n"},                                   // empty text: blank first line
        {"B=1", "A", "x", "B=1\nA=x\n"},
        {"B=1\n\n\n", "A", "x", "B=1\nA=x\n"},                       // trailing LFs become one
        {"B=1\r\n", "A", "x", "B=1\r\nA=x\n"},
        {"A=1\n", "A", "2", "A=2\n"},
        {"  A = 1 # old\nB=2", "A", "2", "A=2\nB=2"},               // the whole line goes
        {"A=1\nA=2\n", "A", "3", "A=3\nA=2\n"},                      // only the first live line
        {"# A=old\nA=live\n", "A", "new", "A=new\nA=live\n"},        // a commented line first is switched on
        {"#A=old", "A", "new", "A=new"},
        {"##A=old\n", "A", "new", "##A=old\nA=new\n"},             // at most one "#"
        {"AB=1\n", "A", "2", "AB=1\nA=2\n"},
        {"A.B=1\nAxB=1\n", "AxB", "2", "A.B=1\nAxB=2\n"},
        {"A=1\r\nB=2", "A", "3", "A=3\nB=2"},                        // the CR is part of the line
        {"", "A", "", "\nA=\"\"\n"},                                 // empty value
        {"", "A", "a b", "\nA=\"a b\"\n"},
        {"", "A", "a\tb", "\nA=\"a\tb\"\n"},
        {"", "A", "a\xc2\xa0" "b", "\nA=\"a\xc2\xa0" "b\"\n"},
        {"", "A", "a#b", "\nA=\"a#b\"\n"},
        {"", "A", "p$w", "\nA=\"p$w\"\n"},
        {"", "A", "it's", "\nA=\"it's\"\n"},                         // single quotes only enclosed
        {"", "A", "say \"hi\"", "\nA=\"say \\\"hi\\\"\"\n"},
        {"", "A", "a\\\"b", "\nA=\"a\\\\\\\"b\"\n"},                 // backslash doubled, then quote escaped
        {"", "A", "C:\\x", "\nA=\"C:\\\\x\"\n"},
        {"", "A", "plain-word_1.2:3/@", "\nA=plain-word_1.2:3/@\n"}, // bare
        {"A=1", "A", "\\1 \\g<0> $0 &", "A=\"\\\\1 \\\\g<0> $0 &\""}, // inserted literally
        {"", "A", 5, "\nA=5\n"},                                     // str() of other values
        {"", "A", 1.0, "\nA=1.0\n"},
        {"", "A", true, "\nA=True\n"},
        {"", "A", nullptr, "\nA=None\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(A::env_set(c.text, c.key, c.value), c.want)
            << "text " << testing::PrintToString(c.text) << " value " << c.value.dump();
}

TEST(EnvSet, RefusesLineBreaks) {
    for (const char* v : {"a\nb", "a\rb", "x\n", "\r\n"}) {
        try {
            A::env_set("A=1\n", "DB_PASSWORD", Json(v));
            ADD_FAILURE() << "accepted " << testing::PrintToString(v);
        } catch (const qm::UserError& e) {
            EXPECT_STREQ(e.what(), "The value for DB_PASSWORD must be one line: it holds a line break.");
        }
    }
    try {
        A::env_set("", "A\nB", Json("1"));
        ADD_FAILURE() << "accepted a key with a line break";
    } catch (const qm::UserError& e) {
        EXPECT_STREQ(e.what(), "The .env key 'A\\nB' must not hold a line break.");
    }
}

TEST(EnvWarnings, Messages) {
    struct Case {
        optional<string> text;
        std::vector<string> want;
    };
    const std::vector<Case> cases = {
        {nullopt, {"There is no .env file yet."}},
        {"", {KEY_MSG}},
        {"APP_KEY=\nAPP_ENV=PRODUCTION\nAPP_DEBUG=TRUE\n", {KEY_MSG, DEBUG_MSG}},
        {"APP_KEY=\"\"\n", {KEY_MSG}},
        {"APP_KEY=base64:x\n", {}},
        {"#APP_KEY=base64:x\n", {KEY_MSG}},
        {"APP_KEY=k\nAPP_ENV=production\nAPP_DEBUG=1\n", {DEBUG_MSG}},
        {"APP_KEY=k\nAPP_ENV=production\nAPP_DEBUG=\"true\"\n", {DEBUG_MSG}},
        {"APP_KEY=k\nAPP_ENV=production\nAPP_DEBUG=yes\n", {}},
        {"APP_KEY=k\nAPP_ENV=prod\nAPP_DEBUG=true\n", {}},
        {"APP_KEY=k\nAPP_ENV=production\n", {}},
        {"APP_KEY=k\nAPP_DEBUG=true\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(A::env_warnings(c.text), c.want) << testing::PrintToString(c.text);
}
