// A Laravel log as the minute scan reads it: bytes a tenant's app wrote,
// decoded, split into entries, each entry grouped into an issue and merged
// into the store, which must then write and read back as it is.
#include "fuzz.hpp"

#include "qm_common/pytext.hpp"
#include "qm_monitor/issues.hpp"
#include "qm_monitor/log_scan.hpp"
#include "qm_monitor/store.hpp"

using namespace qm::fuzz;
namespace M = qm::monitor;
namespace T = qm::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(bytes(data, size));
    if (!T::valid_utf8(text)) text = T::decode_utf8(text);
    static const qm::Json site = {{"id", 7}, {"name", "fuzz.test"}, {"path", "/www/wwwroot/fuzz.test"}};
    M::IssueStore store{qm::Json::object(), 1700000000, 3};
    for (const M::LogEntry& e : M::parse_entries(text)) {
        QM_FUZZ_CHECK(T::valid_utf8(e.full) && T::valid_utf8(e.first), "an entry's text is no valid UTF-8");
        const M::Occurrence o = M::occurrence(site, e.t, e.level, e.first, e.full);
        QM_FUZZ_CHECK(!o.id.empty(), "an occurrence without an id");
        QM_FUZZ_CHECK(!o.line.is_string() || T::length(o.line.get_ref<const std::string&>()) <= M::LINE_DIGITS + 1,
                      "a line number kept whole past its cut");
        const bool listed = store.merge(o);
        QM_FUZZ_CHECK(!listed || store.find(o.id), "an issue made or reopened is not held whole");
    }
    QM_FUZZ_CHECK(store.listed().size() <= 3, "more alerts listed than wanted");
    const qm::Json kept = store.take();
    QM_FUZZ_CHECK(kept.size() <= (size_t)M::MAX_ISSUES, "the store holds more than its issues");
    const std::optional<qm::Json> back = T::json_loads(T::json_file_text(kept));
    QM_FUZZ_CHECK(back && *back == kept, "the issue store does not read back as written");
    // the pieces the grouping is made of, on the whole text too
    M::exc_search(text);
    M::strip_context(text);
    M::unescape(text);
    return 0;
}
