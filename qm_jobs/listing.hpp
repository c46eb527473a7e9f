// Work over the whole jobs folder: the newest records (marking on the way a
// queued or running record whose job died as failed), the one live job of an
// app, and the removal of files nobody touched for a number of days.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// Newest first, at most limit records among the 400 newest record files;
// site_id null: every record, else those whose site id reads the same as text.
QM_API std::vector<Json> listing(long long limit = 50, const Json& site_id = nullptr);
// A queued or running record whose runner is gone, saved at path as failed
// ("The job stopped unexpectedly ..." unless it has an error, ended now
// unless it has one); false for any other record, which stays as it is.
QM_API bool settle_dead(Json& rec, const std::string& path);
// The newest live record of the app among its 30 newest, or null.
QM_API Json running_for(const Json& site_id);
// Removes every entry (not a dotfile, not a folder) last changed before
// now - keep_days days; errors on one entry are passed over.
QM_API void cleanup(double keep_days = 30);

// The site id as the interpreter's str() writes it (12 and "12" alike).
QM_API std::string site_text(const Json& site_id);

}  // namespace qm::jobs
