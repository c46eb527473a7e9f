// Composer's audit report as the system reads it from the command's output
// (decoded as run_as decodes it): the report from the first "{" on, its
// advisories and abandoned packages, or the failure's text. The result is
// kept as audit.json, so it must write within its budget and read back.
// Input: stdout, NUL, stderr.
#include "fuzz.hpp"

#include "qm_common/pytext.hpp"
#include "qm_monitor/audit.hpp"
#include "qm_monitor/audit_report.hpp"

using namespace qm::fuzz;
namespace M = qm::monitor;
namespace T = qm::text;

namespace {

std::string decoded(std::string_view b) {
    std::string t = T::decode_utf8(b);
    return t.find('\r') == std::string::npos ? t : T::universal_newlines(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = bytes(data, size);
    const std::string out = decoded(field(in));
    const std::string err = decoded(in);
    qm::Json r;
    try {
        r = M::audit_of_output(out, err);
    } catch (const qm::UserError&) {
        return 0;   // a report of an unknown form
    }
    QM_FUZZ_CHECK(r.is_object() && r.contains("at"), "a result without its time");
    if (r.contains("error")) {
        QM_FUZZ_CHECK(T::length(r["error"].get_ref<const std::string&>()) <= 300, "an error text of more than 300 characters");
    } else {
        QM_FUZZ_CHECK(r["advisories"].is_array() && r["abandoned"].is_array(), "a report of another shape");
        for (const qm::Json& a : r["advisories"]) {
            QM_FUZZ_CHECK(a.is_object() && a.size() == 7, "an advisory of another shape");
            if (a["title"].is_string()) QM_FUZZ_CHECK(T::length(a["title"].get_ref<const std::string&>()) <= 200, "a title of more than 200 characters");
        }
    }
    const std::string written = T::json_file_text(r);
    if (!r.contains("error"))
        QM_FUZZ_CHECK(written.size() <= M::AUDIT_KEEP_BYTES, "audit.json past its budget");
    const std::optional<qm::Json> back = T::json_loads(written);
    QM_FUZZ_CHECK(back && T::json_dumps(*back) == T::json_dumps(r), "the result does not read back as written");
    return 0;
}
