// Writing a file in a folder a site user may write: always a fresh file
// beside the target, never through what stands there, renamed over it.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "errors.hpp"
#include "fs.hpp"

namespace qm::common {

// Replaces path with data: writes path + ".tmp" (exclusive between writers by
// a lock on the temporary file, never through a link), sets mode exactly,
// renames it over path and syncs the folder before the lock is let go.
QM_API void replace_file(const std::string& path, const std::string& data, mode_t mode);

// Replaces the entry `name` of the folder open at dirfd with data: a fresh
// temporary file beside it (name + stem + six random hex digits, created with
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted there is written through),
// owner (when given) and mode set on its descriptor, synced, renamed over
// name. Whatever stood at name (a file, a link) is replaced, never followed.
// On failure the temporary file is removed. `shown` names the folder in errors.
// Returns the written file's descriptor (open for writing), so a caller can
// tell whether name still names it.
struct QM_API Owner {
    uid_t uid;
    gid_t gid;
};
QM_API Fd replace_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data,
                       mode_t mode, const std::optional<Owner>& owner, const std::string& stem = ".tmp");

// A new file `name` in dirfd made with O_CREAT|O_EXCL|O_NOFOLLOW and mode,
// holding data (mode set again on the descriptor). OsError EEXIST when
// anything, a link included, stands there.
QM_API void create_at(int dirfd, const std::string& shown, const std::string& name, const std::string& data,
                      mode_t mode);

}  // namespace qm::common
