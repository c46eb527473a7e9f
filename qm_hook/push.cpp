#include "push.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "qm_common/actions.hpp"
#include "qm_common/clock.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/json_reader.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_common/util.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_jobs/start.hpp"

namespace qm::hook {

namespace C = qm::common;
namespace D = qm::deploy;
namespace J = qm::jobs;
namespace T = qm::text;

// --- the rate-limit stamps ---------------------------------------------------

bool RateStamps::pass(const std::string& sid, double now) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = stamps_.find(sid);
    if (now - (it == stamps_.end() ? 0.0 : it->second) < 10) return false;
    stamps_[sid] = now;
    return true;
}

std::optional<double> RateStamps::get(const std::string& sid) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = stamps_.find(sid);
    if (it == stamps_.end()) return std::nullopt;
    return it->second;
}

void RateStamps::set(const std::string& sid, double t) {
    std::lock_guard<std::mutex> g(mu_);
    stamps_[sid] = t;
}

bool RateStamps::erase(const std::string& sid) {
    std::lock_guard<std::mutex> g(mu_);
    return stamps_.erase(sid) > 0;
}

void RateStamps::clear() {
    std::lock_guard<std::mutex> g(mu_);
    stamps_.clear();
}

std::vector<std::pair<std::string, double>> RateStamps::items() const {
    std::lock_guard<std::mutex> g(mu_);
    return {stamps_.begin(), stamps_.end()};
}

RateStamps& last_pushes() {
    static RateStamps r;
    return r;
}

// --- the checks ----------------------------------------------------------------

namespace {

std::function<void()>& before_start() {
    static std::function<void()> fn;
    return fn;
}

std::mutex& before_start_mu() {
    static std::mutex m;
    return m;
}

// A mapping as it is; anything else counts as an empty one.
const Json& obj(const Json& v) {
    static const Json empty = Json::object();
    return v.is_object() ? v : empty;
}

bool ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string hmac_sha256_hex(const std::string& key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), md, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return C::hex_of(std::string_view(reinterpret_cast<const char*>(md), len));
}

Answer fail(int status, const char* error) { return {status, Json{{"ok", false}, {"error", error}}}; }

// A header's value as text; absent when the header was not sent.
const Json* header(const Json& headers, const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &*it;
}

// Which parts of a JSON text a reader keeps: all of it (whole), or an
// object or array kept for the members named (and every other member as
// `each` says, when given), or its first element.
struct Pick {
    struct Member;   // a pair of name and Pick, which could not hold an incomplete Pick
    enum class Kind { whole, object, array } kind = Kind::whole;
    std::vector<Member> members;
    std::vector<Pick> first;   // one at most
    std::vector<Pick> each;    // one at most
};
struct Pick::Member {
    std::string name;
    Pick pick;
};

// json.loads as qm::text::json_loads parses, the result kept only in the
// parts a Pick names (a whole part at most `cap` values). A part of another
// kind than the Pick says, and a member or element not named, are kept only
// for whether they hold anything: an empty container of their kind, with a
// null in it when they did not; an object keeps one such member at most, a
// scalar one stands as null. So a 5 MiB body of tiny values, or a state of
// many apps, costs no more than the few values the checks read.
class PickSink {
public:
    PickSink(const Pick& top, std::size_t cap) : top_(top), cap_(cap) {}
    std::vector<Json> values;   // members gather above their container's start

    bool null() { return scalar([] { return Json(nullptr); }); }
    bool boolean(bool b) { return scalar([b] { return Json(b); }); }
    bool special(double d) { return scalar([d] { return Json(d); }); }

    bool integer(std::string_view s) {
        return scalar([s] { return json::integer_value(s); });
    }

    bool floating(std::string_view s) {
        return scalar([s] {
            double d = 0;
            json::float_value(s, d);   // the grammar's floats always convert
            return Json(d);
        });
    }

    bool string(std::string_view s, json::Text t) {
        if (t == json::Text::utf8 && !T::valid_utf8(s)) return false;
        return scalar([s, t] { return Json(text(s, t)); });
    }

    bool key(std::string_view s, json::Text t) {
        if (t == json::Text::utf8 && !T::valid_utf8(s)) return false;
        Frame& f = frames_.back();
        next_ = {Mode::skip};
        switch (f.role.mode) {
            case Mode::skip: return true;
            case Mode::other:
                if (!f.placeholder) values.emplace_back(nullptr);   // it holds something
                f.placeholder = true;
                return true;
            case Mode::whole:
                if (kept_ >= cap_) return true;
                ++kept_;
                next_ = {Mode::whole};
                break;
            case Mode::shape:
                next_ = f.role.pick->each.empty() ? Role{Mode::other} : role_of(f.role.pick->each[0]);
                for (const auto& [k, p] : f.role.pick->members)
                    if (k == s) next_ = role_of(p);
                if (next_.mode == Mode::other) {
                    if (f.placeholder) {
                        next_ = {Mode::skip};
                        return true;
                    }
                    f.placeholder = true;
                }
                break;
        }
        values.emplace_back(text(s, t));
        return true;
    }

    bool begin_object() { return begin(true); }
    bool begin_array() { return begin(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

private:
    enum class Mode { shape, whole, other, skip };
    struct Role {
        Mode mode;
        const Pick* pick = nullptr;   // of a shape
    };
    struct Frame {
        bool object;
        Role role;
        std::size_t start;
        std::size_t index = 0;
        bool placeholder = false;
    };
    const Pick& top_;
    const std::size_t cap_;
    std::vector<Frame> frames_;
    Role next_{Mode::skip};   // of the value that comes next in an object
    std::size_t kept_ = 0;    // values kept of the current whole part

    static Role role_of(const Pick& p) { return p.kind == Pick::Kind::whole ? Role{Mode::whole} : Role{Mode::shape, &p}; }

    static std::string text(std::string_view s, json::Text t) { return json::utf8_text(s, t); }

    // The role of the value that begins now.
    Role role_here() {
        if (frames_.empty()) return role_of(top_);
        Frame& f = frames_.back();
        if (f.object) {
            const Role r = next_;
            next_ = {Mode::skip};
            return r;
        }
        const std::size_t i = f.index++;
        switch (f.role.mode) {
            case Mode::shape:
                return i == 0 && !f.role.pick->first.empty() ? role_of(f.role.pick->first[0]) : Role{Mode::skip};
            case Mode::whole:
                if (kept_ >= cap_) return {Mode::skip};
                ++kept_;
                return {Mode::whole};
            case Mode::other: return {i == 0 ? Mode::other : Mode::skip};
            default: return {Mode::skip};
        }
    }

    template <class Make>
    bool scalar(Make make) {
        const Role r = role_here();
        if (r.mode == Mode::skip) return true;
        values.push_back(r.mode == Mode::other ? Json(nullptr) : make());
        return true;
    }

    bool begin(bool object) {
        if (frames_.size() >= json::max_depth) return false;
        const bool outer_whole = !frames_.empty() && frames_.back().role.mode == Mode::whole;
        Role r = role_here();
        // a container where the Pick wants another kind only tells whether it is empty
        if (r.mode == Mode::shape && (r.pick->kind == Pick::Kind::object) != object) r = {Mode::other};
        if (r.mode == Mode::whole && !outer_whole) kept_ = 1;
        frames_.push_back(Frame{object, r, values.size()});
        return true;
    }

    bool end() {
        const Frame f = frames_.back();
        frames_.pop_back();
        if (f.role.mode == Mode::skip) return true;
        Json v = f.object ? Json::object() : Json::array();
        if (f.role.mode == Mode::other) {
            if (values.size() > f.start) {
                if (f.object) v[""] = nullptr;
                else v.push_back(nullptr);
            }
        } else if (f.object) {
            // a repeated key keeps its first place and takes the last value
            Json::object_t::Container& members = v.get_ref<Json::object_t&>();
            members.reserve((values.size() - f.start) / 2);
            std::unordered_map<std::string_view, std::size_t> index;
            for (std::size_t i = f.start; i + 1 < values.size(); i += 2) {
                std::string& k = values[i].get_ref<std::string&>();
                auto it = index.find(k);
                if (it != index.end()) {
                    members[it->second].second = std::move(values[i + 1]);
                } else {
                    members.emplace_back(std::move(k), std::move(values[i + 1]));
                    index.emplace(members.back().first, members.size() - 1);
                }
            }
        } else {
            for (std::size_t i = f.start; i < values.size(); ++i) v.push_back(std::move(values[i]));
        }
        values.resize(f.start);
        values.push_back(std::move(v));
        return true;
    }
};

// The text parsed keeping what the Pick names; nullopt where json.loads would fail.
std::optional<Json> picked(std::string_view text, const Pick& pick, std::size_t cap) {
    PickSink sink(pick, cap);
    if (!json::read(text, sink)) return std::nullopt;   // refuses bad UTF-8 and deep nesting
    return std::move(sink.values.back());
}

Pick object(std::vector<Pick::Member> members) { return Pick{Pick::Kind::object, std::move(members), {}, {}}; }

struct Pushed {
    Json ref;              // null when the body does not read as a push
    bool deletes = false;  // the push deletes the ref
};

bool null_id(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return (s.size() == 40 || s.size() == 64) && s.find_first_not_of('0') == std::string::npos;
}

// The pushed ref of a body: the "ref" member, else Bitbucket's first change's
// new name; null when the body does not read as either. A push deletes its
// ref when it says so ("deleted": true) or names no commit after it (an
// "after" of zeros); Bitbucket's deletion has a null "new" and no name.
Pushed pushed(std::string_view body) {
    // what of a push the checks read
    static const Pick pick = object({
        {"ref", {}}, {"deleted", {}}, {"after", {}},
        {"push", object({{"changes", Pick{Pick::Kind::array, {}, {object({{"new", object({{"name", {}}})}})}, {}}}})},
    });
    Pushed out;
    if (body.empty()) return out;
    // of a value the answer shows, the first values are enough for its first 200 characters
    const std::optional<Json> parsed = picked(body, pick, 4096);
    if (!parsed || !parsed->is_object()) return out;
    const Json& o = *parsed;
    out.deletes = T::member(o, "deleted") == Json(true) || null_id(T::member(o, "after"));
    if (const Json& ref = T::member(o, "ref"); T::truthy(ref)) {
        out.ref = ref;
        return out;
    }
    auto push = o.find("push");
    if (push == o.end() || !push->is_object()) return out;
    const Json one = Json::array({Json::object()});
    const Json& changes = T::truthy(T::member(*push, "changes")) ? (*push)["changes"] : one;
    if (!changes.is_array() || !changes[0].is_object()) return out;
    const Json& nw = T::member(changes[0], "new");
    if (T::truthy(nw) && !nw.is_object()) return out;
    const Json& name = T::member(obj(nw), "name");
    if (T::truthy(name) && !name.is_string()) return out;
    out.ref = "refs/heads/" + (T::truthy(name) ? name.get<std::string>() : std::string());
    return out;
}

std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : T::py_str(v); }

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
    if (!ascii(a) || !ascii(b) || a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void set_before_start(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(before_start_mu());
    before_start() = std::move(fn);
}

namespace {

const Json& record_of(const Json& st, const std::string& sid) {
    return obj(T::member(T::member(st, "apps"), sid.c_str()));
}
const Json& hook_of(const Json& rec) { return obj(T::member(obj(T::member(rec, "deploy")), "webhook")); }

bool access(const Json& rec, const Json& hook, const std::string& token) {
    const Json& stored = T::member(hook, "token");
    return !rec.empty() && T::truthy(T::member(hook, "enabled")) && T::truthy(stored) &&
           same_secret(T::text_of(stored), token);
}

// The state as load_state reads it, fresh, but kept only in the app's
// record (whole) and the settings: the records of other apps are not made.
Json state_for(const std::string& sid) {
    const Pick pick = object({{"apps", object({{sid, {}}})}, {"settings", {}}});
    const std::optional<std::string> bytes = C::read_json_bytes(C::paths().STATE_FILE);
    std::optional<Json> st = bytes ? picked(*bytes, pick, std::numeric_limits<std::size_t>::max()) : std::nullopt;
    Json state = st ? std::move(*st) : Json(nullptr);
    C::state_defaults(state);
    return state;
}

// What admission needs of the state, kept from its last read: the URL token
// of every app whose hook is switched on with one. An ask costs one stat of
// the state file while it stays the file that was read (device, inode, size,
// modification time; state writes replace it by rename, so a new state is a
// new inode); any change reads it again.
class Admission {
public:
    bool admits(const std::string& sid, const std::string& token) {
        const std::string& path = C::paths().STATE_FILE;
        std::lock_guard<std::mutex> g(mu_);
        struct stat now;
        if (::stat(path.c_str(), &now) != 0) {
            forget();
            return false;   // nothing to read: a state of no apps
        }
        if (!read_ || !same(*read_, now)) refresh(path);
        auto it = tokens_.find(sid);
        return it != tokens_.end() && same_secret(it->second, token);
    }

private:
    struct Seen {
        dev_t dev;
        ino_t ino;
        off_t size;
        long long mtime_ns;
    };
    std::mutex mu_;
    std::optional<Seen> read_;   // the file tokens_ were read from; none: read again at the next ask
    std::unordered_map<std::string, std::string> tokens_;

    static long long ns(const timespec& t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }
    static Seen seen(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim)}; }
    static bool same(const Seen& a, const struct stat& st) {
        const Seen b = seen(st);
        return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
    }

    void forget() {
        read_.reset();
        tokens_.clear();
    }

    // Read as state_for reads it: a file that cannot be read or parsed, or
    // is no regular file, is a state of no apps; settings of another kind throw (nothing is kept, so
    // every ask meets it again, as handle does, which reports it).
    void refresh(const std::string& path) {
        static const Pick hooks = object({{"deploy", object({{"webhook", object({{"enabled", {}}, {"token", {}}})}})}});
        static const Pick pick = object({{"apps", Pick{Pick::Kind::object, {}, {}, {hooks}}}, {"settings", object({})}});
        forget();
        timespec start;
        ::clock_gettime(CLOCK_REALTIME, &start);
        // never waiting for a FIFO's writer or reading a device without end
        C::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        std::optional<std::string> bytes;
        if (f && ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            try {
                bytes = C::read_all(f.fd, path);
            } catch (const std::exception&) {
            }
        }
        std::optional<Json> parsed = bytes ? picked(*bytes, pick, std::numeric_limits<std::size_t>::max()) : std::nullopt;
        Json state = parsed ? std::move(*parsed) : Json(nullptr);
        C::state_defaults(state);
        if (const Json& apps = state["apps"]; apps.is_object())
            for (auto it = apps.begin(); it != apps.end(); ++it) {
                const Json& rec = obj(*it);
                const Json& hook = hook_of(rec);
                const Json& stored = T::member(hook, "token");
                if (!rec.empty() && T::truthy(T::member(hook, "enabled")) && T::truthy(stored))
                    tokens_.emplace(it.key(), T::text_of(stored));
            }
        // A file changed within the clock's step (or the file system's) of
        // this read might show the same four again (a freed inode is handed
        // to the next file made), so one that recent is read again next time.
        if (bytes && ns(st.st_mtim) + SETTLED_NS <= ns(start)) read_ = seen(st);
    }

    static constexpr long long SETTLED_NS = 2000000000LL;
};

Admission& admission() {
    static Admission a;
    return a;
}

}  // namespace

bool admits(const std::string& sid, const std::string& token) { return admission().admits(sid, token); }

Answer handle(const std::string& sid, const std::string& token, const Json& headers, std::string_view body) {
    const Json st = state_for(sid);
    const Json& rec = record_of(st, sid);
    const Json& hook = hook_of(rec);
    if (!access(rec, hook, token)) return fail(404, "not found");
    const Json& sec = T::member(hook, "secret");
    const std::string secret = T::truthy(sec) ? T::text_of(sec) : std::string();

    const Json& hdrs = obj(headers);
    const Json* sig = header(hdrs, "x-hub-signature-256");
    if (sig && T::truthy(*sig)) {
        if (!same_secret(T::strip(T::text_of(*sig)), "sha256=" + hmac_sha256_hex(secret, body)))
            return fail(403, "bad signature");
    } else if (const Json* gl = header(hdrs, "x-gitlab-token")) {
        if (!same_secret(T::text_of(*gl), secret)) return fail(403, "bad token");
    }

    std::string event = "push";
    for (const char* name : {"x-github-event", "x-gitlab-event", "x-event-key"})
        if (const Json* e = header(hdrs, name); e && T::truthy(*e)) {
            event = T::text_of(*e);
            break;
        }
    if (event == "ping") return {200, Json{{"ok", true}, {"pong", true}}};

    const Json& git = obj(T::member(rec, "git"));
    const Json& b = T::member(git, "branch");
    const std::string branch = T::truthy(b) ? T::text_of(b) : std::string("main");
    const Pushed p = pushed(body);
    if (T::truthy(p.ref) && (p.ref != Json("refs/heads/" + branch) || p.deletes))
        return {200, Json{{"ok", true},
                          {"ignored", "push to " + T::first(shown(p.ref), SHOWN) + ", deploying " + branch + " only"}}};

    if (!last_pushes().pass(sid, C::now_f())) return fail(429, "too many requests");

    Json job;
    try {
        std::function<void()> load;
        {
            std::lock_guard<std::mutex> g(before_start_mu());
            load = before_start();
        }
        if (load) load();
        const std::string kind = D::is_releases(rec) ? "release" : "deploy";
        job = J::start(kind, sid, Json{{"trigger", "webhook"}, {"pull", true}}, "Deploy on push (" + branch + ")");
    } catch (const UserError& e) {
        return {409, Json{{"ok", false}, {"error", e.what()}}};
    }
    const std::string id = T::text_of(job["id"]);
    C::log("webhook deploy started for site " + sid + " (job " + id + ")");
    return {202, Json{{"ok", true}, {"job", id}}};
}

}  // namespace qm::hook
