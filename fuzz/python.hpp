// The interpreter embedded in a fuzz target, as the reference a parser must
// read like: started once, its helpers written in Python (oracle.py beside
// this file, given at build time), called with the GIL held throughout.
#pragma once
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qm::fuzz {

// The helpers' module, started on first use.
inline PyObject* oracle() {
    static PyObject* mod = [] {
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        config.install_signal_handlers = 0;   // libFuzzer's own stay in place
        PyConfig_SetBytesString(&config, &config.home, QM_FUZZ_PY_HOME);
        PyStatus st = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(st)) Py_ExitStatusException(st);
        PyObject* path = PySys_GetObject("path");
        PyObject* dir = PyUnicode_FromString(QM_FUZZ_DIR);
        PyList_Insert(path, 0, dir);
        Py_DECREF(dir);
        PyObject* m = PyImport_ImportModule("oracle");
        if (!m) {
            PyErr_Print();
            std::abort();
        }
        return m;
    }();
    return mod;
}

// oracle.<name>(args...): a new reference; a Python error stops the run,
// since the helpers catch what the reference raises.
template <class... A>
PyObject* call(const char* name, A... args) {
    PyObject* f = PyObject_GetAttrString(oracle(), name);
    PyObject* r = f ? PyObject_CallFunctionObjArgs(f, args..., nullptr) : nullptr;
    Py_XDECREF(f);
    if (!r) {
        PyErr_Print();
        std::abort();
    }
    return r;
}

inline PyObject* py_bytes(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), (Py_ssize_t)s.size()); }

// The UTF-8 bytes of a str the helpers returned (None: nullopt-like, as false).
inline bool text_of(PyObject* o, std::string& out) {
    if (o == Py_None) return false;
    Py_ssize_t n = 0;
    const char* p = PyBytes_Check(o) ? PyBytes_AsString(o) : nullptr;
    if (p) n = PyBytes_Size(o);
    else p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) {
        PyErr_Print();
        std::abort();
    }
    out.assign(p, (size_t)n);
    return true;
}

}  // namespace qm::fuzz
