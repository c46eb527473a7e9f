/*
 * Lists an app's saved .env versions and reads one back. Both paths go through env_history_dir,
 * which turns the site id into a folder and creates it, so an app without saves gives an empty
 * list rather than an error. The id that env_versions reports is the file name without its suffix,
 * and env_version_text adds the suffix again to find the file.
 */
#include "env_history.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "qm_common/fs.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"

namespace qm::apps {

namespace {

namespace C = qm::common;

std::vector<std::string> list_names(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw OsError(errno, dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
        errno = 0;
    }
    // Kept before closedir, which may change errno.
    const int err = errno;
    ::closedir(d);
    if (err) throw OsError(err, dir);
    return names;
}

bool ends_with(const std::string& s, const char* suffix) {
    const std::string_view x(suffix);
    return s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
}

// The save time at the head of a version name; 0 when that is no number.
long long saved_at(const std::string& name) {
    // "1700000000-ab12cd.env" gives 1700000000. Without a hyphen the whole name is tested, and its
    // ".env" makes the result 0.
    const std::string head = name.substr(0, name.find('-'));
    if (!text::isdecimal(head)) return 0;
    const auto n = text::try_int(head);
    return n ? *n : 0;
}

// The id becomes part of a path, so the allowed characters leave out "/" and ".", and it cannot
// point outside the site's folder.
bool good_vid(const Json& vid) {
    if (!vid.is_string()) return false;
    const std::string& s = vid.get_ref<const std::string&>();
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

}  // namespace

std::string env_history_dir(const Json& site_id) {
    const std::string d = C::paths().ENV_HIST + "/" + C::site_key(site_id);
    C::makedirs(d, 0700);
    return d;
}

Json env_versions(const Json& site_id) {
    const std::string dir = env_history_dir(site_id);
    std::vector<std::string> names = list_names(dir);
    // This is text order, which matches time order as long as the seconds at the front have the
    // same number of digits.
    std::sort(names.begin(), names.end(), std::greater<>());
    Json out = Json::array();
    for (const std::string& name : names) {
        // The substr below relies on this test, as it cuts four characters from the name.
        if (!ends_with(name, ".env")) continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;   // removed by a save trimming the history meanwhile
            throw OsError(errno, path);
        }
        Json v = Json::object();
        v["id"] = name.substr(0, name.size() - 4);
        v["at"] = saved_at(name);
        v["size"] = (long long)st.st_size;
        out.push_back(std::move(v));
    }
    return out;
}

std::string env_version_text(const Json& site_id, const Json& vid) {
    if (!good_vid(vid)) throw UserError("bad version");
    const std::string path = env_history_dir(site_id) + "/" + vid.get<std::string>() + ".env";
    const std::string raw = C::read_file(path);
    // Bad bytes are refused here, whereas read_env replaces them: a version shown with substitutes
    // would no longer be the text that was saved.
    if (const auto err = text::utf8_decode_error(raw)) throw UserError(*err);
    return text::universal_newlines(raw);
}

}  // namespace qm::apps
