// metrics.h: the listener behind the metrics file: trafcast's run as Prometheus metrics, for
// node_exporter's textfile collector. One file (`--metrics FILE`) is replaced whole whenever a
// second closes or a tick fires, so a reader sees the previous state or the new one and never a
// part of either.
#pragma once

#include <cstdint>
#include <string>

#include "accounting/hook.h"
#include "estimation/methods.h"
#include "forecast/forecast.h"

namespace trafcast {

// Direction indexes, as in methods.h.
inline constexpr int metrics_upl = upload, metrics_dwn = download;
// Tick kinds, in the order they fire within a second.
inline constexpr int tick_chunk = 0, tick_stoch = 1, tick_mavg = 2;
// Address families of the counted frames.
inline constexpr int family_ipv4 = 0, family_ipv6 = 1;

// Everything the file shows of one station. `note_events` fills it from the station's state; the
// text (prometheus_text.h) is a function of it alone, so tests build states by hand.
struct metrics_state {
    std::string interface, station, version;  // labels of trafcast_info
    bool ipv6 = false;                        // whether IPv6 frames count (--ipv6)
    bool capturing = true;                    // false once the capture has ended
    bool stopped = false;                     // ended as asked: a quit, or the end of file
    std::int64_t updated = 0;                 // clock second of the latest update
    std::int64_t start = 0;                   // starttime; 0 before the first counted frame
    std::uint64_t frames[2]{}, bytes[2]{}, badheaders = 0;
    std::uint64_t family_frames[2]{}, family_bytes[2]{};  // the same per family, IPv4 and IPv6
    std::uint64_t badversion = 0;         // EtherType IPv6 with another version, not counted
    std::uint64_t ticks[3]{}, late[3]{};  // fired per kind; of them, fired after their second
    std::uint64_t noted = 0;              // moving-average ticks taken in so far

    bool have_second = false;
    std::int32_t second[2]{};  // bytes of the latest closed second

    bool have_chunk = false;
    std::int32_t chunkmean[2]{}, chunkmin[2]{}, chunkmax[2]{};  // the newest chunk record

    bool have_stoch = false;
    std::int32_t k[2]{}, d[2]{};

    // From the first moving-average tick noted on:
    std::int32_t sma[2]{}, ema[2]{}, sd[2]{}, bandhi[2]{}, bandlo[2]{};
    std::int32_t estimate[2][estimate_count]{};  // extrapolation, plain, volatility, final
    double error[2][method_count]{};  // latest errors; the naive one from the first scored tick
    std::int32_t above[2]{};          // ticks in a row whose chunk mean was above the upper band
    sma_history smaback[2];           // for the naive forecast

    // Accuracy over the ticks from the first scored one on, as trafcast-report takes it: the sum of
    // absolute finite errors and how many there were.
    double errsum[2][method_count]{};
    std::uint64_t errcount[2][method_count]{};

    // The forecasts the hourly history made last, and what they were asked for; none before the
    // history has seen an hour, or without a history.
    bool have_forecasts = false;
    forecast::forecasts forecasts{};
    forecast::settings forecast_settings{};
};

// Takes what one counted frame changed for station `s` into `m`: the run totals, the clock, and
// the records of whatever closed or fired.
void note_events(metrics_state& m, const station& s, const frame_events& events);

// A station's metrics file: its figures and where they go.
struct metrics_file {
    metrics_state state;   // what the file shows
    std::string path;      // --metrics FILE
    bool started = false;  // listening, between start_metrics and stop_metrics
    bool failing = false;  // the latest rewrite failed (reported once)
};

// Starts the metrics file `f` at `path` for station `s`: adds its listener to the station and
// writes the file at once, so it exists before the first frame. The samples are labelled with
// `interface` and `station_label`. A file that cannot be written is reported on `diagnostics`
// once, and once more when it can be written again; the run goes on either way.
void start_metrics(station& s, metrics_file& f, const char* path, const char* interface,
                   const char* station_label);
// The capture has ended: the last rewrite says so, and with `asked` (a quit, the end of the
// capture file) also that nothing went wrong. Does nothing when the file was not started.
void stop_metrics(station& s, metrics_file& f, bool asked = false);

}  // namespace trafcast
