/*
 * Joins fixed prefixes and suffixes to the text that site_key and wid_text make of the ids.
 * unit_base is the stem of a worker's template file and of its instances, and log_dir the parent
 * of the log and stamp paths.
 */
#include "names.hpp"

#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;

std::string unit_base(const Json& site_id, const Json& wid) {
    return "quillmoor-" + C::site_key(site_id) + "-w" + wid_text(wid);
}
std::string unit_file(const Json& site_id, const Json& wid) {
    // The empty place after "@" makes this a systemd template; instance_unit fills it with a
    // number.
    return C::paths().UNIT_DIR + "/" + unit_base(site_id, wid) + "@.service";
}
std::string instance_unit(const std::string& base, long long n) { return base + "@" + std::to_string(n) + ".service"; }
std::string cron_file(const Json& site_id) { return CRON_DIR() + "/quillmoor_" + C::site_key(site_id); }
std::string log_dir(const Json& site_id) { return C::paths().APP_LOGS + "/" + C::site_key(site_id); }
std::string worker_log(const Json& site_id, const Json& wid) {
    return log_dir(site_id) + "/worker-" + wid_text(wid) + ".log";
}
std::string schedule_log(const Json& site_id) { return log_dir(site_id) + "/schedule.log"; }
std::string schedule_stamp(const Json& site_id) { return log_dir(site_id) + "/schedule.last"; }

}  // namespace qm::procs
