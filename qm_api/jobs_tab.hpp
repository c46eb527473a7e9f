// The job list, a job's live log by byte offset and the stop button. Every
// record a reply carries has its passwords blanked and the credentials of
// repository addresses masked; what is stored stays as it is.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

QM_API Json jobs(Request& get);
QM_API Json job_log(Request& get);
QM_API Json job_cancel(Request& get);

}  // namespace qm::api
