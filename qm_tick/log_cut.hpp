// Cutting the worker and scheduler logs that grew past the size limit. The
// logs' writers run as the site user and append with ">>", so a log is cut
// in place (same inode, owner, mode and open handles) to a tail that starts
// at a line boundary, behind one marker line. The upkeep runs as root in a
// folder the site user writes: the file is reached by a descriptor of its
// folder, never through a link, and only a regular file with one link is
// touched.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "qm_common/errors.hpp"

namespace qm::tick {

inline constexpr long long KEEP = 5242880;
inline constexpr const char* CUT_MARK = "[log cut by Quillmoor: older lines removed]\n";

// Cuts path to its last keep bytes (from the first line start on) when it is
// larger than max_bytes. Only a window fixed by the size the open file had is
// read (and at most keep bytes appended while it was read), so a writer that
// keeps growing the file costs root no more memory than that. Never raises; a
// file it must not cut is left as it is, and one it cannot (a failed read or
// write) too, with the reason in the action log.
QM_API void cut(const std::string& path, long long max_bytes, long long keep = KEEP) noexcept;
// The same for the entry `name` of the folder open at dirfd. owner is the uid
// the log belongs to (the site user), (uid_t)-1 when unknown: a log it owns
// already is cut without waiting on the folder's lock.
QM_API void cut_at(int dirfd, const char* name, long long max_bytes, uid_t owner, long long keep = KEEP) noexcept;
// cut_at given `seen`, the entry's status its caller read by name without
// following a link (and judged by): the pin keeps only that entry.
QM_API void cut_seen(int dirfd, const char* name, const struct stat& seen, long long max_bytes, uid_t owner,
                     long long keep = KEEP) noexcept;

}  // namespace qm::tick
