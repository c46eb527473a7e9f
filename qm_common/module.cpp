// Python edge of qm_common: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_common/py/json_edge.hpp"

#include "qm_common/py/args_edge.hpp"
#include "qm_common/actions.hpp"
#include "qm_common/locks.hpp"
#include "qm_common/py/panel_edge.hpp"
#include "qm_common/py/users_edge.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/run.hpp"
#include "qm_common/state.hpp"
#include "qm_common/util.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace C = qm::common;

namespace {

using nogil = pyb::call_guard<pyb::gil_scoped_release>;

// JSON files and the state file go straight between their text and Python
// objects (py/json_edge.hpp); the file work runs without the GIL.
void py_save_state(pyb::handle st) {
    C::KeptText kept(C::json_text_room());
    qm::py::file_text_into(st.ptr(), kept.text);
    pyb::gil_scoped_release rel;
    C::save_state_text(kept.text);
}

// The strong reference is never dropped, so state_defaults can keep plain pointers in its statics.
// If interning fails, the exception leaves that static uninitialised and the next call tries
// again.
PyObject* key(const char* name) {
    PyObject* k = PyUnicode_InternFromString(name);
    if (!k) throw pyb::error_already_set();
    return k;  // kept for the process's life
}

// st.setdefault(name, value()) of the interpreter, on a dict; the member's
// value, borrowed.
template <class Make>
PyObject* set_default(PyObject* st, PyObject* name, Make value) {
    // A null here means either absent or a failed lookup, so the error flag has to be checked
    // before a default is made.
    PyObject* v = PyDict_GetItemWithError(st, name);
    if (v) return v;
    if (PyErr_Occurred()) throw pyb::error_already_set();
    pyb::object made = pyb::reinterpret_steal<pyb::object>(value());
    if (!made || PyDict_SetItem(st, name, made.ptr()) < 0) throw pyb::error_already_set();
    // The pointer outlives made because the dict took its own reference in PyDict_SetItem; it
    // stays valid only while the dict keeps that entry.
    return made.ptr();
}

// The members load_state guarantees, on the dict st.
void state_defaults(PyObject* st) {
    static PyObject *apps = key("apps"), *settings = key("settings"), *env_versions = key("env_versions"),
                    *log_max_mb = key("log_max_mb");
    set_default(st, apps, PyDict_New);
    PyObject* s = set_default(st, settings, PyDict_New);
    // A settings value that is present but no dict is not replaced: {"settings": []} raises
    // AttributeError, "'list' object has no attribute 'setdefault'".
    if (!PyDict_Check(s)) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'setdefault'", Py_TYPE(s)->tp_name);
        throw pyb::error_already_set();
    }
    // These two go into the settings dict, not the top level, and fill gaps only: {"log_max_mb":
    // 5} keeps 5 and gains env_versions 10.
    set_default(s, env_versions, [] { return PyLong_FromLong(10); });
    set_default(s, log_max_mb, [] { return PyLong_FromLong(50); });
}

// No bytes, text that does not parse and a top value that is no dict all end the same way, as
// {"apps": {}, "settings": {"env_versions": 10, "log_max_mb": 50}}.
pyb::object py_load_state() {
    std::optional<std::string_view> bytes;
    {
        pyb::gil_scoped_release rel;
        bytes = C::read_json_view(C::paths().STATE_FILE);
    }
    PyObject* v = bytes ? qm::py::loads(*bytes) : nullptr;
    // A parse error must not stay set when a value is returned, or the interpreter would report a
    // SystemError.
    if (!v) PyErr_Clear();
    pyb::object st = pyb::reinterpret_steal<pyb::object>(v);
    if (!st || !PyDict_Check(st.ptr())) st = pyb::dict();
    state_defaults(st.ptr());
    return st;
}

// The callback gets a dict read straight from the file; what it leaves in
// that very dict is written straight back, under the core's lock and its
// damaged-file and atomic-write rules.
pyb::object py_update_state(pyb::object fn) {
    // Lives outside the GIL-free scope, so the object is moved out and released with the GIL held.
    std::optional<pyb::object> result;
    {
        // The GIL is given up before the core takes its lock and taken back only inside the
        // callback. A thread waiting for that lock while holding the GIL would stop the lock's
        // owner from running fn.
        pyb::gil_scoped_release rel;
        C::update_state_text([&](std::optional<std::string_view> bytes, bool& damaged, std::string& text) {
            pyb::gil_scoped_acquire acq;
            // Declared after acq so that it is destroyed first, while the GIL is still held.
            pyb::object st;
            if (bytes) {
                st = pyb::reinterpret_steal<pyb::object>(qm::py::loads(*bytes));
                // Short of memory, or nested past the system's depth (not
                // damage but more than it reads), fails: save nothing, set
                // nothing aside.
                if (!st && PyErr_Occurred() &&
                    (PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_RecursionError)))
                    throw pyb::error_already_set();
                PyErr_Clear();
                // Bytes that do not parse, or that parse to something like a list, are reported as
                // damaged and fn starts from a new dict. Having no bytes at all also gives a new
                // dict but leaves damaged alone.
                if (!st || !PyDict_Check(st.ptr())) {
                    st = pyb::object();
                    damaged = true;
                }
            }
            if (!st) st = pyb::dict();
            state_defaults(st.ptr());
            // If fn throws, text is not filled and result stays empty; the exception passes to the
            // core instead.
            pyb::object r = fn(st);
            qm::py::file_text_into(st.ptr(), text);
            result = std::move(r);
        });
    }
    return result ? std::move(*result) : pyb::none();
}

// `with lock("tick", 5):` holds the named lock for the block.
struct PyLock {
    std::string name;
    double timeout;
    // Null except between __enter__ and __exit__; destroying the object while it is set also gives
    // up the lock.
    std::unique_ptr<C::Lock> held;
};

pyb::tuple result_tuple(const C::CommandResult& r) {
    return pyb::make_tuple(r.code, r.out, r.err);
}

pyb::tuple py_run(pyb::object cmd, bool check, pyb::object timeout, std::optional<std::string> input,
                  pyb::object env, pyb::object cwd) {
    C::RunOpts o;
    // The Python arguments are converted here with the GIL held, so a bad one raises before the
    // command is started.
    std::vector<std::string> argv = qm::py::args::argv_of(cmd);
    o.env = qm::py::args::env_of(env);
    o.cwd = qm::py::args::cwd_of(cwd);
    o.timeout = qm::py::args::timeout_of(timeout);
    o.check = check;
    o.input = std::move(input);
    C::CommandResult r;
    {
        pyb::gil_scoped_release rel;
        r = C::run(argv, o);
    }
    return result_tuple(r);
}

pyb::tuple py_systemctl(pyb::args args, bool check) {
    std::vector<std::string> a;
    for (auto h : args) a.push_back(qm::py::str_text(h.ptr()));
    C::CommandResult r;
    {
        pyb::gil_scoped_release rel;
        r = C::systemctl(a, check);
    }
    return result_tuple(r);
}

// The message is built by qm::LockBusy through _lock_busy_text, so Python and C++ share one
// wording. That name is looked up when an instance is made, not when the class is defined.
const char* LOCK_BUSY_SRC = R"(
class LockBusy(RuntimeError):
    """A named lock stayed taken; the text names the lock."""
    def __init__(self, name):
        RuntimeError.__init__(self, _lock_busy_text(name))
)";

}  // namespace

PYBIND11_MODULE(qm_common, m) {
    qm::py::install_translators();
    const C::Paths& p = C::paths();

    // constants
    m.attr("PANEL") = p.PANEL;
    m.attr("PLUGIN") = p.PLUGIN;
    m.attr("PY") = p.PY;
    m.attr("WORK") = p.WORK;
    m.attr("STATE_FILE") = p.STATE_FILE;
    m.attr("JOBS") = p.JOBS;
    m.attr("ENV_HIST") = p.ENV_HIST;
    m.attr("LOCK_DIR") = p.LOCK_DIR;
    m.attr("LOG_FILE") = p.LOG_FILE;
    m.attr("TOOLS") = p.TOOLS;
    m.attr("BIN") = p.BIN;
    m.attr("COMPOSER_PHAR") = p.COMPOSER_PHAR;
    m.attr("HOMES") = p.HOMES;
    m.attr("APP_LOGS") = p.APP_LOGS;
    m.attr("NGX_VHOST") = p.NGX_VHOST;
    m.attr("NGX_BIN") = p.NGX_BIN;
    m.attr("REWRITE_DIR") = p.REWRITE_DIR;
    m.attr("PHP_BASE") = p.PHP_BASE;
    m.attr("SI_STATE") = p.SI_STATE;
    m.attr("UNIT_DIR") = p.UNIT_DIR;
    m.attr("SLICE") = C::SLICE;
    m.attr("SAFE_NAME") = pyb::module_::import("re").attr("compile")(C::SAFE_NAME_RE);
    m.attr("LARAVEL_REWRITE") = C::LARAVEL_REWRITE;

    // work folders, JSON files, state file
    m.def("ensure_dirs", &C::ensure_dirs, nogil());
    // No nogil guard from here to update_state: these functions are handed Python objects or
    // return them, and must be entered with the GIL.
    m.def("write_json", &qm::py::write_json_file, "path"_a, "data"_a, "secret"_a = true);
    m.def("read_json", &qm::py::read_json_file, "path"_a, "default"_a = pyb::none());
    m.def("load_state", &py_load_state);
    m.def("save_state", &py_save_state, "st"_a);
    m.def("update_state", &py_update_state, "fn"_a);

    // named locks
    m.def("_lock_busy_text", [](const std::string& name) { return std::string(qm::LockBusy(name).what()); });
    qm::py::exec_in_module(m, LOCK_BUSY_SRC);
    // Constructing lock(...) takes nothing; the lock is acquired in __enter__ and let go in
    // __exit__.
    pyb::class_<PyLock>(m, "lock")
        .def(pyb::init([](std::string name, double timeout) { return PyLock{std::move(name), timeout, nullptr}; }),
             "name"_a = "state", "timeout"_a = 60)
        .def("__enter__", [](pyb::object self) {
            PyLock& l = self.cast<PyLock&>();
            {
                // Waiting for the lock must not block other Python threads, one of which may hold
                // it. The cast above is done first because it needs the GIL.
                pyb::gil_scoped_release rel;
                l.held = std::make_unique<C::Lock>(l.name, l.timeout);
            }
            return self;
        })
        .def("__exit__", [](PyLock& l, pyb::args) {
            // Freed at the end of the block rather than when Python collects the object; returning
            // false lets an exception from the block go on.
            l.held.reset();
            return false;
        });

    // commands
    m.def("run", &py_run, "cmd"_a, "check"_a = true, "timeout"_a = 600, "input"_a = pyb::none(),
          "env"_a = pyb::none(), "cwd"_a = pyb::none());
    m.def("systemctl", &py_systemctl, "check"_a = false);
    m.def("has_systemd", &C::has_systemd, nogil());

    // action log and utilities
    m.def("log", &C::log, "msg"_a, nogil());
    m.def("tail", &C::tail, "path"_a, "n"_a = 300, "max_bytes"_a = 2097152, nogil());
    m.def("human", &C::human, "n"_a, nogil());
    m.def("hostname", &C::hostname, nogil());
    m.def("dir_size", &C::dir_size, "path"_a, nogil());

    // --- panel bridge: database, website files, nginx, panel classes ---
    pyb::register_exception_translator(&qm::py::panel::translate_panel_error);
    // Installed during import, so panel_host() finds a host by the time Python code can call the
    // functions below.
    C::set_panel_host(std::make_shared<qm::py::panel::Host>());
    // The guard covers only the call: pybind11 converts the arguments before it and the result
    // after it, with the GIL held.
    m.def("_db_rows", &C::db_rows, "sql"_a, "args"_a = Json::array(), nogil());
    m.def("aa_sites", &C::aa_sites, nogil());
    m.def("aa_site", &C::aa_site, "site_id"_a, nogil());
    m.def("site_domains", &C::site_domains, "site_id"_a, nogil());
    m.def("site_dbs", &C::site_dbs, "site_id"_a, nogil());
    m.def("site_conf", &C::site_conf, "name"_a, nogil());
    m.def("site_conf_text", &C::site_conf_text, "name"_a, nogil());
    m.def("site_root", &C::site_root, "name"_a, "path"_a, nogil());
    m.def("site_php", &C::site_php, "name"_a, nogil());
    m.def("site_user", &C::site_user, "site_id"_a, nogil());
    m.def("site_url", &C::site_url, "site"_a, nogil());
    m.def("nginx_test_reload", &C::nginx_test_reload, nogil());
    m.def("panel_obj", &qm::py::panel::panel_obj, "module"_a, "cls"_a);
    m.def("panel_args", &qm::py::panel::panel_args);
    m.def("panel_ok", &C::panel_ok, "res"_a, nogil());
    m.def("msg_channels", &C::msg_channels, nogil());

    // --- site users, PHP wrappers, toolchain probes ---
    m.def("www_gid", &C::www_gid, nogil());
    m.def("user_ids", &qm::py::users::py_user_ids, "user"_a);
    m.def("user_umask", &C::user_umask, "user"_a, nogil());
    m.def("user_home", &C::user_home, "user"_a, nogil());
    // php is accepted as a JSON value and passed through php_tag first, as in wrapper_dir,
    // ensure_wrappers and php_bin below, so these core functions get the tag, not the raw value.
    m.def("app_env", [](const std::string& user, const Json& php) { return C::app_env(user, C::php_tag(php)); },
          "user"_a, "php"_a, nogil());
    m.def("run_as", &qm::py::users::py_run_as, "user"_a, "argv"_a, "cwd"_a, "php"_a, "timeout"_a = 600,
          "out"_a = pyb::none(), "input"_a = pyb::none(), "extra_env"_a = pyb::none());
    m.def("installed_php", &C::installed_php, nogil());
    m.def("wrapper_dir", [](const Json& php) { return C::wrapper_dir(C::php_tag(php)); }, "php"_a, nogil());
    m.def("ensure_wrappers", [](const Json& php) { return C::ensure_wrappers(C::php_tag(php)); }, "php"_a, nogil());
    m.def("php_bin", [](const Json& php) { return C::php_bin(C::php_tag(php)); }, "php"_a, nogil());
    m.def("composer_ok", &C::composer_ok, nogil());
    m.def("composer_version", &C::composer_version, nogil());
    m.def("install_composer", &C::install_composer, nogil());
    m.def("node_version", &C::node_version, nogil());
    m.def("git_ok", &C::git_ok, nogil());
}
