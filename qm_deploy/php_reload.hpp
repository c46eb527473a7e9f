// Reloading the PHP-FPM that serves one website after its code changed, so
// OPcache and the realpath cache see the new release: the site's own
// Site Isolation unit, or the shared init script of its PHP version.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// Never reports whether the reload worked; time-outs and start failures raise.
QM_API void reload_php(const Json& site, const std::string& php);

}  // namespace qm::deploy
