// Python edge of qm_monitor: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_common/py/json_edge.hpp"
#include "qm_common/php.hpp"
#include "qm_monitor/alerts.hpp"
#include "qm_monitor/audit.hpp"
#include "qm_monitor/audit_report.hpp"
#include "qm_monitor/certificate.hpp"
#include "qm_monitor/issues.hpp"
#include "qm_monitor/log_scan.hpp"
#include "qm_monitor/outbox.hpp"
#include "qm_monitor/store.hpp"
#include "qm_monitor/summary.hpp"
#include "qm_monitor/tick.hpp"
#include "qm_monitor/units.hpp"
#include "qm_monitor/uptime.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace M = qm::monitor;

namespace {

using nogil = pyb::call_guard<pyb::gil_scoped_release>;

// Adds to the caller's dict what the core added to its copy, so that
// completing the alert settings completes them in the very state passed.
void add_missing(pyb::handle target, const Json& value) {
    // This test also ends the recursion. When a key exists on both sides and either value is no
    // dict, the caller's value stays, even where the core's copy differs. With a target of {"a":
    // {"x": 1}} and a value of {"a": {"x": 2, "y": 3}}, the target becomes {"a": {"x": 1, "y":
    // 3}}.
    if (!PyDict_Check(target.ptr()) || !value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        pyb::str k(it.key());
        // The reference is borrowed, so old is passed on without being released here.
        PyObject* old = PyDict_GetItem(target.ptr(), k.ptr());
        if (old) {
            add_missing(old, *it);
            continue;
        }
        // v owns the new reference and PyDict_SetItem takes one of its own, so v dropping its
        // reference at the end of the turn leaves the dict as owner.
        pyb::object v = pyb::reinterpret_steal<pyb::object>(qm::py::to_python(*it));
        if (!v) throw pyb::error_already_set();
        if (PyDict_SetItem(target.ptr(), k.ptr(), v.ptr()) != 0) throw pyb::error_already_set();
    }
}

// Runs fn on a copy of st and completes st's settings as fn completed the copy's.
template <class F>
auto with_state(pyb::object st, F&& fn) {
    // The copy is made while the GIL is still held. What fn changes in it outside "settings", or
    // in settings the caller already has, is dropped with the copy.
    Json j = qm::py::from_python(st.ptr());
    // The order of declaration matters: locals are destroyed in reverse, so rel takes the GIL back
    // before ~Done touches the caller's dict, and j is still alive then. Being a destructor, it
    // also runs when fn throws, so settings completed before the failure still reach the caller.
    struct Done {
        pyb::object& st;
        Json& j;
        ~Done() {
            if (!j.is_object() || !j.contains("settings") || !PyDict_Check(st.ptr())) return;
            try {
                // This is a borrowed reference as well. A state without a "settings" entry gets
                // none added.
                if (PyObject* s = PyDict_GetItemString(st.ptr(), "settings")) add_missing(s, j["settings"]);
            } catch (const pyb::error_already_set&) {
                PyErr_Clear();   // the caller's dict stays as it was; the call's own outcome stands
            }
        }
    } done{st, j};
    pyb::gil_scoped_release rel;
    // fn runs without the GIL, so it may use only C++ values, or must take the GIL again itself as
    // PyProcs::fetch does. Its result is a C++ value too, which callers turn into Python objects
    // after this returns.
    return fn(j);
}

std::optional<std::string> event_of(const pyb::object& e) {
    // None becomes "no event", which differs from an empty string. This reads a Python object, so
    // callers do it before with_state lets the GIL go.
    if (e.is_none()) return std::nullopt;
    return qm::py::str_text(e.ptr());
}

pyb::object py_settings(pyb::object st) {
    // The call is made for its effect on the copy, which ~Done then carries over to st; the 0 is a
    // dummy result.
    with_state(st, [](Json& j) { M::settings(j); return 0; });
    // What is returned is the dict inside st itself, not a copy, so a change the caller makes to
    // it is a change to the state.
    return st[pyb::str("settings")][pyb::str("alerts")];
}

pyb::list py_send(pyb::object st, const std::string& title, const std::string& msg, pyb::object event) {
    auto ev = event_of(event);
    auto errs = with_state(st, [&](Json& j) { return M::send(j, title, msg, ev); });
    return pyb::cast(errs);
}

bool py_has_channels(pyb::object st) {
    return with_state(st, [](Json& j) { return M::has_channels(j); });
}

void py_alert_once(pyb::object st, const Json& sid, const std::string& key, pyb::object event,
                   const std::string& title, const std::string& msg, bool problem) {
    auto ev = event_of(event);
    with_state(st, [&](Json& j) { M::alert_once(j, sid, key, ev, title, msg, problem); return 0; });
}

pyb::tuple py_scan_logs(pyb::object st, const Json& site, const Json& a) {
    auto r = with_state(st, [&](Json& j) { return M::scan_logs(j, site, a); });
    return pyb::make_tuple(r.first, r.second);
}

pyb::list py_parse_entries(const std::string& text) {
    // Declared outside the block so that the entries outlive it: parsing runs without the GIL on
    // C++ strings, while the tuples below can be built only once rel has taken it back.
    std::vector<M::LogEntry> es;
    {
        pyb::gil_scoped_release rel;
        es = M::parse_entries(text);
    }
    pyb::list out;
    for (auto& e : es) {
        auto s = [](const std::string& t) { return pyb::reinterpret_steal<pyb::object>(qm::py::str_of(t)); };
        out.append(pyb::make_tuple(s(e.t), s(e.level), s(e.first), s(e.full)));
    }
    return out;
}

// The store's files straight to and from Python objects, as read_json and
// write_json give them to Python callers.
std::string file_in(const Json& sid, const std::string& name) {
    // Only finding the folder runs without the GIL. The reading and writing in py_rj and py_wj
    // handle Python objects, so they happen after this has returned and the GIL is held again.
    pyb::gil_scoped_release rel;
    return M::mdir(sid) + "/" + name;
}

pyb::object py_rj(const Json& sid, const std::string& name, pyb::object def) {
    return qm::py::read_json_file(file_in(sid, name), def);
}

void py_wj(const Json& sid, const std::string& name, pyb::handle data) {
    qm::py::write_json_file(file_in(sid, name), data, true);
}

// The workers module handed in by the caller: any object with
// scheduler_status and worker_status. What it raises ends the C++ check as
// its text and is kept, so a direct Python caller gets the very exception.
struct PyProcs final : M::Procs {
    explicit PyProcs(pyb::object p) : P(std::move(p)) {}
    pyb::object P;
    // Holds the latest exception P raised, since each new one replaces the one before. It owns
    // Python references, so a PyProcs must be destroyed with the GIL held; its users declare it
    // outside with_state for that.
    std::optional<pyb::error_already_set> raised;

    template <class F>
    Json fetch(F f) {
        // The checks call this from inside with_state, where the GIL is released. g is declared
        // first, so r and the caught exception are let go before the GIL is.
        pyb::gil_scoped_acquire g;
        try {
            pyb::object r = f();
            return qm::py::from_python(r.ptr());
        } catch (pyb::error_already_set& e) {
            // The text is taken before the move below, which leaves e without its exception. The
            // runtime_error then carries that text through the C++ check, which needs to know
            // nothing of Python.
            std::string text = qm::py::str_text(e.value().ptr());
            raised.emplace(std::move(e));
            throw std::runtime_error(text);
        }
    }
    Json scheduler_status(const std::string& sid, bool enabled) override {
        // The attribute lookup and the conversion of the arguments sit inside the lambda because
        // they need the GIL, which fetch takes before calling it.
        return fetch([&] { return P.attr("scheduler_status")(sid, enabled); });
    }
    Json worker_status(const std::string& sid, const std::string& wid, const Json& w) override {
        return fetch([&] { return P.attr("worker_status")(sid, wid, w); });
    }
};

// Runs a check that calls P; P's own exception leaves as it came.
template <class F>
void with_procs(pyb::object st, pyb::object P, F&& fn) {
    PyProcs procs(std::move(P));
    try {
        with_state(st, [&](Json& j) { fn(j, procs); return 0; });
    } catch (const std::runtime_error&) {
        // By now the unwinding of with_state has taken the GIL back and completed the caller's
        // settings. With raised empty, the error came from the check itself and goes on unchanged.
        if (procs.raised) throw *procs.raised;
        throw;
    }
}

std::string tag_of(const Json& v) { return qm::common::php_tag(v); }

pyb::list events_list() {
    pyb::list l;
    for (const auto& [k, label] : M::EVENTS()) l.append(pyb::make_tuple(k, label));
    return l;
}

}  // namespace

PYBIND11_MODULE(qm_monitor, m) {
    qm::py::install_translators();
    pyb::module_::import("qm_common");   // installs the panel host

    // constants
    pyb::object re = pyb::module_::import("re");
    // Constants are computed once, at import, and stored as plain values. Assigning to one of
    // these attributes from Python does not change what the C++ code uses.
    m.attr("MON") = M::MON();
    m.attr("LEVELS") = pyb::cast(M::LEVELS());
    m.attr("HEAD_RE") = re.attr("compile")(M::HEAD_RE_TEXT);
    // With re.M, "^" and "$" in the pattern match at every line of a text, not just at its two
    // ends.
    m.attr("EXC_RE") = re.attr("compile")(M::EXC_RE_TEXT, re.attr("M"));
    m.attr("MAX_ISSUES") = M::MAX_ISSUES;
    m.attr("FIELD_CHARS") = M::FIELD_CHARS;
    m.attr("EVENTS") = events_list();
    m.attr("DEFAULT_ALERTS") = M::DEFAULT_ALERTS();
    m.attr("DEFAULT_MON") = M::DEFAULT_MON();
    m.attr("AUDIT_STARTS") = M::AUDIT_STARTS;
    m.attr("AUDIT_START_WAIT") = M::AUDIT_START_WAIT;
    m.attr("AUDIT_GOOD") = M::AUDIT_GOOD;
    m.attr("AUDIT_OUT_BYTES") = M::AUDIT_OUT_BYTES;
    m.attr("REPORT_TOO_LARGE") = M::REPORT_TOO_LARGE;
    m.attr("AUDIT_KEEP") = M::AUDIT_KEEP;
    m.attr("AUDIT_KEEP_BYTES") = M::AUDIT_KEEP_BYTES;
    m.attr("RUN_HERE") = M::RUN_HERE;

    // store and settings
    m.def("mdir", &M::mdir, "sid"_a, nogil());
    m.def("_rj", &py_rj, "sid"_a, "name"_a, "default"_a);
    m.def("_wj", &py_wj, "sid"_a, "name"_a, "data"_a);
    m.def("settings", &py_settings, "st"_a);
    m.def("app_cfg", &M::app_cfg, "a"_a, nogil());

    // delivery
    m.def("send", &py_send, "st"_a, "title"_a, "msg"_a, "event"_a = pyb::none());
    m.def("_push_aapanel", &M::push_aapanel, "channels"_a, "title"_a, "msg"_a, nogil());
    m.def("_post_webhook", &M::post_webhook, "url"_a, "title"_a, "msg"_a, nogil());
    m.def("has_channels", &py_has_channels, "st"_a);
    m.def("alert_once", &py_alert_once, "st"_a, "sid"_a, "key"_a, "event"_a, "title"_a, "msg"_a,
          "problem"_a = true);
    m.attr("OUTBOX") = M::OUTBOX();
    // Returns at once when another sender holds the lock. Otherwise it delivers until nothing is
    // left that it can take, which may last long, hence the released GIL.
    m.def("send_queued", &M::send_queued, nogil());
    m.def("sender_running", &M::sender_running, nogil());
    // Counts are per app, less the alerts already marked sent: a batch with 5 alerts of app "7"
    // and 2 such marks gives {"7": 3}. An app with nothing left is missing from the result, and
    // single alert files are counted under "".
    m.def("_outbox_waiting", [] {
        Json out = Json::object();
        for (const auto& [app, n] : M::waiting_per_app()) out[app] = n;
        return out;
    }, nogil());
    m.def("sender_command", &M::sender_command, nogil());
    // Does not look whether a sender runs already; a second one finds the lock taken and ends.
    // When systemd-run fails, that is logged rather than raised, and the alerts stay in the
    // outbox.
    m.def("start_sender", &M::start_sender, nogil());
    m.def("deploy_failed", &M::deploy_failed, "site_id"_a, "title"_a, "error"_a, "rolled_back"_a = Json(nullptr),
          nogil());

    // issues and the log check
    m.def("_norm_file", &M::norm_file, "site"_a, "path"_a, nogil());
    m.def("_norm_msg", &M::norm_msg, "m"_a, nogil());
    m.def("issues", [](const Json& sid, const Json& status) {
        std::optional<std::string> s;
        // None must be told apart here, before text_of would turn it into a text like any other
        // status.
        if (!status.is_null()) s = qm::text::text_of(status);
        return M::issues(sid, s);
    }, "sid"_a, "status"_a = Json(nullptr), nogil());
    m.def("set_issue", &M::set_issue, "sid"_a, "iid"_a, "status"_a, nogil());
    m.def("parse_entries", &py_parse_entries, "text"_a);
    m.def("scan_logs", &py_scan_logs, "st"_a, "site"_a, "a"_a);

    // summary
    m.def("uptime_summary", &M::uptime_summary, "sid"_a, nogil());
    m.def("ssl_info", &M::ssl_info, "site"_a, nogil());
    m.def("audit_result", &M::audit_result, "sid"_a, nogil());
    m.def("summary", [](const Json& sid, const Json& site) { return M::summary(sid, site); }, "sid"_a, "site"_a,
          nogil());

    // the checks and the per-app run
    m.def("check_once", &M::check_once, "site"_a, "path"_a, "want"_a, nogil());
    m.def("uptime_tick", [](pyb::object st, const Json& site, const Json& a) {
        return with_state(st, [&](Json& j) { return M::uptime_tick(j, site, a); });
    }, "st"_a, "site"_a, "a"_a);
    m.def("ssl_tick", [](pyb::object st, const Json& site, const Json& a) {
        return with_state(st, [&](Json& j) { return M::ssl_tick(j, site, a); });
    }, "st"_a, "site"_a, "a"_a);
    m.def("run_audit", [](const Json& site, const Json& a, const Json& user, const Json& php) {
        return M::run_audit(site, a, qm::text::text_of(user), tag_of(php));
    }, "site"_a, "a"_a, "user"_a, "php"_a, nogil());
    m.def("audit_tick", [](pyb::object st, const Json& site, const Json& a, const Json& user, const Json& php) {
        // Both conversions run without the GIL, which they can because user and php are already
        // Json values.
        return with_state(st, [&](Json& j) { return M::audit_tick(j, site, a, qm::text::text_of(user), tag_of(php)); });
    }, "st"_a, "site"_a, "a"_a, "user"_a, "php"_a);
    m.def("auditable", &M::auditable, "a"_a, nogil());
    m.def("advisory_count", &M::advisory_count, "res"_a, nogil());
    m.def("audit_app", &M::audit_app, "site_id"_a, nogil());
    m.def("audit_running", &M::audit_running, "site_id"_a, nogil());
    // The default is fixed at import, so setting the module's AUDIT_START_WAIT from Python later
    // does not alter it.
    m.def("start_audit", &M::start_audit, "site"_a, "wait"_a = M::AUDIT_START_WAIT, nogil());
    m.def("watch_audit", &M::watch_audit, "site_id"_a, nogil());
    m.def("audit_lock", &M::audit_lock, "site_id"_a, nogil());
    m.def("audit_unit", &M::audit_unit, "site_id"_a, nogil());
    m.def("audit_command", &M::audit_command, "site_id"_a, nogil());
    m.def("workers_tick", [](pyb::object st, const Json& site, const Json& a, pyb::object P) {
        with_procs(st, P, [&](Json& j, M::Procs& procs) { M::workers_tick(j, site, a, procs); });
    }, "st"_a, "site"_a, "a"_a, "P"_a);
    m.def("scheduler_tick", [](pyb::object st, const Json& site, const Json& a, pyb::object P) {
        with_procs(st, P, [&](Json& j, M::Procs& procs) { M::scheduler_tick(j, site, a, procs); });
    }, "st"_a, "site"_a, "a"_a, "P"_a);
    m.def("tick", [](pyb::object st, const Json& site, const Json& a, const Json& user, const Json& php,
                     pyb::object P) {
        // Made outside with_state so that it is destroyed with the GIL held. Unlike with_procs,
        // nothing here rethrows procs.raised: an exception of P that M::tick lets through leaves
        // as the runtime_error with its text.
        PyProcs procs(std::move(P));
        with_state(st, [&](Json& j) {
            M::tick(j, site, a, qm::text::text_of(user), tag_of(php), procs);
            return 0;
        });
    }, "st"_a, "site"_a, "a"_a, "user"_a, "php"_a, "P"_a);
}
