// Resolving paths that may run through links a site user planted: by hand,
// one component at a time, and accepted only inside the folder they must
// stay in. The staging copy, the .env history and the log scan resolve here.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fs.hpp"
#include "replace.hpp"

namespace qm::common {

// The real path of `path` when it lies strictly inside one of `folders`
// (each resolved too); nullopt otherwise or when it cannot be resolved.
QM_API std::optional<std::string> resolve_inside(const std::string& path,
                                                 const std::vector<std::string>& folders);
// Plain text test on resolved paths: real is folder itself or below it.
QM_API bool path_within(const std::string& real, const std::string& folder, bool strict);

// os.path.realpath (not strict): every link along path resolved, relative
// targets taken from the link's folder; from a component that does not
// exist on, the rest is kept as written ("." and ".." folded).
QM_API std::string real_path_loose(const std::string& path);

// A path below a base folder, resolved by resolve_beneath.
struct QM_API Beneath {
    Fd fd;              // O_PATH descriptor of what path names; empty when a part is missing
    std::string path;   // base's real path and the resolved rest (missing parts as written)
};
// Resolves path, which names base or lies below it (as written, or below
// base's real path), one component at a time from base's real folder with
// no-follow opens: a link is followed only to a place inside base (an
// absolute target must lie below base or its real path) and ".." never climbs
// above base. Anything else is a UserError "<path> points outside <base>.".
// A missing component ends the walk (fd empty, the rest kept as written with
// "." and ".." folded), or with make_dirs is made as a folder (mode 0777 less
// the umask) and entered; with made_owner each folder made is handed to it
// through its descriptor (chown_new_dir: one renamed over the new name
// meanwhile is left as it is). A missing base gives real_path_loose(path).
QM_API Beneath resolve_beneath(const std::string& base, const std::string& path, bool make_dirs = false,
                               const std::optional<Owner>& made_owner = std::nullopt);

}  // namespace qm::common
