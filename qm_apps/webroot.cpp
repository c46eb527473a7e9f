#include "webroot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "qm_apps/apps.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/panel.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/site_conf.hpp"
#include "qm_common/state.hpp"

namespace qm::apps {

namespace C = qm::common;

using qm::text::at;
using qm::text::text_of;

namespace {

// The website's rewrite file; its name must be one file name.
std::string rewrite_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        name == "." || name == "..")
        throw qm::UserError("Not a website name: " + qm::text::repr(name));
    return C::paths().REWRITE_DIR + "/" + name + ".conf";
}

// The panel's rewrite file is rewritten in place (the panel keeps its own
// owner and mode on it).
void write_rewrite(const std::string& name, const Json& value) {
    const std::string path = rewrite_path(name);
    C::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) qm::throw_errno(path);
    if (!value.is_string())
        throw std::runtime_error(std::string("write() argument must be str, not ") +
                                 (value.is_null() ? "NoneType" : value.is_number() ? "int" : "object"));
    C::write_all(fd.fd, value.get_ref<const std::string&>(), path);
}

// Its whole text, "" when there is none. Bytes are kept as they are (CR LF
// too), so what is recorded and put back is exactly what was there; a file
// that is not text is left alone rather than recorded wrongly.
std::string read_rewrite(const std::string& name) {
    const std::string path = rewrite_path(name);
    const auto raw = C::read_file_if_exists(path);
    if (!raw) return "";
    if (!qm::text::valid_utf8(*raw))
        throw qm::UserError("The rewrite file " + path + " is not UTF-8 text; it was left as it is.");
    return *raw;
}

std::pair<bool, std::string> set_run_path(const Json& site_id, const Json& run_path) {
    Json fields = Json::object();
    fields["id"] = C::site_key(site_id);
    fields["runPath"] = run_path;
    return C::panel_ok(C::panel_call("panel_site_v2", "panelSite", "SetSiteRunPath", fields));
}

std::string strip_slashes(std::string p) {
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

// os.path.normpath of an absolute or relative path: "." and ".." folded
// without looking at the disk (a final `current` link stays as written).
std::string normpath(const std::string& p) {
    if (p.empty()) return ".";
    const bool abs = p[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string c = p.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == ".." && !parts.empty() && parts.back() != "..") parts.pop_back();
        else if (c == ".." && abs) continue;
        else parts.push_back(c);
    }
    std::string out = abs ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out.empty() ? "." : out;
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

Json set_web_root(const SiteInfo& site, const std::string& d, Json& rec, Json* undo) {
    const std::string name = text_of(at(site, "name"));
    const std::string given = text_of(at(site, "path"));
    const std::string folder = strip_slashes(given);
    const std::string root = C::site_root(name, given);
    // Folded first, so "<site>/../other" cannot pass the inside test by its prefix.
    const std::string app = strip_slashes(normpath(d));
    const std::string want = app + "/public";
    Json changes = Json::array();

    std::optional<std::string> old_run;   // set once the panel took a new running directory
    if (root != want) {
        if (!(app == folder || (app.size() > folder.size() && app.compare(0, folder.size(), folder) == 0 &&
                                app[folder.size()] == '/')))
            throw qm::UserError("The app folder " + d + " is outside the website folder " + given + ".");
        const std::string run = want.substr(folder.size());
        std::string before = qm::text::slice(root, (long)qm::text::length(folder));
        if (before.empty()) before = "/";
        if (!rec.contains("runpath_before")) rec["runpath_before"] = before;
        auto [ok, msg] = set_run_path(at(site, "id"), run);
        if (!ok) throw qm::CommandError("aaPanel could not set the running directory: " + msg);
        old_run = before;
        if (undo) (*undo)["runpath_before"] = before;
        changes.push_back("web root " + run);
    }

    try {
        const std::string current = read_rewrite(name);
        bool wrote = false;
        if (!(has(current, "try_files") && has(current, "index.php")) && !has(current, OCTANE_MARKER)) {
            if (!rec.contains("rewrite_before")) rec["rewrite_before"] = current;
            try {
                write_rewrite(name, C::LARAVEL_REWRITE);
            } catch (...) {
                try { write_rewrite(name, current); } catch (...) {}   // a half-written file gets its text back
                throw;
            }
            wrote = true;
            if (undo) (*undo)["rewrite_before"] = current;
            changes.push_back("rewrite rule");
        }
        if (changes.empty()) return changes;
        try {
            C::nginx_test_reload();
        } catch (...) {
            // The text of just before this call: an older recorded one
            // would undo changes made since.
            if (wrote) {
                try { write_rewrite(name, current); } catch (...) {}
            }
            throw;
        }
    } catch (...) {
        // The record keys go with the failed state callback, so the old
        // running directory would be lost: give it back to the panel now.
        if (old_run) {
            try {
                auto [ok, msg] = set_run_path(at(site, "id"), *old_run);
                if (!ok) C::log("set web root of " + name + ": aaPanel did not set back running directory " +
                                qm::text::repr(*old_run) + ": " + msg);
            } catch (const std::exception& e) {
                C::log("set web root of " + name + ": could not set back running directory " +
                       qm::text::repr(*old_run) + ": " + e.what());
            }
        }
        throw;
    }
    return changes;
}

std::optional<std::string> restore_web_root(const SiteInfo& site, const Json& rec) {
    const Json& name_v = at(site, "name");
    const std::string name = name_v.is_string() ? name_v.get<std::string>() : qm::text::py_str(name_v);
    if (auto rw = rec.find("rewrite_before"); rw != rec.end()) write_rewrite(name, *rw);

    std::optional<std::string> refused;
    if (auto rp = rec.find("runpath_before"); rp != rec.end() && !rp->is_null()) {
        auto [ok, msg] = set_run_path(at(site, "id"), *rp);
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

Json WebRootChange::set(const SiteInfo& s, const std::string& d, Json& rec) {
    Json done = Json::object();
    Json changes = set_web_root(s, d, rec, &done);
    if (!done.empty()) {
        site = s;
        // a second call keeps what the website had before the first
        for (auto& [k, v] : done.items())
            if (!undo.contains(k)) undo[k] = v;
    }
    return changes;
}

namespace {

// The app record of the website under its key, null when there is none.
Json app_record(const Json& st, const SiteInfo& site) {
    if (!st.is_object()) return nullptr;
    auto apps = st.find("apps");
    if (apps == st.end() || !apps->is_object()) return nullptr;
    auto it = apps->find(app_key(at(site, "id")));
    return it == apps->end() ? Json(nullptr) : *it;
}

}  // namespace

Json update_state_web_root(const std::function<Json(Json&, WebRootChange&)>& edit,
                           const std::function<bool(const Json&)>& landed,
                           const std::function<void(const std::string&)>& told) {
    WebRootChange web;
    Json result, left;   // edit's result and the app's record as it left it
    bool edited = false;
    try {
        C::update_state([&](Json& st) -> Json {
            result = edit(st, web);
            if (!web.undo.empty()) left = app_record(st, web.site);
            edited = true;
            return nullptr;
        });
        return result;
    } catch (...) {
        bool saved = false;
        if (edited && (landed || !left.is_null())) {
            try {
                const Json st = C::load_state();
                saved = landed ? landed(st) : app_record(st, web.site) == left;
            } catch (...) {
                // unreadable, or the record is gone: not saved
            }
        }
        if (saved) return result;
        if (web.undo.empty()) throw;
        auto tell = [&](const std::string& why) {
            const std::string text = "Could not point the website back at its old folder: " + why;
            if (told) told(text);
            else C::log("put back web root of " + text_of(at(web.site, "name")) + ": " + why);
        };
        try {
            // a refusal was logged there already
            if (auto refused = restore_web_root(web.site, web.undo); refused && told) tell(*refused);
        } catch (const std::exception& e) {
            tell(e.what());
        }
        throw;
    }
}

}  // namespace qm::apps
