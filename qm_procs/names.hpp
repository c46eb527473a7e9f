// Names and paths of what an app's workers and scheduler produce, all derived
// from the site id and the worker id (a number and its decimal text give the
// same names). Nothing here touches a file.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::procs {

using qm::Json;

QM_API std::string unit_base(const Json& site_id, const Json& wid);       // quillmoor-12-w3
QM_API std::string unit_file(const Json& site_id, const Json& wid);       // UNIT_DIR/quillmoor-12-w3@.service
QM_API std::string instance_unit(const std::string& base, long long n);   // quillmoor-12-w3@1.service
QM_API std::string cron_file(const Json& site_id);                        // CRON_DIR/quillmoor_12
QM_API std::string log_dir(const Json& site_id);                          // APP_LOGS/12
QM_API std::string worker_log(const Json& site_id, const Json& wid);      // APP_LOGS/12/worker-3.log
QM_API std::string schedule_log(const Json& site_id);                     // APP_LOGS/12/schedule.log
QM_API std::string schedule_stamp(const Json& site_id);                   // APP_LOGS/12/schedule.last

}  // namespace qm::procs
