/*
 * The constructors format the text what() shows and keep the key, errno, paths or lock name beside
 * it, readable without parsing that text.
 */
#include "errors.hpp"

#include <cerrno>

#include "pytext.hpp"

namespace qm {

KeyError::KeyError(const std::string& key) : std::runtime_error(text::repr(key)), key(key) {}

OsError::OsError(int err, const std::string& filename)
    : std::runtime_error(text::os_error_text(err, filename)), err(err), filename(filename),
      has_filename(true) {}

OsError::OsError(int err, const std::string& filename, const std::string& filename2)
    : std::runtime_error(text::os_error_text(err, filename, filename2)), err(err), filename(filename),
      filename2(filename2), has_filename(true), has_filename2(true) {}

// has_filename stays false, which tells this case from a path that was given but empty.
OsError::OsError(int err) : std::runtime_error(text::os_error_text(err)), err(err) {}

LockBusy::LockBusy(const std::string& name)
    : std::runtime_error("Another Quillmoor task is using " + name + ". Try again in a moment."),
      name(name) {}

void throw_errno(const std::string& filename) {
    // Copied first, since allocating the exception may itself change errno.
    const int e = errno;
    throw OsError(e, filename);
}

void throw_errno() {
    const int e = errno;
    throw OsError(e);
}

}  // namespace qm
