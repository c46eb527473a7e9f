// Python edge of qm_procs: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_common/php.hpp"
#include "qm_procs/autoscale.hpp"
#include "qm_procs/files.hpp"
#include "qm_procs/fronts.hpp"
#include "qm_procs/names.hpp"
#include "qm_procs/scheduler.hpp"
#include "qm_procs/status.hpp"
#include "qm_procs/unit_text.hpp"
#include "qm_procs/units.hpp"
#include "qm_procs/worker_record.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;

namespace {
using nogil = pyb::call_guard<pyb::gil_scoped_release>;
namespace P = qm::procs;
namespace C = qm::common;

// The native functions take the PHP version as a string, while Python may pass it as another JSON
// value. The bindings below that take php convert it here. This runs with the GIL released, which
// is fine because a Json holds no Python object.
std::string tag(const Json& php) { return C::php_tag(php); }

using qm::py::write_back;

// w and low_counts arrive as Python dicts rather than Json, because what autoscale changes in them
// must reach the caller's own objects. The function therefore works in three steps: copy the dicts
// while holding the GIL, scale on the copies without it, then write the copies back with the GIL
// held again.
pyb::object py_autoscale(const Json& site, const Json& a, const std::string& user, const Json& php, const Json& wid,
                         pyb::dict w, pyb::dict low_counts) {
    // Both copies must be made before the GIL is released, since reading a Python dict needs it.
    // From here to write_back the dicts themselves are not touched.
    Json wj = qm::py::from_python(w.ptr()), cj = qm::py::from_python(low_counts.ptr());
    std::optional<long long> r;
    // Holds a failure until the dicts are updated, as rethrowing at once would skip write_back.
    std::exception_ptr failed;
    {
        // Lives until the end of this block, so the GIL is back before write_back runs.
        pyb::gil_scoped_release rel;
        try {
            // tag is called inside the try as well, so a PHP value it refuses takes the same way
            // out as a failure of autoscale.
            r = P::autoscale(site, a, user, tag(php), wid, wj, cj);
        } catch (...) {
            failed = std::current_exception();
        }
    }
    // Written back before the rethrow, so changes autoscale made ahead of a failure still reach
    // the caller.
    write_back(w, wj);
    write_back(low_counts, cj);
    if (failed) std::rethrow_exception(failed);
    // Tests whether there is a value, not whether it is nonzero: a result of 0 reaches Python as
    // 0, and None means that autoscale returned no number.
    if (r) return pyb::int_(*r);
    return pyb::none();
}

}  // namespace

PYBIND11_MODULE(qm_procs, m) {
    qm::py::install_translators();
    // The module object is dropped, as loading it is what counts. If qm_apps cannot be imported,
    // the import of qm_procs fails here too.
    pyb::module_::import("qm_apps");
    pyb::object re_compile = pyb::module_::import("re").attr("compile");

    // --- the worker record ---
    m.attr("CRON_DIR") = P::CRON_DIR();
    // The attributes of this module are values taken once at import. Rebinding one from Python
    // does not change the native side: cron_file, for instance, calls CRON_DIR() itself.
    m.attr("UNITS_V") = P::UNITS_V;
    m.attr("KINDS") = P::KINDS();
    m.attr("OCTANE_SERVERS") = P::OCTANE_SERVERS();
    m.attr("PORT_BASE") = P::PORT_BASE;
    m.attr("WORKER_DEFAULTS") = P::WORKER_DEFAULTS();
    // Python gets compiled pattern objects, not strings. A pattern that Python's re cannot read
    // would make the import fail.
    m.attr("QUEUE_RE") = re_compile(P::QUEUE_RE);
    m.attr("CONN_RE") = re_compile(P::CONN_RE);
    m.attr("EXT_DIR") = P::EXT_DIR();
    m.attr("OCTANE_FP_SCRIPT") = P::OCTANE_FP_SCRIPT();
    // With nogil, pybind11 converts the arguments before the guard releases the GIL and the result
    // after it is taken back. A function bound this way must not touch Python objects in its body.
    m.def("clean_worker", &P::clean_worker, "raw"_a, "old"_a = pyb::none(), "st"_a = pyb::none(),
          "site_id"_a = pyb::none(), "wid"_a = pyb::none(), nogil());
    m.def("_used_ports", &P::used_ports, "st"_a, "except_site"_a = pyb::none(), "except_wid"_a = pyb::none(), nogil());
    m.def("_b", &P::b, "v"_a, nogil());
    m.def("json_copy", &P::json_copy, "x"_a, nogil());

    // --- names, paths, generated files ---
    m.def("unit_base", &P::unit_base, "site_id"_a, "wid"_a, nogil());
    m.def("unit_file", &P::unit_file, "site_id"_a, "wid"_a, nogil());
    m.def("cron_file", &P::cron_file, "site_id"_a, nogil());
    m.def("log_dir", &P::log_dir, "site_id"_a, nogil());
    m.def("worker_log", &P::worker_log, "site_id"_a, "wid"_a, nogil());
    m.def("schedule_log", &P::schedule_log, "site_id"_a, nogil());
    m.def("schedule_stamp", &P::schedule_stamp, "site_id"_a, nogil());
    // The default mode is octal, so Python sees 0644 as 420 (6*64 + 4*8 + 4). Callers have to pass
    // 0o644, not 644.
    m.def("_write_if_changed", [](const std::string& path, const std::string& text, unsigned mode) {
        return P::write_if_changed(path, text, (mode_t)mode);
    }, "path"_a, "text"_a, "mode"_a = 0644, nogil());
    m.def("ensure_slice", &P::ensure_slice, nogil());

    // --- command line, launcher, unit text ---
    m.def("worker_argv", [](const Json& php, const Json& w) { return P::worker_argv(tag(php), w); },
          "php"_a, "w"_a, nogil());
    // Not a pure text function like worker_argv: the call also brings the shared launcher script
    // up to date on disk.
    m.def("octane_frankenphp_cmd", [](const Json& php, const Json& w, const std::string& home, const Json& site_id,
                                      const Json& wid) { return P::octane_frankenphp_cmd(tag(php), w, home, site_id, wid); },
          "php"_a, "w"_a, "home"_a, "site_id"_a, "wid"_a, nogil());
    m.def("worker_unit_text", [](const Json& site, const std::string& d, const std::string& user, const Json& php,
                                 const Json& wid, const Json& w) { return P::worker_unit_text(site, d, user, tag(php), wid, w); },
          "site"_a, "d"_a, "user"_a, "php"_a, "wid"_a, "w"_a, nogil());

    // --- scheduler ---
    m.def("cron_text", [](const Json& site, const std::string& d, const std::string& user, const Json& php) {
        return P::cron_text(site, d, user, tag(php));
    }, "site"_a, "d"_a, "user"_a, "php"_a, nogil());
    m.def("apply_scheduler", [](const Json& site, const std::string& d, const std::string& user, const Json& php,
                                const Json& enabled) { P::apply_scheduler(site, d, user, tag(php), enabled); },
          "site"_a, "d"_a, "user"_a, "php"_a, "enabled"_a, nogil());
    m.def("scheduler_status", &P::scheduler_status, "site_id"_a, "enabled"_a, nogil());

    // --- worker units ---
    m.def("instances", &P::instances, "site_id"_a, "wid"_a, nogil());
    m.def("apply_worker", [](const Json& site, const std::string& d, const std::string& user, const Json& php,
                             const Json& wid, const Json& w, const Json& restart) {
        // restart is taken as Json and judged by truthy here, because apply_worker wants a plain
        // bool. Left out, it counts as true.
        P::apply_worker(site, d, user, tag(php), wid, w, qm::text::truthy(restart));
    }, "site"_a, "d"_a, "user"_a, "php"_a, "wid"_a, "w"_a, "restart"_a = true, nogil());
    m.def("remove_worker", &P::remove_worker, "site_id"_a, "wid"_a, nogil());
    m.def("restart_workers", &P::restart_workers, "site_id"_a, "workers"_a, nogil());
    m.def("apply_app", [](const Json& site, const Json& a, const std::string& user, const Json& php, const Json& restart) {
        P::apply_app(site, a, user, tag(php), qm::text::truthy(restart));
    }, "site"_a, "a"_a, "user"_a, "php"_a, "restart"_a = true, nogil());
    m.def("remove_app", &P::remove_app, "site_id"_a, "a"_a, nogil());

    // --- worker status ---
    m.def("worker_status", &P::worker_status, "site_id"_a, "wid"_a, "w"_a, nogil());

    // --- queue backlog and auto-scaling ---
    m.def("queue_size", [](const Json& site, const std::string& d, const std::string& user, const Json& php,
                           const Json& w) { return P::queue_size(site, d, user, tag(php), w); },
          "site"_a, "d"_a, "user"_a, "php"_a, "w"_a, nogil());
    // Bound without nogil on purpose: py_autoscale reads and writes Python dicts and releases the
    // GIL itself around the native call. Adding the guard would run those dict accesses without
    // the GIL.
    m.def("autoscale", &py_autoscale, "site"_a, "a"_a, "user"_a, "php"_a, "wid"_a, "w"_a, "low_counts"_a);
    m.attr("AUTOSCALE_FILE") = P::counters_file();
    m.def("load_counters", &P::load_counters, nogil());
    m.def("save_counters", &P::save_counters, "counts"_a, nogil());

    // --- nginx fronts for Reverb and Octane ---
    m.attr("OCTANE_MARKER") = P::OCTANE_MARKER;
    m.def("ext_conf_path", &P::ext_conf_path, "site"_a, nogil());
    // Python gets the form without undo; the variant that hands back an undo function stays
    // native.
    m.def("ensure_ext_include", &P::ensure_ext_include, "site"_a, nogil());
    m.def("apply_nginx", &P::apply_nginx, "site"_a, "a"_a, nogil());
}
