// Python edge of qm_apps: converts arguments and results, releases the GIL
// around the real work. The whole surface is listed in the block at the end.
#include "qm_common/py/edge.hpp"

namespace pyb = pybind11;
using namespace pybind11::literals;
using qm::Json;

namespace {
using nogil = pyb::call_guard<pyb::gil_scoped_release>;
}  // namespace

PYBIND11_MODULE(qm_apps, m) {
    qm::py::install_translators();

    // --- app record, lookup, context, discovery, web root ---

    // --- .env text and history ---

    // --- permissions, requirement probes, git access ---
}
