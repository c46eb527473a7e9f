#include "monitor_step.hpp"

#include <stdexcept>

namespace qm::tick {

void monitor_app(Json& st, const Json& site, Json& a, const std::string& user, const std::string& php) {
    throw std::runtime_error("the monitor run is not available in this build");
}

}  // namespace qm::tick
