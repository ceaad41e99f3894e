// front_end.h: what the two front ends, the live monitor and the replay, do alike around their
// capture loop: the stations of the run and their listeners, made before the capture opens, the
// frame's road, and the teardown at the end.
#pragma once

#include <pcap/pcap.h>

#include <memory>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "capture/road.h"
#include "listeners/history.h"
#include "listeners/history_worker.h"
#include "listeners/metrics.h"

namespace trafcast {

// One watched station and the history that listens to it.
struct watched {
    watched(const settings& config, const run_clock& clock) : st(config, clock) {}
    station st;
    history_run history;
};

// A run of the monitor: the settings read from the command line, the run's clock, the stations
// with their listeners, the one metrics file, and the road every frame takes.
struct monitor {
    monitor() : road(clock) {}
    monitor(const monitor&) = delete;
    monitor& operator=(const monitor&) = delete;

    settings config;
    run_clock clock;
    // The thread the histories' hour closes are worked on (the live monitor); none: in line.
    // Before the stations, so that it outlives their histories.
    std::unique_ptr<history_worker> hours_worker;
    std::vector<std::unique_ptr<watched>> stations;  // in the order named, or first seen
    station_set set;                                 // the stations by address
    metrics_file metrics;
    frame_road road;

    // With several stations: the directory their directories are made in, as reports show it.
    output_place base;
    std::string base_shown;
    // With --all-stations: the addresses that never become stations (--ignore, the
    // interface's own), the most stations, the interface label, and whether the line saying
    // that more were left out has been written.
    std::vector<std::uint64_t> ignored;
    std::size_t max_stations = 0;
    std::string interface;
    bool said_full = false;

    // The capture, once open, for its counters in the metrics.
    pcap_t* capture = nullptr;
    bool live = false;
    std::uint32_t dropped_before = 0;  // the kernel's drop count at the latest look (it wraps)
};

// The console label and directory of the stations when there are several (or --all-stations):
// each station's files in DIR/MAC/ (DIR: --dir or the working directory) and each console line
// behind "MAC ".
bool several_stations();

// The interface's own Ethernet address, when the system tells it (live captures).
bool interface_address(const char* interface, std::array<std::uint8_t, 6>& out);

// Makes the stations the options name (every --mac, else the built-in one) with their output
// places: one station writes its files in DIR, several each in DIR/MAC/ (made when missing; a
// symbolic link there is refused, as it is at the four names). Then starts each station's
// listeners: its hourly history (--history), taken up now, before the capture opens, so that
// no frame of a start goes uncounted, then the metrics file (--metrics) with every station,
// labelled with `interface` (the live interface, or the replayed file as given). Anything that
// cannot be used ends the process with one line on standard error, status 1, before a frame is
// read; nothing is written for a station after one that is refused.
// With --all-stations no station is made here: each unicast source of an IPv4 or IPv6 frame
// becomes one at its first frame (not an --ignore'd address, up to --max-stations), its
// directory, history and metrics made then; what cannot be made for it is one line, and its
// lines are lost, the others' not.
void start_stations(monitor& m, const char* interface);

// Puts the stations' accounting on the road (the first sink), and the open `capture` (`live`
// or a file) behind the metrics' capture figures.
void account_on_road(monitor& m, pcap_t* capture, bool live);

// Stops the stations' listeners: each history, then the metrics file's last rewrite (it says
// the capture has ended, and with `asked` that it ended well).
void stop_listeners(monitor& m, bool asked);

// The end of a run, once the loop is over: each station's history stopped, the metrics file's
// last rewrite (it says the capture has ended, and with `asked`, a quit or the end of the file,
// that it ended well), a labelled console line left open written out, the series and the
// compiled filter freed. The capture itself stays open, for its error text; each front end
// closes it its own way.
void end_run(monitor& m, bpf_program* filter, bool asked);

}  // namespace trafcast
