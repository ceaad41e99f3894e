// stochosc.cpp: the stochastic oscillator. %K places the last second of the newest chunk in the
// range of the last `stochint` chunks; %D averages %K over the indicator records of the last
// `stochint` x `stochintd` chunks, the current %K included through a temporary record.
#include <cmath>

#include "accounting/numeric.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

// Where `last` lies between `low` and `high`, in percent, rounded up. Differences are taken in
// 64 bits: they are exact whatever the 32-bit values are.
std::int32_t percent_k(std::int32_t last, std::int32_t low, std::int32_t high) {
    const std::int64_t rise = std::int64_t{last} - low;
    const std::int64_t range = std::int64_t{high} - low;
    if (range == 0) return 0;  // a flat window
    return to_int(std::ceil(to_double(rise) / to_double(range) * 100.0));
}

}  // namespace

void stochosc(station& s, std::int32_t n) {
    const std::int32_t chunkint = s.config->chunkint, stochint = s.config->stochint;
    trendind& oscdata = s.oscdata;
    trendseries& trenddata = s.trenddata;
    oscdata.kupl = oscdata.kdwn = oscdata.dupl = oscdata.ddwn = 0;

    const std::int32_t kstart = wmul(wadd(wsub(n, stochint), 1), chunkint);
    const std::int32_t dstart =
        wmul(wadd(wsub(n, wmul(stochint, s.config->stochintd)), 1), chunkint);
    std::int32_t running = wsub(kstart, chunkint);

    std::int32_t lastupl = 0, lastdwn = 0;
    std::int32_t minupl = 100000000, mindwn = 100000000;
    std::int32_t maxupl = 0, maxdwn = 0;
    for (auto subit = s.subcapdata.lower_bound(kstart); subit != s.subcapdata.end(); ++subit) {
        const subrange& chunk = subit->second;
        lastupl = chunk.lastupl;
        lastdwn = chunk.lastdwn;
        if (chunk.minupl < minupl) minupl = chunk.minupl;
        if (chunk.mindwn < mindwn) mindwn = chunk.mindwn;
        if (chunk.maxupl > maxupl) maxupl = chunk.maxupl;
        if (chunk.maxdwn > maxdwn) maxdwn = chunk.maxdwn;
        running = wadd(running, chunkint);
    }
    oscdata.kupl = percent_k(lastupl, minupl, maxupl);
    oscdata.kdwn = percent_k(lastdwn, mindwn, maxdwn);

    // The temporary record lets the %D walk see this tick's %K beside the stored ones.
    const auto temporary = trenddata.insert({running, oscdata});

    double sumupl = 0.0, sumdwn = 0.0;
    std::int32_t count = 0;
    for (auto trendit = trenddata.lower_bound(dstart); trendit != trenddata.end(); ++trendit) {
        sumupl += to_double(trendit->second.kupl);
        sumdwn += to_double(trendit->second.kdwn);
        count = wadd(count, 1);
    }
    if (count != 0) {
        oscdata.dupl = to_int(std::ceil(sumupl / to_double(count)));
        oscdata.ddwn = to_int(std::ceil(sumdwn / to_double(count)));
    }

    // Only the temporary record goes: when chunks are missing from the window the running key
    // ends below this boundary and may be an earlier tick's key, whose records must stay.
    trenddata.erase(temporary);
}

}  // namespace trafcast
