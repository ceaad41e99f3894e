// clock.h: the one place trafcast learns what time it is. Accounting reads whole wall-clock
// seconds through `clock_now`; the live program leaves it on the system clock, the replay points
// it at the capture timestamps, and tests drive it by hand.
#pragma once

#include <cstdint>

namespace trafcast {

using clockfn = std::int64_t (*)();

std::int64_t system_clock_now();  // the C library's time()

extern clockfn clock_now;

}  // namespace trafcast
