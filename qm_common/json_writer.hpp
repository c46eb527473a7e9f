// The JSON texts the system writes: the file format (one member per line,
// indented one blank per level) and json.dumps' one line (", " and ": "),
// both with ASCII escapes and members in the order held. One Writer owns the
// punctuation, numbers and escapes; walks over a value drive it, one over
// qm::Json here and one over Python objects in the edge, so both give the
// same bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "json.hpp"

namespace qm::json {

// A value nested deeper than max_depth (json.hpp); nothing of it is written.
struct QM_API TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("maximum recursion depth exceeded while encoding a JSON object") {}
};

class QM_API Writer {
public:
    // indent < 0: json.dumps' one line; otherwise blanks per level.
    explicit Writer(int indent) : indent_(indent) {}

    std::string out;

    // Containers: open, then item() before each element or member (a member
    // is its key, colon() and its value), then close. TooDeep past max_depth.
    void open(char bracket) {
        if (std::size_t(level_) >= max_depth) throw TooDeep();
        out += bracket;
        ++level_;
        first_ = true;
    }
    void item();
    void close(char bracket);
    void colon() { out += ": "; }

    void null() { out += "null"; }
    void boolean(bool b) { out += b ? "true" : "false"; }
    void integer(long long v);
    void integer(unsigned long long v);
    void digits(std::string_view d) { out += d; }   // an integer's decimal text, any size
    void floating(double d);                         // repr, or NaN / Infinity / -Infinity

    // Texts as JSON strings. UTF-8: bytes that do not decode are written as
    // the escapes of U+DC80..U+DCFF, the interpreter's surrogateescape form.
    void text(std::string_view utf8);
    // Code units of 1 (Latin-1), 2 or 4 bytes; a lone surrogate is written as
    // its own \udXXX escape, as json.dumps does.
    void text(const std::uint8_t* s, std::size_t n);
    void text(const std::uint16_t* s, std::size_t n);
    void text(const std::uint32_t* s, std::size_t n);

private:
    int indent_;
    int level_ = 0;
    bool first_ = true;
};

// v through w.
QM_API void write(Writer& w, const Json& v);

}  // namespace qm::json
