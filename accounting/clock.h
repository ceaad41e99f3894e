// clock.h: the one place trafcast learns what time it is. A run has one clock, which every
// station of the run reads: both front ends set it to the capture second of the frame being
// handled (the second it arrived in), and tests drive it by hand.
#pragma once

#include <cstdint>

namespace trafcast {

using clockfn = std::int64_t (*)();

std::int64_t system_clock_now();  // the C library's time()

// Whole wall-clock seconds as the analysis reads them.
struct run_clock {
    std::int64_t second = 0;  // the capture second of the frame being handled
    clockfn read = nullptr;   // when set, asked instead of `second` (the system clock, a test's)
};

inline std::int64_t clock_now(const run_clock& clock) {
    return clock.read != nullptr ? clock.read() : clock.second;
}

}  // namespace trafcast
