// subintmavg.cpp: simple and exponential moving averages of the chunk means over the newest
// `stochint` chunks. The exponential average weights the window oldest first and carries on
// from the average stored at the oldest chunk of the window.
#include <cmath>

#include "accounting/numeric.h"
#include "accounting/series.h"

namespace trafcast {

void subintmavg(station& s, std::int32_t b) {
    const double alpha = 2.0 / to_double(wadd(wmul(2, s.config->stochint), 1));
    const double keep = 1.0 - alpha;
    const std::int32_t start = wadd(b, s.config->chunkint);

    // 64-bit sums: a window of means near the int limit still averages to its true value.
    std::int64_t sumupl = 0, sumdwn = 0;
    double wupl = 0.0, wdwn = 0.0;
    double j = 1.0;
    for (auto subit = s.subcapdata.lower_bound(start); subit != s.subcapdata.end(); ++subit) {
        const subrange& chunk = subit->second;
        sumupl += chunk.avgupl;
        sumdwn += chunk.avgdwn;
        const double weight = std::pow(keep, j - 1.0);
        wupl = wupl + to_double(chunk.avgupl) * weight;
        wdwn = wdwn + to_double(chunk.avgdwn) * weight;
        j = j + 1.0;
    }
    const double n = j - 1.0;

    double pupl = 0.0, pdwn = 0.0;
    auto trendit = s.trenddata.lower_bound(start);
    if (trendit != s.trenddata.end()) {
        pupl = to_double(trendit->second.emaupl);
        pdwn = to_double(trendit->second.emadwn);
    }

    const double carry = std::pow(keep, j);
    const double eupl = wupl * alpha + carry * pupl;
    const double edwn = wdwn * alpha + carry * pdwn;

    // An empty window divides 0 by 0: not a number, which converts to 0.
    trendind& oscdata = s.oscdata;
    oscdata.smaupl = to_int(to_double(sumupl) / n);
    oscdata.smadwn = to_int(to_double(sumdwn) / n);
    oscdata.emaupl = to_int(eupl);
    oscdata.emadwn = to_int(edwn);
}

}  // namespace trafcast
