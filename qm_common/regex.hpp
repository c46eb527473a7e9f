// Perl-compatible regexes with Unicode classes, compiled once (a Regex is built
// as a static and reused). Matches like the panel interpreter's re: \d \s \w
// are Unicode, $ also matches before a final line feed.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace qm {

class QM_API Regex {
public:
    enum Flags : unsigned { NONE = 0, MULTILINE = 1, IGNORECASE = 2, DOTALL = 4 };
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // One match: group 0 is the whole match; an unset group is nullopt.
    struct Match {
        std::vector<std::optional<std::string>> groups;
        std::vector<std::size_t> starts, ends;   // byte offsets, npos when unset
        const std::string& str(std::size_t i = 0) const;   // "" when unset
        bool has(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
    };

    bool search(std::string_view subject) const;                          // re.search(...) is not None
    std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;   // re.search
    std::optional<Match> match(std::string_view subject) const;           // re.match (anchored at start)
    std::optional<Match> fullmatch(std::string_view subject) const;       // re.fullmatch (whole text, \z)
    std::vector<Match> find_all(std::string_view subject) const;          // re.finditer
    // re.sub with a literal replacement (no group references); count 0 = all.
    std::string replace(std::string_view subject, std::string_view literal, std::size_t count = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
