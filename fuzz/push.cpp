// The push listener's handling of a request body: the signature and token
// checks and the pushed ref read from the JSON body, which the answer shows.
// Every push gets one of handle's answers, shows at most 200 characters of
// what it sent, and none starts a deploy here: the app's rate stamp lies in
// the future. Input: one byte choosing the headers, then the body.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>

#include "fuzz.hpp"

#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_hook/push.hpp"

using namespace qm::fuzz;
namespace H = qm::hook;
namespace T = qm::text;

namespace {

const char* const TOKEN = "fuzzfuzzfuzzfuzzfuzzfuzz";
const char* const SECRET = "s3cret";

void setup() {
    const std::string& path = qm::common::paths().STATE_FILE;
    make_dirs(path.substr(0, path.rfind('/')));
    const qm::Json st = {{"apps", {{"1", {{"git", {{"branch", "main"}}},
                                          {"deploy", {{"webhook", {{"enabled", true}, {"token", TOKEN}, {"secret", SECRET}}}}}}}}}};
    std::FILE* f = std::fopen(path.c_str(), "w");
    const std::string t = T::json_file_text(st);
    QM_FUZZ_CHECK(f && std::fwrite(t.data(), 1, t.size(), f) == t.size() && std::fclose(f) == 0, "cannot write the state");
    H::last_pushes().set("1", 1e18);
}

std::string signature(std::string_view body) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), SECRET, 6, reinterpret_cast<const unsigned char*>(body.data()), body.size(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string s = "sha256=";
    for (unsigned i = 0; i < len; ++i) s += hex[md[i] >> 4], s += hex[md[i] & 15];
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (root(), setup(), true);
    (void)ready;
    if (size == 0) return 0;
    const std::string_view body = bytes(data + 1, size - 1);
    qm::Json headers = qm::Json::object();
    switch (data[0] % 5) {
        case 1: headers["x-github-event"] = "ping"; break;
        case 2: headers["x-hub-signature-256"] = signature(body); break;
        case 3: headers["x-gitlab-token"] = SECRET; break;
        case 4: headers["x-hub-signature-256"] = "sha256=00"; break;
        default: break;
    }
    QM_FUZZ_CHECK(H::admits("1", TOKEN), "the app's hook does not admit its token");
    const H::Answer a = H::handle("1", TOKEN, headers, body);
    const std::string shown = T::json_dumps(a.reply);
    QM_FUZZ_CHECK(a.status == 200 || a.status == 403 || a.status == 429, "an answer of another kind: " + shown.substr(0, 300));
    if (a.reply.contains("ignored")) {
        const std::string& msg = a.reply["ignored"].get_ref<const std::string&>();
        QM_FUZZ_CHECK(T::valid_utf8(msg), "the answer holds bytes that are no UTF-8");
        QM_FUZZ_CHECK(T::length(msg) <= 200 + std::string("push to , deploying main only").size(),
                      "the answer shows more than 200 characters of the ref: " + shown.substr(0, 300));
    }
    return 0;
}
