#include "fronts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "files.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/site_conf.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

namespace {

std::string name_of(const SiteInfo& site) {
    const Json& n = need(site, "name");
    std::string s = n.is_string() ? n.get<std::string>() : T::py_str(n);
    check_one_line(s, "the site name");
    return s;
}

long long port_of(const Json& w) {
    const Json& p = need(w, "port");
    if (!p.is_number_integer() && !p.is_number_unsigned()) throw UserError("The worker's port must be an integer.");
    return p.get<long long>();
}

// What a file held before this call changed it, to put it back.
struct Saved {
    std::string path;
    std::optional<std::string> text;   // nullopt: the file did not exist
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    bool owned = false;                // restore owner too (the vhost)
};

Saved save(const std::string& path, bool owned = false) {
    Saved s{path, std::nullopt};
    s.owned = owned;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        s.mode = st.st_mode & 07777;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
        s.text = C::read_file(path);
    }
    return s;
}

void restore(const std::vector<Saved>& changed) noexcept {
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
        try {
            if (!it->text) ::unlink(it->path.c_str());
            else if (it->owned) C::write_atomic_owned(it->path, *it->text, it->mode, it->uid, it->gid);
            else C::write_atomic(it->path, *it->text, it->mode, true);
        } catch (...) {
            // the failure that made us restore is what the caller needs to see
        }
    }
}

// ensure_ext_include, telling the caller what the vhost held before.
bool include_ext(const SiteInfo& site, std::vector<Saved>* changed) {
    static const Regex root_line(R"((^\s*root\s+[^;]+;\s*\n))", Regex::MULTILINE);
    const std::string name = name_of(site);
    const std::string conf = C::site_conf(name);
    std::string t;
    try {
        t = C::read_file(conf);
    } catch (const OsError&) {
        return false;
    }
    // a vhost that is not UTF-8 text is the panel's to sort out; leave it as it is
    if (!T::valid_utf8(t)) return false;
    const std::string inc = "include " + EXT_DIR() + "/" + name + "/*.conf;";
    if (t.find(inc) != std::string::npos) return false;
    auto m = root_line.find(t);
    if (!m) throw CommandError("Could not find the root line in " + conf);
    const std::string t2 = t.substr(0, m->ends[0]) + "    " + inc + " # Quillmoor\n" + t.substr(m->ends[0]);
    // the link stays; its target is replaced
    char real[PATH_MAX];
    if (!::realpath(conf.c_str(), real)) throw OsError(errno, conf);
    struct stat st;
    if (::stat(real, &st) != 0) throw OsError(errno, real);
    Saved s{real, t, (mode_t)(st.st_mode & 07777), st.st_uid, st.st_gid, true};
    C::write_atomic_owned(real, t2, s.mode, s.uid, s.gid);
    if (changed) changed->push_back(std::move(s));
    return true;
}

bool write_tracked(const std::string& path, const std::string& text, std::vector<Saved>& changed) {
    Saved before = save(path);
    if (!write_if_changed(path, text)) return false;
    changed.push_back(std::move(before));
    return true;
}

}  // namespace

std::string ext_conf_path(const SiteInfo& site) { return EXT_DIR() + "/" + name_of(site) + "/quillmoor-daemons.conf"; }

bool ensure_ext_include(const SiteInfo& site) { return include_ext(site, nullptr); }

bool ensure_ext_include_undo(const SiteInfo& site, std::function<void()>& undo) {
    std::vector<Saved> changed;
    const bool added = include_ext(site, &changed);
    undo = [changed = std::move(changed)]() noexcept { restore(changed); };
    return added;
}

namespace {
// The lines both fronts pass a request on with.
std::string pass_to(long long port) {
    return "    proxy_pass http://127.0.0.1:" + std::to_string(port) + ";\n"
           "    proxy_http_version 1.1;\n"
           "    proxy_set_header Host $http_host;\n"
           "    proxy_set_header Scheme $scheme;\n"
           "    proxy_set_header SERVER_PORT $server_port;\n"
           "    proxy_set_header REMOTE_ADDR $remote_addr;\n"
           "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n";
}
}  // namespace

std::string reverb_text(long long port) {
    return "# Quillmoor: Reverb WebSocket server (written by the plugin, do not edit)\n"
           "location ~ ^/(app|apps)/ {\n" +
           pass_to(port) +
           "    proxy_set_header Upgrade $http_upgrade;\n"
           "    proxy_set_header Connection \"Upgrade\";\n"
           "    proxy_read_timeout 3600s;\n"
           "}\n";
}

std::string octane_text(long long port) {
    return std::string(OCTANE_MARKER) + ": requests go to the Octane server (written by the plugin)\n"
           "location / {\n"
           "    try_files $uri @octane;\n"
           "}\n"
           "location @octane {\n" +
           pass_to(port) +
           "    proxy_set_header X-Forwarded-Proto $scheme;\n"
           "    proxy_set_header Upgrade $http_upgrade;\n"
           "    proxy_set_header Connection \"Upgrade\";\n"
           "}\n";
}

bool apply_nginx(const SiteInfo& site, const Json& a) {
    const std::string name = name_of(site);
    std::vector<const Json*> reverb, octane;
    if (auto ws = a.find("workers"); ws != a.end() && ws->is_object())
        for (const auto& w : *ws) {
            if (!w.is_object() || !w.contains("enabled") || !T::truthy(w["enabled"])) continue;
            const Json kind = w.value("kind", Json(nullptr));
            if (kind == "reverb") reverb.push_back(&w);
            else if (kind == "octane") octane.push_back(&w);
        }
    std::vector<Saved> changed;
    bool any = false;
    const std::string p = ext_conf_path(site);
    try {
        if (!reverb.empty()) {
            const std::string body = reverb_text(port_of(*reverb.front()));
            C::makedirs(EXT_DIR() + "/" + name, 0755);
            any |= write_tracked(p, body, changed);
            any |= include_ext(site, &changed);
        } else if (C::exists(p)) {
            Saved before = save(p);
            if (::unlink(p.c_str()) != 0) throw OsError(errno, p);
            changed.push_back(std::move(before));
            any = true;
        }
        const std::string rw = C::paths().REWRITE_DIR + "/" + name + ".conf";
        std::string cur;
        try {
            cur = C::read_file(rw);
        } catch (const OsError&) {
        }
        if (!T::valid_utf8(cur)) cur.clear();   // unreadable as text: not ours to restore
        if (!octane.empty()) any |= write_tracked(rw, octane_text(port_of(*octane.front())), changed);
        else if (cur.find(OCTANE_MARKER) != std::string::npos) any |= write_tracked(rw, C::LARAVEL_REWRITE, changed);
        if (any) C::nginx_test_reload();
    } catch (...) {
        // a vhost without its root line fails after the snippet is written
        restore(changed);
        throw;
    }
    return any;
}

}  // namespace qm::procs
