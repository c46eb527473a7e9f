// Python edge of the panel bridge: the real PanelHost, which imports the
// panel's modules by name with the GIL held, and the shims of the bridge's
// functions. Included only by qm_common/module.cpp.
#pragma once
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "qm_common/panel.hpp"
#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/py/edge.hpp"
#include "qm_common/site_conf.hpp"

namespace qm::py::panel {
namespace C = qm::common;

// An exception of the panel's code, kept to be raised again unchanged.
struct Raised {
    // Owned references, or null where the exception had no such part; the destructor gives them
    // back.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    ~Raised() {
        // Once the interpreter is gone there is no GIL to take, so the references are left
        // unreleased.
        if (!Py_IsInitialized()) return;
        // The last PanelError copy may die on a thread without the GIL; Ensure also works on one
        // that already holds it.
        PyGILState_STATE g = PyGILState_Ensure();
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyGILState_Release(g);
    }
};

// GIL held.
inline C::PanelError panel_error(const pyb::error_already_set& e) {
    auto r = std::make_shared<Raised>();
    // Copying into a new object takes a reference of its own and release() hands that one to r, so
    // e can still drop its own.
    r->type = pyb::object(e.type()).release().ptr();
    r->value = pyb::object(e.value()).release().ptr();
    r->tb = pyb::object(e.trace()).release().ptr();
    std::string text;
    if (r->value) {
        PyObject* s = PyObject_Str(r->value);
        if (s) {
            text = utf8_of(s);
            Py_DECREF(s);
        } else {
            // A str() that itself raises leaves the text empty, and its error must not stay
            // pending.
            PyErr_Clear();
        }
    }
    return C::PanelError(text, std::move(r));
}

// Handles PanelError alone: an exception of another type leaves this function again, which is how
// pybind11 passes it to the next translator.
inline void translate_panel_error(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const C::PanelError& e) {
        auto* r = static_cast<Raised*>(e.raised.get());
        if (r && r->type) {
            // PyErr_Restore takes over one reference to each, while r still releases its own
            // later; without these increments the objects would be freed too early.
            Py_XINCREF(r->type);
            Py_XINCREF(r->value);
            Py_XINCREF(r->tb);
            PyErr_Restore(r->type, r->value, r->tb);
        } else {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    }
}

// The working folder belongs to the whole process, so relative paths on other threads change too.
inline void enter_panel_dir() {
    const std::string& panel = C::paths().PANEL;
    if (::chdir(panel.c_str()) != 0) throw qm::OsError(errno, panel);
}

// panel_obj: working folder PANEL (not changed back), the panel's module
// folders appended to sys.path once, a new instance of module.cls. GIL held.
inline pyb::object panel_obj(const std::string& module, const std::string& cls) {
    enter_panel_dir();
    const std::string& panel = C::paths().PANEL;
    pyb::object path = pyb::module_::import("sys").attr("path");
    // Appending keeps this search order, class_v2 before class before the panel folder, and lets
    // entries already in sys.path win over all three. The check stops repeated calls from growing
    // the list.
    for (const std::string& d : {panel + "/class_v2", panel + "/class", panel}) {
        pyb::str s(d);
        if (!path.contains(s)) path.attr("append")(s);
    }
    return pyb::module_::import(module.c_str()).attr(cls.c_str())();
}

// panel_args: a new public.dict_obj carrying each field as an attribute.
inline pyb::object panel_args(const pyb::kwargs& fields) {
    pyb::object req = pyb::module_::import("public").attr("dict_obj")();
    for (auto item : fields) pyb::setattr(req, item.first, item.second);
    return req;
}

// Each method takes the GIL itself and converts the result while still holding it. Python errors
// leave as PanelError; an OsError from the folder change passes through as it is.
struct Host : C::PanelHost {
    Json call(const std::string& module, const std::string& cls, const std::string& method,
              const Json& fields) override {
        pyb::gil_scoped_acquire gil;
        try {
            pyb::object inst = panel_obj(module, cls);
            pyb::kwargs kw;
            // Fields that are no object, such as null, give a request without attributes.
            if (fields.is_object())
                for (auto it = fields.begin(); it != fields.end(); ++it)
                {
                    PyObject* v = to_python(*it);
                    if (!v) throw pyb::error_already_set();
                    kw[pyb::str(it.key())] = pyb::reinterpret_steal<pyb::object>(v);
                }
            // The fields travel as attributes of one argument: {"id": 7} arrives as a request
            // whose id is 7.
            pyb::object res = inst.attr(method.c_str())(panel_args(kw));
            return from_python(res.ptr());
        } catch (const pyb::error_already_set& e) {
            throw panel_error(e);
        }
    }

    Json msg_configs() override {
        pyb::gil_scoped_acquire gil;
        try {
            enter_panel_dir();
            pyb::object pub = pyb::module_::import("public");
            pyb::object cfg = pyb::module_::import("config").attr("config")();
            pyb::object res = cfg.attr("get_msg_configs")(pub.attr("dict_obj")());
            return from_python(res.ptr());
        } catch (const pyb::error_already_set& e) {
            throw panel_error(e);
        }
    }

    Json push_message(const Json& payload) override {
        pyb::gil_scoped_acquire gil;
        try {
            pyb::object inst = panel_obj("panelPush", "panelPush");
            PyObject* v = to_python(payload);
            if (!v) throw pyb::error_already_set();
            // Here the payload is the argument itself, not wrapped in a dict_obj as in call.
            pyb::object res = inst.attr("push_message_immediately")(pyb::reinterpret_steal<pyb::object>(v));
            return from_python(res.ptr());
        } catch (const pyb::error_already_set& e) {
            throw panel_error(e);
        }
    }
};

}  // namespace qm::py::panel
