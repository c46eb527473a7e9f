// The job bodies that move a running app between its website folder and the
// releases layout, carrying along what depends on the folder: the record, the
// web root, Laravel's caches, PHP-FPM, the workers and the scheduler. The
// file moves are qm_deploy's; the record updates of the way back are in
// layout_records.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// {"release": name}. Workers and scheduler are stopped first; whatever fails
// once they were, they are re-applied from the saved record before the job
// fails. A site that does not answer afterwards is only a warning.
QM_API Json do_convert(Json& job);
// {"dir": the website folder}.
QM_API Json do_unconvert(Json& job);

}  // namespace qm::jobs
