/*
 * Compares a generated file's text with the disk and replaces it only on a difference; the slice
 * unit takes the same path.
 */
#include "files.hpp"

#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"

namespace qm::procs {

namespace C = qm::common;

bool write_if_changed(const std::string& path, const std::string& text, mode_t mode) {
    try {
        if (C::read_file(path) == text) return false;
    } catch (const OsError&) {
        // unreadable counts as different
    }
    // Reached on differing text or a swallowed OsError; a failure here goes to the caller.
    C::write_atomic(path, text, mode, true);
    return true;
}

std::string slice_text() { return "[Unit]\nDescription=Quillmoor queue workers\nBefore=slices.target\n"; }

// Can be repeated: once the slice file matches, it is only read.
void ensure_slice() { write_if_changed(C::paths().UNIT_DIR + "/" + C::SLICE, slice_text()); }

}  // namespace qm::procs
