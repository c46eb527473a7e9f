// What an app needs of PHP and what a PHP version offers: the lowest version
// a Composer constraint allows, the modules a version loads, the functions
// its php.ini disables, the two tests of the requirements report, and the
// script with which the extension job runs the panel's installer; and the
// report built from them for the app page and the create form.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::apps {

// The extensions a Laravel app needs, in order.
QM_API const std::vector<std::string>& LARAVEL_EXTS();
// Modules that are part of PHP itself, never reported missing.
QM_API const std::set<std::string>& CORE();
// Extensions the panel's installer can add: PHP's name -> the installer's, in order.
QM_API const std::vector<std::pair<std::string, std::string>>& AAPANEL_EXT();

// Lowest PHP version tag a constraint's alternatives allow ("^7.3|^8.0" ->
// "73"); "" when it names none. Upper bounds and exclusions (<, <=, !=)
// name no lowest version.
QM_API std::string min_php(const Json& constraint);
// Lower-case modules of PHP_BASE/<php>/bin/php -m ("opcache" for Zend OPcache);
// empty when the tag is not all digits or the program is missing.
QM_API std::set<std::string> php_modules(const std::string& php);
// disable_functions of PHP_BASE/<php>/etc/php.ini, in order; [] on any failure.
QM_API std::vector<std::string> disabled_functions(const std::string& php);
// The needed names that the module set lacks.
QM_API std::set<std::string> missing_exts(const std::set<std::string>& need, const std::set<std::string>& mods);
// True when every check that is not optional is ok.
QM_API bool checks_ok(const Json& checks);
// What an app's Composer files ask of PHP, from their bytes as read from the
// app (nullopt: no such file; bytes that are not UTF-8 count as none): the
// platform check's lowest PHP version and the extensions it tests for, then
// composer.json's "require" (php when the check named none, ext-*, pcntl for
// Horizon). php_min is a tag ("81") or "".
struct QM_API ComposerNeeds {
    std::set<std::string> exts;
    std::string php_min;
    std::vector<std::string> why;
};
QM_API ComposerNeeds composer_needs(const std::optional<std::string>& platform_check,
                                    const std::optional<std::string>& composer_json);

// The requirements report of the app in d ("" when there is no app folder
// yet) on PHP tag php: {checks, why, php_min, ok}. A tag that is not two
// ASCII digits, or "00", counts as no PHP and runs nothing. The module,
// Composer and Node.js probes run side by side, each within its own limit;
// a probe that cannot start or runs out of time raises.
QM_API Json requirements(const std::string& d, const std::string& php);

// The installer script for exts on PHP tag php (exactly two ASCII digits),
// output appended to logf + ".out". JobError for another tag, KeyError for
// a name that is not in AAPANEL_EXT.
QM_API std::string ext_install_script(const std::string& php, const std::vector<std::string>& exts,
                                      const std::string& logf);

}  // namespace qm::apps
