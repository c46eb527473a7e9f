// JSON-shaped records: objects keep their member order, as the panel's
// interpreter keeps dict order.
#pragma once
#include <cstddef>

#include <nlohmann/json.hpp>

namespace qm {
using Json = nlohmann::ordered_json;
}

namespace qm::json {
// The deepest nesting of containers the system reads, and so the deepest it
// writes: a value nested deeper is refused before anything is written, so no
// file it writes is later refused by a reader as damaged. Fixed, not the
// interpreter's limit, which differs between versions and with the caller's
// depth.
inline constexpr std::size_t max_depth = 1000;

// The escapes of two characters, as a table by the byte on either side:
// letter['\n'] is 'n' (writing), plain['n'] is '\n' (reading); 0 elsewhere.
// The reader also takes "\/", which the writer never gives.
struct ShortEscapes {
    char letter[128] = {};
    char plain[128] = {};
};
inline constexpr ShortEscapes short_escapes = [] {
    ShortEscapes t;
    const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}};
    for (const auto& [c, l] : pairs) {
        t.letter[(unsigned char)c] = l;
        t.plain[(unsigned char)l] = c;
    }
    t.plain['/'] = '/';
    return t;
}();
}  // namespace qm::json
