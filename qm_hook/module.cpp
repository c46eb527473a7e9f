// Python edge of qm_hook: converts arguments and results and releases the
// GIL around the real work. The listener looks handle up in this module for
// every request and runs the C++ one without the GIL while it is the one
// the module holds. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_hook/push.hpp"
#include "qm_hook/server.hpp"
#include "qm_hook/setup.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace H = qm::hook;

namespace {

using nogil = pyb::call_guard<pyb::gil_scoped_release>;

PyObject* self_module = nullptr;   // the module, for the listener's lookups
PyObject* own_handle = nullptr;    // handle as this module defined it

pyb::tuple answer_tuple(const H::Answer& a) { return pyb::make_tuple(a.status, a.reply); }

pyb::tuple handle_py(const std::string& sid, const std::string& token, const Json& headers, const pyb::bytes& body) {
    std::string b = body;
    H::Answer a;
    {
        pyb::gil_scoped_release rel;
        a = H::handle(sid, token, headers, b);
    }
    return answer_tuple(a);
}

// The error's str(), as the listener logs it.
std::string error_text(pyb::error_already_set& e) { return qm::py::str_text(e.value().ptr()); }

// "code, obj = result" with the interpreter's texts for what does not unpack.
H::Answer unpack(const pyb::object& r) {
    PyObject* seq = PySequence_Fast(r.ptr(), "");
    if (!seq) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot unpack non-iterable ") + Py_TYPE(r.ptr())->tp_name + " object");
    }
    pyb::object hold = pyb::reinterpret_steal<pyb::object>(seq);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n > 2) throw std::runtime_error("too many values to unpack (expected 2)");
    if (n < 2) throw std::runtime_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    PyObject* code = PySequence_Fast_GET_ITEM(seq, 0);
    if (!PyLong_Check(code) || PyBool_Check(code)) throw std::runtime_error("the status is not an integer");
    const long status = PyLong_AsLong(code);
    if (status == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    if (status < 100 || status > 999) throw std::runtime_error("the status is not a three-digit code");
    return {(int)status, qm::py::from_python(PySequence_Fast_GET_ITEM(seq, 1))};
}

// One matched request: through the module's current handle.
H::Answer dispatch(const std::string& sid, const std::string& token, Json headers, std::string_view body) {
    pyb::gil_scoped_acquire gil;
    try {
        pyb::object fn = pyb::reinterpret_steal<pyb::object>(PyObject_GetAttrString(self_module, "handle"));
        if (!fn) throw pyb::error_already_set();
        if (fn.ptr() == own_handle) {
            pyb::gil_scoped_release rel;
            return H::handle(sid, token, headers, body);
        }
        pyb::object r = fn(sid, token, headers, pyb::bytes(body.data(), body.size()));
        return unpack(r);
    } catch (pyb::error_already_set& e) {
        throw std::runtime_error(error_text(e));
    }
}

// Whether a matched request is sure to be answered 404 before its body is
// read: only while the module holds its own handle, whose first test this
// is. A failure says no, so that handle meets it again and it is reported.
bool refused(const std::string& sid, const std::string& token) {
    {
        pyb::gil_scoped_acquire gil;
        PyObject* fn = PyObject_GetAttrString(self_module, "handle");
        if (!fn) {
            PyErr_Clear();
            return false;
        }
        const bool own = fn == own_handle;
        Py_DECREF(fn);
        if (!own) return false;
    }
    try {
        return !H::admits(sid, token);
    } catch (...) {
        return false;
    }
}

// A Python mapping over the rate-limit stamps: site id text -> time.
struct Stamps {};

void bind_stamps(pyb::module_& m) {
    auto& s = H::last_pushes();
    pyb::class_<Stamps>(m, "_Stamps")
        .def("__getitem__",
             [&s](const Stamps&, const std::string& k) {
                 auto v = s.get(k);
                 if (!v) throw pyb::key_error(k);
                 return *v;
             })
        .def("__setitem__", [&s](Stamps&, const std::string& k, double t) { s.set(k, t); })
        .def("__delitem__",
             [&s](Stamps&, const std::string& k) {
                 if (!s.erase(k)) throw pyb::key_error(k);
             })
        .def("__contains__", [&s](const Stamps&, const pyb::object& k) {
            return pyb::isinstance<pyb::str>(k) && s.get(k.cast<std::string>()).has_value();
        })
        .def("__len__", [&s](const Stamps&) { return s.items().size(); })
        .def("__iter__", [&s](const Stamps&) {
            pyb::list keys;
            for (const auto& [k, v] : s.items()) keys.append(k);
            return keys.attr("__iter__")();
        })
        .def("get",
             [&s](const Stamps&, const std::string& k, pyb::object def) -> pyb::object {
                 auto v = s.get(k);
                 return v ? pyb::float_(*v) : def;
             },
             "key"_a, "default"_a = pyb::none())
        .def("keys", [&s](const Stamps&) {
            pyb::list out;
            for (const auto& [k, v] : s.items()) out.append(k);
            return out;
        })
        .def("items", [&s](const Stamps&) {
            pyb::list out;
            for (const auto& [k, v] : s.items()) out.append(pyb::make_tuple(k, v));
            return out;
        })
        .def("clear", [&s](Stamps&) { s.clear(); })
        .def("__repr__", [&s](const Stamps&) {
            pyb::dict d;
            for (const auto& [k, v] : s.items()) d[pyb::str(k)] = v;
            return pyb::repr(d);
        });
}

void apply_nginx_py(const Json& site, const pyb::object& enabled) {
    pyb::module_::import("qm_procs");   // the module that writes nginx files, loaded on first use
    const bool on = pyb::bool_(enabled);
    pyb::gil_scoped_release rel;
    H::apply_nginx(site, on);
}

void serve_py() {
    bool interrupted = false;
    {
        pyb::gil_scoped_release rel;
        H::serve(&dispatch, &refused, [&interrupted] {
            pyb::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return true;
            interrupted = true;   // the signal's exception stays set for the caller
            return false;
        });
    }
    if (interrupted) throw pyb::error_already_set();
}

}  // namespace

PYBIND11_MODULE(qm_hook, m) {
    qm::py::install_translators();
    pyb::module_::import("qm_common");
    self_module = m.ptr();
    H::set_before_start([] {
        pyb::gil_scoped_acquire gil;
        pyb::module_::import("qm_jobs");
        pyb::module_::import("qm_deploy");
    });

    m.attr("PORT") = H::PORT;
    m.attr("PATH_RE") = pyb::module_::import("re").attr("compile")(H::PATH_RE_TEXT);
    bind_stamps(m);
    m.attr("_last") = Stamps{};
    m.def("handle", &handle_py, "sid"_a, "token"_a, "headers"_a, "body"_a);
    own_handle = m.attr("handle").ptr();
    m.def("serve", &serve_py);
    m.def("new_token", &H::new_token, nogil());
    m.def("conf_path", &H::conf_path, "site"_a, nogil());
    m.def("apply_nginx", &apply_nginx_py, "site"_a, "enabled"_a);
    m.def("hook_url", &H::hook_url, "site"_a, "sid"_a, "token"_a, nogil());
}
