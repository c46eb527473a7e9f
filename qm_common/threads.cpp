/*
 * Blocks all signals in the caller before creating the thread, because a new thread inherits its
 * creator's mask, then restores the caller's mask, also on failure.
 */
#include "threads.hpp"

#include <pthread.h>

namespace qm::common {

std::thread quiet_thread(std::function<void()> body, sigset_t* caller_mask) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    if (caller_mask) *caller_mask = old;
    std::thread t;
    try {
        t = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

}  // namespace qm::common
