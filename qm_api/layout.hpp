// The Deploy tab's two layout switches: an app in one folder moved into the
// releases layout of zero-downtime deploys, and back. Each checks the request
// and the app's present layout and starts the job that does the work; the
// reply carries the job's id.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

QM_API Json convert_releases(Request& get);
QM_API Json unconvert_releases(Request& get);

}  // namespace qm::api
