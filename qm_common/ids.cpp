/*
 * Reduces a JSON site id to one integer, so 12, 12.0 and " 12" all give the key "12".
 */
#include "ids.hpp"

#include <cmath>

#include "pytext.hpp"

namespace qm::common {

long long site_int(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // 1.5 fails the trunc test and reaches the throw; 9e18 is below 2^63, so the cast cannot
        // overflow.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) return (long long)d;
    }
    if (v.is_string()) return text::parse_int(v.get_ref<const std::string&>());
    throw UserError("invalid site id: " + (v.is_string() ? text::repr(v.get<std::string>()) : text::py_str(v)));
}

std::string site_key(const Json& v) { return std::to_string(site_int(v)); }

}  // namespace qm::common
