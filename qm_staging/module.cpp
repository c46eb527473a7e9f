// Python edge of qm_staging: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_staging/auth.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
namespace S = qm::staging;

namespace {
using nogil = pyb::call_guard<pyb::gil_scoped_release>;
}  // namespace

PYBIND11_MODULE(qm_staging, m) {
    qm::py::install_translators();
    pyb::module_::import("qm_common");

    m.attr("HTPASS") = S::HTPASS();
    m.def("conf_path", &S::conf_path, "site"_a, nogil());
    m.def("apply_auth", &S::apply_auth, "site"_a, "user"_a, "password"_a, nogil());
    m.def("remove_auth", &S::remove_auth, "site"_a, nogil());
    m.def("auth_on", &S::auth_on, "site"_a, nogil());
    m.def("auth_user", &S::auth_user, "site"_a, nogil());
    m.def("new_password", &S::new_password, nogil());
}
