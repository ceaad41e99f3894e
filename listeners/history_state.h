// history_state.h: the forecaster's state file beside a history (HISTORY.state), which lets a
// start take the forecaster up in milliseconds instead of replaying months of hours. Its head
// says whose history it belongs to and how far into it the state reaches, so that a start can
// tell whether it matches the history; the forecaster's own text follows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "forecast/forecast.h"

namespace trafcast {

// How far into a history something reaches: the hours read from its start, in order, and a
// checksum of them (64-bit FNV-1a over each hour's start, bytes up, bytes down and seconds).
struct history_digest {
    std::uint64_t hours = 0;
    std::uint64_t sum = 14695981039346656037u;
    std::int64_t last = 0;  // the start of the last of them (0 while there is none)

    void add(const forecast::hour_record& r);
    friend bool operator==(const history_digest&, const history_digest&) = default;
};

struct state_head {
    std::string station;  // the station's MAC address, lower case with colons
    bool ipv6 = false;    // whether its IPv6 frames count
    history_digest upto;  // the history's hours the forecaster had taken in
};

// The version of the head's format; a file of another is not read.
inline constexpr int state_format = 1;

// The file's text: three lines of head, then `blob`, the forecaster's state as it gives it.
std::string state_file_text(const state_head& head, std::string_view blob);

// Reads the text of a state file into `head` and `blob` (a view into `text`). False, with
// `why`, for anything else than a whole head of this format.
bool read_state_file(std::string_view text, state_head& head, std::string_view& blob,
                     std::string& why);

}  // namespace trafcast
