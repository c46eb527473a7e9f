// The listener's reading of a request: the request line, the header block
// and the declared length as the interpreter's HTTP server reads them, the
// refusals' bytes, and the body gathered from a socket in blocks of any
// size, which must come out as the bytes sent (cut at the declared length).
// Input: the head up to the first empty line, then the body.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz.hpp"

#include "qm_common/pytext.hpp"
#include "qm_hook/body.hpp"
#include "qm_hook/http.hpp"

using namespace qm::fuzz;
namespace H = qm::hook;
namespace T = qm::text;

namespace {

// The body through a socket pair, read in steps whose sizes the input's
// first byte picks, as the connection loop reads it.
void body_check(std::string_view body, unsigned step_seed) {
    int sv[2];
    QM_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
    H::Body got;
    const size_t early = step_seed % 3 == 0 ? std::min<size_t>(body.size(), step_seed) : 0;
    got.append(body.substr(0, early));   // what came with the head
    size_t sent = early;
    const size_t step = 1 + step_seed % 97;
    while (got.size() < body.size()) {
        if (sent < body.size()) {
            const ssize_t w = ::send(sv[0], body.data() + sent, std::min(body.size() - sent, (size_t)4096), 0);
            QM_FUZZ_CHECK(w > 0, "send");
            sent += (size_t)w;
        }
        while (got.size() < sent) {
            const ssize_t r = got.recv(sv[1], std::min(step, body.size() - got.size()));
            QM_FUZZ_CHECK(r > 0, "recv");
        }
    }
    ::close(sv[0]);
    ::close(sv[1]);
    const size_t want = body.size() - body.size() / (2 + step_seed % 5);
    got.truncate(want);
    QM_FUZZ_CHECK(got.size() == want && got.whole() == body.substr(0, want), "the body read is not the body sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in = bytes(data, size);
    // the head's lines, as the connection loop cuts them
    size_t p = in.find('\n');
    const size_t request_end = p == std::string_view::npos ? in.size() : p + 1;
    const std::string_view line = in.substr(0, request_end);
    if (line.size() > H::MAX_LINE) return 0;   // refused before it is read
    H::Request rq;
    std::string out;
    if (!H::request_line(rq, line, out)) return 0;   // refused, its answer made
    size_t block_end = request_end;
    size_t lines = 0;
    while (block_end < in.size()) {
        const size_t nl = in.find('\n', block_end);
        const size_t len = (nl == std::string_view::npos ? in.size() : nl + 1) - block_end;
        const std::string_view l = in.substr(block_end, len);
        if (len > H::MAX_LINE || ++lines > H::MAX_HEADERS) return 0;   // refused as the loop refuses them
        if (l == "\r\n" || l == "\n") break;
        block_end += len;
    }
    H::Request full;
    H::request_line(full, line, out);
    H::header_block(full, in.substr(request_end, block_end - request_end));
    for (const auto& [k, v] : full.headers) {
        QM_FUZZ_CHECK(T::valid_utf8(k) && T::valid_utf8(v), "a header made text is no valid UTF-8");
        H::shown_repr(v);
    }
    const std::size_t n = H::declared(full);
    if (const std::string* cl = H::first_header(full, "content-length")) T::try_int_clamped(*cl);
    H::error_bytes(full, 400, full.command, full.path);
    H::json_bytes(full.version, 200, qm::Json{{"ok", true}, {"path", full.path}});
    const size_t body_at = std::min(in.size(), block_end + (block_end < in.size() ? (in[block_end] == '\r' ? 2 : 1) : 0));
    std::string_view body = in.substr(body_at);
    if (body.size() > n) body = body.substr(0, n);
    body_check(body, size ? data[0] : 0);
    return 0;
}
