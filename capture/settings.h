// settings.h: the command line as both front ends read it: the options before the positional
// arguments, and the five run settings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "accounting/series.h"
#include "accounting/vocabulary.h"
#include "listeners/history.h"
#include "listeners/metrics.h"

namespace trafcast {

// Converts `args[0]` to `args[4]` with atoi into the chunkint, mavgint, stochint, stochintd and
// bollint of `out`, then refuses the intervals the analysis divides by: chunkint, stochint,
// stochintd, in that order. Returns null when they are usable, else the one-line message
// (newline included) that the first refused value calls for. mavgint, bollint and negative
// values pass.
const char* read_settings(const char* const args[5], settings& out);

// One option of a front end, a row of its table: the name as typed ("--mac") and what to do
// with it. Whether a value follows (as the next argument, or after "=" in the same one) is the
// vocabulary's (accounting/vocabulary.h), as are the names a front end takes.
struct option {
    const char* name;
    // Given the value (null for an option without one); returns null when it is taken, else
    // what is wrong with it ("malformed MAC address ..."), to be shown beside the value.
    const char* (*take)(const char* value);
};

// The outcome of read_options: `next` is the index of the first positional argument. On a
// wrong command line `error` says what is wrong ("unknown option") and `arg` shows which
// argument; `bad_value` tells a refused value (the option's own message) from a usage error.
struct options_read {
    int next = 1;
    const char* error = nullptr;
    const char* arg = nullptr;
    bool bad_value = false;
};

// Reads the options in argv[1] onwards, the words of `program` (a bit of vocabulary.h) that
// `table` (`count` rows) acts on, in order, and stops at the first argument that is not an
// option: one that does not start with "-", or "-" alone (standard input to the replay). "--"
// ends the options and is skipped. Stops at the first error.
options_read read_options(int argc, char** argv, const option* table, std::size_t count,
                          unsigned program);

// A wrong command line in the option form: "PROGRAM: WHAT 'ARG'" (or without the argument)
// on standard error, PROGRAM being `program_name`, then `usage` unless `with_usage` is false
// (the arguments were right and only a value was refused); exits with status 1.
[[noreturn]] void usage_error(const char* usage, const char* what, const char* arg,
                              bool with_usage);

// --help and --version: writes `text` (then `more`, when not null) on standard output and
// returns the exit status: 0, or 1 with "PROGRAM: cannot write WHAT" on standard error when
// standard output cannot take it (a full disk, a file size limit, a descriptor closed at the
// start).
int write_text(const char* text, const char* more, const char* what);

// Stations --all-stations watches at most, unless --max-stations says otherwise, and the most
// --max-stations takes.
inline constexpr std::size_t default_max_stations = 64, max_stations_limit = 4096;

// The options both front ends take, noted here for the front end to act on once all are read.
struct common_choices {
    bool help = false;                                         // --help, -h
    bool version = false;                                      // --version
    const char* metrics = nullptr;                             // --metrics FILE
    std::int64_t metrics_interval = default_metrics_interval;  // --metrics-interval S
    bool metrics_detail = false;                               // --metrics-detail
    const char* dir = nullptr;                                 // --dir DIR
    std::uint64_t max_size = 0;  // --max-size SIZE, in bytes; 0 without one
    const char* max_size_text = nullptr;
    bool ipv6 = false;  // --ipv6
    // Every --mac, in the order given; none: the built-in station.
    std::vector<std::array<std::uint8_t, 6>> stations;
    bool all_stations = false;                         // --all-stations: every station seen
    std::size_t max_stations = default_max_stations;   // --max-stations N
    std::vector<std::array<std::uint8_t, 6>> ignored;  // every --ignore MAC
    const char* all_extra = nullptr;  // the first option that needs --all-stations, if any
    history_options history;  // --history FILE (path empty without it) and what goes with it
    const char* history_extra = nullptr;  // the first option that needs --history, if any
};
extern common_choices chosen;

// The station a run of one station watches: the last --mac, or the built-in one.
const std::uint8_t* chosen_station();

// Puts --dir and --max-size into effect for the files written through `place`; a directory that
// cannot take them ends the process with one line on standard error and status 1.
void use_file_choices(output_place& place);

const char* take_mac(const char* value);
const char* take_metrics(const char* value);
const char* take_metrics_interval(const char* value);
const char* take_metrics_detail(const char* unused);
const char* take_ipv6(const char* unused);
const char* take_dir(const char* value);
const char* take_max_size(const char* value);
// --history FILE, --save-interval N, --history-days N, and the forecasts' --period-start DAY,
// --quota SIZE and --quota-direction sum|up|down.
const char* take_history(const char* value);
const char* take_save_interval(const char* value);
const char* take_history_days(const char* value);
const char* take_period_start(const char* value);
const char* take_quota(const char* value);
const char* take_quota_direction(const char* value);
// Once all options are read: null, or what is wrong when an option that needs --history came
// without it.
const char* history_options_error();
// --all-stations, --max-stations N, --ignore MAC; then, once all options are read, null or what
// is wrong with them together (--mac beside --all-stations, the other two without it).
const char* take_all_stations(const char* unused);
const char* take_max_stations(const char* value);
const char* take_ignore(const char* value);
const char* all_stations_error();
const char* take_help(const char* unused);
const char* take_version(const char* unused);

// The rows of the history's options, the same in both front ends' tables.
inline constexpr option history_option_rows[] = {
    {"--history", take_history},
    {"--save-interval", take_save_interval},
    {"--history-days", take_history_days},
    {"--period-start", take_period_start},
    {"--quota", take_quota},
    {"--quota-direction", take_quota_direction},
};

// The rows of --all-stations and its options, and the metrics file's pace and detail, the same
// in both front ends' tables.
inline constexpr option all_stations_rows[] = {
    {"--metrics-interval", take_metrics_interval},
    {"--metrics-detail", take_metrics_detail},
    {"--all-stations", take_all_stations},
    {"--max-stations", take_max_stations},
    {"--ignore", take_ignore},
};

// A front end's table: its own rows, then the rows it shares with the other.
template <std::size_t A, std::size_t B, std::size_t C>
constexpr std::array<option, A + B + C> join_options(const option (&own)[A],
                                                     const option (&shared)[B],
                                                     const option (&more)[C]) {
    std::array<option, A + B + C> table{};
    for (std::size_t i = 0; i < A; ++i) table[i] = own[i];
    for (std::size_t i = 0; i < B; ++i) table[A + i] = shared[i];
    for (std::size_t i = 0; i < C; ++i) table[A + B + i] = more[i];
    return table;
}

}  // namespace trafcast
