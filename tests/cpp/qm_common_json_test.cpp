// json_loads against what json.loads accepts and gives, and the round trip
// through the file format.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "qm_common/json_writer.hpp"
#include "qm_common/pytext.hpp"

using qm::Json;
using qm::text::json_file_text;
using qm::text::json_loads;

namespace {

struct Case {
    int line;
    std::string input, want;
};

// tests/fixtures/json_cases.txt, shared with the Python sink's suite.
std::vector<Case> cases() {
    std::ifstream f(std::string(QM_SOURCE_DIR) + "/tests/fixtures/json_cases.txt", std::ios::binary);
    std::vector<Case> out;
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        std::string input;
        for (std::size_t i = 0; i < cols[0].size(); ++i) {
            if (cols[0].compare(i, 3, "\\x{") == 0) {
                input += char(std::stoi(cols[0].substr(i + 3, 2), nullptr, 16));
                i += 5;
            } else {
                input += cols[0][i];
            }
        }
        out.push_back({n, input, cols.size() > 2 ? cols[2] : cols[1]});
    }
    return out;
}

}  // namespace

TEST(JsonLoads, SharedCases) {
    auto all = cases();
    ASSERT_GT(all.size(), 0u);
    for (const auto& c : all) {
        auto j = json_loads(c.input);
        if (c.want == "error") {
            EXPECT_FALSE(j.has_value()) << "line " << c.line;
        } else {
            ASSERT_TRUE(j.has_value()) << "line " << c.line;
            EXPECT_EQ(qm::text::json_dumps(*j), c.want) << "line " << c.line;
        }
    }
}

TEST(JsonLoads, LargeObjectsKeepOrderAndRepeatedKeys) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(99 - i) + "\": " + std::to_string(i) + ", ";
    text += "\"k50\": \"again\"}";
    auto j = json_loads(text);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->size(), 100u);
    EXPECT_EQ(j->begin().key(), "k99");
    EXPECT_EQ((*j)["k50"], "again");
    EXPECT_EQ(json_loads(json_file_text(*j)), j);
}

TEST(JsonLoads, DeepNestingFailsInsteadOfCrashing) {
    std::string deep(200000, '[');
    EXPECT_FALSE(json_loads(deep).has_value());
    std::string ok(500, '[');
    ok += std::string(500, ']');
    EXPECT_TRUE(json_loads(ok).has_value());
}

// Arrays nested n deep, the innermost one empty.
static Json nested(std::size_t n) {
    Json v = Json::array();
    for (std::size_t i = 1; i < n; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(JsonFileText, RefusesWhatTheReaderWouldNotRead) {
    const std::size_t n = qm::json::max_depth;
    Json deepest = nested(n);
    auto back = json_loads(json_file_text(deepest));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, deepest);
    EXPECT_TRUE(json_loads(qm::text::json_dumps(deepest)).has_value());

    Json over = Json::object();
    over["apps"] = nested(n);  // one level more
    EXPECT_THROW(json_file_text(over), qm::json::TooDeep);
    EXPECT_THROW(qm::text::json_dumps(over), qm::json::TooDeep);
    EXPECT_FALSE(json_loads("{\"apps\": " + std::string(n, '[') + std::string(n, ']') + "}").has_value());
}
