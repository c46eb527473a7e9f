// Helper threads of the system's own (the uptime probes' driver, the backlog
// readings' driver): signals stay with the caller's threads, which wait for them.
#pragma once
#include <signal.h>

#include <functional>
#include <thread>

#include "errors.hpp"

namespace qm::common {

// Starts body in a thread that blocks every signal; caller_mask, when given,
// gets the mask of the calling thread (which keeps it).
QM_API std::thread quiet_thread(std::function<void()> body, sigset_t* caller_mask = nullptr);

}  // namespace qm::common
