/*
 * Saves an app's .env with its earlier text kept as a version, and supplies the lock that keeps a
 * save and a layout move apart. save_env looks up the app, resolves the file its .env leads to and
 * refuses one outside the website folder; only then does it store the old text, trim the versions
 * and replace the file. It takes no lock itself: EnvSaveLock is to be held by the caller from
 * before the record is loaded until the save has ended.
 */
#include "env_save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "apps.hpp"
#include "env_file.hpp"
#include "env_history.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/safe_fs.hpp"
#include "qm_common/users.hpp"
#include "qm_common/util.hpp"

namespace qm::apps {

namespace C = qm::common;

using qm::text::at;
using qm::text::text_of;

namespace {

// A lone "/" stays, so the root never turns into an empty path: "/www/a//" gives "/www/a".
std::string rstrip_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Keeps old as a new version file; a clash of names (same second, same
// random part) just draws again.
void keep_version(const Json& site_id, const std::string& old) {
    const std::string hist = env_history_dir(site_id);
    C::Fd dir(::open(hist.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw OsError(errno, hist);
    // Only EEXIST is tried again; any other error leaves at once. The name is built anew each
    // round, and the 22nd clash in a row is thrown.
    for (int tries = 0;; ++tries) {
        const std::string name = std::to_string(C::now_s()) + "-" + C::random_hex(3) + ".env";
        try {
            C::create_at(dir.fd, hist, name, old, 0600);
            return;
        } catch (const OsError& e) {
            if (e.err != EEXIST || tries > 20) throw;
        }
    }
}

void trim_versions(const Json& site_id, long long keep) {
    const std::string hist = env_history_dir(site_id);
    const Json versions = env_versions(site_id);
    // Relies on env_versions listing the newest first: with keep 10 and 12 versions, indexes 10
    // and 11 go. keep must be at least 1, which versions_to_keep ensures.
    for (size_t i = (size_t)keep; i < versions.size(); ++i)
        ::unlink((hist + "/" + versions[i]["id"].get<std::string>() + ".env").c_str());   // errors ignored
}

}  // namespace

std::string env_lock(const Json& site_id) { return "env-" + C::site_key(site_id); }

std::string move_note_path(const Json& site_id) {
    return C::paths().WORK + "/moves/" + C::site_key(site_id) + ".json";
}

EnvSaveLock::EnvSaveLock(const Json& site_id) {
    std::string name;
    try {
        name = env_lock(site_id);
    } catch (const UserError&) {
        return;   // no number: no app has that id, and the save refuses it
    }
    try {
        held_ = std::make_unique<C::Lock>(name, ENV_SAVE_WAIT);
    } catch (const LockBusy&) {
        throw UserError("A layout change is running for this app (the move to or from the releases layout); "
                        ".env was left as it is. Save it again once the job has finished.");
    }
    // Looked at only with the lock held: a running move has its note in place too, so an earlier
    // look would take it for one cut short. Throwing here destroys held_, so the refusal does not
    // keep the lock.
    if (C::exists(move_note_path(site_id)))
        throw UserError("A move to or from the releases layout was cut short; .env was left as it is. Run the "
                        "conversion again from the Deploy tab, which puts the app back whole first, then save it.");
}

EnvSaveLock::~EnvSaveLock() = default;

long long versions_to_keep(const Json& v) {
    if (!qm::text::truthy(v)) return ENV_VERSIONS_DEFAULT;
    long long k;
    if (v.is_boolean()) {
        // False went out with the false-like values above, so this is true, which int() reads as
        // 1.
        k = 1;
    } else if (v.is_number_unsigned()) {
        // Tested ahead of the signed case, because is_number_integer also holds for unsigned
        // values; one above LLONG_MAX is capped instead of wrapping to a negative number.
        k = v.get<unsigned long long>() > (unsigned long long)LLONG_MAX ? LLONG_MAX : v.get<long long>();
    } else if (v.is_number_integer()) {
        k = v.get<long long>();
    } else if (v.is_number_float()) {
        const double x = v.get<double>();
        if (std::isnan(x)) throw UserError("cannot convert float NaN to integer");
        if (std::isinf(x)) throw UserError("cannot convert float infinity to integer");
        // Casting a double outside the range of long long is undefined, hence the limits just
        // inside it. Fractions are cut toward zero: 7.9 keeps 7, while 0.5 becomes 0 and so ends
        // as the default.
        k = x >= 9.2e18 ? LLONG_MAX : x <= -9.2e18 ? LLONG_MIN : (long long)std::trunc(x);
    } else if (v.is_string()) {
        k = qm::text::parse_int(v.get<std::string>());
    } else {
        throw UserError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                        (v.is_array() ? "list" : "dict") + "'");
    }
    // Below 1 would remove the version just written.
    return k < 1 ? ENV_VERSIONS_DEFAULT : k;
}

bool save_env(const Json& st_in, const Json& site_id, const std::string& text, const std::string& user) {
    Json st = st_in;   // get_app hands out a reference into it; nothing is changed
    AppRef app = get_app(st, site_id);
    const std::string d = text_of(at(app.rec, "dir"));
    const std::string p = (d.empty() || d.back() == '/') ? d + ".env" : d + "/.env";

    // The file .env stands for, every link resolved (shared/.env through a
    // release's link); only the website's own tree may be written as root.
    const std::string top = C::real_path_loose(rstrip_slashes(text_of(at(app.site, "path"))));
    const std::string real = C::real_path_loose(p);
    if (!C::path_within(real, top, true))
        throw UserError("The .env of this app leads to " + real + ", outside the website folder " +
                        text_of(at(app.site, "path")) + "; nothing was saved.");

    // With no .env yet there is nothing to keep or trim. A version that can't be written throws
    // here, before the file itself is touched.
    if (const auto old = read_env(d)) {
        keep_version(site_id, *old);
        Json setting = nullptr;
        if (st.is_object())
            if (auto s = st.find("settings"); s != st.end() && s->is_object())
                if (auto e = s->find("env_versions"); e != s->end()) setting = *e;
        // Runs after the new version is in place, so that one counts: a setting of 3 leaves it and
        // the two before it.
        trim_versions(site_id, versions_to_keep(setting));
    }

    const C::UserIds ids = C::user_ids(user);
    const std::string folder = C::dirname(real), name = C::basename(real);
    // Opened by its resolved path with no link allowed on the way: a folder
    // swapped for a link since the check above fails here.
    C::Fd dir = C::open_resolved_dir(folder);
    if (!dir) throw OsError(errno, folder);
    std::string body = text;
    // An empty text is saved as a single line feed.
    if (body.empty() || body.back() != '\n') body += '\n';
    // The name comes from the resolved path, so a .env that is a link stays one and its target is
    // replaced.
    C::replace_at(dir.fd, folder, name, body, user == "www" ? 0640 : 0600, C::Owner{ids.uid, ids.gid}, ".qm-tmp.");
    return C::exists(rstrip_slashes(d) + "/bootstrap/cache/config.php");
}

}  // namespace qm::apps
