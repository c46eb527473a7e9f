// Python edge of qm_tick: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"
#include "qm_tick/log_cut.hpp"
#include "qm_tick/upkeep.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;
namespace K = qm::tick;

namespace {
using nogil = pyb::call_guard<pyb::gil_scoped_release>;

void py_merge(const Json& st, pyb::dict st2, const std::vector<std::string>& dropped) {
    Json j = qm::py::from_python(st2.ptr());
    {
        pyb::gil_scoped_release rel;
        K::merge(st, j, dropped);
    }
    qm::py::write_back(st2, j);
}

}  // namespace

PYBIND11_MODULE(qm_tick, m) {
    qm::py::install_translators();
    pyb::module_::import("qm_procs");
    pyb::module_::import("qm_jobs");
    pyb::module_::import("qm_monitor");

    m.def("main", &K::main, nogil());
    m.def("_run", &K::run, nogil());
    m.def("_merge", &py_merge, "st"_a, "st2"_a, "dropped"_a);
    m.def("_cut", &K::cut, "path"_a, "max_bytes"_a, "keep"_a = K::KEEP, nogil());
}
