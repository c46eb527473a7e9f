// Python edge of file permissions, the PHP requirement probes and git access.
// Included only by qm_apps/module.cpp.
#pragma once
#include <set>

#include "qm_apps/git.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_apps/requirements.hpp"
#include "qm_common/php.hpp"
#include "qm_common/py/edge.hpp"

namespace qm::py::probes {
namespace A = qm::apps;
namespace C = qm::common;

// Names of any iterable of texts (a set, frozenset, list, dict keys).
inline std::set<std::string> name_set(const pyb::iterable& it) {
    std::set<std::string> out;
    for (auto h : it) out.insert(str_text(h.ptr()));
    return out;
}

inline std::set<std::string> py_missing_exts(const pyb::iterable& need, const pyb::iterable& mods) {
    std::set<std::string> n = name_set(need), m = name_set(mods);
    pyb::gil_scoped_release rel;
    return A::missing_exts(n, m);
}

inline pyb::dict aapanel_ext() {
    pyb::dict d;
    for (const auto& [k, v] : A::AAPANEL_EXT()) d[pyb::str(k)] = v;
    return d;
}

inline pyb::object compiled(const char* pattern) {
    return pyb::module_::import("re").attr("compile")(pattern);
}

}  // namespace qm::py::probes
