#include "autoscale.hpp"

#include <exception>
#include <limits>
#include <map>
#include <variant>

#include "qm_apps/env_file.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/batch.hpp"
#include "qm_common/ids.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "units.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

using qm::text::text_of;

namespace {

long long int_or(const Json& obj, const char* key, long long def) {
    auto it = obj.find(key);
    if (it == obj.end() || !T::truthy(*it)) return def;
    return whole(*it, key);
}

}  // namespace

std::vector<std::string> queue_command(const std::string& d, const Json& w) {
    std::string conn = w.contains("connection") && T::truthy(w["connection"]) ? text_of(w["connection"]) : "";
    if (conn.empty()) {
        auto env = qm::apps::read_env(d);
        conn = qm::apps::env_get(env.value_or(""), "QUEUE_CONNECTION").value_or("");
    }
    if (conn.empty()) conn = "database";
    std::string names;
    for (const auto& piece : [&] {
             std::vector<std::string> parts;
             const std::string q = text_of(need(w, "queue"));
             size_t start = 0;
             for (;;) {
                 size_t c = q.find(',', start);
                 parts.push_back(q.substr(start, c == std::string::npos ? std::string::npos : c - start));
                 if (c == std::string::npos) break;
                 start = c + 1;
             }
             return parts;
         }()) {
        const std::string n = T::strip(piece);
        if (n.empty()) continue;
        names += (names.empty() ? "" : ",") + conn + ":" + n;
    }
    return {"php", "artisan", "queue:monitor", names, "--max=1000000000", "--no-ansi", "--no-interaction"};
}

std::optional<long long> backlog(const C::CommandResult& r) {
    if (r.code != 0) return std::nullopt;
    // "[database] default ...... [3] OK"; older frameworks print a table,
    // "| database | default | 3 | OK |", whose third column is the size
    static const Regex size_re(R"(\[(\d+)\])");
    static const Regex row_re(R"(^\|[^|\n]*\|[^|\n]*\|\s*(\d+)\s*\|)", Regex::MULTILINE);
    // A size past the integer range, or a sum that would be, is the largest
    // backlog there is: the worker wants its maximum.
    constexpr long long most = std::numeric_limits<long long>::max();
    bool any = false;
    long long sum = 0;
    for (const Regex* re : {&size_re, &row_re}) {
        for (const auto& m : re->find_all(r.out)) {
            const long long n = T::try_int(m.str(1)).value_or(most);   // only digits: none is negative
            any = true;
            sum = n > most - sum ? most : sum + n;
        }
        if (any) return sum;
    }
    return std::nullopt;
}

std::optional<long long> queue_size(const SiteInfo&, const std::string& d, const std::string& user,
                                    const std::string& php, const Json& w) {
    C::RunAsOpts o;
    o.timeout = 60;
    return backlog(C::run_as(user, queue_command(d, w), d, php, o));
}

// What a reading keeps of its output while the walk comes to it: queue:monitor
// prints a line per queue, and a worker's queue text holds at most 200
// characters, so 64 KiB is far more than any answer; its errors are not read.
// Kept at run_as's cap, a record of many workers would cost root that cap
// for each of them.
constexpr std::size_t READING_KEEP = 64u << 10;

struct Readings::State {
    C::CommandBatch batch;
    // by site key, then worker id: the batch's command, or what failed before it started
    std::map<std::string, std::map<std::string, std::variant<C::CommandBatch::Id, std::exception_ptr>>> started;
    explicit State(const Json& limit) : batch(limit, READING_KEEP, 0) {}
};

Readings::Readings(const Json& limit) : s_(std::make_unique<State>(limit)) {}
Readings::~Readings() = default;

void Readings::start(const SiteInfo& site, const std::string& d, const std::string& user, const std::string& php,
                     const Json& wid, const Json& w) {
    auto& mine = s_->started[C::site_key(need(site, "id"))];
    const std::string key = wid_text(wid);
    if (mine.count(key)) return;
    try {
        mine.emplace(key, s_->batch.start(user, queue_command(d, w), d, php));
    } catch (...) {
        mine.emplace(key, std::current_exception());
    }
}

std::optional<long long> Readings::take(const SiteInfo& site, const Json& wid) {
    auto app = s_->started.find(C::site_key(need(site, "id")));
    if (app == s_->started.end()) throw std::logic_error("no backlog reading was started for the worker");
    auto it = app->second.find(wid_text(wid));
    if (it == app->second.end()) throw std::logic_error("no backlog reading was started for the worker");
    const auto started = std::move(it->second);
    app->second.erase(it);
    if (const auto* e = std::get_if<std::exception_ptr>(&started)) std::rethrow_exception(*e);
    return backlog(s_->batch.take(std::get<C::CommandBatch::Id>(started)));
}

void Readings::drop(const Json& site_id) {
    // a key no website has (a state's "abc"): nothing was started for it
    if (site_id.is_string() && !T::try_int(site_id.get_ref<const std::string&>())) return;
    auto app = s_->started.find(C::site_key(site_id));
    if (app == s_->started.end()) return;
    for (const auto& [wid, started] : app->second)
        if (const auto* id = std::get_if<C::CommandBatch::Id>(&started)) s_->batch.drop(*id);
    s_->started.erase(app);
}

std::optional<long long> autoscale(const SiteInfo& site, const Json& a, const std::string& user,
                                   const std::string& php, const Json& wid, Json& w, Json& low_counts,
                                   Readings* readings) {
    const Json asc = w.contains("autoscale") && w["autoscale"].is_object() ? w["autoscale"] : Json::object();
    const std::string d = text_of(need(a, "dir"));
    if (readings) readings->start(site, d, user, php, wid, w);
    const auto size = readings ? readings->take(site, wid) : queue_size(site, d, user, php, w);
    if (!size) return std::nullopt;
    const long long per = std::max(1LL, int_or(asc, "per", 20));
    long long want = *size <= 0 ? 0 : *size / per + (*size % per != 0);   // rounded up, without overflow
    if (!asc.contains("min")) throw qm::KeyError("min");
    if (!asc.contains("max")) throw qm::KeyError("max");
    want = std::max(want, whole(asc["min"], "min"));
    want = std::min(want, whole(asc["max"], "max"));
    const long long cur = whole(need(w, "processes"), "processes");
    if (!low_counts.is_object()) low_counts = Json::object();
    const std::string key = C::site_key(need(site, "id")) + ":" + wid_text(wid);
    const Json old_processes = w["processes"];
    const bool had_counter = low_counts.contains(key);
    const Json old_counter = had_counter ? low_counts[key] : Json(nullptr);

    long long next = cur;
    if (want > cur) {
        low_counts[key] = 0;
        next = want;
    } else if (want < cur) {
        const long long c = (had_counter && T::truthy(old_counter) ? whole(old_counter, "counter") : 0) + 1;
        low_counts[key] = c;
        if (c >= 3) {
            next = cur - 1;
            low_counts[key] = 0;
        }
    } else {
        low_counts[key] = 0;
    }
    if (next != cur) {
        w["processes"] = next;
        try {
            apply_worker(site, d, user, php, wid, w, false);
        } catch (...) {
            // the record must not claim a count that was not applied
            w["processes"] = old_processes;
            if (had_counter) low_counts[key] = old_counter;
            else low_counts.erase(key);
            throw;
        }
        C::log(text_of(need(site, "name")) + " worker " + text_of(need(w, "name")) + ": queue " + std::to_string(*size) +
               " -> " + std::to_string(next) + " process(es)");
    }
    w["last_size"] = *size;
    return next;
}

std::string counters_file() { return C::paths().WORK + "/autoscale.json"; }

Json load_counters() {
    Json j = C::read_json(counters_file(), Json::object());
    return j.is_object() ? j : Json::object();
}

void save_counters(const Json& counts) { C::write_json(counters_file(), counts); }

}  // namespace qm::procs
