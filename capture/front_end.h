// front_end.h: what the two front ends, the live monitor and the replay, do alike around their
// capture loop: the station of the run, the listeners the options ask for at the start, and the
// teardown at the end.
#pragma once

#include <pcap/pcap.h>

#include "accounting/clock.h"
#include "accounting/series.h"
#include "capture/classify.h"
#include "listeners/metrics.h"

namespace trafcast {

// A run of one station: the settings read from the command line, the run's clock, the station
// and its metrics file. The capture callback is handed it as its user data.
struct single_run {
    settings config;
    run_clock clock;
    station st{config, clock};
    metrics_file metrics;
};

// Makes `run`'s station the one the options chose (its address, --dir, --max-size); a directory
// that cannot take its files ends the process with one line, status 1.
void make_station(single_run& run);

// Starts the listeners the options chose (the metrics file of --metrics, the hourly history of
// --history), the metrics labelled with `interface` (the live interface, or the replayed file as
// given) and the station. A history that cannot be taken up ends the process: one line, status 1.
void start_listeners(single_run& run, const char* interface);

// The capture callback of a run of one station (`user` is the single_run): sets the run's clock
// to the frame's capture second and classifies the frame for the station. Here, so that it is
// built with the frame's road, for speed.
inline void station_packet(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
    auto& run = *reinterpret_cast<single_run*>(user);
    // The kernel stamps the frame from the real-time clock when it arrives; libpcap may hand it
    // over up to a read timeout later, and the frame still counts in its own second.
    run.clock.second = static_cast<std::int64_t>(header->ts.tv_sec);
    classify_frame(run.st, bytes, header->caplen, header->len);
}

// The end of a run, once the loop is over: the listeners' last rewrite (it says the capture
// has ended, and with `asked`, a quit or the end of the file, that it ended well), then the
// series and the compiled filter freed. The capture itself stays open, for
// its error text; each front end closes it its own way.
void end_run(single_run& run, bpf_program* filter, bool asked);

}  // namespace trafcast
