// clock.cpp: the system clock behind a run's clock once the capture is over.
#include "accounting/clock.h"

#include <ctime>

namespace trafcast {

std::int64_t system_clock_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace trafcast
