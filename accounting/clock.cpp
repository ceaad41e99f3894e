// clock.cpp: the wall clock behind accounting, replaceable by front ends and tests.
#include "accounting/clock.h"

#include <ctime>

namespace trafcast {

std::int64_t system_clock_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

clockfn clock_now = system_clock_now;

}  // namespace trafcast
