// Python edge of qm_jobs: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"

#include "qm_common/php.hpp"
#include "qm_jobs/create.hpp"
#include "qm_jobs/db_copy.hpp"
#include "qm_jobs/deploy_jobs.hpp"
#include "qm_jobs/release_job.hpp"
#include "qm_jobs/listing.hpp"
#include "qm_jobs/log_read.hpp"
#include "qm_jobs/runner.hpp"
#include "qm_jobs/staging_env.hpp"
#include "qm_jobs/start.hpp"
#include "qm_jobs/step.hpp"
#include "qm_jobs/store.hpp"
#include "qm_jobs/tree_copy.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace J = qm::jobs;

namespace {
using nogil = pyb::call_guard<pyb::gil_scoped_release>;

// Executed as Python source inside the module, so JobError is an ordinary Python class and
// handlers for RuntimeError catch it too.
const char* JOB_ERROR_SRC = R"(
class JobError(RuntimeError):
    """An expected job failure: its text is shown without a traceback."""
)";

// _copy_db's progress callback: one text, called with the GIL held.
void py_copy_db(const std::string& src_db, const std::string& dst_db, pyb::object say_) {
    // Copies of the lambda share this pointer, so copying the callback while the GIL is released
    // touches no Python reference count.
    auto held = std::make_shared<pyb::object>(say_);
    auto say = [held](const std::string& line) {
        // copy_db runs with the GIL released, so each line takes it back before a Python string is
        // built and the callback is called.
        pyb::gil_scoped_acquire acq;
        (*held)(pyb::reinterpret_steal<pyb::object>(qm::py::str_of(line)));
    };
    // Declared last, so it is destroyed first: the GIL is held again before say and held drop the
    // Python reference, also when copy_db throws.
    pyb::gil_scoped_release rel;
    J::copy_db(src_db, dst_db, say);
}

pyb::tuple py_prod_source(pyb::dict st, const Json& prod_sid) {
    // The dict is turned into Json while the GIL is still held; the work below then reads no
    // Python object.
    Json sj = qm::py::from_python(st.ptr());
    std::tuple<Json, Json, std::string> r;
    {
        // This inner scope ends before make_tuple, which creates Python objects and needs the GIL
        // back.
        pyb::gil_scoped_release rel;
        r = J::prod_source(sj, prod_sid);
    }
    return pyb::make_tuple(std::get<0>(r), std::get<1>(r), std::get<2>(r));
}

}  // namespace

PYBIND11_MODULE(qm_jobs, m) {
    // The imports after this call run at load time, so a sibling module that cannot be imported
    // makes the import of qm_jobs fail, not a later call.
    qm::py::install_translators();
    pyb::module_::import("qm_common");
    pyb::module_::import("qm_apps");
    pyb::module_::import("qm_procs");
    pyb::module_::import("qm_deploy");

    // --- job store ---
    qm::py::exec_in_module(m, JOB_ERROR_SRC);
    m.attr("TYPES") = J::TYPES();
    // Compiled from the same pattern text that log_text uses to strip its output.
    m.attr("ANSI") = pyb::module_::import("re").attr("compile")(J::ANSI_RE);
    // With the nogil guard pybind11 converts the arguments before the GIL is released and the
    // result after it is back, so only the C++ function runs without it.
    m.def("_jpath", &J::jpath, "jid"_a, nogil());
    m.def("_lpath", &J::lpath, "jid"_a, nogil());
    m.def("valid_id", &J::valid_id, "jid"_a, nogil());
    m.def("get", &J::get, "jid"_a, nogil());
    m.def("_save", &J::save, "job"_a, nogil());
    m.def("say", &J::say, "jid"_a, "msg"_a, nogil());
    m.def("alive", &J::alive, "job"_a, nogil());

    // --- starting, running, stopping ---
    m.def("start", &J::start, "jtype"_a, "site_id"_a = pyb::none(), "params"_a = pyb::none(),
          "title"_a = pyb::none(), nogil());
    m.def("run", &J::run, "jid"_a, nogil());
    m.def("cancel", &J::cancel, "jid"_a, nogil());
    // php arrives as Json because php_tag turns it into the tag inside the guarded call, where no
    // Python object may be touched.
    m.def("step", [](const Json& job, const std::string& user, const std::vector<std::string>& argv,
                     const std::string& cwd, const Json& php, const Json& timeout, const Json& extra_env,
                     const std::optional<std::string>& show) {
        J::step(job, user, argv, cwd, qm::common::php_tag(php), timeout, extra_env, show);
    }, "job"_a, "user"_a, "argv"_a, "cwd"_a, "php"_a, "timeout"_a = 1800, "extra_env"_a = pyb::none(),
          "show"_a = pyb::none(), nogil());

    // --- deploys ---
    m.def("_run_script", [](const Json& job, const std::string& user, const std::string& cwd, const Json& php,
                            const Json& script, const Json& genv) {
        J::run_script(job, user, cwd, qm::common::php_tag(php), script, genv);
    }, "job"_a, "user"_a, "cwd"_a, "php"_a, "script"_a, "genv"_a, nogil());
    m.def("_pre_migrate", [](const Json& job, const Json& a, const Json& site, const std::string& cwd,
                             const std::string& user, const Json& php, const Json& script) {
        return J::pre_migrate(job, a, site, cwd, user, qm::common::php_tag(php), script);
    }, "job"_a, "a"_a, "site"_a, "cwd"_a, "user"_a, "php"_a, "script"_a, nogil());

    // do_release calls these same two functions, so a Python caller and the release job write the
    // same kind of record.
    m.def("_release_failed", &J::record_release_failure, "site"_a, "rec"_a, nogil());
    m.def("_release_done", &J::record_release_success, "job"_a, "site"_a, "name"_a, "short"_a, "t0"_a, "rec"_a,
          nogil());

    // --- the create job's move of its fetched project ---
    m.def("_move_into_place", [](const std::string& d) { J::move_into_place(d); }, "d"_a, nogil());

    // --- staging copies ---
    m.def("_prod_source", &py_prod_source, "st"_a, "prod_sid"_a);
    m.def("_staging_env", &J::staging_env, "text"_a, "url"_a, "db"_a, nogil());
    m.def("_copy_tree", &J::copy_tree, "src"_a, "dst"_a, "user"_a, "skip_top"_a = std::vector<std::string>(),
          "src_in_app"_a = "", nogil());
    // No nogil guard here: py_copy_db receives a Python object and has to store it before it
    // releases the GIL itself.
    m.def("_copy_db", &py_copy_db, "src_db"_a, "dst_db"_a, "say_"_a);

    // --- listing, clean-up, log ---
    m.def("listing", &J::listing, "limit"_a = 50, "site_id"_a = pyb::none(), nogil());
    m.def("running_for", &J::running_for, "site_id"_a, nogil());
    m.def("cleanup", &J::cleanup, "keep_days"_a = 30, nogil());
    // The pair becomes a Python tuple, whose second item is the offset to pass at the next poll.
    m.def("log_text", &J::log_text, "jid"_a, "offset"_a = 0, nogil());
}
