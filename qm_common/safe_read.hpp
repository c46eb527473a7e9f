// Reads of files a site user controls: the bound of every read is fixed
// before it starts, so a file grown meanwhile (or a sparse one of any size)
// costs root no more than that, and nothing blocks on a FIFO swapped in.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "errors.hpp"

namespace qm::common {

// read_capped takes the rest of the open file fd into out when its size
// (fstat) is at most max_bytes, and never reads more than one byte past the
// bound. failed leaves errno set.
enum class ReadCapped { read, too_big, failed };
QM_API ReadCapped read_capped(int fd, std::size_t max_bytes, std::string& out);

// The whole of a regular file opened with open_confined, when it holds at most
// max_bytes; nullopt when it cannot be opened or read, or is bigger.
QM_API std::optional<std::string> read_confined(const std::string& path, std::size_t max_bytes);
// At most the first max_bytes of the regular file at path (the rest is not
// read). Folder links on the way are followed, since an app's vendor tree may
// link a framework installed elsewhere; a link as the last component is not,
// and a FIFO or device is refused without blocking. Only for reads whose
// result says nothing of the file beyond a version-like match.
QM_API std::optional<std::string> read_regular_head(const std::string& path, std::size_t max_bytes);

// The whole content of the entry `name` of dirfd when it is a regular file of
// at most max_bytes: opened without following a link and without blocking
// on a FIFO; nullopt when it is missing, something else, bigger or unreadable.
QM_API std::optional<std::string> read_regular_at(int dirfd, const char* name, std::size_t max_bytes);

}  // namespace qm::common
