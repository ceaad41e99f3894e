// metrics.h: the listener behind the metrics file: trafcast's run as Prometheus metrics, for
// node_exporter's textfile collector. One file (`--metrics FILE`) is replaced whole whenever a
// second closes or a tick fires, so a reader sees the previous state or the new one and never a
// part of either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// One family's text: its # HELP and # TYPE lines, and its samples so far.
struct metrics_text_block {
    std::string name, head, samples;
};

// The forecast families' text of a station as last made, and what it was made of.
struct forecast_text_cache {
    bool valid = false;
    bool detail = false;
    std::string iface, station;
    forecast::forecasts f{};
    forecast::forecast_settings s{};
    std::vector<metrics_text_block> blocks;
};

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
    bool detail = false;  // every family (--metrics-detail), not only what alerts and
                          // dashboards read
    bool have_forecasts = false;
    forecast::forecasts forecasts{};
    forecast::forecast_settings forecast_settings{};
    // Their text, kept while they stay the same (prometheus_text.cpp).
    mutable forecast_text_cache forecast_cache;
};

// Takes what one counted frame changed for station `s` into `m`: the run totals, the clock, and
// the records of whatever closed or fired.
void note_events(metrics_state& m, const station& s, const frame_events& events);

struct metrics_file;

// Where the metrics of a station find the forecasts its hourly history made last: `latest`
// called with `history`; none without a history.
struct forecast_source {
    const forecast::forecasts* (*latest)(const void* history) = nullptr;
    const forecast::forecast_settings* (*settings_of)(const void* history) = nullptr;
    const void* history = nullptr;
};

// One station's part of the file: its figures, and what it needs to take them in.
struct metrics_station {
    metrics_file* file = nullptr;
    station* st = nullptr;
    forecast_source forecasts;
    metrics_state state;
};

// What the file shows of the capture itself, beside its stations: one sample each, labelled with
// the interface alone.
struct capture_figures {
    std::string interface;
    // The station too, when the run watches one named station: monitors of one station each
    // may share an interface and a collector's directory.
    std::string station;
    std::uint64_t frames = 0;           // frames the capture delivered
    bool have_drops = false;            // a live capture, whose kernel says what it dropped
    std::uint64_t dropped = 0;          // frames the kernel dropped for want of room
    std::int64_t updated = 0;           // second of this replacement (the wall clock live)
    bool capturing = true;              // false once the capture has ended
    bool stopped = false;               // ended as asked
    bool all_stations = false;          // --all-stations: the stations' own families are shown
    std::uint64_t stations = 0;         // stations watched now
    std::uint64_t max_stations = 0;     // --max-stations
    std::uint64_t left_out_frames = 0;  // frames of new sources past max_stations
};

// The metrics file of a run: every station's figures in one file, replaced whole, at most every
// `interval` seconds of the run's clock while the capture runs, and at once at its start and its
// end.
struct metrics_file {
    capture_figures capture;  // the front end keeps it up to date
    // Asked for the capture's figures before each replacement (null: as they stand).
    void (*refresh)(void* context, capture_figures& capture) = nullptr;
    void* refresh_context = nullptr;
    const run_clock* clock = nullptr;  // the run's, for a file started without a station yet
    std::string path;                  // --metrics FILE
    std::int64_t interval = 0;    // the least seconds between replacements (--metrics-interval)
    bool detail = false;          // --metrics-detail
    bool started = false;         // between start_metrics and stop_metrics
    bool failing = false;         // the latest rewrite failed (reported once)
    bool due = false;             // a station changed since the latest replacement
    std::int64_t written_at = 0;  // the clock second of the latest replacement
    capture_figures written;      // the capture's figures in the latest replacement
    std::vector<std::unique_ptr<metrics_station>> stations;  // in the order added
};

// The metrics interval unless --metrics-interval says otherwise: node_exporter's textfile
// collector is read every 15 s or so.
inline constexpr std::int64_t default_metrics_interval = 15;
// A file whose replacement would change nothing but trafcast_capture_updated_seconds (no
// station's frame, no change in the capture's figures) is replaced only once this many seconds
// (or the interval, if longer) have passed since the latest replacement: a quiet link costs a
// write a minute, and the updated second is never older than that while the monitor runs.
inline constexpr std::int64_t quiet_metrics_interval = 60;

// Adds station `s` to the file `f`, its samples labelled with `interface` and `station_label`
// and its forecasts from `forecasts`: from the next frame on (or from start_metrics) it listens
// to the station.
metrics_station& add_metrics_station(metrics_file& f, station& s, const char* interface,
                                     const char* station_label,
                                     forecast_source forecasts = forecast_source{});
// Starts the file `f` at `path`: writes it at once, so it exists before the first frame, and
// rewrites it whenever a station's second closes or a tick fires. A file that cannot be written
// is reported on `diagnostics` once, and once more when it can be written again; the run goes on
// either way.
void start_metrics(metrics_file& f, const char* path);
// The same for a file of the one station `s`, its forecasts from the history `forecasts` names.
void start_metrics(station& s, metrics_file& f, const char* path, const char* interface,
                   const char* station_label, forecast_source forecasts = forecast_source{});
// The capture has ended: the last rewrite says so, and with `asked` (a quit, the end of the
// capture file) also that nothing went wrong. Does nothing when the file was not started.
void stop_metrics(metrics_file& f, bool asked = false);

// The clock reads `now` (a live capture woken without a frame, or after a delivery): the file
// is replaced when `interval` has passed since the latest replacement and something in it
// changed, or, when nothing did, once `quiet_metrics_interval` has passed, so that it says the
// run is alive even when no station's frame comes.
void metrics_heartbeat(metrics_file& f, std::int64_t now);
inline void stop_metrics(station&, metrics_file& f, bool asked = false) {
    stop_metrics(f, asked);
}

}  // namespace trafcast
