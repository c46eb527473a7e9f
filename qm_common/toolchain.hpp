// Which tools the server offers: the tool copy of Composer (present and
// plausible, its version), Node.js and git; and the one install, Composer
// from its project's download site, accepted only when its SHA-256 matches
// the checksum the site publishes (TLS verified).
#pragma once
#include <string>

#include "errors.hpp"

namespace qm::common {

// COMPOSER_PHAR is larger than 500000 bytes and has "php" in its first 64.
QM_API bool composer_ok() noexcept;
// "2.7.1" from the newest PHP's composer wrapper, or "" (never fails once
// the PHP versions are listed).
QM_API std::string composer_version();
// Downloads, checks and installs COMPOSER_PHAR (mode 0755); on any failure
// the existing copy stays as it was.
QM_API void install_composer();
// --version of the first Node.js that answers with exit 0, or "".
QM_API std::string node_version();
// An executable git along the caller's PATH; runs nothing.
QM_API bool git_ok() noexcept;

// The site install_composer downloads from (COMPOSER_SITE in production).
QM_API std::string composer_site();

// Where install_composer downloads from.
inline constexpr const char* COMPOSER_SITE = "https://getcomposer.org";
inline constexpr const char* COMPOSER_PHAR_PATH = "/download/latest-stable/composer.phar";
inline constexpr const char* COMPOSER_SUM_PATH = "/download/latest-stable/composer.phar.sha256";

}  // namespace qm::common
