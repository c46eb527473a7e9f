#include "push.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "qm_common/actions.hpp"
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

std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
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

// The pushed ref of a body: the "ref" member, else Bitbucket's first change's
// new name; null when the body does not read as either.
Json pushed_ref(const std::string& body) {
    if (body.empty()) return nullptr;
    const std::optional<Json> parsed = T::json_loads(body);   // refuses bad UTF-8 and deep nesting
    if (!parsed || !parsed->is_object()) return nullptr;
    const Json& o = *parsed;
    if (const Json& ref = T::member(o, "ref"); T::truthy(ref)) return ref;
    auto push = o.find("push");
    if (push == o.end() || !push->is_object()) return nullptr;
    const Json one = Json::array({Json::object()});
    const Json& changes = T::truthy(T::member(*push, "changes")) ? (*push)["changes"] : one;
    if (!changes.is_array() || !changes[0].is_object()) return nullptr;
    const Json& nw = T::member(changes[0], "new");
    if (T::truthy(nw) && !nw.is_object()) return nullptr;
    const Json& name = T::member(obj(nw), "name");
    if (T::truthy(name) && !name.is_string()) return nullptr;
    return "refs/heads/" + (T::truthy(name) ? name.get<std::string>() : std::string());
}

std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : T::py_str(v); }

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

}  // namespace

bool admits(const std::string& sid, const std::string& token) {
    const Json st = C::load_state();
    const Json& rec = record_of(st, sid);
    return access(rec, hook_of(rec), token);
}

Answer handle(const std::string& sid, const std::string& token, const Json& headers, const std::string& body) {
    const Json st = C::load_state();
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
    const Json ref = pushed_ref(body);
    if (T::truthy(ref) && ref != Json("refs/heads/" + branch))
        return {200, Json{{"ok", true}, {"ignored", "push to " + shown(ref) + ", deploying " + branch + " only"}}};

    if (!last_pushes().pass(sid, wall_now())) return fail(429, "too many requests");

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
