// fanout.h: several stations watched from one capture. Each frame is handed to the run of every
// station whose output it can change, and each station's run is the replay front end reading
// those frames as a capture stream from a pipe: what it writes is what a run of that station
// alone writes.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <string>

namespace trafcast {

// `name` in the running program's own directory ("trafcast-replay" beside "trafcast").
std::string program_beside(const char* name);

// Starts one run of `program` (the replay front end) per station of chosen.stations: its files
// in DIR/<station>/ (DIR being --dir or the working directory; made when missing), the same
// --max-size, the same five `settings` as given, and, with --metrics, a metrics file of its own
// in a private directory, labelled with the interface `label`. Their frames come from `source`.
// False after one line on standard error when they cannot be started.
bool start_station_runs(pcap_t* source, const char* program, const char* label,
                        char* const settings[5]);

// Reads `source` (up to `per_dispatch` frames at a time, -1 for whatever the capture delivers)
// and hands each delivery on in one write per station, until the capture ends (a file's end, a
// pcap_breakloop), `go_on` turns false (null: never), or a station's run has ended. With
// --metrics, the runs' files are merged into it at most once a second. A live capture ended by a
// quit (`drain_ms` its read timeout, -1 for none) first hands on the frames that had already
// arrived. Returns PCAP_ERROR when the capture failed (pcap_geterr tells why), else 0.
int fan_out(pcap_t* source, int per_dispatch, const std::atomic<bool>* go_on, int drain_ms = -1);

// Ends the runs' input, waits for each to finish what it was given and merges their metrics a
// last time. Returns 0, or 1 after a line on standard error for each station whose run failed.
int end_station_runs();

}  // namespace trafcast
