/*
 * Builds the two reply objects; an error reply has no data key, so test status before reading
 * data.
 */
#include "frame.hpp"

namespace qm::api {

Request::~Request() = default;

Json ok(Json data, std::string msg) {
    Json r = Json::object();
    r["status"] = true;
    r["msg"] = std::move(msg);
    r["data"] = std::move(data);
    return r;
}

Json err(std::string msg) {
    Json r = Json::object();
    r["status"] = false;
    r["msg"] = std::move(msg);
    return r;
}

}  // namespace qm::api
