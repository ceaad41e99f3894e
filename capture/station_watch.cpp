// station_watch.cpp: helping the user find the station live: the one hint when the station
// sends nothing at first, and the timed capture of trafcast --stations.
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "accounting/series.h"
#include "capture/live.h"
#include "capture/stations.h"

namespace trafcast {
namespace {

// Sleeps `seconds` whole seconds, through any interruption.
void sleep_seconds(long seconds) {
    timespec left{seconds, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace

void hint_sink(void* context, const std::uint8_t*, std::uint32_t, std::uint32_t) {
    auto& hint = *static_cast<station_hint_state*>(context);
    // The capture thread's own copy spares every later frame the atomic store.
    if (hint.noted || hint.st->starttime == 0) return;
    hint.noted = true;
    hint.heard.store(true, std::memory_order_relaxed);
}

void* station_hint(void* context) {
    const auto& hint = *static_cast<const station_hint_state*>(context);
    sleep_seconds(station_hint_seconds);
    if (!hint.heard.load(std::memory_order_relaxed) && loop.load())
        std::fputs(hint.text.c_str(), stderr);
    return nullptr;
}

void* stations_timer(void* seconds) {
    sleep_seconds(*static_cast<const long*>(seconds));
    request_quit();
    return nullptr;
}

}  // namespace trafcast
