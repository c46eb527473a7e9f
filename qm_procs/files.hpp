// Writing generated files (units, the slice, the FrankenPHP launcher, cron
// files, nginx snippets): only when the text differs, so re-applying
// unchanged settings costs one read and causes no write and no reload.
// Shared with the deploy-on-push listener and staging protection.
#pragma once
#include <sys/types.h>

#include <string>

#include "qm_common/errors.hpp"

namespace qm::procs {

// Writes text to path unless the file already holds exactly that text (its
// mode and owner then stay as they are). The new file is made under a fresh
// name in the same folder (exclusive create, mode set on the descriptor) and
// renamed over path, so readers and concurrent writers never see half a
// file; it is removed again when any step fails. True when it wrote.
QM_API bool write_if_changed(const std::string& path, const std::string& text, mode_t mode = 0644);

// UNIT_DIR/quillmoor.slice, the slice every worker unit names.
QM_API void ensure_slice();
QM_API std::string slice_text();

}  // namespace qm::procs
