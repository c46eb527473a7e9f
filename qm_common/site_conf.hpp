// What the panel keeps about a website outside its database (the nginx vhost,
// Site Isolation, certificates), and the nginx test and reload that follows
// every change of nginx configuration the system makes. Nothing is cached:
// each call reads the panel's files anew.
#pragma once
#include <string>
#include <utility>

#include "errors.hpp"
#include "fs.hpp"
#include "json.hpp"

namespace qm::common {

// NGX_VHOST + "/" + name + ".conf"; the file need not exist.
QM_API std::string site_conf(const std::string& name);
// The vhost's whole text; "" when it cannot be read or decoded (or the name
// is not a plain file name).
QM_API std::string site_conf_text(const std::string& name);

// The vhost folder held open for a walk over many websites: each text is read
// relative to it (the folder's own path is walked once), by site_conf_text's
// rules.
class QM_API VhostFolder {
public:
    VhostFolder();
    std::string text(const std::string& name) const;

private:
    Fd dir_;
};

// The web root of a vhost text: the first line "root <value>;" (only blanks
// before the word), quotes and trailing "/" removed; fallback when none.
QM_API std::string root_of_conf(const std::string& conf_text, const std::string& fallback);
// The PHP version tag of a vhost text ("83"; "00" for a static site; "" when
// it includes no enable-php file).
QM_API std::string php_of_conf(const std::string& conf_text);

// root_of_conf / php_of_conf of the website's vhost.
QM_API std::string site_root(const std::string& name, const std::string& path);
QM_API std::string site_php(const std::string& name);

// (user, isolated): the user Site Isolation names for the website when that
// account exists and is not uid 0, with true; else ("www", false).
// site_id is an integer or its decimal text.
QM_API std::pair<std::string, bool> site_user(const Json& site_id);

// "https://" (with a certificate file) or "http://", then the first domain;
// "" when the website has none. Only `id` and `name` of the SiteInfo are read.
QM_API std::string site_url(const Json& site);

// `nginx -t`, then `nginx -s reload` when the test passed. Does nothing when
// NGX_BIN is missing. A failed test raises CommandError "nginx -t failed: "
// with the last 500 characters of nginx's output; the reload is then skipped.
QM_API void nginx_test_reload();

}  // namespace qm::common
