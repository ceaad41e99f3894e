// history_file.cpp: the history file's lines, written and read back, and the sizes, directions and
// period days of the forecast options.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "forecast/forecast.h"
#include "forecast/history_file.h"

namespace trafcast::forecast {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before.
    y -= m <= 2;
    // Division rounds towards zero, so negative years are shifted first to get the floor: -1 gives
    // era -1, not 0, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = m > 2 ? m - 3 : m + 9;  // months from March
    // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March,
    // 155 / 5 = 31 for April, 308 / 5 = 61 for May.
    const unsigned doy = (153 * mp + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
    // which therefore comes out as 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n digits.
bool digits(const char*& p, const char* end, int n, unsigned& v) {
    v = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (p >= end || *p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    return true;
}

// Moves p past s when it matches. On a mismatch p may stop part way through, so a caller has to
// give up rather than try another literal from there.
bool literal(const char*& p, const char* end, const char* s) {
    for (; *s; ++s, ++p)
        if (p >= end || *p != *s) return false;
    return true;
}

// A decimal unsigned 64-bit number, at least one digit, no overflow.
bool number(const char*& p, const char* end, std::uint64_t& v) {
    if (p >= end || *p < '0' || *p > '9') return false;
    v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tested before multiplying, because the product would wrap silently: after
        // 1844674407370955161 a digit 5 still fits (it makes UINT64_MAX), a 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    return true;
}

}  // namespace

int format_utc(char* buf, std::size_t cap, std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return std::snprintf(buf, cap, "?");
    return std::snprintf(buf, cap, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Writes no newline. The result is snprintf's, so a value of cap or more means the line was cut
// short.
int format_history_line(char* buf, std::size_t cap, const hour_record& h) {
    char when[32];
    format_utc(when, sizeof when, h.start);
    return std::snprintf(buf, cap, "%s %" PRIu64 " %" PRIu64 " %" PRIu32, when, h.up, h.down,
                         h.seconds);
}

// Reads within len only, so the line needs no terminating zero; out is written only once the whole
// line has passed.
bool parse_history_line(const char* line, std::size_t len, hour_record& out) {
    const char* p = line;
    const char* const end = line + len;
    unsigned y, mo, d, h, mi, s;
    if (!digits(p, end, 4, y) || !literal(p, end, "-") || !digits(p, end, 2, mo) ||
        !literal(p, end, "-") || !digits(p, end, 2, d) || !literal(p, end, "T") ||
        !digits(p, end, 2, h) || !literal(p, end, ":") || !digits(p, end, 2, mi) ||
        !literal(p, end, ":") || !digits(p, end, 2, s) || !literal(p, end, "Z"))
        return false;
    // A record stands for a whole UTC hour, so minutes and seconds must be zero.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi != 0 || s != 0) return false;
    // February has 29 here; the leap-year test below refuses the 29th in other years.
    static const unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    hour_record r;
    std::uint64_t seconds;
    if (!literal(p, end, " ") || !number(p, end, r.up) || !literal(p, end, " ") ||
        !number(p, end, r.down) || !literal(p, end, " ") || !number(p, end, seconds))
        return false;
    // One carriage return may end the line, as in a file with CRLF line ends; anything else left
    // over refuses it.
    if (p != end && !(p + 1 == end && *p == '\r')) return false;
    // Checked while still 64 bits wide, since narrowing first could turn a huge number into a
    // small one that passes.
    if (seconds > 3600) return false;
    r.seconds = static_cast<std::uint32_t>(seconds);
    r.start = days_from_civil(y, mo, d) * 86400 + static_cast<std::int64_t>(h) * 3600;
    out = r;
    return true;
}

// Appends to out in strictly rising order of hour. Malformed lines are skipped and told in
// problem, and the result is still true; false means a read error, with the records read so far
// left in out.
bool read_history(std::FILE* in, std::vector<hour_record>& out, std::string& problem) {
    problem.clear();
    std::string line;
    std::uint64_t number_of_line = 0, bad = 0, first_bad = 0;
    bool torn = false;
    int c;
    for (;;) {
        line.clear();
        bool newline = false;
        while ((c = std::getc(in)) != EOF) {
            if (c == '\n') {
                newline = true;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        if (!newline && line.empty()) break;
        ++number_of_line;
        // Skipped lines are counted already, so the numbers reported match the file's own.
        if (line.empty() || line[0] == '#') continue;
        hour_record r;
        // A repeated or earlier hour counts as malformed, also when compared with records out held
        // before the call.
        const bool ok = parse_history_line(line.data(), line.size(), r) &&
                        (out.empty() || r.start > out.back().start);
        // Dropped even when it parses: seconds of 3600 cut off after two digits would read as a
        // valid 36.
        if (!newline) {
            // The last line lacks its newline: it was being written when the power went.
            torn = true;
            break;
        }
        if (!ok) {
            if (!bad++) first_bad = number_of_line;
            continue;
        }
        out.push_back(r);
    }
    // getc returns EOF at the end and on an error alike; only ferror tells them apart.
    if (std::ferror(in)) return false;
    char text[160];
    if (bad && torn)
        std::snprintf(text, sizeof text,
                      "%" PRIu64 " malformed line(s) left out (the first is line %" PRIu64
                      "), and a torn last line (line %" PRIu64 ")",
                      bad, first_bad, number_of_line);
    else if (bad)
        std::snprintf(text, sizeof text,
                      "%" PRIu64 " malformed line(s) left out (the first is line %" PRIu64 ")", bad,
                      first_bad);
    else if (torn)
        std::snprintf(text, sizeof text, "a torn last line left out (line %" PRIu64 ")",
                      number_of_line);
    else
        text[0] = 0;
    problem = text;
    return true;
}

bool read_history_file(const std::string& path, std::vector<hour_record>& out, std::string& problem,
                       std::string& error) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Cleared so that a value left by an earlier call is not reported as the reason for a failed
    // read.
    errno = 0;
    const bool ok = read_history(in, out, problem);
    // Kept before fclose, which may change errno.
    const int read_errno = errno;
    std::fclose(in);
    if (!ok)
        error = "cannot read " + path +
                (read_errno ? ": " + std::string(std::strerror(read_errno)) : std::string());
    return ok;
}

std::string station_line(std::string_view mac, bool ipv6) {
    std::string line = "# station ";
    for (char c : mac) line += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    line += ipv6 ? ", IPv4 and IPv6" : ", IPv4 only";
    return line;
}

bool parse_station_line(std::string_view line, std::string& mac, bool& ipv6, bool& damaged) {
    constexpr std::string_view lead = "# station ";
    damaged = false;
    if (line.substr(0, lead.size()) != lead) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line.remove_prefix(lead.size());
    // Six pairs of hex digits joined by colons, either case.
    std::string m;
    // Twelve digits and five colons make 17 characters, with the colons at 2, 5, 8, 11 and 14. The
    // zero character standing in past the end fails either test, so a short line is damaged and
    // substr(17) below stays in range.
    for (std::size_t i = 0; i < 17; ++i) {
        const char c = i < line.size() ? line[i] : '\0';
        const bool colon = i % 3 == 2;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (colon ? c != ':' : !hex) {
            damaged = true;
            return false;
        }
        m += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view rest = line.substr(17);
    if (rest == ", IPv4 only")
        ipv6 = false;
    else if (rest == ", IPv4 and IPv6")
        ipv6 = true;
    else {
        damaged = true;
        return false;
    }
    mac = m;
    return true;
}

std::string history_head(std::string_view mac, bool ipv6) {
    std::string head(history_title);
    head += '\n';
    head += station_line(mac, ipv6);
    head += '\n';
    return head;
}

// Matches exact lower-case words; d is left alone when none fits.
bool parse_direction(const char* text, forecast_direction& d) {
    if (!std::strcmp(text, "sum"))
        d = forecast_direction::sum;
    else if (!std::strcmp(text, "up"))
        d = forecast_direction::up;
    else if (!std::strcmp(text, "down"))
        d = forecast_direction::down;
    else
        return false;
    return true;
}

// Takes one or two digits, so "5" and "05" both give 5. The checks run left to right and stop at
// the terminating zero, never reading beyond it.
bool parse_period_start(const char* text, int& day) {
    if (!text[0] || (text[1] && text[2]) || text[0] < '0' || text[0] > '9') return false;
    int v = text[0] - '0';
    if (text[1]) {
        if (text[1] < '0' || text[1] > '9') return false;
        v = v * 10 + (text[1] - '0');
    }
    // Days stop at 28 because every month has that one, February included.
    if (v < 1 || v > 28) return false;
    day = v;
    return true;
}

}  // namespace trafcast::forecast
