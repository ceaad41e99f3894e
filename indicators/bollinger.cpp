// bollinger.cpp: Bollinger bands. The squared deviation of the newest second from the moving
// average is kept in the indicator series; the standard deviation comes from the squared
// deviations of the last `bollint` chunks and sets the bands at SMA plus and minus it.
#include <cmath>

#include "accounting/numeric.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

// The deviation is formed in 64 bits and squared in double, so it is exact for any two ints.
double squared_deviation(std::int32_t last, std::int32_t sma) {
    const double d = to_double(std::int64_t{last} - sma);
    return d * d;
}

}  // namespace

void bollinger(station& s, std::int32_t n) {
    const std::int32_t chunkint = s.config->chunkint;
    const std::int32_t key = wmul(n, chunkint);
    const std::int32_t start = wmul(wadd(wsub(n, s.config->bollint), 1), chunkint);
    trendind& oscdata = s.oscdata;
    trendseries& trenddata = s.trenddata;

    oscdata.sqdevupl = oscdata.sqdevdwn = 0.0;
    oscdata.sdupl = oscdata.sddwn = 0;

    // A moving-average tick before the first chunk (mavgint 0) finds no chunk at its boundary:
    // its last second counts 0.
    std::int32_t lastupl = 0, lastdwn = 0;
    if (auto subit = s.subcapdata.lower_bound(key); subit != s.subcapdata.end()) {
        lastupl = subit->second.lastupl;
        lastdwn = subit->second.lastdwn;
    }
    oscdata.sqdevupl = squared_deviation(lastupl, oscdata.smaupl);
    oscdata.sqdevdwn = squared_deviation(lastdwn, oscdata.smadwn);

    // The provisional record puts this tick's deviation into the walk below.
    trenddata.insert({key, oscdata});

    double sumupl = 0.0, sumdwn = 0.0;
    std::int32_t count = 1;
    for (auto trendit = trenddata.lower_bound(start); trendit != trenddata.end(); ++trendit) {
        sumupl += trendit->second.sqdevupl;
        sumdwn += trendit->second.sqdevdwn;
        count = wadd(count, 1);
    }
    oscdata.sdupl = to_int(std::ceil(std::sqrt(sumupl / to_double(count))));
    oscdata.sddwn = to_int(std::ceil(std::sqrt(sumdwn / to_double(count))));

    // The bands are 32-bit fields: next to the int limits they saturate instead of wrapping.
    oscdata.bandhiupl = saturate(std::int64_t{oscdata.smaupl} + oscdata.sdupl);
    oscdata.bandhidwn = saturate(std::int64_t{oscdata.smadwn} + oscdata.sddwn);
    oscdata.bandloupl = saturate(std::int64_t{oscdata.smaupl} - oscdata.sdupl);
    oscdata.bandlodwn = saturate(std::int64_t{oscdata.smadwn} - oscdata.sddwn);

    trenddata.erase(key);
    trenddata.insert({key, oscdata});
}

}  // namespace trafcast
