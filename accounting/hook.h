// hook.h: what one counted frame changed, told to the listeners a front end adds (the metrics
// file; more may come). The core writes only its four files; anything else it is not told of.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accounting/series.h"

namespace trafcast {

struct frame_events {
    bool closed = false;        // a second closed; `second` holds its totals
    dualint second{};           // as written to "alltrafic.txt"
    bool chunk = false;         // chunker stored a record under `chunkkey`
    std::int32_t chunkkey = 0;  // the offset chunker was given
    bool stoch = false;         // stochosc ran
    bool mavg = false;          // subintmavg, bollinger and estimation ran
};

using eventsfn = void (*)(const frame_events& events);

// The most listeners heard at once: a fixed list, so telling them allocates nothing.
inline constexpr std::size_t max_listeners = 4;

// Adds `listener` at the end of the list; from the next frame on it is told every frame's
// events, after the listeners added before it. False, and the list unchanged, when it is full,
// `listener` is null or already listening.
bool add_listener(eventsfn listener);
// Takes `listener` off the list, the others keeping their order; false when it was not on it.
bool remove_listener(eventsfn listener);

// Called at the end of packet_save when a second closed or a tick fired; null while nobody
// listens. The list above sets it: it tells every listener in the order added.
extern eventsfn on_events;

}  // namespace trafcast
