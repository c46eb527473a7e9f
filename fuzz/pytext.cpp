// The texts and numbers the system makes as the panel's interpreter would,
// against that interpreter: UTF-8 decoding of any bytes, then the str
// methods, int(), float(), repr and shlex of the text they decode to, and
// repr() of a float taken from the input's first eight bytes.
#include <cstring>

#include "fuzz.hpp"
#include "python.hpp"

#include "qm_common/pytext.hpp"

using namespace qm::fuzz;
namespace T = qm::text;

namespace {

// A new reference. Strict decoding refuses a lone surrogate written as three bytes;
// "surrogatepass" lets it through, so such text can still be compared.
PyObject* str(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass"); }

PyObject* list(const std::vector<std::string>& v) {
    PyObject* l = PyList_New((Py_ssize_t)v.size());
    // PyList_SET_ITEM takes over the new reference from str(), so nothing is released here.
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l, (Py_ssize_t)i, str(v[i]));
    return l;
}

// Takes over v's reference. The kind in front keeps a result and an error message apart even when
// their texts are equal.
PyObject* outcome(const char* kind, PyObject* v) {
    PyObject* l = PyList_New(2);
    PyList_SET_ITEM(l, 0, PyUnicode_FromString(kind));
    PyList_SET_ITEM(l, 1, v);
    return l;
}

// The dict takes its own reference and the caller's is dropped, so v must be a reference the
// caller owns and must not be used afterwards.
void put(PyObject* d, const char* k, PyObject* v) {
    PyDict_SetItemString(d, k, v);
    Py_DECREF(v);
}

PyObject* boolean(bool b) { return PyBool_FromLong(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view raw = bytes(data, size);
    oracle();
    PyObject* ours = PyDict_New();
    const std::string s = T::decode_utf8(raw);
    put(ours, "decode_utf8", str(s));
    put(ours, "valid_utf8", boolean(T::valid_utf8(raw)));
    QM_FUZZ_CHECK(T::valid_utf8(raw) == !T::utf8_decode_error(raw), "valid_utf8 and utf8_decode_error disagree");
    const std::u32string lenient = T::decode_lenient(raw);
    put(ours, "decode_lenient", PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, lenient.data(), (Py_ssize_t)lenient.size()));
    put(ours, "strip", str(T::strip(s)));
    put(ours, "lstrip", str(T::lstrip(s)));
    put(ours, "rstrip", str(T::rstrip(s)));
    put(ours, "lower", str(T::lower(s)));
    put(ours, "isdigit", boolean(T::isdigit(s)));
    put(ours, "isdecimal", boolean(T::isdecimal(s)));
    put(ours, "length", PyLong_FromSize_t(T::length(s)));
    put(ours, "splitlines", list(T::splitlines(s)));
    put(ours, "splitlines_keep", list(T::splitlines(s, true)));
    put(ours, "split_ws", list(T::split_ws(s)));
    put(ours, "universal_newlines", str(T::universal_newlines(s)));
    put(ours, "repr", str(T::repr(s)));
    // Without a number the entry is None, counted up first because put() gives one reference back.
    if (auto v = T::try_int(s)) put(ours, "try_int", PyLong_FromLongLong(*v));
    else put(ours, "try_int", (Py_INCREF(Py_None), Py_None));
    if (auto v = T::try_float(s)) put(ours, "try_float", str(T::float_repr(*v)));
    else put(ours, "try_float", (Py_INCREF(Py_None), Py_None));
    put(ours, "shlex_quote", str(T::shlex_quote(s)));
    try {
        // When shlex_split throws, put() has not run yet, so the key is set once, by the catch.
        put(ours, "shlex_split", outcome("ok", list(T::shlex_split(s))));
    } catch (const qm::UserError& e) {
        put(ours, "shlex_split", outcome("error", str(e.what())));
    }
    // memcpy reads the double at any alignment and takes any bit pattern, NaN and infinities
    // included. Shorter inputs leave both float keys out.
    if (size >= 8) {
        double d;
        std::memcpy(&d, data, 8);
        put(ours, "float_bits", PyFloat_FromDouble(d));
        put(ours, "float_repr", str(T::float_repr(d)));
    }
    // The helper gets the raw bytes and all results at once. None leaves why empty and passes; a
    // text it returns is the failure's message.
    PyObject* b = py_bytes(raw);
    PyObject* r = call("text_check", b, ours);
    std::string why;
    text_of(r, why);
    QM_FUZZ_CHECK(why.empty(), why.substr(0, 2000));
    Py_DECREF(r);
    Py_DECREF(b);
    Py_DECREF(ours);
    return 0;
}
