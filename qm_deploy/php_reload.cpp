/*
 * Reloads PHP-FPM through the website's own systemd unit when site_user and has_systemd both allow
 * it, and otherwise through the init script of the PHP version, ending quietly when the tag is not
 * two digits or that script does not exist.
 */
#include "php_reload.hpp"

#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/php.hpp"
#include "qm_common/run.hpp"
#include "qm_common/site_conf.hpp"

namespace qm::deploy {
namespace C = qm::common;

void reload_php(const Json& site, const std::string& php) {
    const Json& id = site.at("id");
    if (C::site_user(id).second && C::has_systemd()) {
        C::systemctl({"reload", "siteiso-" + C::site_key(id) + ".service"});
        return;
    }
    // Only a real version tag goes into the path ("../x" never does).
    if (!C::two_digit_tag(php)) return;
    const std::string script = C::rooted("/etc/init.d/php-fpm-" + php);
    if (!C::exists(script)) return;
    C::RunOpts o;
    o.check = false;
    o.timeout = 60;
    C::run({script, "reload"}, o);
}

}  // namespace qm::deploy
