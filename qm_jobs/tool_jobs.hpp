// The job bodies of an app's own tools and of the server's toolchain: one
// Artisan or Composer command of an app, the tool copy of Composer, PHP
// extensions through the panel's installer, and Octane put into an app.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

QM_API Json do_artisan(Json& job);
QM_API Json do_composer(Json& job);
QM_API Json do_composer_setup(Json& job);
QM_API Json do_exts(Json& job);
QM_API Json do_octane_install(Json& job);

// How long the installer script of an extension job may run, in seconds.
inline constexpr int EXTS_TIMEOUT = 7200;

}  // namespace qm::jobs
