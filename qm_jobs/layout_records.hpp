// What the jobs that change an app's layout outside the release pipeline
// write: their log writer, the rollback's history entry and the app record
// of an app moved back into one folder. Each state function runs inside the
// job's update_state callback, on the state that was just loaded.
#pragma once
#include <exception>
#include <functional>
#include <string>

#include "qm_apps/webroot.hpp"
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// A progress callback that appends each text as a line to the job's log.
QM_API std::function<void(const std::string&)> log_writer(const Json& job);

// The rollback's history entry, first in the app's deploy history (newest
// 30 kept); an app that is gone gets nothing.
QM_API void rollback_history(Json& st2, const Json& site, const Json& rec);

// Points the website at <d>/public for the record rec after the app's files
// moved there. The record keeps the caller's changes whatever happens: a
// failure of set_web_root is handed back (null when it worked) for the job
// to raise once the record is saved, so the record follows the disk.
// Labels of what changed are appended to changed when given; the change is
// made through web when that is given, to be put back if the record is not
// saved.
QM_API std::exception_ptr web_root_after_move(const Json& site, const std::string& d, Json& rec,
                                              Json* changed = nullptr, qm::apps::WebRootChange* web = nullptr);

// The unconvert job's record update: dir = base, deploy.mode = "inplace"
// (deploy made when missing, nothing else of it touched), then the web root
// as web_root_after_move does (web as there). KeyError when the app's
// record is gone.
QM_API std::exception_ptr unconvert_record(Json& st2, const Json& site, const std::string& base,
                                           qm::apps::WebRootChange* web = nullptr);

// The app record under the site's id as decimal text inside st2; KeyError
// with that key when it is missing.
QM_API Json& record_of(Json& st2, const Json& site);

}  // namespace qm::jobs
