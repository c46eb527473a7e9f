// Site ids: the panel's integer website ids. One goes into a path or a name
// only as the decimal text of its integer value.
#pragma once
#include <string>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

// int(site_id) as the interpreter reads it: an int, or text such as " 12";
// anything else ("../x", "/etc", 1.5, None) is a UserError.
QM_API long long site_int(const Json& site_id);
// The decimal text of site_int, for paths and unit names.
QM_API std::string site_key(const Json& site_id);

}  // namespace qm::common
