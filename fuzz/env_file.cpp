// An app's .env: read from the file as root reads a tenant's file (bad
// bytes replaced, line ends made LF), its values taken out, set and checked.
// A value set must read back as given, also once the later settings of its
// key are commented out, as the editor's save does.
// Input: the file's bytes, NUL, a key, NUL, a value.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz.hpp"

#include "qm_apps/env_file.hpp"
#include "qm_common/pytext.hpp"

using namespace qm::fuzz;
namespace A = qm::apps;
namespace T = qm::text;

namespace {

// A key as the panel's form lets one through: a name of letters, digits and
// "_" and ".", not starting with a digit.
bool plain_key(std::string_view k) {
    if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
    for (char c : k)
        if (!(std::isalnum((unsigned char)c) || c == '_' || c == '.')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = bytes(data, size);
    const std::string_view file = field(in);
    const std::string key(field(in));
    const std::string value = T::decode_utf8(field(in));

    static const std::string dir = [] {
        const std::string d = root() + "/www/wwwroot/fuzz.test";
        make_dirs(d);
        return d;
    }();
    {
        const int fd = ::open((dir + "/.env").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QM_FUZZ_CHECK(fd >= 0 && ::write(fd, file.data(), file.size()) == (ssize_t)file.size() && ::close(fd) == 0,
                      "cannot write the .env");
    }
    const std::optional<std::string> text = A::read_env(dir);
    QM_FUZZ_CHECK(text, "read_env cannot read a small regular .env");
    QM_FUZZ_CHECK(T::valid_utf8(*text) && text->find('\r') == std::string::npos, "read_env's text is not decoded");

    A::env_warnings(text);
    A::env_get(*text, key);
    A::env_comment_later(*text, key);

    std::string set;
    try {
        set = A::env_set(*text, key, qm::Json(value));
    } catch (const qm::UserError&) {
        QM_FUZZ_CHECK(key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos,
                      "env_set refused a key and value of one line");
        return 0;
    }
    if (plain_key(key)) {
        const std::optional<std::string> got = A::env_get(set, key);
        QM_FUZZ_CHECK(got && *got == value, "a value set reads back as " + (got ? T::repr(*got) : "nothing") +
                                                 " instead of " + T::repr(value));
        QM_FUZZ_CHECK(A::env_get(A::env_comment_later(set, key), key) == got,
                      "commenting out the later settings changed the value set");
    }
    return 0;
}
