// Composer's audit report as an audit keeps it. A plugin in the app's
// vendor/ runs inside Composer and can print anything, so the report is read
// straight from its text by the shared JSON grammar with a sink that builds
// only what is kept: the first AUDIT_KEEP advisories, each as the seven
// fields the panel shows, while audit.json as written stays within
// AUDIT_KEEP_BYTES; the rest is counted. Memory and audit.json stay small
// whatever the report holds, and its reading takes time linear in its size.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// Bytes of Composer's standard output an audit reads; a longer output fails
// the audit with REPORT_TOO_LARGE. A real report takes some 600 bytes an
// advisory, pretty-printed: thousands fit.
inline constexpr std::size_t AUDIT_OUT_BYTES = 2u << 20;
inline constexpr const char* REPORT_TOO_LARGE = "Composer's audit report is larger than 2 MiB.";
// Advisories, and abandoned package names, kept of one report, and the bytes
// audit.json may take (its layout and JSON's ASCII escapes counted).
inline constexpr std::size_t AUDIT_KEEP = 1000;
inline constexpr std::size_t AUDIT_KEEP_BYTES = 512u << 10;

// The report in text (what Composer printed from its first "{" on) at time
// `at`: {at, advisories, abandoned}, with advisories_left and abandoned_left
// after their lists when some were not kept. nullopt when the text is no
// JSON object (json.loads' rules); UserError for a report of a form Composer
// does not write (advisories that are no object, and so on).
//
// Kept advisories come in the order of the text; an advisory that would
// pass AUDIT_KEEP_BYTES is counted, not kept. A package named twice inside
// "advisories" counts its advisories each time.
QM_API std::optional<Json> read_report(std::string_view text, long long at);

}  // namespace qm::monitor
