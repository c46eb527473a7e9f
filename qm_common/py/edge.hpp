// The shared Python edge of every module: the qm::Json caster and the mapping
// of the system's exceptions to Python's. Included only by module.cpp files.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/json_writer.hpp"
#include "qm_common/pytext.hpp"

namespace qm::py {
namespace pyb = pybind11;

inline PyObject* str_of(const std::string& s) {
    return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "replace");
}

inline PyObject* to_python(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: Py_RETURN_NONE;
        case Json::value_t::boolean:
            if (j.get<bool>()) Py_RETURN_TRUE;
            Py_RETURN_FALSE;
        case Json::value_t::number_integer: return PyLong_FromLongLong(j.get<long long>());
        case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(j.get<unsigned long long>());
        case Json::value_t::number_float: return PyFloat_FromDouble(j.get<double>());
        case Json::value_t::string: return str_of(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            PyObject* l = PyList_New((Py_ssize_t)j.size());
            if (!l) return nullptr;
            Py_ssize_t i = 0;
            for (const auto& e : j) {
                PyObject* v = to_python(e);
                if (!v) { Py_DECREF(l); return nullptr; }
                PyList_SET_ITEM(l, i++, v);
            }
            return l;
        }
        case Json::value_t::object: {
            PyObject* d = PyDict_New();
            if (!d) return nullptr;
            for (auto it = j.begin(); it != j.end(); ++it) {
                PyObject* k = str_of(it.key());
                PyObject* v = k ? to_python(*it) : nullptr;
                if (!v || PyDict_SetItem(d, k, v) < 0) {
                    Py_XDECREF(k); Py_XDECREF(v); Py_DECREF(d);
                    return nullptr;
                }
                Py_DECREF(k);
                Py_DECREF(v);
            }
            return d;
        }
        default: Py_RETURN_NONE;
    }
}

inline std::string utf8_of(PyObject* s) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return std::string(p, n);
    PyErr_Clear();  // lone surrogates: keep what can be kept
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "replace");
    if (!b) throw pyb::error_already_set();
    std::string r(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return r;
}

inline std::string str_text(PyObject* o) {
    PyObject* s = PyObject_Str(o);
    if (!s) throw pyb::error_already_set();
    std::string r = utf8_of(s);
    Py_DECREF(s);
    return r;
}

inline Json from_python(PyObject* o);

// Keys as json.dumps writes them: text as is, numbers, true/false/null.
inline std::string key_of(PyObject* k) {
    if (PyUnicode_Check(k)) return utf8_of(k);
    if (k == Py_True) return "true";
    if (k == Py_False) return "false";
    if (k == Py_None) return "null";
    if (PyFloat_Check(k)) {
        double d = PyFloat_AS_DOUBLE(k);
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
        return qm::text::float_repr(d);
    }
    if (PyLong_Check(k)) {  // the digits, also for a subclass of int with a str() of its own
        PyObject* r = PyLong_Type.tp_repr(k);
        if (!r) throw pyb::error_already_set();
        std::string t = utf8_of(r);
        Py_DECREF(r);
        return t;
    }
    return str_text(k);
}

// f(key, value) for each member of a dict, in its order: an exact dict's
// own, and for a subclass (an OrderedDict moved around, one with its own
// items()) what its items() gives, as json.dumps walks them. Key and value
// are held while f may run code that changes the dict. Stops at the first
// false from f; false also with a Python error set.
template <class F>
bool each_member(PyObject* d, F f) {
    if (PyDict_CheckExact(d)) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &k, &v)) {
            pyb::object keep_k = pyb::reinterpret_borrow<pyb::object>(k);
            pyb::object keep_v = pyb::reinterpret_borrow<pyb::object>(v);
            if (!f(k, v)) return false;
        }
        return true;
    }
    pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(d));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        pyb::object kv = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(items.ptr(), i));
        if (!PyTuple_Check(kv.ptr()) || PyTuple_GET_SIZE(kv.ptr()) != 2) {
            PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
            return false;
        }
        if (!f(PyTuple_GET_ITEM(kv.ptr(), 0), PyTuple_GET_ITEM(kv.ptr(), 1))) return false;
    }
    return true;
}

// The containers being converted or written, innermost last: a value that
// holds itself fails as json.dumps fails, and nesting beyond the system's
// depth (json.hpp) or the interpreter's limit, whichever comes first, raises
// RecursionError instead of running the C stack out.
struct Nesting {
    std::vector<PyObject*> open;

    // false with ValueError or RecursionError set
    bool enter(PyObject* o) {
        for (PyObject* p : open)
            if (p == o) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                return false;
            }
        if (open.size() >= json::max_depth) {
            PyErr_SetString(PyExc_RecursionError, qm::json::TooDeep().what());
            return false;
        }
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) return false;
        open.push_back(o);
        return true;
    }
    void leave() {
        open.pop_back();
        Py_LeaveRecursiveCall();
    }
};

inline Json from_python(PyObject* o, Nesting& nest) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
            return v;
        }
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!PyErr_Occurred()) return u;
            PyErr_Clear();
        }
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return str_text(o);
        }
        return d;
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o)) return utf8_of(o);
    const bool dict = PyDict_Check(o);
    if (dict || PyList_Check(o) || PyTuple_Check(o)) {
        if (!nest.enter(o)) throw pyb::error_already_set();
        struct Leave {
            Nesting& n;
            ~Leave() { n.leave(); }
        } leave{nest};
        if (dict) {
            // Straight into the object's vector: dict keys are already unique,
            // and the keyed insert would search the members each time.
            Json j = Json::object();
            Json::object_t::Container& members = j.get_ref<Json::object_t&>();
            members.reserve(PyDict_GET_SIZE(o));
            bool ok = each_member(o, [&](PyObject* k, PyObject* v) {
                members.emplace_back(key_of(k), from_python(v, nest));
                return true;
            });
            if (!ok) throw pyb::error_already_set();
            return j;
        }
        Json j = Json::array();
        Json::array_t& items_out = j.get_ref<Json::array_t&>();
        items_out.reserve(PySequence_Fast_GET_SIZE(o));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            pyb::object item = pyb::reinterpret_borrow<pyb::object>(PySequence_Fast_GET_ITEM(o, i));
            items_out.push_back(from_python(item.ptr(), nest));
        }
        return j;
    }
    return str_text(o);
}

inline Json from_python(PyObject* o) {
    Nesting nest;
    return from_python(o, nest);
}

}  // namespace qm::py

namespace pybind11::detail {
template <>
struct type_caster<qm::Json> {
    PYBIND11_TYPE_CASTER(qm::Json, const_name("object"));
    bool load(handle src, bool) {
        value = qm::py::from_python(src.ptr());
        return true;
    }
    static handle cast(const qm::Json& j, return_value_policy, handle) {
        PyObject* o = qm::py::to_python(j);
        if (!o) throw error_already_set();
        return o;
    }
};
}  // namespace pybind11::detail

namespace qm::py {

inline pyb::object& lock_busy_class() {
    static pyb::object* cls = nullptr;
    if (!cls) cls = new pyb::object(pyb::module_::import("qm_common").attr("LockBusy"));
    return *cls;
}

// qm_jobs.JobError: only the job machinery raises it, so qm_jobs is loaded.
inline pyb::object& job_error_class() {
    static pyb::object* cls = nullptr;
    if (!cls) cls = new pyb::object(pyb::module_::import("qm_jobs").attr("JobError"));
    return *cls;
}

inline void raise_os_error(const qm::OsError& e) {
    PyObject* args;
    PyObject* msg = PyUnicode_DecodeLocale(strerror(e.err), nullptr);
    if (e.has_filename2)
        args = Py_BuildValue("(iNNOO)", e.err, msg, str_of(e.filename), Py_None, str_of(e.filename2));
    else if (e.has_filename)
        args = Py_BuildValue("(iNN)", e.err, msg, str_of(e.filename));
    else
        args = Py_BuildValue("(iN)", e.err, msg);
    if (!args) return;
    PyObject* exc = PyObject_Call(PyExc_OSError, args, nullptr);
    Py_DECREF(args);
    if (!exc) return;
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    Py_DECREF(exc);
}

// Installs the mapping of the system's exceptions (once per process is
// enough; each module calls it so that any of them can be imported first).
inline void install_translators() {
    static bool done = false;
    if (done) return;
    done = true;
    pyb::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qm::LockBusy& e) {
            pyb::object inst = lock_busy_class()(e.name);
            PyErr_SetObject(lock_busy_class().ptr(), inst.ptr());
        } catch (const qm::JobError& e) {
            PyErr_SetString(job_error_class().ptr(), e.what());
        } catch (const qm::UserError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const qm::CommandError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const qm::TimeoutError& e) {
            PyErr_SetString(PyExc_TimeoutError, e.what());
        } catch (const qm::KeyError& e) {
            PyObject* k = str_of(e.key);
            PyErr_SetObject(PyExc_KeyError, k);
            Py_XDECREF(k);
        } catch (const qm::OsError& e) {
            raise_os_error(e);
        } catch (const qm::json::TooDeep& e) {
            PyErr_SetString(PyExc_RecursionError, e.what());
        }
    });
}

// Puts j's members into the caller's very dict, as a change in place would.
inline void write_back(pyb::dict& target, const Json& j) {
    pyb::object fresh = pyb::reinterpret_steal<pyb::object>(to_python(j));
    if (!fresh) throw pyb::error_already_set();
    target.clear();
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(fresh)) target[item.first] = item.second;
}

// Python's own text for a module-level class defined from source.
inline void exec_in_module(pyb::module_& m, const char* src) {
    pyb::dict g = m.attr("__dict__");
    pyb::exec(src, g);
}

}  // namespace qm::py
