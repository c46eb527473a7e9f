// JSON text straight to and from Python objects, for the Python callers of
// read_json, write_json, load_state, save_state and update_state: the shared
// grammar (json_reader.hpp) with a sink that builds Python objects, and a walk
// over Python objects that drives the shared writer (json_writer.hpp). Both
// keep what qm::Json cannot hold: integers of any size and lone surrogates.
#pragma once
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "qm_common/json_reader.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/json_writer.hpp"
#include "qm_common/state.hpp"
#include "qm_common/py/edge.hpp"

namespace qm::py {

// Texts met in one reading, so each distinct one is made once: most of a
// large state's memory, and of its time, is new objects. Before 3.12 short
// keys are also interned, so they are shared with the program's own
// texts; from 3.12 on an interned text is never freed, and a process that
// reads ever new keys (issue ids, say) would grow for good.
class KeyCache {
public:
    explicit KeyCache(bool intern = true) : slots_(256), intern_(intern) {}
    ~KeyCache() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // A new reference to the str of these ASCII bytes; nullptr on failure.
    PyObject* get(std::string_view k) {
        const std::uint32_t h = hash(k);
        std::size_t mask = slots_.size() - 1, i = h & mask;
        for (; slots_[i].obj; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.hash == h && s.len == k.size() && std::memcmp(s.bytes, k.data(), k.size()) == 0) {
                Py_INCREF(s.obj);
                return s.obj;
            }
        }
        PyObject* o = ascii(k);
        if (!o) return nullptr;
#if PY_VERSION_HEX < 0x030C0000
        if (intern_ && k.size() <= 32) PyUnicode_InternInPlace(&o);
#endif
        if (!PyUnicode_IS_COMPACT_ASCII(o)) return o;  // an interned text of another form: not kept
        if ((used_ + 1) * 2 > slots_.size()) {
            grow();
            mask = slots_.size() - 1;
            for (i = h & mask; slots_[i].obj; i = (i + 1) & mask) {}
        }
        // The object's own bytes: k may point into a buffer that a later
        // text of the same reading moves.
        slots_[i] = Slot{reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o)), k.size(), h, o};
        ++used_;
        Py_INCREF(o);
        return o;
    }

    // Eight bytes a step: keys are short.
    static std::uint32_t hash(std::string_view k) {
        std::uint64_t h = k.size();
        std::size_t i = 0;
        for (; i + 8 <= k.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, k.data() + i, 8);
            h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
            h ^= h >> 29;
        }
        if (i < k.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, k.data() + i, k.size() - i);
            h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
            h ^= h >> 29;
        }
        return (std::uint32_t)(h ^ (h >> 32));
    }

    static PyObject* ascii(std::string_view s) {
        PyObject* o = PyUnicode_New((Py_ssize_t)s.size(), 127);
        if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
        return o;
    }

private:
    struct Slot {
        const char* bytes = nullptr;
        std::size_t len = 0;
        std::uint32_t hash = 0;
        PyObject* obj = nullptr;
    };
    std::vector<Slot> slots_;
    bool intern_;
    std::size_t used_ = 0;

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (Slot& s : old) {
            if (!s.obj) continue;
            std::size_t i = s.hash & mask;
            while (slots_[i].obj) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
};

// The integers met in one reading, by value: a state repeats its numbers
// (times, counts, limits) as it repeats its short texts.
class IntCache {
public:
    IntCache() : slots_(1024) {}
    ~IntCache() {
        for (Slot& s : slots_) Py_XDECREF(s.obj);
    }
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;

    // A new reference; nullptr on failure.
    PyObject* get(long long v) {
        if (v >= -5 && v <= 256) return PyLong_FromLongLong(v);  // the interpreter's own
        Slot& s = slots_[(std::uint64_t(v) * 0x9E3779B97F4A7C15ULL) >> 54];
        if (s.obj && s.v == v) {
            Py_INCREF(s.obj);
            return s.obj;
        }
        PyObject* o = PyLong_FromLongLong(v);
        if (!o) return nullptr;
        Py_XDECREF(s.obj);
        s = Slot{v, o};
        Py_INCREF(o);
        return o;
    }

private:
    struct Slot {
        long long v = 0;
        PyObject* obj = nullptr;
    };
    std::vector<Slot> slots_;
};

// Builds Python objects on a stack of owned references, as json.loads
// would: exact integers of any size, lone surrogates kept, a repeated key
// keeping its first place with the last value. Nesting past the system's
// depth (json.hpp) stops the reading with RecursionError; the reading is a
// loop, so unlike json.loads it does not depend on how deep the caller stands.
class PySink {
public:
    PySink() = default;
    PySink(const PySink&) = delete;
    PySink& operator=(const PySink&) = delete;
    ~PySink() {
        for (PyObject* o : values_) Py_DECREF(o);
    }

    // The finished value, a new reference.
    PyObject* take() {
        PyObject* o = values_.back();
        values_.pop_back();
        return o;
    }

    bool null() {
        Py_INCREF(Py_None);
        return push(Py_None);
    }
    bool boolean(bool b) {
        PyObject* o = b ? Py_True : Py_False;
        Py_INCREF(o);
        return push(o);
    }
    bool special(double d) { return push(PyFloat_FromDouble(d)); }

    bool integer(std::string_view s) {
        if (s.size() <= 18) {
            long long v = 0;
            std::size_t i = s[0] == '-' ? 1 : 0;
            for (; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
            return push(ints_.get(s[0] == '-' ? -v : v));
        }
        std::string z(s);
        return push(PyLong_FromString(z.c_str(), nullptr, 10));
    }

    bool floating(std::string_view s) {
        double d;
        auto r = std::from_chars(s.data(), s.data() + s.size(), d);
        if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(s).c_str(), nullptr);  // inf or 0
        else if (r.ec != std::errc()) return false;
        return push(PyFloat_FromDouble(d));
    }

    bool string(std::string_view s, json::Text t) {
        // Short texts (kinds, names, states) repeat from record to record
        // and are made once; long ones (paths, hashes) rarely do.
        if (t == json::Text::ascii && s.size() <= 16) return push(texts_.get(s));
        return push(make(s, t));
    }

    bool key(std::string_view s, json::Text t) {
        if (t == json::Text::ascii) return push(keys_.get(s));
        return push(make(s, t));
    }

    bool begin_object() { return begin(" while decoding a JSON object from a unicode string"); }
    bool begin_array() { return begin(" while decoding a JSON array from a unicode string"); }

    bool end_array() {
        const std::size_t start = end();
        PyObject* l = PyList_New((Py_ssize_t)(values_.size() - start));
        if (!l) return false;
        for (std::size_t i = start; i < values_.size(); ++i) PyList_SET_ITEM(l, (Py_ssize_t)(i - start), values_[i]);
        values_.resize(start);
        return push(l);
    }

    bool end_object() {
        const std::size_t start = end();
        PyObject* d = _PyDict_NewPresized((Py_ssize_t)(values_.size() - start) / 2);
        bool ok = d != nullptr;
        for (std::size_t i = start; i < values_.size(); i += 2) {
            if (ok && PyDict_SetItem(d, values_[i], values_[i + 1]) < 0) ok = false;
            Py_DECREF(values_[i]);
            Py_DECREF(values_[i + 1]);
        }
        values_.resize(start);
        if (!ok) {
            Py_XDECREF(d);
            return false;
        }
        return push(d);
    }

private:
    std::vector<PyObject*> values_;
    std::vector<std::size_t> starts_;
    KeyCache keys_;
    KeyCache texts_{false};  // values are not interned
    IntCache ints_;

    bool push(PyObject* o) {
        if (!o) return false;
        values_.push_back(o);
        return true;
    }

    bool begin(const char* where) {
        if (starts_.size() >= json::max_depth) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        starts_.push_back(values_.size());
        return true;
    }
    std::size_t end() {
        const std::size_t start = starts_.back();
        starts_.pop_back();
        return start;
    }

    static PyObject* make(std::string_view s, json::Text t) {
        switch (t) {
            case json::Text::ascii: return KeyCache::ascii(s);
            case json::Text::surrogates: return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), "surrogatepass");
            default: return PyUnicode_DecodeUTF8(s.data(), (Py_ssize_t)s.size(), nullptr);
        }
    }
};

// The cyclic garbage collector held off while a value is built: the value is
// all new containers and none of them garbage, so collections in between
// (one per 700 new containers) would only walk it again and again.
class GcPause {
public:
    GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
        was_ = PyGC_Disable();
#else
        gc_ = PyImport_ImportModule("gc");
        PyObject* on = gc_ ? PyObject_CallMethod(gc_, "isenabled", nullptr) : nullptr;
        was_ = on == Py_True;
        Py_XDECREF(on);
        if (was_) Py_XDECREF(PyObject_CallMethod(gc_, "disable", nullptr));
        PyErr_Clear();
#endif
    }
    ~GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
        if (was_) PyGC_Enable();
#else
        if (was_) {
            // the error that stopped the reading stays the caller's to see
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            Py_XDECREF(PyObject_CallMethod(gc_, "enable", nullptr));
            PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        Py_XDECREF(gc_);
#endif
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_ = 0;
#if PY_VERSION_HEX < 0x030A0000
    PyObject* gc_ = nullptr;
#endif
};

// json.loads of UTF-8 text: a new reference, or nullptr where json.loads
// would raise. A Python error is left set only when one stopped the reading
// (RecursionError, MemoryError); bad text sets none.
inline PyObject* loads(std::string_view text) {
    GcPause pause;
    PySink sink;
    if (!json::read(text, sink)) return nullptr;
    return sink.take();
}

// Writes Python values through the shared writer, as write_json would write
// their qm::Json form, except that integers of any size are written exactly
// and a lone surrogate as its escape. A value of no JSON type is written as
// the text of its str().
class PyDump {
public:
    explicit PyDump(int indent) : w(indent) {}
    json::Writer w;

    // false with a Python error set.
    bool value(PyObject* o) {
        if (o == Py_None) {
            w.null();
        } else if (o == Py_True || o == Py_False) {
            w.boolean(o == Py_True);
        } else if (PyLong_Check(o)) {
            return integer(o);
        } else if (PyFloat_Check(o)) {
            w.floating(PyFloat_AS_DOUBLE(o));
        } else if (PyUnicode_Check(o)) {
            return text(o);
        } else if (PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o)) {
            if (!nest_.enter(o)) return false;
            bool ok = PyDict_Check(o) ? members(o) : items(o);
            nest_.leave();
            return ok;
        } else {
            PyObject* s = PyObject_Str(o);
            if (!s) return false;
            bool ok = text(s);
            Py_DECREF(s);
            return ok;
        }
        return true;
    }

private:
    Nesting nest_;

    bool integer(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (v == -1 && PyErr_Occurred()) return false;
            w.integer(v);
            return true;
        }
        PyObject* r = PyLong_Type.tp_repr(o);  // the digits, also for a subclass of int
        if (!r) return false;
        Py_ssize_t n;
        const char* d = PyUnicode_AsUTF8AndSize(r, &n);
        if (d) w.digits(std::string_view(d, (std::size_t)n));
        Py_DECREF(r);
        return d != nullptr;
    }

    bool text(PyObject* s) {
        if (PyUnicode_READY(s) < 0) return false;
        const void* data = PyUnicode_DATA(s);
        const std::size_t n = (std::size_t)PyUnicode_GET_LENGTH(s);
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: w.text((const std::uint8_t*)data, n); break;
            case PyUnicode_2BYTE_KIND: w.text((const std::uint16_t*)data, n); break;
            default: w.text((const std::uint32_t*)data, n); break;
        }
        return true;
    }

    bool key(PyObject* k) {
        if (PyUnicode_Check(k)) return text(k);
        try {
            w.text(std::string_view(key_of(k)));
        } catch (pyb::error_already_set& e) {
            e.restore();  // back to a plain Python error for our caller
            return false;
        }
        return true;
    }

    bool members(PyObject* d) {
        w.open('{');
        bool ok = each_member(d, [&](PyObject* k, PyObject* v) {
            w.item();
            if (!key(k)) return false;
            w.colon();
            return value(v);
        });
        if (!ok) return false;
        w.close('}');
        return true;
    }

    bool items(PyObject* l) {
        w.open('[');
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(l); ++i) {
            PyObject* e = PySequence_Fast_GET_ITEM(l, i);
            Py_INCREF(e);
            w.item();
            bool ok = value(e);
            Py_DECREF(e);
            if (!ok) return false;
        }
        w.close(']');
        return true;
    }
};

// The JSON file text of a Python value; throws the Python error (a circular
// value, nesting past the depth limit, a str() that raised).
// It is made in out's room (out's text replaced); out keeps whatever room
// the writing grew to, also when it fails.
inline void file_text_into(PyObject* o, std::string& out) {
    PyDump d(1);
    d.w.out.swap(out);
    d.w.out.clear();
    struct Back {
        std::string& made;
        std::string& out;
        ~Back() { made.swap(out); }
    } back{d.w.out, out};
    if (!d.value(o)) throw pyb::error_already_set();
}

// read_json and write_json for Python callers: the file work without the GIL.
inline pyb::object read_json_file(const std::string& path, pyb::object def) {
    std::optional<std::string_view> bytes;
    {
        pyb::gil_scoped_release rel;
        bytes = qm::common::read_json_view(path);
    }
    PyObject* v = bytes ? loads(*bytes) : nullptr;
    if (!v) {
        PyErr_Clear();  // like the interpreter's read_json, any failure gives the default
        return def;
    }
    return pyb::reinterpret_steal<pyb::object>(v);
}

inline void write_json_file(const std::string& path, pyb::handle data, bool secret) {
    qm::common::KeptText kept(qm::common::json_text_room());
    file_text_into(data.ptr(), kept.text);
    pyb::gil_scoped_release rel;
    qm::common::write_json_text(path, kept.text, secret);
}

}  // namespace qm::py
