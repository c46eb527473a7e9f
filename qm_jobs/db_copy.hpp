// The staging jobs' copy of one MySQL database into another on this server:
// the dump tool's output goes straight into the load tool (a pipe from child
// to child, no file), both as the database root through a 0600 option file
// that lives only as long as the copy.
#pragma once
#include <functional>
#include <string>

#include "qm_common/errors.hpp"

namespace qm::jobs {

// Copies src_db into the existing dst_db, then says "Database <src> copied
// into <dst>.". JobError "Database copy failed: <last 400 characters>" when a
// tool fails: the dump tool's text when it failed on its own, the load
// tool's when the dump only ended on the broken pipe the load left. A name
// beginning with "-" is refused before anything runs. The option file is
// removed on every path.
QM_API void copy_db(const std::string& src_db, const std::string& dst_db,
                    const std::function<void(const std::string&)>& say);

}  // namespace qm::jobs
