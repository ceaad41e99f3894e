// history_state.cpp: the head of the forecaster's state file, written and read back.
//
//   # trafcast forecaster state, format 1
//   # station 02:00:00:00:00:01, IPv4 only
//   # history 2026-03-01T10:00:00Z 9600 0123456789abcdef
//   (the forecaster's own text)
//
// The third line: the last hour the forecaster took in, the hours of the history up to it and
// their checksum.
#include "listeners/history_state.h"

#include <cinttypes>
#include <cstdio>

#include "forecast/history_file.h"

namespace trafcast {
namespace {

constexpr std::string_view title = "# trafcast forecaster state, format ";
constexpr std::string_view history_lead = "# history ";

// The next line of `text` from `at`, without its newline; false when no whole line is left.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    line = text.substr(at, nl - at);
    at = nl + 1;
    return true;
}

// A decimal number of at most 19 digits, all of `s`.
bool whole(std::string_view s, std::uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

bool hex16(std::string_view s, std::uint64_t& v) {
    if (s.size() != 16) return false;
    v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        v = v << 4 | d;
    }
    return true;
}

}  // namespace

void history_digest::add(const forecast::hour_record& r) {
    const std::uint64_t fields[4] = {static_cast<std::uint64_t>(r.start), r.up, r.down, r.seconds};
    for (std::uint64_t f : fields)
        for (int i = 0; i < 8; ++i) {
            sum ^= (f >> (8 * i)) & 0xff;
            sum *= 1099511628211u;
        }
    ++hours;
    last = r.start;
}

std::string state_file_text(const state_head& head, std::string_view blob) {
    std::string text(title);
    text += std::to_string(state_format);
    text += '\n';
    text += forecast::station_line(head.station, head.ipv6);
    text += '\n';
    char line[96], when[32];
    forecast::format_utc(when, sizeof when, head.upto.last);
    std::snprintf(line, sizeof line, "%s%s %" PRIu64 " %016" PRIx64 "\n",
                  std::string(history_lead).c_str(), when, head.upto.hours, head.upto.sum);
    text += line;
    text += blob;
    return text;
}

bool read_state_file(std::string_view text, state_head& head, std::string_view& blob,
                     std::string& why) {
    std::size_t at = 0;
    std::string_view line;
    if (!next_line(text, at, line) || line.substr(0, title.size()) != title) {
        why = "not a forecaster state file";
        return false;
    }
    if (line.substr(title.size()) != std::to_string(state_format)) {
        why = "of another format (" + std::string(line.substr(title.size())) + ")";
        return false;
    }
    bool damaged = false;
    if (!next_line(text, at, line) ||
        !forecast::parse_station_line(line, head.station, head.ipv6, damaged)) {
        why = "no station line";
        return false;
    }
    // "# history YYYY-MM-DDTHH:00:00Z HOURS CHECKSUM"
    forecast::hour_record last;
    std::uint64_t hours = 0, sum = 0;
    const bool read =
        next_line(text, at, line) && line.substr(0, history_lead.size()) == history_lead &&
        line.size() > history_lead.size() + 20 && line[history_lead.size() + 20] == ' ' &&
        forecast::parse_history_line(
            (std::string(line.substr(history_lead.size(), 20)) + " 0 0 0").c_str(), std::size_t{26},
            last);
    std::string_view rest = read ? line.substr(history_lead.size() + 21) : std::string_view();
    const std::size_t space = rest.find(' ');
    if (!read || space == std::string_view::npos || !whole(rest.substr(0, space), hours) ||
        !hex16(rest.substr(space + 1), sum)) {
        why = "no history line";
        return false;
    }
    head.upto.last = last.start;
    head.upto.hours = hours;
    head.upto.sum = sum;
    blob = text.substr(at);
    return true;
}

}  // namespace trafcast
