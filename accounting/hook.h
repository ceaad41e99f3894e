// hook.h: what one counted frame changed for a station, told to the listeners the front end
// added to that station (its metrics figures, its hourly history). The core writes only the
// station's four files; anything else it is not told of.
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

// Adds the listener `fn` with its `context` at the end of the station's list; from the next
// frame on it is told every frame's events, after the listeners added before it. False, and
// the list unchanged, when it is full (max_listeners), `fn` is null or already listening with
// that context.
bool add_listener(station& s, listenfn fn, void* context);
// Takes the listener off the station's list, the others keeping their order; false when it was
// not on it.
bool remove_listener(station& s, listenfn fn, void* context);

// Tells every listener of the station, in the order added. Called at the end of packet_save
// when a second closed or a tick fired.
void tell_listeners(const station& s, const frame_events& events);

}  // namespace trafcast
