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

std::atomic<bool> station_heard{false};

// Sleeps `seconds` whole seconds, through any interruption.
void sleep_seconds(long seconds) {
    timespec left{seconds, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace

void got_station_frame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    tally_station_frame(bytes, header->caplen, header->len, *reinterpret_cast<const bool*>(user));
}

void note_counted_frame(const station& s) {
    // The capture thread's own copy spares every later frame the atomic store.
    static bool noted = false;
    if (noted || s.starttime == 0) return;
    noted = true;
    station_heard.store(true, std::memory_order_relaxed);
}

void* station_hint(void* hint) {
    sleep_seconds(station_hint_seconds);
    if (!station_heard.load(std::memory_order_relaxed) && loop.load())
        std::fputs(static_cast<const char*>(hint), stderr);
    return nullptr;
}

void* stations_timer(void* seconds) {
    sleep_seconds(*static_cast<const long*>(seconds));
    request_quit();
    return nullptr;
}

}  // namespace trafcast
