// The JSON reader with both of its sinks against the interpreter's json:
// each must read what json.loads reads, as it reads it, and refuse what it
// refuses. The Python sink's value must also survive being written as
// write_json writes it and read back.
#include "fuzz.hpp"
#include "python.hpp"

#include "qm_common/py/json_edge.hpp"
#include "qm_common/pytext.hpp"

using namespace qm::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = bytes(data, size);
    oracle();
    PyObject* py = qm::py::loads(text);
    if (!py) PyErr_Clear();   // a RecursionError or MemoryError counts as a refusal
    PyObject* again = nullptr;
    if (py) {
        std::string written;
        qm::py::file_text_into(py, written);
        again = qm::py::loads(written);
        QM_FUZZ_CHECK(again, "write_json's text of a value does not read back: " + written.substr(0, 200));
    }
    PyObject* cpp = Py_None;
    Py_INCREF(cpp);
    if (const std::optional<qm::Json> v = qm::text::json_loads(text)) {
        const std::string t = qm::text::json_dumps(*v);
        Py_DECREF(cpp);
        cpp = PyUnicode_FromStringAndSize(t.data(), (Py_ssize_t)t.size());
    }
    // a value as a list of one, a refusal as an empty list: null reads as None
    PyObject* py_got = py ? PyList_New(1) : PyList_New(0);
    if (py) PyList_SET_ITEM(py_got, 0, (Py_INCREF(py), py));
    PyObject* again_got = again ? PyList_New(1) : PyList_New(0);
    if (again) PyList_SET_ITEM(again_got, 0, (Py_INCREF(again), again));
    PyObject* b = py_bytes(text);
    PyObject* r = call("json_check", b, py_got, again_got, cpp);
    std::string why;
    text_of(r, why);
    QM_FUZZ_CHECK(why.empty(), why.substr(0, 2000));
    Py_DECREF(r);
    Py_DECREF(b);
    Py_DECREF(py_got);
    Py_DECREF(again_got);
    Py_DECREF(cpp);
    Py_XDECREF(again);
    Py_XDECREF(py);
    return 0;
}
