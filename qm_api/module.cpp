// Python edge of qm_api: the module the panel loads. It binds the sibling
// modules under their aliases, the tables and patterns, the frame's readers,
// replies and guard, and the class Api, whose methods are the panel actions
// of the table below, each a C++ action run without the GIL and guarded.
#include "qm_common/py/edge.hpp"
#include "qm_api/py/frame_edge.hpp"

#include "qm_api/adopt.hpp"
#include "qm_api/app_ops.hpp"
#include "qm_api/detail.hpp"
#include "qm_api/deploy_setup.hpp"
#include "qm_api/deploy_tab.hpp"
#include "qm_api/frame.hpp"
#include "qm_api/jobs_tab.hpp"
#include "qm_api/layout.hpp"
#include "qm_api/lifecycle.hpp"
#include "qm_api/monitor.hpp"
#include "qm_api/staging.hpp"
#include "qm_api/tables.hpp"
#include "qm_api/tooling.hpp"
#include "qm_api/workers.hpp"
#include "qm_common/state.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace api = qm::api;
namespace PA = qm::py::api;

namespace {

// One row of the table below: the method's name in Python and the function behind it. All actions
// share one signature, so a single loop can bind them.
struct Entry {
    const char* name;
    api::Action fn;
};

// The panel actions, in the order the class defines them. README.md's action
// reference lists them in this order with the fields each reads and what it
// answers; tests/py/test_action_reference.py holds the two together.
const Entry ACTIONS[] = {
    {"get_info", &api::get_info},
    {"app_detail", &api::app_detail},
    {"adopt", &api::adopt},
    {"create_app", &api::create_app},
    {"unmanage", &api::unmanage},
    {"fix_permissions", &api::fix_permissions},
    {"fix_web_root", &api::fix_web_root},
    {"env_read", &api::env_read},
    {"env_save", &api::env_save},
    {"env_version", &api::env_version},
    {"env_from_example", &api::env_from_example},
    {"artisan", &api::artisan},
    {"artisan_quick", &api::artisan_quick},
    {"queue_failed_action", &api::queue_failed_action},
    {"maintenance", &api::maintenance},
    {"worker_save", &api::worker_save},
    {"worker_delete", &api::worker_delete},
    {"worker_action", &api::worker_action},
    {"scheduler_set", &api::scheduler_set},
    {"logs_list", &api::logs_list},
    {"log_read", &api::log_read},
    {"log_clear", &api::log_clear},
    {"git_save", &api::git_save},
    {"git_key", &api::git_key},
    {"deploy", &api::deploy},
    {"deploy_settings", &api::deploy_settings},
    {"convert_releases", &api::convert_releases},
    {"unconvert_releases", &api::unconvert_releases},
    {"rollback", &api::rollback},
    {"release_delete", &api::release_delete},
    {"snapshot_now", &api::snapshot_now},
    {"snapshot_restore", &api::snapshot_restore},
    {"snapshot_delete", &api::snapshot_delete},
    {"webhook_set", &api::webhook_set},
    {"octane_install", &api::octane_install},
    {"composer", &api::composer},
    {"install_composer", &api::install_composer},
    {"install_exts", &api::install_exts},
    {"requirements_new", &api::requirements_new},
    {"jobs", &api::jobs},
    {"job_log", &api::job_log},
    {"job_cancel", &api::job_cancel},
    {"monitor_info", &api::monitor_info},
    {"issue_detail", &api::issue_detail},
    {"issue_set", &api::issue_set},
    {"monitor_settings", &api::monitor_settings},
    {"audit_now", &api::audit_now},
    {"alerts_get", &api::alerts_get},
    {"alerts_save", &api::alerts_save},
    {"alerts_test", &api::alerts_test},
    {"staging_create", &api::staging_create},
    {"staging_refresh", &api::staging_refresh},
    {"staging_auth", &api::staging_auth},
};

// The internal methods: plain members, not guarded, taking no request.
void add_internal_methods(pyb::object& cls) {
    // is_method makes the function bind self although pybind11 did not create the class. Self
    // arrives as a handle and not as an object, because the body runs without the GIL and a handle
    // touches no reference count. Arguments are converted before the GIL is released and the
    // result after it is taken back.
    pyb::setattr(cls, "_packages",
                 pyb::cpp_function([](pyb::handle, const Json& d) { return api::packages(d); },
                                   pyb::name("_packages"), pyb::is_method(cls), "d"_a,
                                   pyb::call_guard<pyb::gil_scoped_release>()));
    pyb::setattr(cls, "_deploy_info",
                 pyb::cpp_function([](pyb::handle, const Json& a, const Json& site,
                                      const std::string& sid) { return api::deploy_info(a, site, sid); },
                                   pyb::name("_deploy_info"), pyb::is_method(cls), "a"_a, "site"_a, "sid"_a,
                                   pyb::call_guard<pyb::gil_scoped_release>()));
    pyb::setattr(cls, "_log_files",
                 pyb::cpp_function([](pyb::handle, const Json& a, const Json& site,
                                      const std::string& sid) { return api::log_files(a, site, sid); },
                                   pyb::name("_log_files"), pyb::is_method(cls), "a"_a, "site"_a, "sid"_a,
                                   pyb::call_guard<pyb::gil_scoped_release>()));
    // sid must be text, or pybind11 raises TypeError before the body runs; key is taken as Json,
    // so values of other types reach log_path.
    pyb::setattr(cls, "_log_path",
                 pyb::cpp_function([](pyb::handle, const std::string& sid,
                                      const Json& key) { return api::log_path(sid, key); },
                                   pyb::name("_log_path"), pyb::is_method(cls), "sid"_a, "key"_a,
                                   pyb::call_guard<pyb::gil_scoped_release>()));
}

// Api.__init__: the work folders exist afterwards. A plain method of a plain
// class (pybind11 keeps the name __init__ for its own classes' constructors).
PyObject* ensure_dirs_fn = nullptr;

// The one argument is self and is not used. Python demands None from __init__, so ensure_dirs must
// give nothing back; if it raises, the null result passes the exception on and Api() fails.
PyObject* api_init(PyObject*, PyObject*) {
    return PyObject_CallObject(ensure_dirs_fn, nullptr);
}

// METH_O means exactly one argument, and self is it: Api() works, Api(1) raises TypeError. The
// function object keeps a pointer to this struct, so it has to stay in static storage.
PyMethodDef API_INIT = {"__init__", api_init, METH_O, nullptr};

// Creates the class at run time by calling type("Api", (), ns), as a class statement in Python
// would, and then sets the methods on it. The guard needs the finished class as its scope, so the
// actions cannot go into ns beforehand.
pyb::object make_api_class(pyb::module_& m) {
    // PyCFunction_NewEx returns a new reference, which steal takes over without raising the count;
    // borrowing it would leak the function.
    pyb::object init = pyb::reinterpret_steal<pyb::object>(PyCFunction_NewEx(&API_INIT, nullptr, nullptr));
    if (!init) throw pyb::error_already_set();
    pyb::dict ns;
    // Without this entry type() would take the module name from the Python frame that is running,
    // which here is the importer's.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Api";
    // A built-in function does not bind self when looked up on an instance; the instance method
    // wrapper adds that, and so supplies the one argument METH_O asks for.
    ns["__init__"] = pyb::reinterpret_steal<pyb::object>(PyInstanceMethod_New(init.ptr()));
    pyb::object cls = pyb::reinterpret_borrow<pyb::object>((PyObject*)&PyType_Type)("Api", pyb::tuple(), ns);
    for (const Entry& e : ACTIONS) {
        api::Action fn = e.fn;
        pyb::cpp_function body(
            [fn](pyb::object, pyb::object get) -> Json {
                // The order of these two lines matters. req takes over the Python object while the
                // GIL is held, and since locals are destroyed in reverse, rel takes the GIL back
                // before req goes. The other way round, a reference would be dropped without the
                // GIL. Code that touches Python while fn runs has to take the GIL itself.
                PA::PyRequest req(std::move(get));
                pyb::gil_scoped_release rel;
                return fn(req);
            },
            pyb::name(e.name));
        // The class gets the guarded wrapper and not the bare body, so an error thrown in fn comes
        // back as a reply. The internal methods have no such wrapper and raise to their caller.
        pyb::setattr(cls, e.name, PA::guard(body, cls));
    }
    add_internal_methods(cls);
    return cls;
}

pyb::dict artisan_actions() {
    pyb::dict d;
    // Each value is an array read by position; Python gets its first two elements as a tuple,
    // which its readers cannot alter.
    for (const auto& [k, v] : api::ARTISAN_ACTIONS().items()) d[pyb::str(k)] = pyb::make_tuple(v[0], v[1]);
    return d;
}

}  // namespace

PYBIND11_MODULE(qm_api, m) {
    qm::py::install_translators();
    m.doc() = "Quillmoor API: the methods aaPanel calls (POST /plugin?action=a&name=quillmoor&s=<method>).";

    // --- the sibling modules, under the aliases every action knows them by ---
    m.attr("C") = pyb::module_::import("qm_common");
    // Importing here makes a sibling that cannot be loaded fail the import of qm_api itself, not
    // some later action.
    m.attr("A") = pyb::module_::import("qm_apps");
    m.attr("P") = pyb::module_::import("qm_procs");
    m.attr("J") = pyb::module_::import("qm_jobs");
    m.attr("D") = pyb::module_::import("qm_deploy");
    m.attr("H") = pyb::module_::import("qm_hook");
    m.attr("M") = pyb::module_::import("qm_monitor");
    m.attr("S") = pyb::module_::import("qm_staging");

    // --- tables and patterns ---
    pyb::object compile = pyb::module_::import("re").attr("compile");
    m.attr("ARTISAN_ACTIONS") = artisan_actions();
    m.attr("QUICK") = api::QUICK();
    // Compiled by Python's own re, so Python code gets real pattern objects; a text that re cannot
    // compile stops the import.
    m.attr("CMD_RE") = compile(api::CMD_RE_TEXT);
    m.attr("DOMAIN_RE") = compile(api::DOMAIN_RE_TEXT);
    m.attr("LOG_KEYS") = compile(api::LOG_KEYS_TEXT);

    // --- requests, replies, the guard ---
    pyb::handle scope = m;
    // The defaults here and in _arg and _jarg repeat those declared in frame.hpp, so a change to
    // one side has to be made on the other too.
    m.def("_ok", &PA::ok_reply, "data"_a = pyb::none(), "msg"_a = "ok");
    m.def("_err", &PA::err_reply, "msg"_a);
    m.def("_arg", &PA::read_arg, "get"_a, "name"_a, "default"_a = "");
    m.def("_jarg", &PA::read_jarg, "get"_a, "name"_a, "default"_a = pyb::none());
    m.def("_bool", &PA::flag_of, "v"_a);
    m.def("_sid", &PA::read_sid, "get"_a);
    // The module is captured as an uncounted handle, since a counted reference from a function to
    // the module that holds it would form a cycle. Here the guard's scope is the module; for the
    // actions it is the class.
    m.def("_guard", [scope](pyb::object fn) { return PA::guard(std::move(fn), scope); }, "fn"_a);

    // --- the panel's class ---
    ensure_dirs_fn = pyb::cpp_function(&qm::common::ensure_dirs, pyb::call_guard<pyb::gil_scoped_release>(),
                                       pyb::name("ensure_dirs")).release().ptr();
    m.attr("Api") = make_api_class(m);
}
