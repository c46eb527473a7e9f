// Python edge of site users, the PHP wrappers and the toolchain probes.
// Included only by qm_common/module.cpp.
#pragma once
#include "qm_common/php.hpp"
#include "qm_common/py/args_edge.hpp"
#include "qm_common/py/edge.hpp"
#include "qm_common/toolchain.hpp"
#include "qm_common/users.hpp"

namespace qm::py::users {
namespace C = qm::common;

inline pyb::tuple py_user_ids(const std::string& user) {
    C::UserIds ids;
    {
        pyb::gil_scoped_release rel;
        ids = C::user_ids(user);
    }
    return pyb::make_tuple(ids.uid, ids.gid);
}

// `out` is an open file (anything with fileno()): what Python buffered in it
// goes out first, so the log keeps the order of writing.
inline pyb::tuple py_run_as(const std::string& user, pyb::object argv_obj, pyb::object cwd_obj, const Json& php,
                            pyb::object timeout, pyb::object out, std::optional<std::string> input,
                            pyb::object extra_env) {
    C::RunAsOpts o;
    std::vector<std::string> argv = args::argv_of(argv_obj);
    std::optional<std::string> cwd = args::cwd_of(cwd_obj);
    o.extra_env = args::env_of(extra_env);
    o.timeout = args::timeout_of(timeout);
    if (!out.is_none()) {
        if (pyb::hasattr(out, "flush")) out.attr("flush")();
        o.out_fd = pyb::isinstance<pyb::int_>(out) ? out.cast<int>() : out.attr("fileno")().cast<int>();
    } else {
        o.input = std::move(input);
    }
    C::CommandResult r;
    {
        pyb::gil_scoped_release rel;
        r = C::run_as(user, argv, cwd, C::php_tag(php), o);
    }
    return pyb::make_tuple(r.code, r.out, r.err);
}

}  // namespace qm::py::users
