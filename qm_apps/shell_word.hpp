// A path or name as one word of a shell line: unchanged when it holds only
// [A-Za-z0-9_./-] (so ordinary texts stay byte for byte what they were),
// otherwise in single quotes as shlex.quote writes them.
#pragma once
#include <string>

namespace qm::apps {

inline bool plain_word(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '/' || c == '-'))
            return false;
    return true;
}

inline std::string shell_word(const std::string& s) {
    if (plain_word(s)) return s;
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    return out + "'";
}

}  // namespace qm::apps
