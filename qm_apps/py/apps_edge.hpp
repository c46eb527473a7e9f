// Python edge of the app record, lookup, context, discovery and web root.
// get_app and app_ctx hand back the record object of the very state dict
// passed in, so a caller changing it inside update_state changes what is saved.
// Included only by qm_apps/module.cpp.
#pragma once
#include "qm_apps/apps.hpp"
#include "qm_apps/discovery.hpp"
#include "qm_apps/webroot.hpp"
#include "qm_common/py/edge.hpp"

namespace qm::py::apps {
namespace A = qm::apps;

// What get_app reads of the caller's state: st["apps"][key] alone, as a state
// of that one record (every panel action looks its app up, and converting
// every app's record would cost in proportion to the apps managed). rec is
// the caller's own record object, borrowed, or nullptr when there is none.
struct OneApp {
    Json st;
    PyObject* rec = nullptr;
};

inline OneApp one_app(PyObject* st, const Json& site_id) {
    OneApp r;
    PyObject* apps = PyDict_Check(st) ? PyDict_GetItemString(st, "apps") : nullptr;
    if (!apps || !PyDict_Check(apps)) return r;
    const std::string key = A::app_key(site_id);
    pyb::object k = pyb::reinterpret_steal<pyb::object>(
        PyUnicode_DecodeUTF8(key.data(), (Py_ssize_t)key.size(), "surrogateescape"));
    if (!k) throw pyb::error_already_set();
    r.rec = PyDict_GetItemWithError(apps, k.ptr());
    if (!r.rec && PyErr_Occurred()) throw pyb::error_already_set();
    if (!r.rec) {
        // a key that is no text but reads as the id (5 for "5")
        PyObject *mk, *mv;
        Py_ssize_t pos = 0;
        while (!r.rec && PyDict_Next(apps, &pos, &mk, &mv))
            if (!PyUnicode_Check(mk) && key_of(mk) == key) r.rec = mv;
    }
    Json one = Json::object();
    if (r.rec) one[key] = from_python(r.rec);
    r.st = Json::object();
    r.st["apps"] = std::move(one);
    return r;
}

inline pyb::object own(PyObject* o) { return pyb::reinterpret_borrow<pyb::object>(o); }

inline pyb::tuple py_get_app(const pyb::object& st, const Json& site_id) {
    OneApp one = one_app(st.ptr(), site_id);
    pyb::object rec = own(one.rec);
    Json site;
    {
        pyb::gil_scoped_release rel;
        site = std::move(A::get_app(one.st, site_id).site);
    }
    return pyb::make_tuple(rec, site);
}

inline pyb::tuple py_app_ctx(const pyb::object& st, const Json& site_id) {
    OneApp one = one_app(st.ptr(), site_id);
    pyb::object rec = own(one.rec);
    Json site;
    std::string dir, user, php;
    {
        pyb::gil_scoped_release rel;
        A::AppContext c = A::app_ctx(one.st, site_id);
        site = std::move(c.site);
        dir = std::move(c.dir);
        user = std::move(c.user);
        php = std::move(c.php);
    }
    return pyb::make_tuple(rec, site, dir, user, php);
}

// Keys of `now` that `before` lacks or holds otherwise, set on the caller's
// own dict (other values keep their identity).
inline void write_back(const pyb::dict& target, const Json& before, const Json& now) {
    if (!now.is_object()) return;
    for (const auto& [k, v] : now.items()) {
        auto it = before.find(k);
        if (it != before.end() && *it == v) continue;
        target[pyb::str(k)] = pyb::reinterpret_steal<pyb::object>(to_python(v));
    }
}

// set_web_root changes rec in place, also when it then fails (the caller's
// failed state callback drops it with the rest).
inline Json py_set_web_root(const Json& site, const std::string& d, pyb::dict rec) {
    const Json before = from_python(rec.ptr());
    Json r = before, changes;
    try {
        pyb::gil_scoped_release rel;
        changes = A::set_web_root(site, d, r);
    } catch (...) {
        write_back(rec, before, r);
        throw;
    }
    write_back(rec, before, r);
    return changes;
}

// candidates reads only the keys of st["apps"]: the records themselves are
// not converted (the state holds every app's whole record).
inline Json py_candidates(const pyb::handle& st) {
    Json slim = Json::object();
    if (PyDict_Check(st.ptr())) {
        PyObject* apps = PyDict_GetItemString(st.ptr(), "apps");
        if (apps && PyDict_Check(apps)) {
            Json keys = Json::object();
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(apps, &pos, &k, &v)) keys[key_of(k)] = nullptr;
            slim["apps"] = std::move(keys);
        }
    }
    pyb::gil_scoped_release rel;
    return A::candidates(slim);
}

}  // namespace qm::py::apps
