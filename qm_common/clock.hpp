// The wall clock every time stamp and age is taken from: CLOCK_REALTIME,
// what CPython's time.time() reads. time() reads the kernel's coarse clock,
// which can trail it by a tick, so a stamp made after a time.time() reading
// could carry the second before it.
#pragma once

#include "errors.hpp"

namespace qm::common {

// Seconds since the epoch, with their fraction.
QM_API double now_f();
// Whole seconds since the epoch (the fraction dropped, as int(time.time())).
QM_API long long now_s();
// Nanoseconds since the epoch.
QM_API long long now_ns();

}  // namespace qm::common
