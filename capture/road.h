// road.h: the one way in for a frame. Whatever the front end (live or a file) and whatever the
// mode (stations watched, --stations, --all-stations), the capture callback stamps the frame's
// capture second on the run's clock, counts it for the drain after a quit, and hands it to a
// short fixed list of frame sinks, in the order added: the stations' accounting, the station
// tally of --stations, the hint for a silent station. A new use of the frames is a sink here,
// never a second callback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "accounting/clock.h"

namespace trafcast {

// A sink: told every frame the capture delivers, its first `caplen` bytes of `wirelen` on the
// wire; `context` is the sink's own state.
using sinkfn = void (*)(void* context, const std::uint8_t* frame, std::uint32_t caplen,
                        std::uint32_t wirelen);
struct sink {
    sinkfn fn = nullptr;
    void* context = nullptr;
};

// The most sinks a run has: a fixed list, so handing a frame on allocates nothing.
inline constexpr std::size_t max_sinks = 4;

struct frame_road {
    explicit frame_road(run_clock& run_time) : clock(&run_time) {}
    run_clock* clock;                 // the run's clock, set to each frame's capture second
    std::uint64_t handed = 0;         // frames handed on since the capture began
    std::uint32_t queued_before = 0;  // what the capture's counters said then (capture/drain.h)
    // Of the frames handed on, those the kernel had queued before the counting began: the
    // first ones, stamped no later than `counted_from_us`, at most `old_left` more of them.
    std::uint64_t handed_old = 0;
    std::uint32_t old_left = 0;
    std::int64_t counted_from_us = 0;
    std::array<sink, max_sinks> sinks{};
    std::size_t sinking = 0;
};

// Adds a sink at the end of the road's list; false when the list is full or `fn` is null.
inline bool add_sink(frame_road& road, sinkfn fn, void* context) {
    if (fn == nullptr || road.sinking == max_sinks) return false;
    road.sinks[road.sinking++] = sink{fn, context};
    return true;
}

// One frame along the road: its capture second (the kernel stamps a frame when it arrives;
// libpcap may hand it over up to a read timeout later, and it still counts in its own second),
// the count, then every sink in turn.
inline void pass_frame(frame_road& road, std::int64_t second, const std::uint8_t* frame,
                       std::uint32_t caplen, std::uint32_t wirelen) {
    road.clock->second = second;
    ++road.handed;
    for (std::size_t i = 0; i < road.sinking; ++i)
        road.sinks[i].fn(road.sinks[i].context, frame, caplen, wirelen);
}

}  // namespace trafcast
