// The tooling actions: the server's readiness for a PHP version, and the
// jobs that install the tool copy of Composer, PHP extensions and Octane,
// and run one Composer command in an app. Each only checks its request and
// starts the job; the reply carries the job id.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// act -> the Composer arguments, in the table's order.
QM_API const Json& COMPOSER_ACTIONS();

QM_API Json requirements_new(Request& get);
QM_API Json install_composer(Request& get);
QM_API Json install_exts(Request& get);
QM_API Json composer(Request& get);
QM_API Json octane_install(Request& get);

}  // namespace qm::api
