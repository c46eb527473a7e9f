// The failures the system raises. Each carries the text the user sees; the
// Python edge maps them to ValueError, RuntimeError, KeyError, OSError,
// TimeoutError, LockBusy and JobError.
#pragma once
#include <stdexcept>
#include <string>

#define QM_API __attribute__((visibility("default")))

namespace qm {

// Validation: the message is shown to the user as it stands.
struct QM_API UserError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command that failed: its name, " failed: " and the tail of its output.
struct QM_API CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A command that ran out of time; the text names the command and the limit.
struct QM_API TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing key; what() is the key's repr, as KeyError shows it.
struct QM_API KeyError : std::runtime_error {
    explicit KeyError(const std::string& key);
    std::string key;
};

// An operating system error: errno and the path(s) it concerns. what() reads
// like the panel interpreter's OSError: "[Errno 2] No such file or directory: '/x'".
struct QM_API OsError : std::runtime_error {
    OsError(int err, const std::string& filename);
    OsError(int err, const std::string& filename, const std::string& filename2);
    explicit OsError(int err);  // no file named
    int err;
    std::string filename, filename2;
    bool has_filename = false, has_filename2 = false;
};

// A named lock that stayed taken.
struct QM_API LockBusy : std::runtime_error {
    explicit LockBusy(const std::string& name);
    std::string name;
};

// An expected job failure whose text is shown without a traceback.
struct QM_API JobError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws OsError for the current errno.
[[noreturn]] QM_API void throw_errno(const std::string& filename);
[[noreturn]] QM_API void throw_errno();

}  // namespace qm
