#include "webroot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "qm_common/actions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"

namespace qm::apps {

namespace C = qm::common;

namespace {

const Json& at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw qm::KeyError(key);
    return *it;
}

// The panel's rewrite file is rewritten in place (the panel keeps its own
// owner and mode on it); the website name must be one file name.
void write_rewrite(const std::string& name, const Json& value) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        name == "." || name == "..")
        throw qm::UserError("Not a website name: " + qm::text::repr(name));
    const std::string path = C::paths().REWRITE_DIR + "/" + name + ".conf";
    C::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) qm::throw_errno(path);
    if (!value.is_string())
        throw std::runtime_error(std::string("write() argument must be str, not ") +
                                 (value.is_null() ? "NoneType" : value.is_number() ? "int" : "object"));
    C::write_all(fd.fd, value.get_ref<const std::string&>(), path);
}

}  // namespace

std::optional<std::string> restore_web_root(const SiteInfo& site, const Json& rec) {
    const Json& name_v = at(site, "name");
    const std::string name = name_v.is_string() ? name_v.get<std::string>() : qm::text::py_str(name_v);
    if (auto rw = rec.find("rewrite_before"); rw != rec.end()) write_rewrite(name, *rw);

    std::optional<std::string> refused;
    if (auto rp = rec.find("runpath_before"); rp != rec.end() && !rp->is_null()) {
        Json fields = Json::object();
        fields["id"] = C::site_key(at(site, "id"));
        fields["runPath"] = *rp;
        auto [ok, msg] = C::panel_ok(C::panel_call("panel_site_v2", "panelSite", "SetSiteRunPath", fields));
        if (!ok) {
            // The restore goes on; the caller shows the refusal as a warning.
            if (msg.empty()) msg = "aaPanel did not set the running directory.";
            C::log("restore web root of " + name + ": aaPanel refused running directory " +
                   qm::text::repr(rp->is_string() ? rp->get<std::string>() : qm::text::py_str(*rp)) + ": " + msg);
            refused = msg;
        }
    }
    C::nginx_test_reload();
    return refused;
}

}  // namespace qm::apps
