// history_file_test.cpp: the lines of a history file read back: a table of hour lines, valid and
// not (calendar dates, hours, the seconds' bound, numbers past 64 bits), and of station lines.
// The epoch seconds expected come from the C library's timegm.
#include "forecast/history_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "forecast/forecast.h"

namespace trafcast::forecast {
namespace {

std::int64_t utc_epoch(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    return static_cast<std::int64_t>(timegm(&tm));
}

TEST(HistoryFile, HourLines) {
    struct Case {
        const char* line;
        bool ok;
        std::int64_t start = 0;
        std::uint64_t up = 0, down = 0;
        std::uint32_t seconds = 0;
    };
    const Case cases[] = {
        {"2026-03-01T10:00:00Z 1 2 3600", true, utc_epoch(2026, 3, 1, 10), 1, 2, 3600},
        {"2024-02-29T00:00:00Z 0 0 0", true, utc_epoch(2024, 2, 29, 0), 0, 0, 0},
        {"2000-02-29T23:00:00Z 5 6 7", true, utc_epoch(2000, 2, 29, 23), 5, 6, 7},
        {"2026-12-31T23:00:00Z 18446744073709551615 0 1", true, utc_epoch(2026, 12, 31, 23),
         18446744073709551615u, 0, 1},
        {"2026-03-01T10:00:00Z 1 2 3600\r", true, utc_epoch(2026, 3, 1, 10), 1, 2, 3600},
        // Not a day of the calendar: 2100 and 2023 are no leap years, April has 30 days.
        {"2100-02-29T00:00:00Z 1 1 1", false},
        {"2023-02-29T00:00:00Z 1 1 1", false},
        {"2026-04-31T00:00:00Z 1 1 1", false},
        {"2026-13-01T00:00:00Z 1 1 1", false},
        {"2026-00-10T00:00:00Z 1 1 1", false},
        {"2026-03-00T00:00:00Z 1 1 1", false},
        // Not the start of an hour.
        {"2026-03-01T24:00:00Z 1 1 1", false},
        {"2026-03-01T10:30:00Z 1 1 1", false},
        {"2026-03-01T10:00:01Z 1 1 1", false},
        // An hour holds 3600 seconds at most; counts fit 64 bits and are not negative.
        {"2026-03-01T10:00:00Z 1 2 3601", false},
        {"2026-03-01T10:00:00Z 18446744073709551616 0 1", false},
        {"2026-03-01T10:00:00Z -1 0 1", false},
        // The shape of the line.
        {"2026-3-01T10:00:00Z 1 2 3", false},
        {"2026-03-01T10:00:00 1 2 3", false},
        {"2026-03-01T10:00:00Z 1 2", false},
        {"2026-03-01T10:00:00Z  1 2 3", false},
        {"2026-03-01T10:00:00Z 1 2 3 ", false},
        {"2026-03-01T10:00:00Z 1 2 3x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        hour_record r;
        r.start = -1;
        const bool ok = parse_history_line(c.line, std::strlen(c.line), r);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(r.start, -1) << "a refused line leaves the record alone";
            continue;
        }
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.up, c.up);
        EXPECT_EQ(r.down, c.down);
        EXPECT_EQ(r.seconds, c.seconds);
        // Written back as it was read (without a carriage return).
        char back[96];
        format_history_line(back, sizeof back, r);
        EXPECT_EQ(std::string(back), std::string(c.line).substr(0, std::strcspn(c.line, "\r")));
    }
}

TEST(HistoryFile, StationLines) {
    struct Case {
        const char* line;
        bool ok, damaged;
        const char* mac = "";
        bool ipv6 = false;
    };
    const Case cases[] = {
        {"# station 02:00:00:00:00:01, IPv4 only", true, false, "02:00:00:00:00:01", false},
        {"# station 02:AB:cd:00:00:01, IPv4 and IPv6", true, false, "02:ab:cd:00:00:01", true},
        {"# station 02:00:00:00:00:01, IPv4 only\r", true, false, "02:00:00:00:00:01", false},
        {"# station 02:00:00:00:00:01", false, true},
        {"# station 02:00:00:00:00:01, IPv6", false, true},
        {"# station 02:00:00:00:00, IPv4 only", false, true},
        {"# station 02-00-00-00-00-01, IPv4 only", false, true},
        {"# station 02:00:00:00:00:0g, IPv4 only", false, true},
        {"# stations 02:00:00:00:00:01, IPv4 only", false, false},
        {"# a comment", false, false},
        {"2026-03-01T10:00:00Z 1 2 3600", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string mac = "unchanged";
        bool ipv6 = false, damaged = !c.damaged;
        EXPECT_EQ(parse_station_line(c.line, mac, ipv6, damaged), c.ok);
        EXPECT_EQ(damaged, c.damaged);
        if (!c.ok) {
            EXPECT_EQ(mac, "unchanged");
            continue;
        }
        EXPECT_EQ(mac, c.mac);
        EXPECT_EQ(ipv6, c.ipv6);
    }
    // A history's head: the title, then the station (written lower case), each with its newline.
    EXPECT_EQ(history_head("02:AB:00:00:00:01", true),
              "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds "
              "captured\n# station 02:ab:00:00:00:01, IPv4 and IPv6\n");
}

}  // namespace
}  // namespace trafcast::forecast
