/*
 * Turns systemd's properties for a worker's instances into one status and a list of processes.
 * worker_status builds the unit names from the instance numbers, asks systemctl once for all of
 * them, and has parse_show sort the answer back into the order of the names. That shared order
 * lets it pair numbers and properties by index.
 */
#include "status.hpp"

#include <map>

#include "names.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/run.hpp"
#include "units.hpp"
#include "worker_record.hpp"

namespace qm::procs {

namespace C = qm::common;
namespace T = qm::text;

namespace {

// A property that is missing or not a number reads as 0, so an instance systemd said nothing about
// still gets an entry.
long long int_prop(const Json& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) return 0;
    auto n = T::try_int(it->get_ref<const std::string&>());
    return n ? *n : 0;
}

std::string text_prop(const Json& props, const char* key) {
    auto it = props.find(key);
    return it == props.end() ? "" : it->get<std::string>();
}

}  // namespace

std::vector<Json> parse_show(const std::string& out, const std::vector<std::string>& units) {
    std::vector<Json> blocks(1, Json::object());
    for (const auto& line : T::splitlines(out)) {
        if (line.empty()) {
            // Opens a new block only after one with content, so repeated empty lines do not shift
            // the positions used below.
            if (!blocks.back().empty()) blocks.push_back(Json::object());
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first "=", so a value may hold further ones.
        blocks.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < units.size(); ++i) index.emplace(units[i], i);
    // A unit that no block matches keeps its empty object.
    std::vector<Json> res(units.size(), Json::object());
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto id = blocks[i].find("Id");
        if (id != blocks[i].end()) {
            auto at = index.find(id->get<std::string>());
            // A block whose Id was not asked for is dropped, not matched by position.
            if (at != index.end()) res[at->second] = std::move(blocks[i]);
        } else if (i < units.size()) {
            res[i] = std::move(blocks[i]);
        }
    }
    return res;
}

Json worker_status(const Json& site_id, const Json& wid, const Json& w) {
    const std::string base = unit_base(site_id, wid);
    const std::vector<long long> nums = instances(site_id, wid);
    std::vector<std::string> names;
    for (long long n : nums) names.push_back(instance_unit(base, n));
    std::vector<Json> props(names.size(), Json::object());
    if (!names.empty()) {
        std::vector<std::string> args{"show"};
        args.insert(args.end(), names.begin(), names.end());
        for (const char* p : {"Id", "ActiveState", "SubState", "NRestarts", "ActiveEnterTimestamp", "MainPID"}) {
            args.push_back("-p");
            args.push_back(p);
        }
        // Called without the check, so a failing systemctl does not raise here; whatever it
        // printed is parsed.
        props = parse_show(C::systemctl(args, false).out, names);
    }
    Json procs = Json::array();
    long long running = 0;
    bool calm = true;
    for (size_t i = 0; i < nums.size(); ++i) {
        const Json& p = props[i];
        Json inst{{"n", nums[i]},
                  {"state", text_prop(p, "ActiveState")},
                  {"sub", text_prop(p, "SubState")},
                  {"restarts", int_prop(p, "NRestarts")},
                  {"since", text_prop(p, "ActiveEnterTimestamp")},
                  {"pid", int_prop(p, "MainPID")}};
        if (inst["state"] == "active") ++running;
        // With two processes wanted and both active, 49 restarts on one still give "running",
        // while 50 give "partly".
        if (inst["restarts"].get<long long>() >= 50) calm = false;
        procs.push_back(std::move(inst));
    }
    std::string status;
    auto en = w.find("enabled");
    // A switched-off worker is "stopped" even if instances still run. Otherwise the count must
    // match exactly: three active instances where two are wanted also give "partly".
    if (en == w.end() || !T::truthy(*en)) status = "stopped";
    else if (running == whole(need(w, "processes"), "processes") && calm) status = "running";
    else if (running > 0) status = "partly";
    else status = "down";
    return Json{{"status", status}, {"running", running}, {"procs", std::move(procs)}};
}

}  // namespace qm::procs
