// history_file.h: the head of a history file, the two comment lines that say what it is and
// whose it is. The hour lines themselves are declared with the forecasts (forecast.h), which
// read them.
#pragma once

#include <string>
#include <string_view>

namespace trafcast::forecast {

// The first line of every history file, without its newline.
inline constexpr std::string_view history_title =
    "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured";

// Its second line, without the newline: the station whose bytes it counts (its MAC address as
// trafcast writes it, lower case with colons) and whether its IPv6 frames count too:
// "# station 02:00:00:00:00:01, IPv4 only" or "# station 02:00:00:00:00:01, IPv4 and IPv6".
std::string station_line(std::string_view mac, bool ipv6);

// What a second line says: `mac` (as written, lower case) and `ipv6`. False for a line that is
// not a station line at all; `damaged` tells a line that begins as one but cannot be read.
bool parse_station_line(std::string_view line, std::string& mac, bool& ipv6, bool& damaged);

// The two lines with their newlines, as a new history file begins.
std::string history_head(std::string_view mac, bool ipv6);

}  // namespace trafcast::forecast
