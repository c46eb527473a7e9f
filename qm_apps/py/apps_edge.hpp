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

// st["apps"][key] of the caller's own dict; the converted copy when the
// caller's object cannot be indexed that way.
inline pyb::object record_of(const pyb::object& st, const Json& site_id, const Json& copy) {
    try {
        return st[pyb::str("apps")][pyb::str(A::app_key(site_id))];
    } catch (const pyb::error_already_set&) {
        return pyb::reinterpret_steal<pyb::object>(to_python(copy));
    }
}

inline pyb::tuple py_get_app(const pyb::object& st, const Json& site_id) {
    Json j = from_python(st.ptr());
    Json rec, site;
    {
        pyb::gil_scoped_release rel;
        A::AppRef r = A::get_app(j, site_id);
        rec = r.rec;
        site = std::move(r.site);
    }
    return pyb::make_tuple(record_of(st, site_id, rec), site);
}

inline pyb::tuple py_app_ctx(const pyb::object& st, const Json& site_id) {
    Json j = from_python(st.ptr());
    Json rec, site;
    std::string dir, user, php;
    {
        pyb::gil_scoped_release rel;
        A::AppContext c = A::app_ctx(j, site_id);
        rec = c.rec;
        site = std::move(c.site);
        dir = std::move(c.dir);
        user = std::move(c.user);
        php = std::move(c.php);
    }
    return pyb::make_tuple(record_of(st, site_id, rec), site, dir, user, php);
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
