// Arguments of the commands' Python edge (run, run_as), checked as the
// interpreter's subprocess checks them before it starts anything: each
// argument, folder and environment entry a str, bytes or os.PathLike (the
// interpreter's TypeError otherwise), a time limit a number or None. NUL bytes
// and "=" in names are refused by the core (check_command).
// Included only by qm_common/module.cpp and its edge headers.
#pragma once
#include "qm_common/py/edge.hpp"

namespace qm::py::args {

// os.fsencode of a str, bytes or os.PathLike.
inline std::string os_bytes(PyObject* o) {
    PyObject* p = PyOS_FSPath(o);  // TypeError: "expected str, bytes or os.PathLike object, not X"
    if (!p) throw pyb::error_already_set();
    PyObject* b = PyBytes_Check(p) ? p : PyUnicode_EncodeFSDefault(p);
    if (b != p) Py_DECREF(p);
    if (!b) throw pyb::error_already_set();
    std::string r(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return r;
}

// A list or tuple of arguments; one str, bytes or os.PathLike is the program alone.
inline std::vector<std::string> argv_of(pyb::handle seq) {
    PyObject* o = seq.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyObject_HasAttrString(o, "__fspath__")) return {os_bytes(o)};
    pyb::object fast = pyb::reinterpret_steal<pyb::object>(PySequence_Fast(seq.ptr(), "the command must be a list"));
    if (!fast) throw pyb::error_already_set();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::string> out;
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(os_bytes(items[i]));
    return out;
}

// A mapping of environment entries as an object of texts; None stays null.
inline Json env_of(pyb::handle env) {
    if (env.is_none()) return nullptr;
    pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(env.ptr()));
    if (!items) throw pyb::error_already_set();
    Json out = Json::object();
    for (pyb::handle kv : items) {
        pyb::tuple t = pyb::reinterpret_borrow<pyb::tuple>(kv);
        std::string k = os_bytes(t[0].ptr());
        out[k] = os_bytes(t[1].ptr());
    }
    return out;
}

inline std::optional<std::string> cwd_of(pyb::handle cwd) {
    if (cwd.is_none()) return std::nullopt;
    return os_bytes(cwd.ptr());
}

// None, or a number of seconds (bool counts as one, as in the interpreter).
inline Json timeout_of(pyb::handle t) {
    if (t.is_none()) return nullptr;
    PyObject* o = t.ptr();
    if (PyLong_Check(o) || PyFloat_Check(o)) return qm::py::from_python(o);
    std::string type = Py_TYPE(o)->tp_name;
    throw pyb::type_error("unsupported operand type(s) for +: 'float' and '" + type + "'");
}

}  // namespace qm::py::args
