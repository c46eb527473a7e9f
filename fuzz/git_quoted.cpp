// Paths as git prints them with core.quotePath (the in-place deploy reads
// them back from git's status and diff output): any bytes git quotes come
// back as they were, a bare name stays as it is, and a broken quoted form is
// refused, never read past.
// Input: a path's bytes, NUL, a text as git might print it.
#include "fuzz.hpp"

#include <cstring>

#include "qm_jobs/cut_merge.hpp"

using namespace qm::fuzz;

namespace {

// git's quote_c_style: names with a control byte, a byte of 0x80 or more, a
// double quote or a backslash are put in double quotes with C escapes.
std::string quoted(std::string_view raw) {
    static const char* named = "\a\b\t\n\v\f\r";
    static const char* letter = "abtnvfr";
    bool plain = true;
    for (unsigned char c : raw)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') plain = false;
    if (plain) return std::string(raw);
    std::string s = "\"";
    for (unsigned char c : raw) {
        const char* n = c ? std::strchr(named, c) : nullptr;
        if (n) {
            s += '\\';
            s += letter[n - named];
        } else if (c == '"' || c == '\\') {
            s += '\\';
            s += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            const char oct[5] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7)), 0};
            s += oct;
        } else {
            s += (char)c;
        }
    }
    return s + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = bytes(data, size);
    const std::string_view raw = field(in);
    if (!raw.empty()) {
        auto back = qm::jobs::git_unquote(quoted(raw));
        QM_FUZZ_CHECK(back && *back == raw, "a quoted path read back as another");
    }
    auto any = qm::jobs::git_unquote(in);
    if (!in.empty() && in[0] != '"') QM_FUZZ_CHECK(any && *any == in, "a bare name changed");
    if (any && !in.empty() && in[0] == '"') QM_FUZZ_CHECK(any->size() < in.size(), "a quoted form read as longer");
    return 0;
}
