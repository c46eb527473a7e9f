// The frame every panel action shares: the request it reads its fields from
// and the two reply shapes it answers with. An action is a short function
// of one page's source (lifecycle, app_ops, workers, deploy, monitor,
// staging) taking the request and returning a reply; module.cpp lists them
// all and wraps each in the guard that turns an error into an error reply.
#pragma once
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::api {

using qm::Json;

// The panel's request object as the readers see it. The Python edge
// implements it over the panel's own object, so every field is read by the
// interpreter's rules (attribute first, then get(name, default); digits by
// its own Unicode data; JSON by its own parser).
struct QM_API Request {
    virtual ~Request();
    // The field unchanged; def when it is absent or null.
    virtual Json arg(const std::string& name, const Json& def = "") = 0;
    // A list or mapping as sent, a text parsed as JSON; def when missing,
    // empty or not valid JSON.
    virtual Json jarg(const std::string& name, const Json& def = nullptr) = 0;
    // The field read as a flag: "1", "true", "on", "yes" in any case, true, 1.
    virtual bool flag(const std::string& name) = 0;
    // site_id as a text of digits; UserError "Pick an app." otherwise.
    virtual std::string sid() = 0;
};

// The action signature of the table in module.cpp.
using Action = Json (*)(Request& get);

// {"status": true, "msg": msg, "data": data}
QM_API Json ok(Json data = nullptr, std::string msg = "ok");
// {"status": false, "msg": msg}
QM_API Json err(std::string msg);

}  // namespace qm::api
