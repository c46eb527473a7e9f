/*
 * Each call reads the clock once, then scales that single reading to its unit.
 */
#include "clock.hpp"

#include <time.h>

namespace qm::common {

static timespec wall() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

double now_f() {
    const timespec ts = wall();
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

long long now_s() { return (long long)wall().tv_sec; }

long long now_ns() {
    const timespec ts = wall();
    // Integer arithmetic keeps every nanosecond, which now_f's double cannot.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace qm::common
