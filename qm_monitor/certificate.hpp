// The website certificate the panel keeps for an app: when it expires, how
// many whole days are left and who issued it; and the check of the per-app
// monitor run that stores that in ssl.json and alerts an expiry within 14
// days once, and the renewal after it once.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// {expires, days, issuer} of the first certificate of the website's
// fullchain.pem, {error} when it cannot be read, null when there is none.
QM_API Json ssl_info(const Json& site);
// ssl.json {at, info} written, then the expiry or renewal alert; the info.
QM_API Json ssl_tick(Json& st, const Json& site, const Json& a);

inline constexpr long long SSL_WARN_DAYS = 14;

}  // namespace qm::monitor
