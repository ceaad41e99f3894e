// vocabulary.h: every option of every program in one table: its name, the value it takes and
// how that value is written, and which programs take it. The front ends, the readers and
// trafcast-forecast read their command lines through find_word, so an option is written the same
// way in each of them (--opt=value or --opt value); the help texts, the manual pages and
// scripts/run are checked against the table by tests (tests/docs/vocabulary_test.sh, with
// tools/vocabulary listing it). Every size is read by parse_size. Header only: the readers and
// the forecast room take it without linking the analysis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace trafcast {

// The programs, one bit each.
enum program_bits : unsigned {
    for_trafcast = 1u << 0,
    for_replay = 1u << 1,
    for_report = 1u << 2,
    for_plot = 1u << 3,
    for_forecast = 1u << 4,
};
inline constexpr unsigned front_ends = for_trafcast | for_replay;
inline constexpr unsigned every_program =
    for_trafcast | for_replay | for_report | for_plot | for_forecast;
// The programs that make forecasts from an hourly history, with its billing period and quota.
inline constexpr unsigned forecasting = front_ends | for_report | for_plot | for_forecast;

inline constexpr const char* program_names[] = {"trafcast", "trafcast-replay", "trafcast-report",
                                                "trafcast-plot", "trafcast-forecast"};
inline constexpr std::size_t program_count = std::size(program_names);

// How a value is written.
enum class value_kind {
    none,     // a flag: no value
    size,     // bytes: parse_size
    whole,    // a whole number, in decimal digits, within the option's range
    mac,      // xx:xx:xx:xx:xx:xx
    name,     // a file or directory name, not empty
    text,     // any text
    choice,   // one of a few words
    percent,  // a number, decimals allowed
};

// One option. `value` is how the help texts and manual pages name its value ("SIZE"); null for
// a flag. A name has one row for every program but --stations, whose replay takes the file it
// lists as its value where trafcast lists an interface given as its one argument.
struct word {
    const char* name;
    value_kind kind;
    const char* value;
    unsigned programs;
};

inline constexpr word vocabulary[] = {
    // What is watched, and how.
    {"--mac", value_kind::mac, "MAC", front_ends},
    {"--ipv6", value_kind::none, nullptr, front_ends},
    {"--all-stations", value_kind::none, nullptr, front_ends},
    {"--max-stations", value_kind::whole, "N", front_ends},
    {"--ignore", value_kind::mac, "MAC", front_ends},
    // trafcast lists the stations of IFACE, its one argument; the replay those of FILE.
    {"--stations", value_kind::none, nullptr, for_trafcast},
    {"--stations", value_kind::name, "FILE", for_replay},
    {"--seconds", value_kind::whole, "N", for_trafcast},
    {"--interface", value_kind::text, "NAME", for_replay},
    // Where the files go.
    {"--dir", value_kind::name, "DIR", front_ends},
    {"--max-size", value_kind::size, "SIZE", front_ends},
    {"--metrics", value_kind::name, "FILE", front_ends},
    {"--metrics-interval", value_kind::whole, "S", front_ends},
    {"--metrics-detail", value_kind::none, nullptr, front_ends},
    // The hourly history and its forecasts.
    {"--history", value_kind::name, "FILE", front_ends | for_report | for_plot},
    {"--save-interval", value_kind::whole, "N", front_ends},
    {"--history-days", value_kind::whole, "N", front_ends},
    {"--period-start", value_kind::whole, "DAY", forecasting},
    {"--quota", value_kind::size, "SIZE", forecasting},
    {"--quota-direction", value_kind::choice, "sum|up|down", forecasting},
    // The readers.
    {"--run", value_kind::whole, "N", for_report | for_plot},
    {"--hours", value_kind::none, nullptr, for_report},
    {"--days", value_kind::none, nullptr, for_report},
    {"--months", value_kind::none, nullptr, for_report},
    {"--years", value_kind::none, nullptr, for_report},
    {"--json", value_kind::none, nullptr, for_report | for_forecast},
    {"--oneline", value_kind::none, nullptr, for_report},
    {"-o", value_kind::name, "FILE", for_plot},
    {"--title", value_kind::text, "TEXT", for_plot},
    {"--start", value_kind::whole, "EPOCH", for_plot},
    {"--alert", value_kind::percent, "PERCENT", for_forecast},
    {"--backtest", value_kind::none, nullptr, for_forecast},
    {"--csv", value_kind::name, "FILE", for_forecast},
    {"--horizon", value_kind::whole, "N", for_forecast},
    {"--lines", value_kind::none, nullptr, for_forecast},
    // Every program.
    {"--help", value_kind::none, nullptr, every_program},
    {"-h", value_kind::none, nullptr, every_program},
    {"--version", value_kind::none, nullptr, every_program},
};

// The word of a program (its bit) that `arg` names, or null. A word with a value may carry it in
// the same argument after "=" ("--quota=500G"): `value` then points at it, else it is null and
// the value is the next argument. A flag given a value ("--ipv6=yes") names no word.
inline const word* find_word(unsigned program, const char* arg, const char*& value) {
    value = nullptr;
    for (const word& w : vocabulary) {
        if ((w.programs & program) == 0) continue;
        const std::size_t len = std::strlen(w.name);
        if (std::strncmp(arg, w.name, len) != 0) continue;
        if (arg[len] == '\0') return &w;
        if (arg[len] == '=' && w.kind != value_kind::none) {
            value = arg + len + 1;
            return &w;
        }
    }
    return nullptr;
}

// The arguments of a program with every "--opt=value" of its words split into "--opt" and
// "value", up to "--" (after which every argument is positional), so that a reader that takes a
// word's value from the next argument takes both forms alike. argv's strings are not copied: the
// names are the table's, the values point into the arguments they came in.
class split_words {
  public:
    split_words(int argc, char** argv, unsigned program) {
        bool options = true;
        for (int i = 0; i < argc; ++i) {
            char* a = argv[i];
            const char* value = nullptr;
            const word* w = i > 0 && options ? find_word(program, a, value) : nullptr;
            if (i > 0 && std::strcmp(a, "--") == 0) options = false;
            if (w != nullptr && value != nullptr) {
                args_.push_back(const_cast<char*>(w->name));
                args_.push_back(const_cast<char*>(value));
            } else {
                args_.push_back(a);
            }
        }
        args_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(args_.size()) - 1; }
    char** argv() { return args_.data(); }

  private:
    std::vector<char*> args_;
};

// Whether `arg` is the option `name`, as find_word reads it.
inline bool is_word(const word* w, const char* name) {
    return w != nullptr && std::strcmp(w->name, name) == 0;
}

// A size in bytes: a number (decimal digits, a fraction after a point allowed), then optionally
// a unit, k, M, G or T for powers of 1000 or Ki, Mi, Gi or Ti for powers of 1024, then optionally
// B: "64k" is 64000, "1.5M" 1500000, "2MB" 2000000, "1Ti" 1099511627776. The bytes are worked out
// exactly, in whole numbers, and a fraction of a byte is dropped ("1.5" is 1). False for
// anything else, for a size below one byte and for one that does not fit in 64 bits.
inline bool parse_size(const char* text, std::uint64_t& bytes) {
    const char* p = text;
    std::uint64_t whole = 0;
    bool digits = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (whole > (UINT64_MAX - digit) / 10) return false;
        whole = whole * 10 + digit;
    }
    // The fraction as numerator / denominator, its first 18 digits (no unit needs more).
    std::uint64_t numerator = 0, denominator = 1;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p) {
            digits = true;
            if (denominator < 1000000000000000000u) {
                numerator = numerator * 10 + static_cast<std::uint64_t>(*p - '0');
                denominator *= 10;
            }
        }
    }
    if (!digits) return false;
    // k M G T, or Ki Mi Gi Ti: a binary unit's first letter is upper case, as a decimal k is not.
    static constexpr char decimal[] = "kMGT", binary[] = "KMGT";
    int power = 0;
    unsigned base = 1000;
    if (*p != '\0' && p[1] == 'i' && std::strchr(binary, *p)) {
        power = static_cast<int>(std::strchr(binary, *p) - binary) + 1;
        base = 1024;
        p += 2;
    } else if (*p != '\0' && std::strchr(decimal, *p)) {
        power = static_cast<int>(std::strchr(decimal, *p) - decimal) + 1;
        ++p;
    }
    if (*p == 'B') ++p;
    if (*p != '\0') return false;
    // unit = base^power, the fraction's bytes floor(numerator * unit / denominator), one
    // factor of the unit (10 or 2) at a time so that nothing overflows.
    std::uint64_t unit = 1, part = 0, rest = numerator;
    const unsigned factor = base == 1000 ? 10 : 2, steps = base == 1000 ? 3 : 10;
    for (int i = 0; i < power; ++i) {
        for (unsigned k = 0; k < steps; ++k) {
            rest *= factor;
            part = part * factor + rest / denominator;
            rest %= denominator;
        }
        unit *= base;
    }
    part += rest / denominator;
    if (whole > (UINT64_MAX - part) / unit) return false;
    const std::uint64_t size = whole * unit + part;
    if (size == 0) return false;
    bytes = size;
    return true;
}

}  // namespace trafcast
