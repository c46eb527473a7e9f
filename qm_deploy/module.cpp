// Python edge of qm_deploy: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_deploy/convert.hpp"
#include "qm_deploy/health.hpp"
#include "qm_deploy/mirror.hpp"
#include "qm_deploy/php_reload.hpp"
#include "qm_deploy/releases.hpp"
#include "qm_deploy/settings.hpp"
#include "qm_deploy/shared_links.hpp"
#include "qm_deploy/snapshots.hpp"
#include "qm_deploy/user_ini.hpp"
#include "qm_common/php.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace D = qm::deploy;

namespace {

using nogil = pyb::call_guard<pyb::gil_scoped_release>;

// A progress callback of one text argument, called with the GIL held; None
// (or any false value) gives none.
D::Say say_of(const pyb::object& fn) {
    // An empty Say is what callees test for: health_probe skips its progress lines then.
    if (fn.is_none() || !pyb::bool_(fn)) return nullptr;
    // The object sits behind a shared pointer, so copying the Say copies only that pointer. A copy
    // made while the GIL is released therefore touches no Python reference count.
    auto held = std::make_shared<pyb::object>(fn);
    return [held](const std::string& line) {
        // The caller runs without the GIL, so it is taken for this one line and given back
        // afterwards, also when the callback raises.
        pyb::gil_scoped_acquire acq;
        (*held)(pyb::reinterpret_steal<pyb::object>(qm::py::str_of(line)));
    };
}

// Puts the changed value back into the very dict or list the caller passed,
// keeping the objects that did not change type.
void write_back(pyb::handle target, const Json& value) {
    // Dict against object and list against array are changed in place; for any other pair the
    // target is left untouched.
    if (PyDict_Check(target.ptr()) && value.is_object()) {
        pyb::dict d = pyb::reinterpret_borrow<pyb::dict>(target);
        // Keys are collected first, because a dict must not lose entries while it is being
        // iterated. Keys that are not text go as well, since a JSON object cannot hold them.
        std::vector<pyb::object> gone;
        for (auto item : d)
            if (!PyUnicode_Check(item.first.ptr()) || !value.contains(qm::py::utf8_of(item.first.ptr())))
                gone.push_back(pyb::reinterpret_borrow<pyb::object>(item.first));
        for (auto& k : gone) PyDict_DelItem(d.ptr(), k.ptr());
        for (auto it = value.begin(); it != value.end(); ++it) {
            pyb::str k(it.key());
            // A borrowed reference: d keeps the old value alive while write_back descends into it.
            // Null means that the key is new.
            PyObject* old = PyDict_GetItem(d.ptr(), k.ptr());
            if (old && ((PyDict_Check(old) && it->is_object()) || (PyList_Check(old) && it->is_array()))) {
                write_back(old, *it);
            } else {
                // New keys, plain values and values that changed between dict and list get a fresh
                // object.
                pyb::object v = pyb::reinterpret_steal<pyb::object>(qm::py::to_python(*it));
                if (!v) throw pyb::error_already_set();
                d[k] = v;
            }
        }
    } else if (PyList_Check(target.ptr()) && value.is_array()) {
        // The list itself stays the same object, but its items are all new: a dict the caller took
        // out of it earlier is no longer part of it.
        pyb::object v = pyb::reinterpret_steal<pyb::object>(qm::py::to_python(value));
        if (!v) throw pyb::error_already_set();
        // The slice covers the whole list whatever its length, so a shorter or longer value
        // resizes it in place.
        if (PyList_SetSlice(target.ptr(), 0, PY_SSIZE_T_MAX, v.ptr()) != 0) throw pyb::error_already_set();
    }
}

// history_add works on a JSON copy, so its result has to be written back. Both conversions need
// the GIL and only the work between them runs without it. When history_add throws, write_back is
// not reached and the caller's object stays as it was.
void py_history_add(pyb::object st, const Json& sid, const Json& rec, long long keep) {
    Json j = qm::py::from_python(st.ptr());
    {
        pyb::gil_scoped_release rel;
        D::history_add(j, sid, rec, keep);
    }
    write_back(st, j);
}

// The inner block ends before make_tuple, which builds Python objects and needs the GIL. A nogil
// guard on the binding would not do, since say_of touches Python as well.
pyb::tuple py_health_check(const Json& site, const Json& cfg, pyb::object say) {
    D::Say s = say_of(say);
    std::pair<bool, std::string> r;
    {
        pyb::gil_scoped_release rel;
        r = D::health_check(site, cfg, s);
    }
    return pyb::make_tuple(r.first, r.second);
}

std::optional<std::string> py_snapshot(const Json& site_id, const Json& d, pyb::object say) {
    D::Say s = say_of(say);
    // The result is a plain C++ value that pybind11 converts after the return, so the release may
    // last to the end. It must stay below say_of: s is then destroyed after rel, with the GIL held
    // again, when it may drop the last reference to the callback.
    pyb::gil_scoped_release rel;
    return D::snapshot(site_id, d, s);
}

std::optional<std::string> py_restore(const Json& site_id, const Json& d, const Json& sid_name, pyb::object say) {
    D::Say s = say_of(say);
    pyb::gil_scoped_release rel;
    return D::restore_snapshot(site_id, d, sid_name, s);
}

// mirror_fetch's step runner: a Python callable such as qm_jobs.step, called
// with the GIL held as step(job, user, argv, cwd, php, timeout=, extra_env=).
std::string py_mirror_fetch(pyb::object step, const Json& job, const std::string& user, const Json& site,
                            const Json& php, const std::string& repo, const Json& genv) {
    auto held = std::make_shared<pyb::object>(step);
    D::StepFn fn = [held](const Json& j, const std::string& u, const std::vector<std::string>& argv,
                          const std::string& cwd, const std::string& p, const Json& timeout, const Json& env,
                          const std::optional<std::string>& show) {
        // Held for the whole step, as both the argument conversions and the call need it. show is
        // not handed on; mirror_fetch gives nullopt in each of its calls.
        pyb::gil_scoped_acquire acq;
        auto py = [](const Json& v) { return pyb::reinterpret_steal<pyb::object>(qm::py::to_python(v)); };
        pyb::list args;
        for (const auto& a : argv) args.append(pyb::reinterpret_steal<pyb::object>(qm::py::str_of(a)));
        (*held)(py(j), u, args, cwd, p, "timeout"_a = py(timeout), "extra_env"_a = py(env));
    };
    // The Python step receives this tag as its php argument, not the value the caller passed.
    const std::string tag = qm::common::php_tag(php);
    pyb::gil_scoped_release rel;
    return D::mirror_fetch(fn, job, user, site, tag, repo, genv);
}

// Python gets the short form only: the commit hook, the stopping question and Undone are not
// offered here, nor by py_unconvert.
std::string py_convert(const Json& site, const Json& a, const std::string& user, const Json& php, pyb::object say) {
    D::Say s = say_of(say);
    pyb::gil_scoped_release rel;
    return D::convert(site, a, user, php, s);
}

void py_unconvert(const Json& site, const Json& a, const std::string& user, pyb::object say) {
    D::Say s = say_of(say);
    pyb::gil_scoped_release rel;
    D::unconvert(site, a, user, s);
}

}  // namespace

// Bindings with nogil have their arguments converted before the guard and their results after it,
// so only the C++ work runs without the GIL. Functions that take a Python callback or change a
// Python object go through the py_ wrappers, which release it themselves; adding nogil to those
// would break them.
PYBIND11_MODULE(qm_deploy, m) {
    qm::py::install_translators();
    pyb::module_::import("qm_common");   // installs the panel host
    pyb::module_::import("qm_apps");

    // constants
    m.attr("KEEP_DEFAULT") = D::KEEP_DEFAULT;
    m.attr("SNAP_KEEP") = D::SNAP_KEEP;
    m.attr("SNAPS") = D::SNAPS();
    // A Python pattern object made from the same text that is_release_name matches with, so both
    // sides accept names by one rule.
    m.attr("REL_RE") = pyb::module_::import("re").attr("compile")(D::REL_RE_TEXT);
    m.attr("DEFAULT_RELEASE_SCRIPT") = D::DEFAULT_RELEASE_SCRIPT;

    // releases layout and switch
    m.def("is_releases", &D::is_releases, "a"_a, nogil());
    m.def("paths", &D::release_paths, "site"_a, nogil());
    m.def("releases", &D::releases, "site"_a, nogil());
    m.def("current_release", &D::current_release, "site"_a, nogil());
    // The lambda leaves the owner argument at its default; a bare function pointer would lose that
    // default and demand the argument from Python.
    m.def("switch", [](const Json& site, const std::string& name) { D::switch_release(site, name); }, "site"_a,
          "name"_a, nogil());
    // A missing name arrives as null, which remove_release turns into an empty text before its
    // name check.
    m.def("remove_release", &D::remove_release, "site"_a, "name"_a = Json(nullptr), nogil());
    m.def("_chattr", &D::chattr, "flag"_a, "path"_a, nogil());

    // the bare mirror
    m.def("mirror_fetch", &py_mirror_fetch, "step"_a, "job"_a, "user"_a, "site"_a, "php"_a, "repo"_a, "genv"_a);
    m.def("commit_info", [](const std::string& user, const Json& site, const Json& php, const std::string& ref,
                            const Json& genv) {
        auto r = D::commit_info(user, site, qm::common::php_tag(php), ref, genv);
        return std::make_tuple(r.first, r.second);
    }, "user"_a, "site"_a, "php"_a, "ref"_a, "genv"_a, nogil());

    // deploy settings and history
    m.def("history_add", &py_history_add, "st"_a, "sid"_a, "rec"_a, "keep"_a = 30);

    // activating a release
    m.def("link_shared", static_cast<void (*)(const std::string&, const std::string&)>(&D::link_shared), "rel"_a,
          "user"_a, nogil());
    m.def("open_basedir_ini", &D::open_basedir_ini, "site"_a, nogil());
    m.def("place_user_ini", &D::place_user_ini, "site"_a, "rel_dir"_a, nogil());
    m.def("reload_php", [](const Json& site, const Json& php) { D::reload_php(site, qm::common::php_tag(php)); },
          "site"_a, "php"_a, nogil());
    m.def("health_check", &py_health_check, "site"_a, "cfg"_a, "say"_a);

    // converting between the layouts
    m.def("convert", &py_convert, "site"_a, "a"_a, "user"_a, "php"_a, "say"_a);
    m.def("unconvert", &py_unconvert, "site"_a, "a"_a, "user"_a, "say"_a);

    // database snapshots
    m.def("snap_dir", &D::snap_dir, "site_id"_a, nogil());
    m.def("snapshots", &D::snapshots, "site_id"_a, nogil());
    m.def("app_db", &D::app_db, "d"_a, nogil());
    m.def("_mysql_cnf", &D::mysql_cnf, nogil());
    m.def("snapshot", &py_snapshot, "site_id"_a, "d"_a, "say"_a = pyb::none());
    m.def("restore_snapshot", &py_restore, "site_id"_a, "d"_a, "sid_name"_a = Json(nullptr), "say"_a = pyb::none());
}
