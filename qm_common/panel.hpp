// The bridge to the panel's own classes, which run inside the calling
// process. The core reaches them only through PanelHost: the Python edge of
// qm_common installs the real one when it is imported (it imports the
// panel's modules by name, with the GIL held, when first needed); C++ tests
// install a fake.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.hpp"
#include "json.hpp"
#include "pytext.hpp"

namespace qm::common {

class QM_API PanelHost {
public:
    virtual ~PanelHost();
    // panel_obj(module, cls).<method>(panel_args(**fields)): a new instance of
    // the panel's class (the working folder becomes PANEL, the panel's module
    // folders are appended to the search path once) called with a request
    // carrying each member of `fields` as an attribute. The answer comes back
    // JSON-shaped. Failures of the panel's code raise PanelError; a missing
    // PANEL folder raises OsError.
    virtual Json call(const std::string& module, const std::string& cls, const std::string& method,
                      const Json& fields) = 0;
    // config.config().get_msg_configs(public.dict_obj()), with the working
    // folder PANEL and the search path untouched. Any failure raises.
    virtual Json msg_configs() = 0;
    // panel_obj("panelPush", "panelPush").push_message_immediately(payload):
    // the payload passed as a plain value, the answer JSON-shaped. Failures of
    // the panel's code raise PanelError. A host without it raises logic_error.
    virtual Json push_message(const Json& payload);
};

// An exception raised by the panel's own code. what() is its text; `raised`
// holds the exception itself so that the Python edge raises it again as it was.
struct QM_API PanelError : std::runtime_error {
    PanelError(const std::string& text, std::shared_ptr<void> raised);
    std::shared_ptr<void> raised;
};

// Installs the host (replacing any earlier one); nullptr removes it.
QM_API void set_panel_host(std::shared_ptr<PanelHost> host);
// The installed host; throws std::logic_error when there is none.
QM_API std::shared_ptr<PanelHost> panel_host();

// panel_host()->call(...).
QM_API Json panel_call(const std::string& module, const std::string& cls, const std::string& method,
                       const Json& fields);

// Panel answers and its files are judged by the interpreter's truth value.
using text::truthy;

// (ok, message) of a panel answer, for both of its shapes: `status` 0 with
// `message` (version 2 classes) and `status` true with `msg` (version 1).
// An answer that is not an object counts as success with no message.
QM_API std::pair<bool, std::string> panel_ok(const Json& res);

// The panel's configured message channels: [{name, title}] in the panel's
// order, kept when `setup` or else `data` is not empty; [] on any failure.
QM_API Json msg_channels();

}  // namespace qm::common
