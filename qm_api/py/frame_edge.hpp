// Python edge of the action frame: the readers, the reply builders and the
// guard as the interpreter's own code would behave (its attribute and get
// lookups, its truth test, str(), str.isdigit on its own Unicode data, its
// json.loads), and the Request that hands C++ actions the same readings.
// Included only by qm_api/module.cpp. Every function here runs with the GIL.
#pragma once
#include <string>
#include <utility>

#include "qm_api/frame.hpp"
#include "qm_common/py/edge.hpp"

namespace qm::py::api {

inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw pyb::error_already_set();
    return o;  // kept for the process's life
}

// An ordinary error (the Exception family) is cleared; an interrupt or exit
// request is raised on.
inline void clear_ordinary() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyb::error_already_set();
    PyErr_Clear();
}

// _arg: the attribute, else get(name, default); only absence and None count
// as missing.
inline pyb::object read_arg(pyb::handle get, pyb::handle name, pyb::handle def) {
    static PyObject* get_name = interned("get");
    PyObject* v = PyObject_GetAttr(get.ptr(), name.ptr());
    if (!v) clear_ordinary();
    else if (v != Py_None) return pyb::reinterpret_steal<pyb::object>(v);
    else Py_DECREF(v);
    v = PyObject_CallMethodObjArgs(get.ptr(), get_name, name.ptr(), def.ptr(), nullptr);
    if (!v) {
        clear_ordinary();
        return pyb::reinterpret_borrow<pyb::object>(def);
    }
    if (v == Py_None) {
        Py_DECREF(v);
        return pyb::reinterpret_borrow<pyb::object>(def);
    }
    return pyb::reinterpret_steal<pyb::object>(v);
}

// json.loads of the interpreter, bound once.
inline PyObject* json_loads() {
    static PyObject* f = pyb::object(pyb::module_::import("json").attr("loads")).release().ptr();
    return f;
}

// _jarg: a list or dict as sent, other values through json.loads; the
// default for a missing or empty field and for anything json.loads refuses.
inline pyb::object read_jarg(pyb::handle get, pyb::handle name, pyb::handle def) {
    static PyObject* empty = interned("");
    pyb::object v = read_arg(get, name, Py_None);
    if (v.is_none()) return pyb::reinterpret_borrow<pyb::object>(def);
    int is_empty = PyObject_RichCompareBool(v.ptr(), empty, Py_EQ);
    if (is_empty < 0) clear_ordinary();
    if (is_empty != 0) return pyb::reinterpret_borrow<pyb::object>(def);
    if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) return v;
    PyObject* r = PyObject_CallFunctionObjArgs(json_loads(), v.ptr(), nullptr);
    if (!r) {
        clear_ordinary();
        return pyb::reinterpret_borrow<pyb::object>(def);
    }
    return pyb::reinterpret_steal<pyb::object>(r);
}

// _bool: "1", "true", "on", "yes" in any case (no blanks), True, the integer 1.
inline bool flag_of(pyb::handle h) {
    PyObject* v = h.ptr();
    if (PyBool_Check(v)) return v == Py_True;
    if (PyLong_Check(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) throw pyb::error_already_set();
        return !overflow && n == 1;
    }
    if (!PyUnicode_Check(v) || PyUnicode_GET_LENGTH(v) > 4) return false;
    // No other character lower-cases to one of these ASCII letters, so an
    // ASCII comparison is lower()'s.
    std::string s;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(v); ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(v, i);
        if (c >= 0x80) return false;
        s += (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return s == "1" || s == "true" || s == "on" || s == "yes";
}

// _sid: the site_id field as a text of digits (str.isdigit), unchanged.
inline pyb::str read_sid(pyb::handle get) {
    static PyObject *name = interned("site_id"), *empty = interned("");
    pyb::object v = read_arg(get, name, empty);
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) throw pyb::error_already_set();
    pyb::object s = truth ? pyb::reinterpret_steal<pyb::object>(PyObject_Str(v.ptr()))
                          : pyb::reinterpret_borrow<pyb::object>(empty);
    if (!s) throw pyb::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    bool digits = n > 0;
    for (Py_ssize_t i = 0; digits && i < n; ++i) digits = Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(s.ptr(), i));
    if (!digits) {
        PyErr_SetString(PyExc_ValueError, "Pick an app.");
        throw pyb::error_already_set();
    }
    return pyb::reinterpret_steal<pyb::str>(s.release());
}

inline pyb::dict ok_reply(pyb::handle data, pyb::handle msg) {
    pyb::dict r;
    r["status"] = true;
    r["msg"] = msg;
    r["data"] = data;
    return r;
}

// A text as it is; an error or any other value as its str().
inline pyb::dict err_reply(pyb::handle msg) {
    pyb::dict r;
    r["status"] = false;
    if (PyUnicode_Check(msg.ptr())) {
        r["msg"] = msg;
    } else {
        PyObject* s = PyObject_Str(msg.ptr());
        if (!s) throw pyb::error_already_set();
        r["msg"] = pyb::reinterpret_steal<pyb::object>(s);
    }
    return r;
}

// _guard: fn's result as it is, an ordinary error as its error reply; an
// interrupt or exit request passes. The wrapper bears fn's name and, as a
// class member, is a method of that class. scope: where it will live.
inline pyb::object guard(pyb::object fn, pyb::handle scope) {
    std::string name = "wrapper";
    PyObject* n = PyObject_GetAttrString(fn.ptr(), "__name__");
    if (n) {
        name = str_text(n);
        Py_DECREF(n);
    } else {
        clear_ordinary();
    }
    return pyb::cpp_function(
        [fn](pyb::args a, pyb::kwargs kw) -> pyb::object {
            PyObject* r = PyObject_Call(fn.ptr(), a.ptr(), kw.ptr());
            if (r) return pyb::reinterpret_steal<pyb::object>(r);
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyb::error_already_set();
            pyb::error_already_set e;
            return err_reply(e.value());
        },
        pyb::name(name.c_str()), pyb::is_method(scope));
}

// The readers over the panel's request object, for C++ actions (which run
// without the GIL and take it back for each reading).
class PyRequest : public qm::api::Request {
public:
    explicit PyRequest(pyb::object get) : get_(std::move(get)) {}

    Json arg(const std::string& name, const Json& def) override {
        pyb::gil_scoped_acquire gil;
        return from_python(read_arg(get_, pyb::str(name), python_of(def)).ptr());
    }
    Json jarg(const std::string& name, const Json& def) override {
        pyb::gil_scoped_acquire gil;
        return from_python(read_jarg(get_, pyb::str(name), python_of(def)).ptr());
    }
    bool flag(const std::string& name) override {
        pyb::gil_scoped_acquire gil;
        return flag_of(read_arg(get_, pyb::str(name), pyb::str("")));
    }
    std::string sid() override {
        pyb::gil_scoped_acquire gil;
        return utf8_of(read_sid(get_).ptr());
    }

private:
    pyb::object get_;

    static pyb::object python_of(const Json& j) {
        PyObject* o = to_python(j);
        if (!o) throw pyb::error_already_set();
        return pyb::reinterpret_steal<pyb::object>(o);
    }
};

}  // namespace qm::py::api
