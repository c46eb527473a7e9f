// Python edge of qm_apps: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_apps/py/apps_edge.hpp"
#include "qm_apps/py/probes_edge.hpp"
#include "qm_apps/env_file.hpp"
#include "qm_apps/env_history.hpp"
#include "qm_apps/env_save.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;

namespace {
using nogil = pyb::call_guard<pyb::gil_scoped_release>;
}  // namespace

// Builds the qm_apps module for Python: constants are set as attributes and functions are bound
// under the names Python calls. Plain C++ functions are bound with nogil, which lets go of the GIL
// only for the call itself; arguments are converted before it and results after it, so code bound
// that way must not touch Python objects. Lambdas stand where an argument needs adapting first,
// and the py_ functions are bound without the guard.
PYBIND11_MODULE(qm_apps, m) {
    qm::py::install_translators();

    // --- app record, lookup, context, discovery, web root ---
    pyb::module_::import("qm_common");  // installs the panel host
    m.attr("DEFAULT_SCRIPT") = qm::apps::DEFAULT_SCRIPT;
    m.def("new_record", &qm::apps::new_record, "site"_a, "d"_a, "created_by"_a, nogil());
    // Without nogil, so py_get_app is entered with the GIL held, as code handling Python objects
    // needs.
    m.def("get_app", &qm::py::apps::py_get_app, "st"_a, "site_id"_a);
    m.def("app_ctx", &qm::py::apps::py_app_ctx, "st"_a, "site_id"_a);
    m.def("find_app_dir", &qm::apps::find_app_dir, "site"_a, nogil());
    m.def("candidates", &qm::py::apps::py_candidates, "st"_a);
    m.def("laravel_version", &qm::apps::laravel_version, "d"_a, nogil());
    m.def("is_down", &qm::apps::is_down, "d"_a, nogil());
    m.def("set_web_root", &qm::py::apps::py_set_web_root, "site"_a, "d"_a, "rec"_a);
    m.def("restore_web_root", &qm::apps::restore_web_root, "site"_a, "rec"_a, nogil());

    // --- .env text and history ---
    m.def("read_env", [](const Json& d) -> std::optional<std::string> {
        if (!d.is_string()) return std::nullopt;   // os.path.join would fail: no file
        return qm::apps::read_env(d.get_ref<const std::string&>());
    }, "d"_a, nogil());
    // None counts as an empty text, so the result of read_env can be passed on even when there is
    // no file.
    m.def("env_get", [](std::optional<std::string> text, const std::string& key) {
        return qm::apps::env_get(text.value_or(""), key);
    }, "text"_a, "key"_a, nogil());
    // Takes value as a raw Python object, so nogil can't be used here: the GIL is needed until v
    // is built.
    m.def("env_set", [](const std::string& text, const std::string& key, pyb::object value) {
        // str(value), as the interpreter writes it, before the GIL goes
        const Json v = PyUnicode_Check(value.ptr()) ? Json(qm::py::utf8_of(value.ptr()))
                                                    : Json(qm::py::str_text(value.ptr()));
        // Released by hand from here on; it is taken back when the lambda returns, before the
        // result becomes a Python string.
        pyb::gil_scoped_release rel;
        return qm::apps::env_set(text, key, v);
    }, "text"_a, "key"_a, "value"_a);
    m.def("env_warnings", &qm::apps::env_warnings, "text"_a, nogil());
    m.def("env_history_dir", &qm::apps::env_history_dir, "site_id"_a, nogil());
    m.def("env_versions", &qm::apps::env_versions, "site_id"_a, nogil());
    m.def("env_version_text", &qm::apps::env_version_text, "site_id"_a, "vid"_a, nogil());
    m.def("save_env", &qm::apps::save_env, "st"_a, "site_id"_a, "text"_a, "user"_a, nogil());

    // --- permissions, requirement probes, git access ---
    namespace A = qm::apps;
    namespace PB = qm::py::probes;
    m.def("fix_permissions", &A::fix_permissions, "d"_a, "user"_a, nogil());
    m.def("ensure_log_dir", &A::ensure_log_dir, "site_id"_a, "user"_a, nogil());
    // Evaluated once, while the module is being imported; Python then sees that value, not a fresh
    // call.
    m.attr("LARAVEL_EXTS") = A::LARAVEL_EXTS();
    m.attr("CORE") = A::CORE();
    m.attr("AAPANEL_EXT") = PB::aapanel_ext();
    m.def("_min_php", &A::min_php, "constraint"_a, nogil());
    // php_tag is applied here because A::php_modules takes the tag, not the value Python passes.
    m.def("php_modules", [](const Json& php) { return A::php_modules(qm::common::php_tag(php)); }, "php"_a, nogil());
    m.def("disabled_functions", [](const Json& php) { return A::disabled_functions(qm::common::php_tag(php)); },
          "php"_a, nogil());
    m.def("_missing_exts", &PB::py_missing_exts, "need"_a, "mods"_a);
    m.def("_checks_ok", &A::checks_ok, "checks"_a, nogil());
    // A d that is no string is checked as an empty path, where read_env would answer None.
    m.def("requirements", [](const Json& d, const Json& php) {
        return A::requirements(d.is_string() ? d.get<std::string>() : "", qm::common::php_tag(php));
    }, "d"_a, "php"_a, nogil());
    m.def("ext_install_script", &A::ext_install_script, "php"_a, "exts"_a, "logf"_a, nogil());
    // Compiled from the same texts check_repo and check_branch use, but those refuse more: "a..b"
    // matches BRANCH_RE and is still turned down by check_branch.
    m.attr("REPO_RE") = PB::compiled(A::REPO_RE_TEXT);
    m.attr("BRANCH_RE") = PB::compiled(A::BRANCH_RE_TEXT);
    m.def("key_path", &A::key_path, "user"_a, "site_id"_a, nogil());
    m.def("git_env", &A::git_env, "user"_a, "site_id"_a, nogil());
    // The default is repeated because a binding does not see the one in the C++ declaration;
    // without create a missing key gives "".
    m.def("deploy_key", &A::deploy_key, "user"_a, "site_id"_a, "create"_a = false, nogil());
    // Waits for four git commands, each with a 30 second timeout; with the GIL released other
    // Python threads go on meanwhile.
    m.def("git_info", [](const std::string& d, const std::string& user, const Json& php) {
        return A::git_info(d, user, qm::common::php_tag(php));
    }, "d"_a, "user"_a, "php"_a, nogil());
    m.def("check_repo", &A::check_repo, "url"_a, nogil());
    // None is accepted by both checks: check_repo then returns "", check_branch "main".
    m.def("check_branch", &A::check_branch, "b"_a, nogil());
}
