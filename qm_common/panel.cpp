/*
 * Keeps one process-wide panel host behind a mutex and reduces panel answers to plain values.
 * set_panel_host has to run before panel_call, which otherwise throws; msg_channels turns that
 * same failure into an empty list. panel_host hands out its own shared_ptr, so the mutex is free
 * during a call and a host replaced meanwhile lives until the call ends.
 */
#include "panel.hpp"

#include <mutex>

#include "pytext.hpp"

namespace qm::common {

using qm::text::member;

namespace {

std::mutex host_mu;
std::shared_ptr<PanelHost> host_ptr;

}  // namespace

PanelHost::~PanelHost() = default;

Json PanelHost::push_message(const Json&) { throw std::logic_error("this panel host cannot push messages"); }

PanelError::PanelError(const std::string& text, std::shared_ptr<void> raised)
    : std::runtime_error(text), raised(std::move(raised)) {}

void set_panel_host(std::shared_ptr<PanelHost> host) {
    std::lock_guard<std::mutex> g(host_mu);
    host_ptr = std::move(host);
}

std::shared_ptr<PanelHost> panel_host() {
    std::lock_guard<std::mutex> g(host_mu);
    if (!host_ptr) throw std::logic_error("no panel host is installed");
    return host_ptr;
}

Json panel_call(const std::string& module, const std::string& cls, const std::string& method, const Json& fields) {
    return panel_host()->call(module, cls, method, fields);
}

std::pair<bool, std::string> panel_ok(const Json& res) {
    if (!res.is_object()) return {true, ""};
    const Json& status = member(res, "status");
    Json msg;
    auto m = res.find("msg");
    // A null msg counts as absent, so message is tried next.
    if (m != res.end() && !m->is_null())
        msg = *m;
    else if (auto mm = res.find("message"); mm != res.end())
        msg = *mm;
    else
        msg = "";
    if (msg.is_object()) {
        const Json& result = member(msg, "result");
        const Json& inner = member(msg, "msg");
        // The chosen member is copied before msg is overwritten, since it may refer into msg.
        // {"status": 0, "message": {"result": "done"}} gives (true, "done").
        if (truthy(result))
            msg = Json(result);
        else if (truthy(inner))
            msg = Json(inner);
        else
            msg = text::json_dumps(msg);
    }
    bool ok;
    // Boolean true and numeric 0 both mean success, so a status of 1 is a failure, as is one that
    // is neither boolean nor number.
    if (status.is_boolean())
        ok = status.get<bool>();
    else if (status.is_number_float())
        ok = status.get<double>() == 0.0;
    else if (status.is_number())
        ok = status.get<long long>() == 0;
    else
        ok = false;
    if (!truthy(msg)) return {ok, ""};
    return {ok, text::py_str(msg)};
}

Json msg_channels() {
    Json out = Json::array();
    try {
        Json res = panel_host()->msg_configs();
        if (!res.is_object()) return out;
        for (auto it = res.begin(); it != res.end(); ++it) {
            const Json& v = *it;
            if (!v.is_object()) continue;
            if (!truthy(member(v, "setup")) && !truthy(member(v, "data"))) continue;
            const Json& title = member(v, "title");
            out.push_back(Json{{"name", it.key()}, {"title", truthy(title) ? title : Json(it.key())}});
        }
    } catch (...) {
        // Channels already gathered are dropped too, so a caller gets the full list or none.
        return Json::array();
    }
    return out;
}

}  // namespace qm::common
