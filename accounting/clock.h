// clock.h: the one place trafcast learns what time it is. Accounting reads whole wall-clock
// seconds through `clock_now`; both front ends point it at the capture timestamp of the frame
// being handled (the second it arrived in), and tests drive it by hand.
#pragma once

#include <cstdint>

namespace trafcast {

using clockfn = std::int64_t (*)();

std::int64_t system_clock_now();  // the C library's time()

extern clockfn clock_now;

// The front ends' clock: the capture timestamp, in whole seconds, of the frame being handled,
// which the capture callback sets before it classifies the frame.
extern std::int64_t frame_second;
std::int64_t frame_clock();

}  // namespace trafcast
