// Python edge of site users, the PHP wrappers and the toolchain probes.
// Included only by qm_common/module.cpp.
#pragma once
#include "qm_common/php.hpp"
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
inline pyb::tuple py_run_as(const std::string& user, std::vector<std::string> argv,
                            std::optional<std::string> cwd, const Json& php, Json timeout, pyb::object out,
                            std::optional<std::string> input, Json extra_env) {
    C::RunAsOpts o;
    o.timeout = std::move(timeout);
    o.extra_env = std::move(extra_env);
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
