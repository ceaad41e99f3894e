// clock.cpp: the wall clock behind accounting, replaceable by front ends and tests.
#include "accounting/clock.h"

#include <ctime>

namespace trafcast {

std::int64_t system_clock_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

clockfn clock_now = system_clock_now;

std::int64_t frame_second = 0;

std::int64_t frame_clock() {
    return frame_second;
}

}  // namespace trafcast
