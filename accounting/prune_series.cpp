// prune_series.cpp: bounded memory for a run of any length. Every window and lookup of the
// analysis starts at a fixed distance below the key of the tick that reads it and walks up to
// the newest record, so records far enough below the newest second can never be read again.
#include <algorithm>

#include "accounting/numeric.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

// Beyond this reach the window arithmetic itself wraps around 32 bits; keep everything then.
constexpr std::int64_t max_reach = std::int64_t{1} << 30;

std::int64_t magnitude(std::int32_t v) {
    return v < 0 ? -std::int64_t{v} : std::int64_t{v};
}

// The farthest any step reads below its tick's key, with one chunk to spare: the chunk window
// (one chunk), the %K and moving-average windows (stochint chunks), the %D window (stochint x
// stochintd chunks), the Bollinger window (bollint chunks) and the previous record (one chunk).
std::int64_t reach(const settings& c) {
    const std::int64_t stoch = magnitude(c.stochint);
    const std::int64_t chunks =
        std::max({stoch * magnitude(c.stochintd), stoch, magnitude(c.bollint)});
    // Past max_reach nothing is pruned anyway; returning early keeps the product within 64 bits
    // (stochint x stochintd x chunkint reaches 2^93 at the int limits).
    if (chunks > max_reach) return max_reach + 1;
    return magnitude(c.chunkint) * (chunks + 2);
}

template <typename Series>
void drop_below(Series& series, std::int64_t floor) {
    auto end = series.begin();
    while (end != series.end() && end->first < floor) ++end;
    series.erase(series.begin(), end);
}

}  // namespace

void prune_series(station& s, std::int32_t newest) {
    const settings& c = *s.config;
    // With a negative chunk length the windows reach up from the tick's key to the newest
    // record, and a tick fires only when the clock is set back onto a due second below the
    // start, so any record may still be read: keep them all.
    if (c.slacksec < 0 || c.chunkint < 0) return;
    const std::int64_t distance = reach(c) + c.slacksec;
    if (distance > max_reach) return;
    const std::int64_t floor = std::int64_t{newest} - distance;
    if (floor <= int_min) return;
    drop_below(s.capdata, floor);
    drop_below(s.subcapdata, floor);
    drop_below(s.trenddata, floor);
}

}  // namespace trafcast
