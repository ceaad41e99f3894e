// settings.cpp: the command line of the front ends: options read against a table, and the
// five settings, converted like atoi does and checked for zero intervals.
#include "capture/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accounting/output.h"
#include "accounting/series.h"
#include "accounting/vocabulary.h"
#include "capture/classify.h"
#include "capture/std_streams.h"

namespace trafcast {
namespace {

// atoi as the C library on this platform does it: strtol, then the low 32 bits. Unlike atoi
// itself this has a defined result for out-of-range text, the same one atoi gives here.
std::int32_t atoi32(const char* text) {
    // Text without leading digits gives 0, and "12abc" gives 12. With a 64-bit long, "4294967296"
    // keeps only its low 32 bits, which are 0, so read_settings refuses it where a zero interval
    // is not allowed.
    return static_cast<std::int32_t>(std::strtol(text, nullptr, 10));
}

// A whole number from `low` to `high`, decimal digits only.
bool whole_number(const char* text, std::int64_t low, std::int64_t high, std::int64_t& out) {
    // Without this test an empty text would leave v at 0 and pass wherever `low` is 0, as it is
    // for the metrics interval.
    if (*text == '\0') return false;
    std::int64_t v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + (*text - '0');
        // Testing after every digit keeps v within `high` before the next multiplication: with a
        // limit of 86400 the largest value ever formed is 864009, so long input cannot overflow.
        // Leading zeros are accepted.
        if (v > high) return false;
    }
    if (v < low) return false;
    // Written only on success, so a refused text leaves the caller's value as it was.
    out = v;
    return true;
}

// Keeps the first history option given, for history_options_error to name. The null it returns is
// the "accepted" answer of a take function, so callers can end with it.
const char* needs_history(const char* option) {
    if (chosen.history_extra == nullptr) chosen.history_extra = option;
    return nullptr;
}

}  // namespace

// `args` must hold five strings. All five are converted before any check, so `out` is filled even
// when a message is returned.
const char* read_settings(const char* const args[5], settings& out) {
    out.chunkint = atoi32(args[0]);
    out.mavgint = atoi32(args[1]);
    out.stochint = atoi32(args[2]);
    out.stochintd = atoi32(args[3]);
    out.bollint = atoi32(args[4]);

    // Only zero is refused: negative numbers pass, and mavgint and bollint may be 0. If several
    // are zero, the first test that fails gives the message.
    if (out.chunkint == 0) return "Nelze nastavit zadaný interval: \n";
    if (out.stochint == 0) return "Nelze nastavit zadaný interval K Stochastického oscilátoru: \n";
    if (out.stochintd == 0) return "Nelze nastavit zadaný interval D Stochastického oscilátoru: \n";
    return nullptr;
}

// Each option takes effect as it is read, so those ahead of a bad one have already changed
// `chosen`. On success r.next is the index of the first operand, from which the caller counts its
// remaining arguments.
options_read read_options(int argc, char** argv, const option* table, std::size_t count,
                          unsigned program) {
    options_read r;
    while (r.next < argc) {
        const char* arg = argv[r.next];
        // A lone "-" is an operand, since it names standard input as FILE. Reading stops at the
        // first operand, so a setting such as "-5" after FILE is not mistaken for an option.
        if (arg[0] != '-' || arg[1] == '\0') return r;
        ++r.next;
        // r.next has already moved on, so "--" itself is not counted among the operands.
        if (std::strcmp(arg, "--") == 0) return r;

        const char* value = nullptr;
        const word* w = find_word(program, arg, value);
        const option* found = nullptr;
        // A word that find_word knows but this table lacks ends as unknown too.
        for (std::size_t i = 0; w != nullptr && i < count && found == nullptr; ++i)
            if (std::strcmp(table[i].name, w->name) == 0) found = &table[i];
        r.arg = arg;
        if (found == nullptr) {
            r.error = "unknown option";
            return r;
        }
        const bool takes_value = w->kind != value_kind::none;
        if (takes_value && value == nullptr) {
            if (r.next >= argc) {
                r.error = "missing value after";
                return r;
            }
            // The next argument is taken whatever it looks like: "--mac --ipv6" hands "--ipv6" to
            // take_mac, which refuses it as malformed.
            value = argv[r.next++];
        }
        if (const char* refused = found->take(value)) {
            r.error = refused;
            // The message should quote the refused value, not the option; bad_value lets the
            // caller leave out the usage line.
            r.arg = value;
            r.bad_value = true;
            return r;
        }
    }
    return r;
}

// Filled by the take functions during read_options. Rules that span several options are checked
// afterwards, so the order of the options does not matter.
common_choices chosen;

const char* take_mac(const char* value) {
    std::array<std::uint8_t, 6> mac{};
    if (!parse_mac(value, mac.data())) return "malformed MAC address (expected xx:xx:xx:xx:xx:xx)";
    // Compares the parsed bytes, so the same address in another letter case is still a duplicate.
    for (const auto& known : chosen.stations)
        if (known == mac) return "station given twice";
    chosen.stations.push_back(mac);
    return nullptr;
}

// Below this a bound keeps too few lines of each file to be of use.
constexpr std::uint64_t smallest_bound = 1000;

const char* take_max_size(const char* value) {
    std::uint64_t size = 0;
    if (!parse_size(value, size))
        return "malformed size (expected a number, optionally followed by k, M, G, T, Ki, Mi, Gi "
               "or "
               "Ti, and B: 16M, 1.5G, 2MB)";
    // 1000 passes and 999 does not; 0 is refused as well, so it cannot be used to ask for no
    // bound.
    if (size < smallest_bound) return "the size must be at least 1k";
    chosen.max_size = size;
    chosen.max_size_text = value;
    return nullptr;
}

const char* take_dir(const char* value) {
    if (*value == '\0') return "the directory needs a name";
    chosen.dir = value;
    return nullptr;
}

const std::uint8_t* chosen_station() {
    return chosen.stations.empty() ? builtin_station : chosen.stations.back().data();
}

void use_file_choices(output_place& place) {
    if (chosen.dir) {
        if (const char* reason = write_files_in(place, chosen.dir)) {
            std::fprintf(stderr, "%s: cannot write the files in %s: %s\n", program_name, chosen.dir,
                         reason);
            // Ends the process here, so a caller that gets control back can rely on the directory
            // having been accepted.
            std::exit(1);
        }
    }
    bound_files(place, chosen.max_size);
}

const char* take_metrics(const char* value) {
    if (*value == '\0') return "the metrics file needs a name";
    chosen.metrics = value;
    return nullptr;
}

const char* take_metrics_interval(const char* value) {
    std::int64_t v = 0;
    if (!whole_number(value, 0, 86400, v))
        return "the metrics interval is a whole number of seconds from 0 to 86400";
    chosen.metrics_interval = v;
    return nullptr;
}

const char* take_metrics_detail(const char*) {
    chosen.metrics_detail = true;
    return nullptr;
}

const char* take_ipv6(const char*) {
    chosen.ipv6 = true;
    return nullptr;
}

const char* take_history(const char* value) {
    if (*value == '\0') return "the history file needs a name";
    chosen.history.path = value;
    return nullptr;
}

const char* take_save_interval(const char* value) {
    std::int64_t v = 0;
    // The message spells out the limit that save_interval_max sets, so the two must change
    // together.
    if (!whole_number(value, 1, save_interval_max, v))
        return "the save interval is a whole number of seconds from 1 to 86400";
    chosen.history.save_interval = v;
    return needs_history("--save-interval");
}

const char* take_history_days(const char* value) {
    std::int64_t v = 0;
    if (!whole_number(value, history_days_min, history_days_max, v))
        return "the days of history are a whole number from 35 (the forecasts need five weeks) "
               "to 36600";
    chosen.history.days = static_cast<std::int32_t>(v);
    return needs_history("--history-days");
}

const char* take_period_start(const char* value) {
    if (!forecast::parse_period_start(value, chosen.history.forecasts.period_start))
        return "the period starts on a day of the month from 1 to 28";
    return needs_history("--period-start");
}

const char* take_quota(const char* value) {
    if (!parse_size(value, chosen.history.forecasts.quota))
        return "malformed quota (expected a size such as 500G, 1.5T or 200Gi)";
    return needs_history("--quota");
}

const char* take_quota_direction(const char* value) {
    if (!forecast::parse_direction(value, chosen.history.forecasts.quota_direction))
        return "the quota direction is sum, up or down";
    return needs_history("--quota-direction");
}

// Call after read_options, since --quota may come before --history. The caller adds history_extra,
// giving "--history is missing for '--quota'".
const char* history_options_error() {
    if (chosen.history_extra != nullptr && chosen.history.path.empty())
        return "--history is missing for";
    return nullptr;
}

const char* take_all_stations(const char*) {
    chosen.all_stations = true;
    return nullptr;
}

const char* take_max_stations(const char* value) {
    std::int64_t v = 0;
    if (!whole_number(value, 1, static_cast<std::int64_t>(max_stations_limit), v))
        return "the most stations is a whole number from 1 to 4096";
    chosen.max_stations = static_cast<std::size_t>(v);
    if (chosen.all_extra == nullptr) chosen.all_extra = "--max-stations";
    return nullptr;
}

const char* take_ignore(const char* value) {
    std::array<std::uint8_t, 6> mac{};
    if (!parse_mac(value, mac.data())) return "malformed MAC address (expected xx:xx:xx:xx:xx:xx)";
    // Unlike take_mac, a repeated address is accepted and simply added again.
    chosen.ignored.push_back(mac);
    if (chosen.all_extra == nullptr) chosen.all_extra = "--ignore";
    return nullptr;
}

const char* all_stations_error() {
    if (chosen.all_stations && !chosen.stations.empty())
        return "--all-stations watches every station: --mac goes without it";
    // Only this message needs all_extra after it; the one above is complete, so the replay passes
    // no argument with it.
    if (!chosen.all_stations && chosen.all_extra != nullptr) return "--all-stations is missing for";
    return nullptr;
}

const char* take_help(const char*) {
    // Only sets a flag and reading goes on, so a bad option after --help still ends as a usage
    // error in the replay.
    chosen.help = true;
    return nullptr;
}

const char* take_version(const char*) {
    chosen.version = true;
    return nullptr;
}

// Never returns, and callers depend on that: they go on without a return of their own after
// calling it.
void usage_error(const char* usage, const char* what, const char* arg, bool with_usage) {
    if (arg)
        std::fprintf(stderr, "%s: %s '%s'\n", program_name, what, arg);
    else
        std::fprintf(stderr, "%s: %s\n", program_name, what);
    if (with_usage) std::fputs(usage, stderr);
    std::exit(1);
}

int write_text(const char* text, const char* more, const char* what) {
    if (stdout_was_closed()) {
        std::fprintf(stderr, "%s: cannot write %s\n", program_name, what);
        return 1;
    }
    // The results of both writes can be ignored because a failure sets the stream's error flag,
    // which stays set until the check below.
    std::fputs(text, stdout);
    if (more) std::fputs(more, stdout);
    // The error flag as well as the flush: a C library may write a long text past its buffer at
    // once and leave the flush nothing to fail on.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "%s: cannot write %s\n", program_name, what);
    return 1;
}

}  // namespace trafcast
