// first_tick.h: what trafcast-report says of a run that has no moving-average tick yet, so
// nothing to score: when the first tick comes (chunkint × mavgint seconds after the first
// counted frame), from the settings it can know, and how it knows them.
#pragma once

#include <cstdint>
#include <string>

namespace trafcast::readers {

// What a directory shows of the run in progress before estim.txt has a line.
struct waiting_run {
    bool seconds = false;          // alltrafic.txt has a closed second of its last run
    std::int32_t last_second = 0;  // the offset of the last one
    bool chunks = false;           // zintr.txt has a chunk of its last run
    std::int32_t chunkint = 0;     // chunkint as its chunk keys give it (see first_tick.cpp)
    bool settings = false;         // a trafcast that writes into the directory was found
    std::int32_t setting[5] = {};  // its five settings, chunkint first
    std::string writer;            // which it is: "trafcast (pid 1234)"
    // Whether anything at all says that trafcast runs or ran there.
    bool anything() const { return seconds || chunks || settings; }
};

// Looks at DIR: its alltrafic.txt and zintr.txt, and the processes of this machine for a
// trafcast or trafcast-replay whose files go into DIR (by its command line: --dir, else its
// working directory; with several stations DIR may be the directory of one of them).
// `proc` is where the processes are listed ("/proc"; tests give another).
waiting_run look_at_waiting_run(const std::string& dir, const std::string& proc = "/proc");

// The lines trafcast-report prints for such a run.
std::string format_waiting_run(const std::string& dir, const waiting_run& run);

// The hint that goes with a directory that has no estim.txt at all.
inline constexpr const char* first_tick_hint =
    "trafcast writes it at its first moving-average tick, chunkint × mavgint seconds after "
    "the first counted frame";

}  // namespace trafcast::readers
