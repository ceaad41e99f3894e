// series.h: the state of trafcast's analysis, one `station` object per station watched, and the
// entry point of every analysis step, each taking the station it works on. Everything below
// `accounting/` includes this header and nothing above it, so the tick scheduler can call the
// indicator and estimation steps without depending on their folders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "accounting/clock.h"
#include "accounting/output.h"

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

// The run settings, set once from the command line before the first frame and only read
// afterwards; every station of a run refers to the same.
struct settings {
    std::int32_t chunkint = 10;  // chunk length in seconds (never 0)
    std::int32_t mavgint = 0;    // chunks from the start to the first moving-average tick
    std::int32_t stochint = 0;   // %K period in chunks; also the moving-average window
    std::int32_t stochintd = 0;  // %D period in multiples of stochint (never 0)
    std::int32_t bollint = 0;    // Bollinger period in chunks
    // Seconds of history kept beyond the farthest any window reaches back, so that a wall clock
    // set back by up to this much still finds every record; negative keeps every record.
    std::int32_t slacksec = 3600;
    bool ipv6 = false;  // whether the stations' IPv6 frames count too (--ipv6)
};

struct station;
struct frame_events;  // accounting/hook.h

// A listener: told, after each counted frame that closed a second or fired a tick, what that
// frame changed for the station; `context` is its own state, given when it was added.
using listenfn = void (*)(void* context, const station& s, const frame_events& events);
struct listener {
    listenfn fn = nullptr;
    void* context = nullptr;
};

// The most listeners one station has at once: a fixed list, so telling them allocates nothing.
inline constexpr std::size_t max_listeners = 4;

// One watched station: everything the analysis knows of it. The front end makes one per station
// (or at a station's first frame) and the steps below work on it alone; no two stations share
// anything but the settings and the clock, both read-only here. Not copied: listeners and the
// front end hold on to it.
struct station {
    station(const settings& run_settings, const run_clock& run_time)
        : config(&run_settings), clock(&run_time) {}
    station(const station&) = delete;
    station& operator=(const station&) = delete;
    station(station&&) = default;
    station& operator=(station&&) = default;

    // What every counted frame touches comes first, so that it takes few cache lines.
    const settings* config;  // the run's settings
    const run_clock* clock;  // the run's clock
    std::uint8_t mac[6]{};   // the station's address: frames to it are upload, from it download

    // Clock and tick state of per-second accounting.
    std::int32_t starttime = 0;  // wall-clock second of the first counted frame; 0 before it
    std::int32_t livesec = 0;    // offset of the second being accumulated
    std::int32_t uplsecsum = 0;  // upload bytes of livesec so far
    std::int32_t dwnsecsum = 0;  // download bytes of livesec so far
    std::int32_t chint = 0;      // wall-clock second of the next chunk tick
    std::int32_t secto = 0;      // stochastic ticks fired
    std::int32_t sect = 0;       // moving-average ticks fired

    // Run totals for the metrics file, 64-bit so that months of traffic fit: each counted frame
    // once (unlike the seconds, where the frame that closes one counts in both), and the frames
    // the classifier refused for their IPv4 header length.
    std::uint64_t uplframes = 0, dwnframes = 0;  // counted frames per direction
    std::uint64_t uplbytes = 0, dwnbytes = 0;    // their bytes as counted (total length + 14)
    std::uint64_t badhdrframes = 0;              // frames with a header length below 20 bytes
    std::uint64_t v6frames = 0, v6bytes = 0;     // of the counted frames, the IPv6 ones (--ipv6)
    std::uint64_t badv6frames = 0;               // EtherType IPv6, version not 6 (--ipv6)

    // Ticks fired in the run, for monitoring; a late tick (fired after a due second without a
    // counted frame) counts in both its kind's total and its late count.
    std::uint64_t chunkticks = 0;      // chunk ticks fired
    std::uint64_t stochticks = 0;      // stochastic ticks fired
    std::uint64_t mavgticks = 0;       // moving-average ticks fired
    std::uint64_t latechunkticks = 0;  // chunk ticks that fired late
    std::uint64_t latestochticks = 0;  // stochastic ticks that fired late
    std::uint64_t latemavgticks = 0;   // moving-average ticks that fired late

    output_place out;  // its files' directory and bound, unwritable files, console label

    // Series, in the order they are constructed; destroyed in reverse.
    capseries capdata;      // closed seconds, keyed by the offset of the next counted second
    subseries subcapdata;   // chunk records, keyed by the chunk tick's offset
    trendseries trenddata;  // indicator snapshots, keyed by the moving-average tick's offset

    trendind oscdata{};  // working indicator record; each step owns its fields

    // The listeners told after each counted frame that changed something, in the order added
    // (accounting/hook.h adds and removes them).
    std::array<listener, max_listeners> listeners{};
    std::size_t listening = 0;
};

// The steps of the pipeline, in the order a frame reaches them; each works on one station.
void packet_save(station& s, std::int32_t bytes, bool upload);  // accounting/packet_save.cpp
void chunker(station& s, std::int32_t t);                       // accounting/chunker.cpp
void stochosc(station& s, std::int32_t n);                      // indicators/stochosc.cpp
void subintmavg(station& s, std::int32_t b);                    // indicators/subintmavg.cpp
void bollinger(station& s, std::int32_t n);                     // indicators/bollinger.cpp
void estimation(station& s, std::int32_t idx);                  // estimation/estimation.cpp

// Drops the records no later step can read any more: keys below `newest` less the reach of
// the windows and the settings' `slacksec`. Called as each second closes.
void prune_series(station& s, std::int32_t newest);  // accounting/prune_series.cpp

}  // namespace trafcast
