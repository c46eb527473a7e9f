// What the fuzz targets share: a check that stops the run with the reason
// (libFuzzer then keeps the input), and the test root the targets that touch
// files work in.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define QM_FUZZ_CHECK(cond, what)                                                     \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, \
                         std::string(what).c_str());                                  \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace qm::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text before the first NUL (the rest stays in s): one input
// holds several fields that way.
inline std::string_view field(std::string_view& s) {
    const size_t z = s.find('\0');
    std::string_view f = s.substr(0, z);
    s = z == std::string_view::npos ? std::string_view() : s.substr(z + 1);
    return f;
}

// The root every absolute path of the system is under for a target that
// touches files. It must be set before the process starts (the libraries read
// it as they load), so a run without it stops instead of writing to the
// server's own folders.
inline const std::string& root() {
    static const std::string r = [] {
        const char* e = std::getenv("QUILLMOOR_ROOT");
        if (!e || !*e || e[0] != '/') {
            std::fprintf(stderr, "set QUILLMOOR_ROOT to a scratch folder for this target\n");
            std::exit(2);
        }
        return std::string(e);
    }();
    return r;
}

// mkdir -p of a path under the root.
inline void make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

}  // namespace qm::fuzz
