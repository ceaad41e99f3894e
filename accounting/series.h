// series.h: the process-wide state of trafcast and the entry point of every analysis step.
// Everything below `accounting/` includes this header and nothing above it, so the tick
// scheduler can call the indicator and estimation steps without depending on their folders.
#pragma once

#include <cstdint>
#include <map>

namespace trafcast {

// One second of traffic, in bytes.
struct dualint {
    std::int32_t dwn;  // from the monitored station (download)
    std::int32_t upl;  // to the monitored station (upload)
};

// One chunk: per-second rates condensed over the seconds of the chunk.
struct subrange {
    std::int32_t lastupl, lastdwn;  // the chunk's last second
    std::int32_t minupl, mindwn;    // smallest second (from a 100000000 floor)
    std::int32_t maxupl, maxdwn;    // largest second
    std::int32_t avgupl, avgdwn;    // mean of the seconds that carried traffic
};

// One indicator record; `oscdata` is the working copy, `trenddata` keeps snapshots of it.
struct trendind {
    std::int32_t smaupl, smadwn;        // simple moving average of chunk means
    std::int32_t emaupl, emadwn;        // exponential moving average of chunk means
    std::int32_t kupl, kdwn;            // stochastic %K
    std::int32_t dupl, ddwn;            // stochastic %D
    double sqdevupl, sqdevdwn;          // squared deviation of the latest second from the SMA
    std::int32_t sdupl, sddwn;          // Bollinger standard deviation
    std::int32_t bandhiupl, bandhidwn;  // upper Bollinger band
    std::int32_t bandloupl, bandlodwn;  // lower Bollinger band
    std::int32_t extrupl, extrdwn;      // linear extrapolation of the SMA
    double extrerrupl, extrerrdwn;      // percent error of the earlier extrapolation
    std::int32_t kestupl, kestdwn;      // plain rule, current %K
    std::int32_t pkestupl, pkestdwn;    // plain rule, previous record's %K
    std::int32_t kvestupl, kvestdwn;    // volatility rule, current %K
    std::int32_t pkvestupl, pkvestdwn;  // volatility rule, previous record's %K
    std::int32_t kavgupl, kavgdwn;      // mean of the two plain-rule estimates
    std::int32_t kvavgupl, kvavgdwn;    // mean of the two volatility-rule estimates
    std::int32_t estupl, estdwn;        // final estimate
    double kavgerrupl, kavgerrdwn;      // percent error of the earlier plain-rule mean
    double kvavgerrupl, kvavgerrdwn;    // percent error of the earlier volatility-rule mean
    double esterrupl, esterrdwn;        // percent error of the earlier final estimate
};

// The series are keyed by second offset from the first counted frame. A multimap keeps equal
// keys in insertion order, lower_bound yields the first of them, erase(key) removes them all.
using capseries = std::multimap<std::int32_t, dualint>;
using subseries = std::multimap<std::int32_t, subrange>;
using trendseries = std::multimap<std::int32_t, trendind>;

// Run settings, set once from the command line.
extern std::int32_t chunkint;   // chunk length in seconds (never 0)
extern std::int32_t mavgint;    // chunks from the start to the first moving-average tick
extern std::int32_t stochint;   // %K period in chunks; also the moving-average window
extern std::int32_t stochintd;  // %D period in multiples of stochint (never 0)
extern std::int32_t bollint;    // Bollinger period in chunks

// Series, in the order they are constructed; destroyed in reverse.
extern capseries capdata;      // closed seconds, keyed by the offset of the next counted second
extern subseries subcapdata;   // chunk records, keyed by the chunk tick's offset
extern trendseries trenddata;  // indicator snapshots, keyed by the moving-average tick's offset

extern trendind oscdata;  // working indicator record; each step owns its fields

// Seconds of history kept beyond the farthest any window reaches back, so that a wall clock set
// back by up to this much still finds every record; negative keeps every record for the run.
extern std::int32_t slacksec;

// Clock and tick state of per-second accounting.
extern std::int32_t starttime;  // wall-clock second of the first counted frame; 0 before it
extern std::int32_t livesec;    // offset of the second being accumulated
extern std::int32_t uplsecsum;  // upload bytes of livesec so far
extern std::int32_t dwnsecsum;  // download bytes of livesec so far
extern std::int32_t chint;      // wall-clock second of the next chunk tick
extern std::int32_t secto;      // stochastic ticks fired
extern std::int32_t sect;       // moving-average ticks fired

// Ticks fired in the run, for monitoring; a late tick (fired after a due second without a
// counted frame) counts in both its kind's total and its late count.
extern std::uint64_t chunkticks;      // chunk ticks fired
extern std::uint64_t stochticks;      // stochastic ticks fired
extern std::uint64_t mavgticks;       // moving-average ticks fired
extern std::uint64_t latechunkticks;  // chunk ticks that fired late
extern std::uint64_t latestochticks;  // stochastic ticks that fired late
extern std::uint64_t latemavgticks;   // moving-average ticks that fired late

// Run totals for the metrics file, 64-bit so that months of traffic fit: each counted frame
// once (unlike the seconds, where the frame that closes one counts in both), and the frames the
// classifier refused for their IPv4 header length.
extern std::uint64_t uplframes, dwnframes;  // counted frames per direction
extern std::uint64_t uplbytes, dwnbytes;    // their bytes as counted (total length + 14)
extern std::uint64_t badhdrframes;          // frames with a header length below 20 bytes
extern std::uint64_t v6frames, v6bytes;     // of the counted frames, the IPv6 ones (--ipv6)
extern std::uint64_t badv6frames;           // EtherType IPv6, version not 6 (--ipv6)

// Back to the state of a fresh process: settings at their defaults (chunkint 10, the others 0),
// series empty, oscdata, the clock state and the tick counts zero. Front ends and tests start from
// here.
void reset_state();

// The steps of the pipeline, in the order a frame reaches them.
void packet_save(std::int32_t bytes, bool upload);  // accounting/packet_save.cpp
void chunker(std::int32_t t);                       // accounting/chunker.cpp
void stochosc(std::int32_t n);                      // indicators/stochosc.cpp
void subintmavg(std::int32_t b);                    // indicators/subintmavg.cpp
void bollinger(std::int32_t n);                     // indicators/bollinger.cpp
void estimation(std::int32_t idx);                  // estimation/estimation.cpp

// Drops the records no later step can read any more: keys below `newest` less the reach of
// the windows and `slacksec`. Called as each second closes.
void prune_series(std::int32_t newest);  // accounting/prune_series.cpp

}  // namespace trafcast
