// PHP versions of the panel and the wrapper scripts that run them. Each
// version gets a folder BIN/php<tag> with a `php` wrapper (the panel's PHP with
// disable_functions and open_basedir emptied) and a `composer` wrapper (the
// tool copy of Composer through that php, no memory limit). The folder leads
// the PATH of every command run as a site user (users.hpp).
#pragma once
#include <string>
#include <vector>

#include "errors.hpp"
#include "json.hpp"

namespace qm::common {

// A version tag as text: a text as it is, an integer in decimal, null as "".
QM_API std::string php_tag(const Json& php);
// True for exactly two ASCII digits ("74", "83").
QM_API bool two_digit_tag(const std::string& tag);

// Tags of PHP_BASE folders named by digits only that hold bin/php, ascending.
QM_API std::vector<std::string> installed_php();
// BIN + "/php" + tag; touches nothing.
QM_API std::string wrapper_dir(const std::string& php);
// Makes the wrapper folder and both wrappers (rewritten only when their text
// differs); returns the folder. CommandError "PHP <tag> is not installed in
// aaPanel." for a tag that is not an installed two-digit version.
QM_API std::string ensure_wrappers(const std::string& php);
// ensure_wrappers(php) + "/php".
QM_API std::string php_bin(const std::string& php);

// The two wrapper texts for a tag (what ensure_wrappers writes).
QM_API std::string php_wrapper_text(const std::string& php);
QM_API std::string composer_wrapper_text(const std::string& php);

}  // namespace qm::common
