#include "setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/util.hpp"
#include "qm_procs/files.hpp"
#include "qm_procs/fronts.hpp"
#include "qm_procs/worker_record.hpp"

namespace qm::hook {

namespace C = qm::common;
namespace P = qm::procs;
namespace T = qm::text;

namespace {

std::string site_name(const SiteInfo& site) {
    const std::string s = T::text_of(P::need(site, "name"));
    if (s.empty() || s == "." || s == ".." || s.find_first_of(std::string("/\0\n\r", 4)) != std::string::npos)
        throw UserError("Invalid website name: " + T::repr(s));
    return s;
}

// The location file as it stood before this call: its text and mode, or
// nothing when there was none.
struct Earlier {
    std::optional<std::string> text;
    mode_t mode = 0644;
};

Earlier earlier(const std::string& path) {
    Earlier e;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw OsError(errno, path);
        return e;
    }
    e.text = C::read_file(path);
    e.mode = st.st_mode & 07777;
    return e;
}

void put_back(const std::string& path, const Earlier& e) noexcept {
    try {
        if (e.text) C::write_atomic(path, *e.text, e.mode, true);
        else ::unlink(path.c_str());
    } catch (...) {
        // the failure that brought us here is the one to report
    }
}

}  // namespace

std::string new_token() { return C::random_urlsafe(24); }

std::string conf_path(const SiteInfo& site) { return P::EXT_DIR() + "/" + site_name(site) + "/quillmoor-hook.conf"; }

std::string hook_text() {
    return "# Quillmoor: deploy webhook (written by the plugin, do not edit)\n"
           "location ^~ /_quillmoor/hook/ {\n"
           "    allow all;\n"
           "    auth_basic off;\n"
           "    proxy_pass http://127.0.0.1:" + std::to_string(PORT) + ";\n"
           "    proxy_set_header Host $host;\n"
           "    proxy_set_header X-Real-IP $remote_addr;\n"
           "    client_max_body_size 5m;\n"
           "    access_log off;\n"
           // the request line, token and all, would be in every error nginx logs for it
           "    error_log /dev/null crit;\n"
           "}\n";
}

void apply_nginx(const SiteInfo& site, bool enabled) {
    const std::string path = conf_path(site);
    const Earlier before = earlier(path);
    std::function<void()> undo_include;
    bool wrote = false, added = false;
    try {
        if (enabled) {
            C::makedirs(C::dirname(path), 0755);
            wrote = P::write_if_changed(path, hook_text());
            // also when the file was current: a vhost that lost its include gets it back
            added = P::ensure_ext_include_undo(site, undo_include);
        } else if (before.text) {
            if (::unlink(path.c_str()) != 0) throw OsError(errno, path);
            wrote = true;
        }
        if (wrote || added) C::nginx_test_reload();
    } catch (...) {
        if (added) undo_include();
        if (wrote) put_back(path, before);
        throw;
    }
}

std::string hook_url(const SiteInfo& site, const Json& sid, const Json& token) {
    std::string base = C::site_url(site);
    if (base.empty()) base = "http://" + T::text_of(P::need(site, "name"));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/_quillmoor/hook/" + T::text_of(sid) + "/" + T::text_of(token);
}

}  // namespace qm::hook
