// estimation.cpp: the prediction of the coming moving average. From the current SMA, its change
// since the previous indicator record, %K and the Bollinger deviation it forms an extrapolation
// and rule estimates, measures the earlier predictions against the SMA now reached, and reports
// all of it on the console and in "data.txt" and "estim.txt".
#include <cmath>

#include "accounting/numeric.h"
#include "accounting/output.h"
#include "accounting/series.h"

namespace trafcast {
namespace {

enum class k_band { low, middle, high };

k_band k_band_of(std::int32_t k) {
    return k <= 20 ? k_band::low : k < 80 ? k_band::middle : k_band::high;
}

// Plain rule: follow the SMA's change at the bottom of the range, hold it in the middle,
// expect a fall at the top.
std::int32_t plain_rule(std::int32_t sma, double d, std::int32_t k) {
    switch (k_band_of(k)) {
        case k_band::low:
            return to_int(to_double(sma) + d);
        case k_band::middle:
            return sma;
        case k_band::high:
            break;
    }
    return to_int(to_double(sma) - std::fabs(d));
}

// Volatility rule: the same, with the change scaled by the relative deviation r.
std::int32_t volatility_rule(std::int32_t sma, double d, double r, std::int32_t k) {
    switch (k_band_of(k)) {
        case k_band::low: {
            const double t = 1.0 - r;
            const double u = d * t;
            return to_int(to_double(sma) + u);
        }
        case k_band::middle:
            return sma;
        case k_band::high:
            break;
    }
    const double t = r + 1.0;
    const double u = std::fabs(d) * t;
    return to_int(to_double(sma) - u);
}

// Percent of the SMA by which an earlier prediction missed it. The difference and its hundredfold
// are formed in 64 bits, so large misses keep their true size.
double percent_error(std::int32_t predicted, std::int32_t sma) {
    std::int64_t miss = std::int64_t{predicted} - sma;
    if (miss < 0) miss = -miss;
    return to_double(miss * 100) / to_double(sma);
}

// Mean of two estimates, truncated toward zero; the sum is formed in 64 bits.
std::int32_t mean_of(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>((std::int64_t{a} + b) / 2);
}

struct direction_estimates {
    std::int32_t sma, prevsma, sd, k, prevk;
    std::int32_t extr = 0, kest = 0, pkest = 0, kvest = 0, pkvest = 0;
};

void estimate(direction_estimates& dir) {
    const double d = to_double(std::int64_t{dir.sma} - dir.prevsma);
    const double r = to_double(dir.sd) / to_double(dir.sma);
    dir.extr = to_int(to_double(dir.sma) + d);
    dir.kest = plain_rule(dir.sma, d, dir.k);
    dir.pkest = plain_rule(dir.sma, d, dir.prevk);
    dir.kvest = volatility_rule(dir.sma, d, r, dir.k);
    dir.pkvest = volatility_rule(dir.sma, d, r, dir.prevk);
}

void write_data_line(station& s, std::int32_t key) {
    const trendind& o = s.oscdata;
    linebuf line;
    for (std::int32_t v :
         {key, o.kupl, o.kdwn, o.dupl, o.ddwn, o.smaupl, o.smadwn, o.emaupl, o.emadwn, o.sdupl,
          o.sddwn, o.bandhiupl, o.bandhidwn, o.bandloupl, o.bandlodwn})
        put_field(line, v);
    append_line(s.out, "data.txt", line);
}

void write_estim_line(station& s, std::int32_t key) {
    const trendind& o = s.oscdata;
    linebuf line;
    put_field(line, key);
    put_field(line, o.smaupl);
    put_field(line, o.smadwn);
    put_field(line, o.extrupl);
    put_field(line, o.extrdwn);
    put_field(line, o.extrerrupl);
    put_field(line, o.extrerrdwn);
    put_field(line, o.kavgupl);
    put_field(line, o.kavgdwn);
    put_field(line, o.kavgerrupl);
    put_field(line, o.kavgerrdwn);
    put_field(line, o.kvavgupl);
    put_field(line, o.kvavgdwn);
    put_field(line, o.kvavgerrupl);
    put_field(line, o.kvavgerrdwn);
    put_field(line, o.estupl);
    put_field(line, o.estdwn);
    put_field(line, o.esterrupl);
    put_field(line, o.esterrdwn);
    append_line(s.out, "estim.txt", line);
}

}  // namespace

void estimation(station& s, std::int32_t idx) {
    const std::int32_t chunkint = s.config->chunkint;
    const std::int32_t key = wmul(idx, chunkint);
    trendind& oscdata = s.oscdata;
    trendseries& trenddata = s.trenddata;

    // The previous record: the first one from the previous boundary on. On the first call, and
    // on the first after boundaries without a tick, that is this tick's own Bollinger copy. With a
    // negative chunk length the previous boundary lies above this one; the tick's own copy stands
    // in then, as on a first call.
    auto trendit = trenddata.lower_bound(wmul(wsub(idx, 1), chunkint));
    if (trendit == trenddata.end()) trendit = trenddata.lower_bound(key);
    const trendind prev = trendit != trenddata.end() ? trendit->second : oscdata;

    direction_estimates upl{oscdata.smaupl, prev.smaupl, oscdata.sdupl, oscdata.kupl, prev.kupl};
    direction_estimates dwn{oscdata.smadwn, prev.smadwn, oscdata.sddwn, oscdata.kdwn, prev.kdwn};
    estimate(upl);
    estimate(dwn);
    oscdata.extrupl = upl.extr;
    oscdata.extrdwn = dwn.extr;
    oscdata.kestupl = upl.kest;
    oscdata.kestdwn = dwn.kest;
    oscdata.pkestupl = upl.pkest;
    oscdata.pkestdwn = dwn.pkest;
    oscdata.kvestupl = upl.kvest;
    oscdata.kvestdwn = dwn.kvest;
    oscdata.pkvestupl = upl.pkvest;
    oscdata.pkvestdwn = dwn.pkvest;

    // How far the predictions of the previous record were from the SMA reached now.
    oscdata.extrerrupl = percent_error(prev.extrupl, oscdata.smaupl);
    oscdata.extrerrdwn = percent_error(prev.extrdwn, oscdata.smadwn);
    oscdata.kavgerrupl = percent_error(prev.kavgupl, oscdata.smaupl);
    oscdata.kavgerrdwn = percent_error(prev.kavgdwn, oscdata.smadwn);
    oscdata.kvavgerrupl = percent_error(prev.kvavgupl, oscdata.smaupl);
    oscdata.kvavgerrdwn = percent_error(prev.kvavgdwn, oscdata.smadwn);
    oscdata.esterrupl = percent_error(prev.estupl, oscdata.smaupl);
    oscdata.esterrdwn = percent_error(prev.estdwn, oscdata.smadwn);

    oscdata.kavgupl = mean_of(oscdata.kestupl, oscdata.pkestupl);
    oscdata.kavgdwn = mean_of(oscdata.kestdwn, oscdata.pkestdwn);
    oscdata.kvavgupl = mean_of(oscdata.kvestupl, oscdata.pkvestupl);
    oscdata.kvavgdwn = mean_of(oscdata.kvestdwn, oscdata.pkvestdwn);
    oscdata.estupl = mean_of(oscdata.extrupl, oscdata.kvavgupl);
    oscdata.estdwn = mean_of(oscdata.extrdwn, oscdata.kvavgdwn);

    // Closes the console line the chunk tick opened.
    put_console(s.out, "SMA %d extrapolace %d odhad %d\n", oscdata.smadwn, oscdata.extrdwn,
                oscdata.estdwn);
    flush_console(s.out);

    trenddata.insert({key, oscdata});
    write_data_line(s, key);
    write_estim_line(s, key);
}

}  // namespace trafcast
