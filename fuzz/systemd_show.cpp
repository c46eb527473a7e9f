// `systemctl show` output as a worker's status reads it: decoded as run()
// decodes a command's output, cut into one block of properties per unit
// named, and each property the status shows made a number or a text.
// Input: the unit names, one a line, NUL, the output.
#include "fuzz.hpp"

#include "qm_common/pytext.hpp"
#include "qm_procs/status.hpp"

using namespace qm::fuzz;
namespace P = qm::procs;
namespace T = qm::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = bytes(data, size);
    const std::vector<std::string> units = T::splitlines(T::decode_utf8(field(in)));
    std::string out = T::decode_utf8(in);
    if (out.find('\r') != std::string::npos) out = T::universal_newlines(out);

    const std::vector<qm::Json> props = P::parse_show(out, units);
    QM_FUZZ_CHECK(props.size() == units.size(), "not one block per unit");
    for (size_t i = 0; i < props.size(); ++i) {
        const qm::Json& p = props[i];
        QM_FUZZ_CHECK(p.is_object(), "a block that is no object");
        for (auto it = p.begin(); it != p.end(); ++it) {
            QM_FUZZ_CHECK(it.key().find('=') == std::string::npos, "a property name holds '='");
            QM_FUZZ_CHECK(it->is_string(), "a property that is no text");
        }
        if (auto id = p.find("Id"); id != p.end()) QM_FUZZ_CHECK(*id == units[i], "a block placed at another unit");
        for (const char* k : {"NRestarts", "MainPID"})
            if (auto v = p.find(k); v != p.end()) T::try_int(v->get_ref<const std::string&>());
        T::json_dumps(p);
    }
    return 0;
}
