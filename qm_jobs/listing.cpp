#include "listing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "qm_common/background.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;

namespace {

constexpr std::size_t NEWEST = 400;

// What identifies one version of a file: a write replaces the record by a
// rename, so a changed record has a new inode or a new change time.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    long long ctime_ns = 0, mtime_ns = 0;
    off_t size = 0;
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && ctime_ns == o.ctime_ns && mtime_ns == o.mtime_ns && size == o.size;
    }
};

Stamp stamp_of(const struct stat& st) {
    return Stamp{st.st_dev, st.st_ino, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
                 st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
}

// File times advance in coarse ticks, so a change made in the same tick as a
// read would leave the stamp as it was. An entry is trusted only when its
// change time lay well before the moment it was read.
constexpr long long SETTLED_NS = 2000000000LL;

// Parsed records (and the sorted name list of the folder) of this process,
// reused while their stamp is unchanged. The upkeep and the panel call
// running_for for every app; without this each call parses every record.
struct Cache {
    std::mutex mu;
    std::string dir;
    Stamp dir_stamp;
    bool dir_ok = false;
    std::vector<std::string> names;   // the newest NEWEST ".json" names, descending
    struct Rec {
        Stamp st;
        Json value;
    };
    std::unordered_map<std::string, Rec> recs;
};

Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

bool ends_with(const char* s, std::size_t n, const char* suf) {
    std::size_t m = std::strlen(suf);
    return n >= m && std::memcmp(s + n - m, suf, m) == 0;
}

// The newest record names; empty when the folder cannot be listed.
std::vector<std::string> newest_names() {
    const std::string& dir = C::paths().JOBS;
    Cache& c = cache();
    struct stat dst;
    if (::stat(dir.c_str(), &dst) != 0) return {};
    Stamp ds = stamp_of(dst);
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (c.dir_ok && c.dir == dir && c.dir_stamp == ds) return c.names;
    }
    const long long read_at = C::now_ns();
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
        std::size_t n = std::strlen(e->d_name);
        if (ends_with(e->d_name, n, ".json")) names.emplace_back(e->d_name, n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end(), std::greater<>());
    if (names.size() > NEWEST) names.resize(NEWEST);
    std::lock_guard<std::mutex> g(c.mu);
    c.dir = dir;
    c.dir_stamp = ds;
    c.dir_ok = read_at - ds.ctime_ns > SETTLED_NS && read_at - ds.mtime_ns > SETTLED_NS;
    c.names = names;
    return names;
}

// The record file's content as read_json gives it (null when unreadable).
Json read_record(const std::string& name) {
    const std::string path = C::paths().JOBS + "/" + name;
    Cache& c = cache();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    Stamp s = stamp_of(st);
    {
        std::lock_guard<std::mutex> g(c.mu);
        auto it = c.recs.find(name);
        if (it != c.recs.end() && it->second.st == s) return it->second.value;
    }
    const long long read_at = C::now_ns();
    Json v = C::read_json(path, nullptr);
    // Trust the stamp only when the file did not change meanwhile and had
    // settled before it was read.
    struct stat after;
    std::lock_guard<std::mutex> g(c.mu);
    if (::stat(path.c_str(), &after) == 0 && stamp_of(after) == s && read_at - s.ctime_ns > SETTLED_NS &&
        read_at - s.mtime_ns > SETTLED_NS)
        c.recs[name] = Cache::Rec{s, v};
    else
        c.recs.erase(name);
    return v;
}

void prune_cache(const std::vector<std::string>& names) {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.mu);
    if (c.recs.size() <= NEWEST) return;
    std::unordered_map<std::string, Cache::Rec> keep;
    for (const auto& n : names) {
        auto it = c.recs.find(n);
        if (it != c.recs.end()) keep.emplace(n, std::move(it->second));
    }
    c.recs.swap(keep);
}

bool live_status(const Json& rec) {
    auto it = rec.find("status");
    return it != rec.end() && (*it == "queued" || *it == "running");
}

}  // namespace

std::string site_text(const Json& site_id) {
    if (site_id.is_string()) return site_id.get<std::string>();
    return text::py_str(site_id);
}

bool settle_dead(Json& rec, const std::string& path) {
    if (!live_status(rec) || alive(rec)) return false;
    rec["status"] = "failed";
    auto err = rec.find("error");
    if (err == rec.end() || !text::truthy(*err)) rec["error"] = "The job stopped unexpectedly (server restart or killed).";
    auto ended = rec.find("ended");
    if (ended == rec.end() || !text::truthy(*ended)) rec["ended"] = now_s();
    blank_params(rec);
    C::write_json(path, rec);
    return true;
}

std::vector<Json> listing(long long limit, const Json& site_id) {
    std::vector<Json> out;
    C::reap_children();
    const std::vector<std::string> names = newest_names();
    const bool filter = !site_id.is_null();
    const std::string want = filter ? site_text(site_id) : "";
    for (const auto& name : names) {
        Json rec = read_record(name);
        if (!rec.is_object() || rec.empty()) continue;
        if (filter) {
            auto sid = rec.find("site_id");
            if (sid == rec.end() || site_text(*sid) != want) continue;
        }
        settle_dead(rec, C::paths().JOBS + "/" + name);
        out.push_back(std::move(rec));
        if ((long long)out.size() >= limit) break;
    }
    prune_cache(names);
    return out;
}

Json running_for(const Json& site_id) {
    for (auto& rec : listing(30, site_id))
        if (alive(rec)) return rec;
    return nullptr;
}

void cleanup(double keep_days) {
    const double cutoff = C::now_f() - keep_days * 86400;
    const std::string& dir = C::paths().JOBS;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) {
        const std::string path = dir + "/" + n;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;
        if (st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9 < cutoff) ::unlink(path.c_str());
    }
}

}  // namespace qm::jobs
