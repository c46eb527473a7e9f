// Built into make sanitize's libraries only. The sanitizer's runtime is
// preloaded into the interpreters that load them (QM_SANITIZER_PRELOAD names
// it); once loaded it has done its work there, and the programs those
// modules start (pgrep, nginx, chattr, PHP) must not inherit it: some of
// them deadlock beside it. An interpreter they start gets it back from the
// panel interpreter's wrapper script.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const char* s) {
    std::vector<std::string> out;
    std::stringstream in(s ? s : "");
    std::string part;
    while (std::getline(in, part, ':'))
        if (!part.empty()) out.push_back(part);
    return out;
}

__attribute__((constructor)) void drop_runtime_from_children() {
    const std::vector<std::string> runtime = split(std::getenv("QM_SANITIZER_PRELOAD"));
    if (runtime.empty()) return;
    std::string rest;
    for (const std::string& p : split(std::getenv("LD_PRELOAD"))) {
        bool ours = false;
        for (const std::string& r : runtime) ours = ours || p == r;
        if (!ours) rest += (rest.empty() ? "" : ":") + p;
    }
    if (rest.empty())
        ::unsetenv("LD_PRELOAD");
    else
        ::setenv("LD_PRELOAD", rest.c_str(), 1);
}

}  // namespace
