// hook.h: what one counted frame changed, told to whoever a front end sets listening (the
// metrics file). The core writes only its four files; anything else it is not told of.
#pragma once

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

// Called at the end of packet_save when a second closed or a tick fired; null: nobody listens.
extern eventsfn on_events;

}  // namespace trafcast
