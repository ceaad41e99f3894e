// history_test.cpp: the hourly history across hour boundaries, stops, restarts and crashes, quiet
// hours and hours down, clocks that step and jump, torn, foreign and other stations' files, two
// monitors on one file, and the cutting back of a long file, by a clock the tests drive; every
// expected line is worked out by hand.
#include "listeners/history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/clock.h"
#include "accounting/hook.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "listeners/history_worker.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::reset_state;
using test::st;

// 2026-03-01T10:00:00Z.
constexpr std::int64_t H = 1772359200;
constexpr std::int64_t hour = 3600;

const std::string title =
    "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured\n";
const std::string station_mac = "02:00:00:00:00:01";
const std::string header = title + "# station 02:00:00:00:00:01, IPv4 only\n";
const std::string side_header =
    "# trafcast: hours not yet in the history, the last one the hour in progress\n";

// "YYYY-MM-DDTHH:MM:SSZ" by the C library's gmtime.
std::string utc(std::int64_t second) {
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return when;
}

// "YYYY-MM-DDTHH:00:00Z UP DOWN SECONDS".
std::string hour_line(std::int64_t start, std::uint64_t up, std::uint64_t down, int seconds) {
    return utc(start) + " " + std::to_string(up) + " " + std::to_string(down) + " " +
           std::to_string(seconds) + "\n";
}

// The side file's head: its title and the last second the run's clock covered.
std::string side_head(std::int64_t reached) {
    return side_header + "# the run's clock reached " + utc(reached) + "\n";
}

class History : public test::Pipeline {
  protected:
    void TearDown() override {
        stop_history(run, st);
        forget_unwritable_files(st.out);
        Pipeline::TearDown();
    }

    // A run starting at clock second t, as a new process starts it: fresh accounting state.
    // With `later`, the forecaster is made on the worker (options.background), as for a station
    // found at its first frame.
    void start(std::int64_t t, history_options o = {}, bool later = false) {
        reset_state();
        use_station();
        // A chunk of an hour and a moving-average tick never reached: no ticks in the way.
        test::set_settings({3600, 1000000, 1, 1, 1});
        test::driven_now = t;
        o.path = "history.txt";
        std::string reason;
        ASSERT_TRUE(start_history(run, st, o, reason, nullptr, later)) << reason;
    }
    // One second of traffic at clock second t: `up` bytes to the station and `down` bytes from
    // it. An empty frame opens the second, so its totals are these whether or not the frame that
    // opens a second also counts in the one before.
    void second(std::int64_t t, std::int32_t up, std::int32_t down) {
        test::driven_now = t;
        packet_save(st, 0, true);
        if (up > 0) packet_save(st, up, true);
        if (down > 0) packet_save(st, down, false);
    }
    void stop(std::int64_t t) {
        test::driven_now = t;
        stop_history(run, st);
    }
    std::string history() const { return file_text("history.txt"); }
    std::string side() const { return file_text("history.txt.current"); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string diagnostics_text() { return diag.text(); }

    // The station the histories of these tests are kept for.
    static void use_station() {
        const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
        std::memcpy(st.mac, mac, sizeof mac);
    }

    history_run run;  // the station's history

  private:
    test::captured_diagnostics diag;
};

TEST_F(History, AnHourClosesAtTheFirstFrameAfterIt) {
    start(H + 3590);  // 10:59:50
    second(H + 3598, 100, 1000);
    second(H + 3599, 20, 300);
    EXPECT_EQ(history(), header);
    second(H + 3601, 5, 7);  // 11:00:01
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 120 1300 10\n");
    // At the stop the second still open is counted in the hour in progress, which is saved,
    // covered from 11:00:00 to the stop at 11:00:30: the seconds 11:00:00 to 11:00:29.
    stop(H + 3630);
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 120 1300 10\n");
    EXPECT_EQ(side(), side_head(H + 3629) + "2026-03-01T11:00:00Z 5 7 30\n");
    EXPECT_EQ(diagnostics_text(), "");
}

// Seconds at 10:00:00, 10:01:40, ... 11:06:40 (every 100 s), the k-th carrying k + 1 bytes up
// and 10 (k + 1) down. Hour 10 holds k = 0..35: 36 * 37 / 2 = 666 up; hour 11 k = 36..40:
// 37 + 38 + 39 + 40 + 41 = 195 up.
TEST_F(History, StopsAndRestartsWithinAnHourLoseNothingAndCountNothingTwice) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> stops;  // a stop and a restart at each (restart after `gap`)
        std::int64_t gap = 0;
        std::string hour10 = "2026-03-01T10:00:00Z 666 6660 3600\n";
    };
    const Case cases[] = {
        {.name = "one run", .stops = {}},
        {.name = "mid-hour", .stops = {1050}},
        {.name = "in the hour's last second", .stops = {3599}},
        {.name = "at the hour's end", .stops = {3600}},
        {.name = "just after the hour", .stops = {3650}},
        {.name = "twice in an hour, once after", .stops = {120, 3000, 3700}},
        // Down from 10:17:30 to 10:20:50: the seconds k = 11 and 12 (12 + 13 bytes up) and 200 s
        // of the hour are missing.
        {.name = "down for 200 s",
         .stops = {1050},
         .gap = 200,
         .hour10 = "2026-03-01T10:00:00Z 641 6410 3400\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "history.txt");
        std::filesystem::remove(dir / "history.txt.current");
        start(H);
        std::size_t next = 0;
        for (std::int64_t k = 0; k <= 40; ++k) {
            const std::int64_t t = H + 100 * k;
            while (next < c.stops.size() && H + c.stops[next] <= t) {
                stop(H + c.stops[next]);
                start(H + c.stops[next] + c.gap);
                ++next;
            }
            if (t < test::driven_now) continue;  // while down
            second(t, static_cast<std::int32_t>(k + 1), static_cast<std::int32_t>(10 * (k + 1)));
        }
        stop(H + 4010);
        EXPECT_EQ(history(), header + c.hour10);
        EXPECT_EQ(side(), side_head(H + 4009) + "2026-03-01T11:00:00Z 195 1950 410\n");
    }
}

// A crash leaves the files as they were at the moment: the files are copied then, the run is
// stopped (which saves), and the copies put back before the next run.
TEST_F(History, ACrashBetweenSavesLosesAtMostOneInterval) {
    history_options o;
    o.save_interval = 300;
    start(H, o);
    // A second of 1000 bytes up every minute from 10:00:00; the saves come at the frames of
    // 10:05, 10:10 and 10:15, each with the seconds closed before it and covered up to the
    // frame's own second: 10:00:00 to 10:15:00 is 901 s.
    for (std::int64_t k = 0; k <= 17; ++k) second(H + 60 * k, 1000, 0);
    EXPECT_EQ(side(), side_head(H + 900) + "2026-03-01T10:00:00Z 15000 0 901\n");
    const std::string saved_history = history(), saved_side = side();
    stop(H + 60 * 17 + 30);
    write("history.txt", saved_history);
    write("history.txt.current", saved_side);

    // The next run takes up 15000 bytes and 901 s and covers 10:25 to 11:00 (2100 s); the
    // seconds of 10:15 to 10:17 are lost.
    start(H + 1500, o);
    for (std::int64_t k = 25; k <= 59; ++k) second(H + 60 * k, 1000, 0);
    second(H + hour, 1, 0);
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 50000 0 3001\n");
}

// A stop between the append of an hour and the save that follows it leaves that hour both in
// the history and in the side file: the next run takes up only what the history lacks.
TEST_F(History, AnHourBothAppendedAndSavedCountsOnce) {
    const std::string hour10 = "2026-03-01T10:00:00Z 100 200 3600\n";
    write("history.txt", header + hour10);
    write("history.txt.current", side_header + hour10 + "2026-03-01T11:00:00Z 5 7 30\n");
    start(H + hour + 60);  // 11:01:00
    stop(H + hour + 120);
    EXPECT_EQ(history(), header + hour10);
    // 30 s of hour 11 before, 60 s in this run. The side file of before had no line of the
    // second its run reached (as written before that line was), and is taken up all the same.
    EXPECT_EQ(side(), side_head(H + hour + 119) + "2026-03-01T11:00:00Z 5 7 90\n");
    EXPECT_EQ(diagnostics_text(), "");
}

TEST_F(History, QuietHoursAreZerosAndHoursDownAreMissing) {
    start(H + 1800);
    second(H + 1800, 1, 2);
    second(H + 3 * hour + 5, 3, 4);  // 13:00:05, after two hours without a frame
    stop(H + 3 * hour + 60);
    const std::string first_run = header +
                                  "2026-03-01T10:00:00Z 1 2 1800\n"
                                  "2026-03-01T11:00:00Z 0 0 3600\n"
                                  "2026-03-01T12:00:00Z 0 0 3600\n";
    EXPECT_EQ(history(), first_run);
    EXPECT_EQ(side(), side_head(H + 3 * hour + 59) + "2026-03-01T13:00:00Z 3 4 60\n");

    // Down from 13:01 to 16:10: hour 13 closes as saved at the restart, 14 and 15 are missing.
    start(H + 6 * hour + 600);
    EXPECT_EQ(history(), first_run + "2026-03-01T13:00:00Z 3 4 60\n");
    second(H + 6 * hour + 600, 7, 8);
    stop(H + 7 * hour + 1);
    EXPECT_EQ(history(), first_run +
                             "2026-03-01T13:00:00Z 3 4 60\n"
                             "2026-03-01T16:00:00Z 7 8 3000\n");
    EXPECT_EQ(side(), side_head(H + 7 * hour) + "2026-03-01T17:00:00Z 0 0 1\n");
}

TEST_F(History, AClockSetBackNeverRewritesAClosedHour) {
    start(H + 600);
    second(H + 600, 1, 1);
    second(H + hour + 600, 2, 2);  // 11:10: hour 10 closes
    second(H + 1800, 4, 4);        // set back to 10:30: the bytes go to hour 11
    second(H + 3000, 8, 8);
    second(H + 4 * hour + 100, 16, 16);  // forward to 14:01:40: 11 closes, 12 and 13 quiet
    stop(H + 4 * hour + 200);
    EXPECT_EQ(history(), header +
                             "2026-03-01T10:00:00Z 1 1 3000\n"
                             "2026-03-01T11:00:00Z 14 14 3600\n"
                             "2026-03-01T12:00:00Z 0 0 3600\n"
                             "2026-03-01T13:00:00Z 0 0 3600\n");
    EXPECT_EQ(side(), side_head(H + 4 * hour + 199) + "2026-03-01T14:00:00Z 16 16 200\n");
}

TEST_F(History, NoHourBeforeTheClockIsSet) {
    // A router's clock at boot: 1970, then 2019-12-31T23:30, then set.
    start(1000);
    second(1000, 5, 5);
    second(1001, 6, 6);
    second(1577833200 + 1800, 7, 7);
    second(H + 300, 8, 8);
    second(H + hour + 1, 9, 9);
    stop(H + hour + 2);
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 8 8 3300\n");
    EXPECT_EQ(side(), side_head(H + hour + 1) + "2026-03-01T11:00:00Z 9 9 2\n");
}

TEST_F(History, HoursAreUtcHoursAcrossADaylightSavingChange) {
    const char* tz = std::getenv("TZ");
    const std::string old_tz = tz ? tz : "";
    setenv("TZ", "Europe/Prague", 1);
    tzset();
    // 2026-03-29T01:00:00Z: local clocks go from 02:00 to 03:00.
    const std::int64_t change = 1774746000;
    start(change - hour);
    for (std::int64_t t = change - hour; t <= change + 2 * hour; t += 1200) second(t, 1, 2);
    stop(change + 2 * hour + 10);
    if (tz)
        setenv("TZ", old_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(history(), header +
                             "2026-03-29T00:00:00Z 3 6 3600\n"
                             "2026-03-29T01:00:00Z 3 6 3600\n"
                             "2026-03-29T02:00:00Z 3 6 3600\n");
}

TEST_F(History, ATornLastLineIsReportedOnceAndCutOff) {
    const std::string kept = header +
                             "2026-03-01T08:00:00Z 1 2 3600\n"
                             "2026-03-01T09:00:00Z 3 4 3600\n";
    // Torn in the middle of its last field; or, after a power cut on some file systems, zeros.
    for (const std::string& torn :
         {std::string("2026-03-01T10:00:00Z 5 6 36"), std::string(7, '\0')}) {
        write("history.txt", kept + torn);
        std::filesystem::remove(dir / "history.txt.current");
        const std::size_t before = diagnostics_text().size();
        start(H + 600);
        const std::string said = diagnostics_text().substr(before);
        EXPECT_NE(said.find("history.txt: a torn last line left out (line 5), cut off\n"),
                  std::string::npos)
            << said;
        EXPECT_EQ(history(), kept);
        second(H + 600, 10, 20);
        stop(H + 700);
        start(H + 700);
        // The hook tells of a run's first frame with the second it closes, so the hour closes at
        // the second frame of the run.
        second(H + hour + 1, 1, 1);
        second(H + hour + 2, 1, 1);
        EXPECT_EQ(history(), kept + "2026-03-01T10:00:00Z 10 20 3000\n");
        stop(H + hour + 2);
        EXPECT_EQ(diagnostics_text().substr(before), said);
    }
}

// forecast.txt begins with its header whenever it begins: at the first hour close, and after
// logrotate took it away (the next line makes a new one) or emptied it in place (copytruncate).
TEST_F(History, ForecastsBeginWithTheirHeaderAfterARotation) {
    const std::string head = forecast::forecast_file_header;
    auto headers = [&] {
        const std::string text = file_text("forecast.txt");
        std::size_t n = 0;
        for (std::size_t at = text.find(head); at != std::string::npos;
             at = text.find(head, at + 1))
            ++n;
        return text.rfind(head, 0) == 0 ? n : 0;
    };
    start(H);
    second(H, 1, 1);
    second(H + hour, 1, 1);  // 10:00 closes
    EXPECT_EQ(headers(), 1u);
    std::filesystem::rename(dir / "forecast.txt", dir / "forecast.txt.1");
    second(H + 2 * hour, 1, 1);
    EXPECT_EQ(headers(), 1u) << "a new file after a rename";
    std::ofstream(dir / "forecast.txt", std::ios::trunc).close();
    second(H + 3 * hour, 1, 1);
    EXPECT_EQ(headers(), 1u) << "the file emptied in place";
    second(H + 4 * hour, 1, 1);
    EXPECT_EQ(headers(), 1u) << "once only";
}

// Lines that are no hour of the history are left out, one line says how many: a line that is
// no hour, an hour written twice (a file put together by hand), an hour before the one above
// it. trafcast-forecast reads the same file the same way. The hours around them go on.
TEST_F(History, LinesThatAreNoHoursAreLeftOutAndSaidOnce) {
    write("history.txt", header +
                             "2026-03-01T08:00:00Z 1 2 3600\n"  // line 3
                             "2026-03-01T08:00:00Z 1 2 3600\n"  // 4: twice
                             "x\n"                              // 5
                             "2026-03-01T07:00:00Z 5 6 3600\n"  // 6: before 08:00
                             "2026-03-01T09:00:00Z 3 4 3600\n");
    start(H + 600);
    EXPECT_EQ(diagnostics_text(),
              "trafcast: history.txt: 3 malformed line(s) left out (the first is line 4)\n");
    second(H + 600, 10, 20);
    second(H + hour + 1, 1, 1);
    stop(H + hour + 2);
    const std::vector<std::string> got = lines("history.txt");
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.back() + "\n", "2026-03-01T10:00:00Z 10 20 3000\n");  // 10:10 to 11:00
}

TEST_F(History, WhatIsNotAHistoryIsLeftAlone) {
    const std::string other = "0 3603 0\n1 3092 0\n";
    write("alltrafic.txt", other);
    std::filesystem::create_directory(dir / "adir");
    std::filesystem::create_symlink(dir / "alltrafic.txt", dir / "link");
    struct Case {
        const char* path;
        const char* because;
    } cases[] = {
        {"alltrafic.txt", "alltrafic.txt: not a history file (no header line and no hour line)"},
        {"adir", "adir: not a regular file"},
        {"link", "link: not a regular file"},
        {"nodir/history.txt", "nodir/history.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        history_options o;
        o.path = c.path;
        std::string reason;
        EXPECT_FALSE(start_history(run, st, o, reason));
        EXPECT_EQ(reason.rfind(c.because, 0), 0u) << reason;
        EXPECT_EQ(st.listening, 0u);
    }
    EXPECT_EQ(file_text("alltrafic.txt"), other);
}

TEST_F(History, TheHourInProgressIsNeverSavedThroughASymlink) {
    write("victim", "precious\n");
    std::filesystem::create_symlink(dir / "victim", dir / "history.txt.current");
    start(H);
    second(H, 1, 1);
    stop(H + 10);
    EXPECT_EQ(file_text("victim"), "precious\n");
    EXPECT_NE(diagnostics_text().find("history.txt.current: not a regular file"),
              std::string::npos);
}

TEST_F(History, ListensBesideAnotherListenerAndLeavesItListening) {
    static int told = 0;
    told = 0;
    const listenfn other = [](void*, const station&, const frame_events&) { ++told; };
    ASSERT_TRUE(add_listener(st, other, nullptr));
    start(H);
    second(H, 1, 1);
    second(H + 1, 1, 1);
    EXPECT_EQ(told, 1) << "the second that closed was told to the other listener too";
    stop(H + 2);
    EXPECT_TRUE(remove_listener(st, other, nullptr))
        << "the history's stop left the other one listening";
    EXPECT_EQ(st.listening, 0u);
}

// A file of `n` full hours of 1 byte each way, the newest 09:00, cut back once it spans a week
// more than the 35 days kept, and then not again at the next hour close: that hour is appended
// to the file as cut (the same file, one line longer), not written whole once more.
TEST_F(History, ALongFileIsCutBackToTheDaysKept) {
    struct Case {
        int hours_before;  // hours in the file before 10:00 closes
        int kept;          // hour lines after it
        bool cut;
    } cases[] = {
        {1007, 1008, false},    // oldest 42 days less an hour before 10:00: not yet
        {1008, 35 * 24, true},  // oldest 42 days before: cut to 840 hours, 10:00 the newest
    };
    auto inode = [&] {
        struct stat info {};
        ::stat((dir / "history.txt").c_str(), &info);
        return info.st_ino;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours_before);
        std::string text = header;
        for (int i = c.hours_before; i >= 1; --i) text += hour_line(H - i * hour, 1, 1, 3600);
        write("history.txt", text);
        std::filesystem::remove(dir / "history.txt.current");
        history_options o;
        o.days = 35;
        start(H + 10, o);
        const auto before = inode();
        second(H + 10, 1, 1);
        second(H + hour, 1, 1);
        const std::vector<std::string> got = lines("history.txt");
        ASSERT_EQ(got.size(), 2u + static_cast<std::size_t>(c.kept));
        EXPECT_EQ(got[0] + "\n" + got[1] + "\n", header);
        EXPECT_EQ(got[2] + "\n", hour_line(H - (c.kept - 1) * hour, 1, 1, 3600));
        EXPECT_EQ(got.back() + "\n", hour_line(H, 1, 1, 3590));
        const auto after = inode();
        EXPECT_EQ(after != before, c.cut) << "replaced whole when cut, appended to when not";
        if (c.cut) {
            const std::string as_cut = history();
            second(H + 2 * hour, 1, 1);
            EXPECT_EQ(inode(), after) << "the next hour close rewrote the file";
            EXPECT_TRUE(history() == as_cut + hour_line(H + hour, 1, 1, 3600));
        }
        stop(H + 2 * hour + 1);
    }
}

// Makes every temporary file replace_file would put beside history.txt impossible (a directory
// stands at each name it tries), as a full or read-only directory would, while the appends to
// history.txt itself go on.
void block_history_replacement(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    constexpr std::string_view lead = ".history.txt.";
    if (std::string_view(base).substr(0, lead.size()) == lead && base[lead.size()] >= '0' &&
        base[lead.size()] <= '9')
        ::mkdir(path, 0755);
}

// A cut back that fails is reported once and tried again a week of hours later, not at every
// hour close (each try reads and writes the whole file). Hours as in
// ALongFileIsCutBackToTheDaysKept: 1008 in the file and 10:00 appended make 1009, past 840 + 168;
// the try fails, and the next one comes once 840 + 168 more than the 169 hours then beyond the days
// kept are in the file, with the 169th hour after 10:00.
TEST_F(History, ACutBackThatFailsIsTriedAgainAWeekLater) {
    std::string text = header;
    for (int i = 1008; i >= 1; --i) text += hour_line(H - i * hour, 1, 1, 3600);
    write("history.txt", text);
    history_options o;
    o.days = 35;
    start(H + 10, o);
    output_seam::before_open = block_history_replacement;
    second(H + 10, 1, 1);
    second(H + hour, 1, 1);  // 10:00 closes: the cut back fails
    const std::string failed = diagnostics_text();
    EXPECT_NE(failed.find("history.txt: cannot be cut back to the days kept: cannot create a "
                          "temporary file beside it"),
              std::string::npos)
        << failed;
    EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << failed;
    // Hours 11:00 to the 168th after 10:00 close: no try, so no word.
    for (std::int64_t k = 2; k <= 169; ++k) second(H + k * hour, 1, 1);
    output_seam::before_open = nullptr;
    EXPECT_EQ(diagnostics_text(), failed) << "tried again before the week was over";
    EXPECT_EQ(lines("history.txt").size(), 2u + 1008 + 169);
    second(H + 170 * hour, 1, 1);  // the 169th hour closes: tried again, and cut
    const std::vector<std::string> got = lines("history.txt");
    ASSERT_EQ(got.size(), 2u + 35 * 24);
    EXPECT_EQ(got.back() + "\n", hour_line(H + 169 * hour, 1, 1, 3600));
    EXPECT_EQ(diagnostics_text(), failed);
    // Cut, it goes on as any cut file: the next cut back once 169 more hours are in.
    for (std::int64_t k = 171; k <= 338; ++k) second(H + k * hour, 1, 1);
    EXPECT_EQ(lines("history.txt").size(), 2u + 35 * 24 + 168);
    second(H + 339 * hour, 1, 1);
    EXPECT_EQ(lines("history.txt").size(), 2u + 35 * 24) << "the failure still counted";
}

// While the history cannot be written, the closed hours wait for it, at most the days kept. With
// one day kept, hours 0 to 25 after 10:00 close into a read-only file: hours 2 to 25 wait. Once it
// is writable again, hour 26 closes, pushes hour 2 out and goes in with the 23 before it: hours 3
// to 26, 24 lines.
TEST_F(History, HoursWaitingForAnUnwritableFileAreAtMostTheDaysKept) {
    history_options o;
    o.days = 1;
    start(H + 10, o);
    second(H + 10, 1, 1);
    ASSERT_EQ(::chmod((dir / "history.txt").c_str(), 0444), 0);
    for (std::int64_t k = 1; k <= 26; ++k) second(H + k * hour, 1, 1);  // hours 0 to 25 close
    EXPECT_EQ(history(), header) << "a read-only history was written";
    ASSERT_EQ(::chmod((dir / "history.txt").c_str(), 0644), 0);
    second(H + 27 * hour, 1, 1);  // hour 26 closes, and the waiting ones go in before it
    std::string want = header;
    for (std::int64_t k = 3; k <= 26; ++k) want += hour_line(H + k * hour, 1, 1, 3600);
    EXPECT_EQ(history(), want);
}

// A run whose clock was set back before it started (a router's clock at boot) counts no second
// of an hour twice, whatever earlier runs said of it. The run of before covered 10:00:00 to
// 10:39:59 of hour 10 (2400 s) and stopped; the next starts at 10:10 and stops at 10:50. Its
// side file says the second its run reached: 10:40:00 to 10:49:59 are new, 3000 s in all. A
// side file of before without that line cannot say it: the hour is then written with 3600 s at
// most, a line the next start reads back, not one it leaves out as malformed.
TEST_F(History, AClockSetBackAcrossARestartCountsNoSecondTwice) {
    struct Case {
        const char* name;
        std::string side;     // what the run of before saved
        std::int64_t stop;    // when this run stops, after 10:10
        std::string written;  // hour 10, in the history or the side file
    };
    const Case cases[] = {
        {"the side file says where its run reached", side_head(H + 2399) + hour_line(H, 5, 7, 2400),
         H + 3000, side_head(H + 2999) + hour_line(H, 6, 8, 3000)},
        {"a side file of before", side_header + hour_line(H, 5, 7, 2400), H + hour + 2,
         header + hour_line(H, 6, 8, 3600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("history.txt", header);
        write("history.txt.current", c.side);
        start(H + 600);
        second(H + 600, 1, 1);
        if (c.stop > H + hour) second(H + hour + 1, 0, 0);  // hour 10 closes
        stop(c.stop);
        EXPECT_EQ(c.stop > H + hour ? history() : side(), c.written);
        const std::string kept = history();
        start(c.stop + 1);
        stop(c.stop + 2);
        EXPECT_EQ(history(), kept);
        EXPECT_EQ(diagnostics_text(), "");
    }
}

// An hour the file cannot take waits in the side file, and goes to the file, in order, once the
// file can be written again, by this run or the next.
TEST_F(History, HoursTheFileCannotTakeWaitInTheSideFile) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "taken up by the next run" : "by the same run");
        std::filesystem::remove_all(dir / "history.txt");
        std::filesystem::remove(dir / "history.txt.current");
        start(H);
        second(H, 1, 2);
        std::filesystem::remove(dir / "history.txt");
        std::filesystem::create_directory(dir / "history.txt");  // anything but a regular file
        second(H + hour, 3, 4);
        second(H + 2 * hour, 5, 6);
        EXPECT_EQ(side(), side_head(H + 2 * hour) +
                              "2026-03-01T10:00:00Z 1 2 3600\n"
                              "2026-03-01T11:00:00Z 3 4 3600\n"
                              "2026-03-01T12:00:00Z 0 0 1\n");
        std::filesystem::remove(dir / "history.txt");
        write("history.txt", header);
        if (restart) {
            stop(H + 2 * hour + 10);
            start(H + 2 * hour + 20);
            EXPECT_EQ(history(), header +
                                     "2026-03-01T10:00:00Z 1 2 3600\n"
                                     "2026-03-01T11:00:00Z 3 4 3600\n");
        }
        second(H + 3 * hour, 7, 8);
        stop(H + 3 * hour + 1);
        EXPECT_EQ(history(), header +
                                 "2026-03-01T10:00:00Z 1 2 3600\n"
                                 "2026-03-01T11:00:00Z 3 4 3600\n" +
                                 (restart ? "2026-03-01T12:00:00Z 5 6 3590\n"
                                          : "2026-03-01T12:00:00Z 5 6 3600\n"));
        EXPECT_EQ(side(), side_head(H + 3 * hour) + "2026-03-01T13:00:00Z 7 8 1\n");
    }
}

// Hours closed together (a quiet stretch) make one round of forecasts, after the last of them:
// the lines of the forecasts made from the whole history, one per horizon and direction and the
// quota's, and one console line.
TEST_F(History, HoursClosedTogetherMakeOneRoundOfForecasts) {
    history_options o;
    o.forecasts.quota = 1000000;
    start(H, o);
    second(H, 100, 1000);
    second(H + hour, 200, 2000);
    second(H + 4 * hour, 300, 3000);  // 11:00 closes with 12:00 and 13:00, quiet
    stop(H + 4 * hour + 1);

    std::vector<forecast::hour_record> hours;
    for (std::int64_t h = H, i = 0; h < H + 4 * hour; h += hour, ++i) {
        forecast::hour_record r;
        r.start = h;
        r.up = i == 0 ? 100 : i == 1 ? 200 : 0;
        r.down = 10 * r.up;
        r.seconds = 3600;
        hours.push_back(r);
    }
    // forecast.txt: its header, then each round's lines; the console a line per round.
    std::string want = forecast::forecast_file_header;
    std::vector<std::string> want_console;
    char text[512];
    for (std::size_t n : {std::size_t{1}, hours.size()}) {
        const forecast::forecasts f = forecast::forecast_all(o.forecasts, hours.data(), n);
        forecast::format_forecast_lines(want, f, o.forecasts);
        forecast::format_console_line(text, sizeof text, f, o.forecasts);
        want_console.push_back(text);
    }
    std::string got;
    for (const std::string& line : lines("forecast.txt")) got += line + "\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 2 + 2 * 11);  // with the quota's two
    std::vector<std::string> console;
    std::istringstream in(console_text());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("forecast at ", 0) == 0) console.push_back(line);
    EXPECT_EQ(console, want_console) << in.str();
}

// After a clock set back the saves keep their interval: the hour in progress is not replaced at
// every second until the clock is back where it was.
TEST_F(History, AClockSetBackKeepsTheSaveInterval) {
    history_options o;
    o.save_interval = 300;
    start(H, o);
    for (std::int64_t t = H; t <= H + 1200; t += 100) second(t, 1, 0);
    // Saved at 10:05, 10:10, 10:15 and 10:20, each with the seconds closed before it; the
    // clock has covered 10:00:00 to 10:20:00, and goes no further while it is set back.
    second(H + 600, 10, 0);  // set back to 10:10: saved once, as the clock went back
    const std::string saved = side();
    EXPECT_EQ(saved, side_head(H + 1200) + "2026-03-01T10:00:00Z 13 0 1201\n");
    for (std::int64_t t = H + 601; t <= H + 620; ++t) second(t, 1, 0);
    EXPECT_EQ(side(), saved);
    second(H + 900, 1, 0);  // 300 s after the save by the clock: 10 and 20 more bytes closed
    EXPECT_EQ(side(), side_head(H + 1200) + "2026-03-01T10:00:00Z 43 0 1201\n");
}

// What the metrics file shows: the forecasts of the hours seen, made as the library makes them
// for those hours, from the first hour close on, kept past the stop, taken up from the file by the
// next run, and none for a run on a new file.
TEST_F(History, TheLatestForecastsAreThoseOfTheHoursAndOutlastTheStop) {
    EXPECT_FALSE(run.running());
    start(H + 3590);
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.latest_forecasts(), nullptr) << "no hour yet";
    second(H + 3598, 100, 1000);
    second(H + 3601, 5, 7);  // closes 10:00, covered for 10 s
    const forecast::hour_record ten{H, 100, 1000, 10};
    const forecast::forecasts want = forecast::forecast_all({}, &ten, 1);
    const int sum = static_cast<int>(forecast::forecast_direction::sum);
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1) stop(H + 3630);
        if (pass == 2) start(H + 3700);
        const forecast::forecasts* f = run.latest_forecasts();
        ASSERT_NE(f, nullptr) << "pass " << pass;
        EXPECT_EQ(f->made_at, H + hour) << "pass " << pass;
        EXPECT_EQ(f->next_hour[sum].point, want.next_hour[sum].point) << "pass " << pass;
        EXPECT_EQ(f->period_so_far[sum], want.period_so_far[sum]) << "pass " << pass;
        EXPECT_EQ(run.running(), pass != 1) << "pass " << pass;
    }
    stop(H + 3710);
    std::filesystem::remove(dir / "history.txt");
    std::filesystem::remove(dir / "history.txt.current");
    start(H + 3720);
    EXPECT_EQ(run.latest_forecasts(), nullptr) << "a new file";
}

// The forecasts' line is flushed as it is written: with the console fully buffered on a file
// (standard output redirected), it is in the file once the hour has closed, before whatever
// comes next on standard error, which shares the file under a journal or "2>&1".
TEST_F(History, TheForecastsLineReachesTheConsolesFileAtOnce) {
    std::FILE* const old_console = st.out.console;
    std::FILE* buffered = std::fopen("console.txt", "w");
    ASSERT_NE(buffered, nullptr);
    ASSERT_EQ(std::setvbuf(buffered, nullptr, _IOFBF, 1 << 16), 0);
    st.out.console = buffered;
    start(H + 3590);
    second(H + 3598, 100, 1000);
    EXPECT_EQ(file_text("console.txt"), "");
    second(H + 3601, 5, 7);  // 11:00:01: hour 10 closes, its forecasts are made
    const std::string said = file_text("console.txt");
    st.out.console = old_console;
    std::fclose(buffered);
    // All that was written before it too (the start's line), and the line itself, whole.
    EXPECT_EQ(said.rfind("starttime ", 0), 0u) << said;
    const std::size_t last = said.rfind('\n', said.size() - 2);
    ASSERT_NE(last, std::string::npos) << said;
    EXPECT_EQ(said.compare(last + 1, 30, "forecast at 2026-03-01 11:00: "), 0) << said;
    EXPECT_EQ(said.back(), '\n') << said;
}

// A table of clocks and files. A clock that jumps (years ahead, or back before the history's
// last hour) is followed only once it has held for five minutes, and then without padding the
// gap; a frame so stamped alone goes to the hour in progress. A clock hours ahead is followed at
// once. A history of another station, or counted otherwise, is refused as it stands, and so is
// a file that is not a history; a second monitor on a history stops at its start; a history of
// before that names no station is adopted; a torn header is rebuilt, keeping the hour that was
// run into it.
TEST_F(History, ClocksThatJumpAndFilesThatAreNotWhatTheyClaim) {
    const std::int64_t Y = H + 1826 * 86400;  // 2031-03-01T10:00:00Z, five years on
    const std::int64_t D = H - 86400;         // 2026-02-28T10:00:00Z, a day back
    const std::string L08 = hour_line(H - 2 * hour, 1, 2, 3600);
    const std::string L09 = hour_line(H - hour, 3, 4, 3600);
    const std::string file = header + L08 + L09;
    enum class go { start, second, stop, other };
    struct step {
        go what;
        std::int64_t t;
        std::int32_t up = 0, down = 0;
    };
    struct Case {
        const char* name;
        std::string before;       // the history file at the start ("": none)
        std::vector<step> steps;  // a second monitor (`other`) is refused with `refused`
        std::string refused;      // why the first start is refused, or the second monitor
        std::string after, side;  // the files at the end ("": no side file)
        std::string said;         // everything on standard error
    };
    const std::string went =
        "trafcast: history.txt: the clock went from 2026-03-01T10:00:10Z to 2031-03-01T10:00:00Z "
        "and held for 5 minutes: the history goes on from 2031-03-01T10:00:00Z, without the "
        "hours between\n";
    const std::string went_back =
        "trafcast: history.txt: the clock went back from 2026-03-01T10:00:10Z to "
        "2026-02-28T10:01:40Z, before the history's last hour, and held for 5 minutes: the "
        "history goes on at 2026-03-01T11:00:00Z, the hours until then not counted\n";
    const std::string locked =
        "history.txt: in use by another trafcast (history.txt.lock is locked)";
    const std::string not_history =
        "history.txt: not a history file (no header line and no hour line)";
    const Case cases[] = {
        // Hour 10: 1 + 100 + 2 bytes each way, covered all through.
        {"a frame stamped years ahead, once",
         file,
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, Y, 100, 100},
          {go::second, H + 20, 2, 2},
          {go::second, H + hour + 5, 4, 4},
          {go::stop, H + hour + 10}},
         "",
         file + hour_line(H, 103, 103, 3600),
         side_head(H + hour + 9) + hour_line(H + hour, 4, 4, 10),
         ""},
        // Hour 10 closes as the old clock left it, covered 10:00:00 to 10:00:10; the seconds at
        // Y and Y + 100 (5 bytes up, 50 down) wait for the clock to hold at Y + 400, then join
        // Y's hour.
        {"the clock jumps years ahead and holds",
         file,
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, Y, 2, 20},
          {go::second, Y + 100, 3, 30},
          {go::second, Y + 400, 4, 40},
          {go::second, Y + hour, 5, 5},
          {go::stop, Y + hour + 10}},
         "",
         file + hour_line(H, 1, 1, 11) + hour_line(Y, 9, 90, 3600),
         side_head(Y + hour + 9) + hour_line(Y + hour, 5, 5, 10),
         went},
        // The run stops before the jump has held: what was counted meanwhile goes to the hour
        // in progress, as for a jump that does not hold (1 + 2 + 3 bytes up, 1 + 20 + 30 down);
        // the run covered 10:00:00 to 10:00:10 of it.
        {"the clock jumps years ahead and the run stops before it holds",
         file,
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, Y, 2, 20},
          {go::second, Y + 100, 3, 30},
          {go::stop, Y + 200}},
         "",
         file,
         side_head(H + 10) + hour_line(H, 6, 51, 11),
         ""},
        // Within 48 hours the clock is followed: the station was quiet for four hours.
        {"hours ahead",
         file,
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, H + 5 * hour + 10, 2, 2},
          {go::stop, H + 5 * hour + 20}},
         "",
         file + hour_line(H, 1, 1, 3600) + hour_line(H + hour, 0, 0, 3600) +
             hour_line(H + 2 * hour, 0, 0, 3600) + hour_line(H + 3 * hour, 0, 0, 3600) +
             hour_line(H + 4 * hour, 0, 0, 3600),
         side_head(H + 5 * hour + 19) + hour_line(H + 5 * hour, 2, 2, 20),
         ""},
        {"a frame stamped a day back, once",
         file,
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, D, 2, 2},
          {go::second, H + 20, 4, 4},
          {go::stop, H + 30}},
         "",
         file,
         side_head(H + 29) + hour_line(H, 7, 7, 30),
         ""},
        // The history cannot go back: hour 10 closes as the old clock left it, and nothing
        // counts until the clock reaches 11:00 again.
        {"the clock set back a day, and it holds",
         file,
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, D + 100, 2, 2},
          {go::second, D + 200, 3, 3},
          {go::second, D + 500, 4, 4},
          {go::second, D + hour + 5, 5, 5},
          {go::stop, D + hour + 10}},
         "",
         file + hour_line(H, 1, 1, 11),
         "",
         went_back},
        // A router's clock at boot, a day behind, set right at the third frame: what came before
        // goes to the hour in progress, which the run covers from 10:30:00 on.
        {"a run that starts on a clock a day behind, set right soon",
         file,
         {{go::start, D},
          {go::second, D + 10, 1, 1},
          {go::second, D + 60, 2, 2},
          {go::second, H + 1800, 4, 4},
          {go::stop, H + 1900}},
         "",
         file,
         side_head(H + 1899) + hour_line(H, 7, 7, 100),
         ""},
        // Set back from 10:50 to 10:30: the bytes stay in hour 10, which has 3600 s at most.
        {"a clock set back 20 minutes within the hour",
         file,
         {{go::start, H},
          {go::second, H + 1200, 1, 1},
          {go::second, H + 3000, 2, 2},
          {go::second, H + 1800, 4, 4},
          {go::second, H + 3599, 8, 8},
          {go::second, H + hour + 10, 16, 16},
          {go::stop, H + hour + 20}},
         "",
         file + hour_line(H, 15, 15, 3600),
         side_head(H + hour + 19) + hour_line(H + hour, 16, 16, 20),
         ""},
        {"another station's history",
         title + "# station 02:00:00:00:00:02, IPv4 only\n" + L08,
         {{go::start, H}},
         "history.txt: the history of the station 02:00:00:00:00:02, not of 02:00:00:00:00:01; "
         "give each station a history of its own",
         title + "# station 02:00:00:00:00:02, IPv4 only\n" + L08,
         "",
         ""},
        {"a history kept with IPv6, a run without",
         title + "# station 02:00:00:00:00:01, IPv4 and IPv6\n" + L08,
         {{go::start, H}},
         "history.txt: kept with IPv4 and IPv6 counted, this run counts IPv4 only (no --ipv6); "
         "run it as the history was kept, or give another history",
         title + "# station 02:00:00:00:00:01, IPv4 and IPv6\n" + L08,
         "",
         ""},
        {"a history of before, naming no station",
         title + L08 + L09,
         {{go::start, H}, {go::second, H + 10, 1, 1}, {go::stop, H + 20}},
         "",
         file,
         side_head(H + 19) + hour_line(H, 1, 1, 20),
         "trafcast: history.txt: the history of 02:00:00:00:00:01 (IPv4 only) from now on: its "
         "header says so\n"},
        // Its last line torn by a power cut: the header is written with the hours before it,
        // so the next line appended starts a line of its own.
        {"a history of before, naming no station, its last line torn",
         title + L08 + "2026-03-01T09:00:00Z 3 4 36",
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, H + hour + 1, 2, 2},
          {go::stop, H + hour + 10}},
         "",
         header + L08 + hour_line(H, 1, 1, 3600),
         side_head(H + hour + 9) + hour_line(H + hour, 2, 2, 10),
         "trafcast: history.txt: the history of 02:00:00:00:00:01 (IPv4 only) from now on: its "
         "header says so; a torn last line left out (line 3)\n"},
        {"hour lines without any header",
         L08 + L09,
         {{go::start, H}, {go::stop, H + 10}},
         "",
         file,
         side_head(H + 9) + hour_line(H, 0, 0, 10),
         "trafcast: history.txt: no header, one added: the history of 02:00:00:00:00:01 (IPv4 "
         "only)\n"},
        // The second monitor leaves everything as it was; once the first has stopped, the next
        // run takes the history up: 20 s and 10 s of hour 10.
        {"two monitors",
         header + L08,
         {{go::start, H},
          {go::other, H + 5},
          {go::second, H + 10, 1, 1},
          {go::stop, H + 20},
          {go::start, H + 30},
          {go::stop, H + 40}},
         locked,
         header + L08,
         side_head(H + 39) + hour_line(H, 1, 1, 30),
         ""},
        {"one long line without a newline",
         std::string(100000, 'x'),
         {{go::start, H}},
         not_history,
         std::string(100000, 'x'),
         "",
         ""},
        {"a torn header",
         "# trafcast hourly hi",
         {{go::start, H},
          {go::second, H + 10, 1, 1},
          {go::second, H + hour + 1, 2, 2},
          {go::stop, H + hour + 10}},
         "",
         header + hour_line(H, 1, 1, 3600),
         side_head(H + hour + 9) + hour_line(H + hour, 2, 2, 10),
         "trafcast: history.txt: a torn header, rebuilt\n"},
        // As earlier versions left it: the first hour appended to the torn header's line.
        {"a torn header with the first hour run into it",
         "# trafcast hourly hi" + L08 + L09,
         {{go::start, H}, {go::stop, H + 10}},
         "",
         file,
         side_head(H + 9) + hour_line(H, 0, 0, 10),
         "trafcast: history.txt: a torn header, rebuilt, with the hour that followed it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"history.txt", "history.txt.current", "history.txt.lock",
                                 "history.txt.state", "forecast.txt"})
            std::filesystem::remove(dir / name);
        if (!c.before.empty()) write("history.txt", c.before);
        const std::size_t said_before = diagnostics_text().size();
        bool first = true;
        for (const step& s : c.steps) {
            switch (s.what) {
                case go::start:
                    if (first && !c.refused.empty() && c.steps.size() == 1) {
                        history_options o;
                        o.path = "history.txt";
                        std::string reason;
                        use_station();
                        test::driven_now = s.t;
                        EXPECT_FALSE(start_history(run, st, o, reason));
                        EXPECT_EQ(reason, c.refused);
                        EXPECT_FALSE(run.running());
                    } else {
                        start(s.t);
                    }
                    first = false;
                    break;
                case go::second:
                    second(s.t, s.up, s.down);
                    break;
                case go::stop:
                    stop(s.t);
                    break;
                case go::other: {
                    history_options o;
                    o.path = "history.txt";
                    o.station = station_mac;
                    history_run other;
                    std::string reason;
                    EXPECT_FALSE(other.start(o, s.t, reason));
                    EXPECT_EQ(reason, c.refused);
                    EXPECT_TRUE(run.running()) << "the first monitor goes on";
                    break;
                }
            }
        }
        EXPECT_EQ(history(), c.after);
        EXPECT_EQ(side(), c.side);
        EXPECT_EQ(diagnostics_text().substr(said_before), c.said);
    }
}

// The live monitor works its hour closes on a thread of its own, and a station found at its first
// frame has its forecaster made there too: the files are those of a run that works everything in
// line, on a new history and on one with two days of hours and an hour that waited in the side
// file, and every forecasts' line reaches the console.
TEST_F(History, HourClosesOnAThreadOfTheirOwnLeaveTheSameFiles) {
    std::string before;
    for (int i = 48; i >= 2; --i) before += hour_line(H - i * hour, 50 * i, 900 * i, 3600);
    struct Way {
        const char* name;
        bool background, later;
    } const ways[] = {{"in line", false, false},
                      {"on the worker", true, false},
                      {"the forecaster made on the worker too", true, true}};
    for (const bool long_history : {false, true}) {
        SCOPED_TRACE(long_history ? "two days before" : "a new history");
        std::string files[3][3];
        int said[3] = {0, 0, 0};
        for (int w = 0; w < 3; ++w) {
            SCOPED_TRACE(ways[w].name);
            for (const char* name :
                 {"history.txt", "history.txt.current", "history.txt.state", "forecast.txt"})
                std::filesystem::remove(dir / name);
            if (long_history) {
                write("history.txt", header + before);
                write("history.txt.current", side_header + hour_line(H - hour, 7, 8, 3600));
            }
            history_options o;
            o.background = ways[w].background;
            o.forecasts.quota = 1000000;
            console_text();
            start(H, o, ways[w].later);
            // Three days of a second every ten minutes, more by day than by night.
            for (std::int64_t k = 0; k < 3 * 144; ++k) {
                const std::int32_t level = (k % 144) < 48 ? 10 : 1000;
                second(H + 600 * k, level, 3 * level + static_cast<std::int32_t>(k % 7));
            }
            stop(H + 3 * 86400 + 5);
            files[w][0] = history();
            files[w][1] = side();
            files[w][2] = file_text("forecast.txt");
            std::istringstream in(console_text());
            for (std::string line; std::getline(in, line);)
                if (line.rfind("forecast at ", 0) == 0) ++said[w];
        }
        EXPECT_EQ(lines("history.txt").size(), 2u + 72 + (long_history ? 48 : 0));
        for (int w = 1; w < 3; ++w)
            for (int f = 0; f < 3; ++f) EXPECT_TRUE(files[w][f] == files[0][f]) << w << " " << f;
        // With the history of before, the start closes the hour the side file held (09:00).
        EXPECT_EQ(said[0], 72 + (long_history ? 1 : 0));
        EXPECT_EQ(said[1], said[0]);
        EXPECT_EQ(said[2], said[0]);
    }
}

// What the worker made is shown at a later frame, whichever that is: at one whose chunk tick has
// just begun a console line ("Cas N" waits there for the moving-average tick's estimate), the
// forecasts' line still goes on a line of its own, not onto the end of that one. The worker is
// held while the first frame is counted, so that the hour the start closed (09:00, from the side
// file) is shown at the second frame, the chunk's.
TEST_F(History, AForecastsLineFromTheWorkerIsALineOfItsOwnAtAChunkTick) {
    write("history.txt", header);
    write("history.txt.current", side_header + hour_line(H - hour, 7, 8, 3600));
    history_worker worker;
    std::promise<void> go;
    worker.post([held = go.get_future().share()] { held.wait(); });
    reset_state();
    use_station();
    test::set_settings({3600, 1000000, 1, 1, 1});
    test::driven_now = H;
    history_options o;
    o.path = "history.txt";
    std::string reason;
    EXPECT_TRUE(start_history(run, st, o, reason, &worker)) << reason;
    console_text();
    second(H, 10, 30);  // the first frame: the worker has shown nothing yet
    go.set_value();
    worker.drain();
    second(H + hour, 10, 30);  // the chunk tick, and 10:00 closes
    worker.drain();
    second(H + hour + 1, 10, 30);
    stop(H + hour + 2);
    std::vector<std::string> said;
    std::istringstream in(console_text());
    for (std::string line; std::getline(in, line);) said.push_back(line);
    // Each line as it stands, or (the forecasts') how it begins.
    const struct {
        std::string text;
        bool whole;
    } want[] = {{"starttime " + std::to_string(H) + " ", true},
                {"Cas 3600\xC2\xA0", true},
                {"forecast at 2026-03-01 10:00: ", false},
                {"forecast at 2026-03-01 11:00: ", false}};
    ASSERT_EQ(said.size(), std::size(want)) << in.str();
    for (std::size_t i = 0; i < said.size(); ++i) {
        if (want[i].whole)
            EXPECT_EQ(said[i], want[i].text) << i;
        else
            EXPECT_EQ(said[i].rfind(want[i].text, 0), 0u) << i << ": " << said[i];
    }
}

// Under --max-size the four files rotate; the history and the forecasts never do (nothing
// reads a history.txt.1).
TEST_F(History, NeverRotatedUnderTheFilesBound) {
    bound_files(st.out, 800);
    start(H);
    for (std::int64_t h = 0; h < 40; ++h) second(H + h * hour, 1000, 1000);
    stop(H + 40 * hour);
    bound_files(st.out, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "history.txt.1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "forecast.txt.1"));
    EXPECT_EQ(lines("history.txt").size(), 2u + 40);
    EXPECT_TRUE(std::filesystem::exists(dir / "alltrafic.txt.1")) << "the bound was not in force";
}

// --history DIR/ (or an existing directory) holds a history per station, whatever their
// number; a file is one station's only.
TEST_F(History, AStationsHistoryPathIsTheSameAloneOrWithOthers) {
    std::filesystem::create_directory(dir / "kept");
    struct Case {
        const char* path;
        std::size_t stations;
        const char* want;  // null: refused
    } cases[] = {
        {"h.txt", 1, "h.txt"},
        {"h.txt", 2, nullptr},
        {"kept/h.txt", 3, nullptr},
        {"kept", 1, "kept/02:00:00:00:00:01/history.txt"},
        {"kept", 2, "kept/02:00:00:00:00:01/history.txt"},
        {"kept/", 1, "kept/02:00:00:00:00:01/history.txt"},
        {"new/", 5, "new/02:00:00:00:00:01/history.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " for " + std::to_string(c.stations));
        const char* refused = history_path_refused(c.path, c.stations);
        if (c.want == nullptr) {
            EXPECT_NE(refused, nullptr);
            continue;
        }
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(station_history_path(c.path, station_mac), c.want);
    }
    // The station's directory, and the one it is in, are made at the start.
    history_options o;
    o.path = station_history_path("new/", station_mac);
    o.make_directory = true;
    std::string reason;
    use_station();
    test::driven_now = H;
    ASSERT_TRUE(start_history(run, st, o, reason)) << reason;
    stop_history(run, st);
    EXPECT_EQ(file_text("new/02:00:00:00:00:01/history.txt"), header);
}

// The forecaster's state file beside the history: a start takes the forecaster up from it when
// it matches the history (its station, its IPv6 setting, the hours up to its last one and their
// checksum, the forecaster's own version and checksum), and catches it up on hours the history
// gained since; anything else is rebuilt from the history, with one line saying why, and never
// trusted. Whatever the state file, the forecasts after the start are those of the history's
// hours, as the library makes them.
TEST_F(History, TheStateFileIsUsedOnlyWhenItMatchesTheHistory) {
    // Three days of hours, more by day than by night, ending with 09:00.
    std::vector<forecast::hour_record> hours;
    for (int i = 72; i >= 1; --i) {
        const std::uint64_t up = 1000 + static_cast<std::uint64_t>((72 - i) % 24) * 100;
        hours.push_back({H - i * hour, up, 10 * up, 3600});
    }
    auto text_of = [&](const std::vector<forecast::hour_record>& hs) {
        std::string text = header;
        for (const auto& r : hs)
            text += hour_line(r.start, r.up, r.down, static_cast<int>(r.seconds));
        return text;
    };
    const std::string file = text_of(hours);
    write("history.txt", file);
    start(H + 60);  // rebuilt, and its state saved at once
    stop(H + 120);
    const std::string saved = file_text("history.txt.state");
    ASSERT_EQ(saved.rfind("# trafcast forecaster state, format 1\n", 0), 0u) << saved.substr(0, 80);
    const std::size_t blob_at = [&] {
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) at = saved.find('\n', at) + 1;
        return at;
    }();
    auto with_line = [&](int n, const std::string& line) {  // line n (0-based) of the head replaced
        std::string text = saved;
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
        return text.replace(at, text.find('\n', at) - at, line);
    };
    std::string damaged = saved;
    damaged[blob_at + (saved.size() - blob_at) / 2] ^= 0x01;
    std::vector<forecast::hour_record> edited = hours;
    edited[5].up += 1;
    std::vector<forecast::hour_record> grown = hours;
    for (int i = 0; i < 5; ++i) grown.push_back({H + i * hour, 500, 5000, 3600});
    std::vector<forecast::hour_record> shrunk(hours.begin(), hours.end() - 1);
    // The forecaster's own version, on its text's first line, made one it does not know.
    std::string blob_version = saved;
    const std::size_t version_at = blob_version.find("trafcast-forecaster-state ");
    ASSERT_NE(version_at, std::string::npos);
    blob_version.insert(version_at + 26, "9");

    const std::string not_used = "trafcast: history.txt.state: not used: ";
    const std::string rebuilt = "; the forecaster is rebuilt from the history\n";
    struct Case {
        const char* name;
        std::string state;                         // "": no state file
        std::vector<forecast::hour_record> hours;  // the history's at the start
        std::string said;                          // "": nothing
    };
    const Case cases[] = {
        {"the state of this history", saved, hours, ""},
        // Saved at 09:00's close; the history gained five hours since (a save that failed).
        {"behind the history, which only grew since", saved, grown, ""},
        {"no state file", "", hours, ""},
        {"damaged in the forecaster's text", damaged, hours,
         not_used + "the forecaster's state: damaged"},
        {"damaged in its head", with_line(2, "# history 2026-03-01T09:00:00Z 72 0000000000000000"),
         hours,
         not_used + "it does not match the history (it was made up to 2026-03-01T09:00:00Z)" +
             rebuilt},
        {"stale: an hour of the history changed since", saved, edited,
         not_used + "it does not match the history (it was made up to 2026-03-01T09:00:00Z)" +
             rebuilt},
        {"ahead of the history (its last hour lost)", saved, shrunk,
         not_used + "it does not match the history (it was made up to 2026-03-01T09:00:00Z)" +
             rebuilt},
        {"a head of another format", with_line(0, "# trafcast forecaster state, format 2"), hours,
         not_used + "of another format (2)" + rebuilt},
        {"a forecaster's text of another version", blob_version, hours,
         not_used + "the forecaster's state: "},
        {"another station's", with_line(1, "# station 02:00:00:00:00:02, IPv4 only"), hours,
         not_used + "the state of another station's history (02:00:00:00:00:02, IPv4 only)" +
             rebuilt},
        {"counted with IPv6", with_line(1, "# station 02:00:00:00:00:01, IPv4 and IPv6"), hours,
         not_used + "the state of another station's history (02:00:00:00:00:01, IPv4 and IPv6)" +
             rebuilt},
        {"not a state file", "2026-03-01T09:00:00Z 1 2 3600\n", hours,
         not_used + "not a forecaster state file" + rebuilt},
    };
    using forecast::forecast_direction, forecast::horizon;
    auto lines_of = [](const forecast::forecasts& f) {
        std::string out;
        char text[512];
        for (horizon h : {horizon::next_hour, horizon::next_day, horizon::period})
            for (forecast_direction d :
                 {forecast_direction::up, forecast_direction::down, forecast_direction::sum}) {
                forecast::format_forecast_line(text, sizeof text, f, h, d);
                out += std::string(text) + "\n";
            }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("history.txt", text_of(c.hours));
        std::filesystem::remove(dir / "history.txt.current");
        std::filesystem::remove(dir / "history.txt.state");
        if (!c.state.empty()) write("history.txt.state", c.state);
        const std::size_t said_before = diagnostics_text().size();
        start(c.hours.back().start + hour + 60);
        const std::string said = diagnostics_text().substr(said_before);
        if (c.said.empty())
            EXPECT_EQ(said, "");
        else
            EXPECT_EQ(said.substr(0, c.said.size()), c.said) << said;
        const forecast::forecasts want = forecast::forecast_all({}, c.hours.data(), c.hours.size());
        ASSERT_NE(run.latest_forecasts(), nullptr);
        EXPECT_EQ(lines_of(*run.latest_forecasts()), lines_of(want));
        stop(c.hours.back().start + hour + 120);
        // What a start rebuilt, it saved: the next start reads it back without a word.
        const std::size_t again = diagnostics_text().size();
        start(c.hours.back().start + hour + 180);
        EXPECT_EQ(diagnostics_text().substr(again), "");
        EXPECT_EQ(lines_of(*run.latest_forecasts()), lines_of(want));
        stop(c.hours.back().start + hour + 240);
    }
}

// A directory --history once held its one station's history itself (DIR/history.txt); now each
// station's lies in DIR/MAC/. The first start moves the one station's history there, with its
// hour in progress, its forecasts and their rotated copies, and takes it up; a history that
// names another station, or a station's history already in place, leaves everything as it is.
TEST_F(History, AHistoryOfTheDirectoryItselfMovesToItsStationsDirectory) {
    const std::string hour09 = hour_line(H - hour, 3, 4, 3600);
    struct Case {
        const char* name;
        std::string former;  // kept/history.txt
        bool already;        // kept/02:00:00:00:00:01/history.txt there before
        bool moves;
    } cases[] = {
        {"a history of before, naming no station", title + hour09, false, true},
        {"this station's", header + hour09, false, true},
        {"another station's", title + "# station 02:00:00:00:00:02, IPv4 only\n" + hour09, false,
         false},
        {"the station's own already there", title + hour09, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "kept");
        std::filesystem::create_directories(dir / "kept");
        write("kept/history.txt", c.former);
        write("kept/history.txt.current", side_header + hour_line(H, 5, 6, 600));
        write("kept/forecast.txt", "forecasts\n");
        write("kept/forecast.txt.1", "older\n");
        write("kept/forecast.txt.2.gz", "oldest\n");
        write("kept/alltrafic.txt", "0 1 2\n");
        if (c.already) {
            std::filesystem::create_directories(dir / "kept/02:00:00:00:00:01");
            write("kept/02:00:00:00:00:01/history.txt", header);
        }
        history_options o;
        o.path = station_history_path("kept/", station_mac);
        o.make_directory = true;
        o.former_path = former_history_path("kept/");
        EXPECT_EQ(o.former_path, "kept/history.txt");
        std::string reason;
        use_station();
        test::driven_now = H + 900;
        const std::size_t said_before = diagnostics_text().size();
        ASSERT_TRUE(start_history(run, st, o, reason)) << reason;
        stop(H + 1000);
        const std::string said = diagnostics_text().substr(said_before);
        const std::string to = "kept/02:00:00:00:00:01/";
        if (c.moves) {
            // Taken up: the hour in progress goes on from its 600 s, 100 s more in this run.
            EXPECT_EQ(file_text(to + "history.txt"), header + hour09);
            EXPECT_EQ(file_text(to + "history.txt.current"),
                      side_head(H + 999) + hour_line(H, 5, 6, 700));
            EXPECT_EQ(file_text(to + "forecast.txt.1"), "older\n");
            EXPECT_EQ(file_text(to + "forecast.txt.2.gz"), "oldest\n");
            for (const char* gone : {"history.txt", "history.txt.current", "forecast.txt",
                                     "forecast.txt.1", "forecast.txt.2.gz"})
                EXPECT_FALSE(std::filesystem::exists(dir / "kept" / gone)) << gone;
            EXPECT_NE(said.find("trafcast: kept/history.txt: moved to " + to + "history.txt"),
                      std::string::npos)
                << said;
        } else {
            EXPECT_EQ(file_text("kept/history.txt"), c.former);
            EXPECT_EQ(file_text("kept/forecast.txt"), "forecasts\n");
            EXPECT_EQ(file_text("kept/history.txt.current"), side_header + hour_line(H, 5, 6, 600));
            EXPECT_EQ(said.find("moved"), std::string::npos) << said;
        }
        EXPECT_EQ(file_text("kept/alltrafic.txt"), "0 1 2\n");
    }
}

// The forecaster's state (hundreds of kilobytes) is saved at the first hour close when the start
// had none it could use, then once a day of hours, and at the end of the run: a router's flash
// takes it once a day, not every hour, and a start catches up the hours since.
// A cut back changes the hours the state file's head counts, so the state is saved again at
// once, not a day later: the next start takes it up rather than rebuilding the forecaster. The
// history of 1007 hours takes 10:00 (1008 hours, no cut yet; the state saved, there was none),
// then, in the next run, 11:00: 1009 hours, cut to 840.
TEST_F(History, TheStateIsSavedAgainAfterACutBack) {
    auto saved_upto = [&] {
        const std::vector<std::string> got = lines("history.txt.state");
        if (got.size() < 3 || got[2].rfind("# history ", 0) != 0) return std::string("none");
        return got[2].substr(10, got[2].rfind(' ') - 10);
    };
    std::string text = header;
    for (int i = 1007; i >= 1; --i) text += hour_line(H - i * hour, 1, 1, 3600);
    write("history.txt", text);
    history_options o;
    o.days = 35;
    start(H + 10, o);
    second(H + 10, 1, 1);
    second(H + hour, 1, 1);
    stop(H + hour + 10);
    EXPECT_EQ(saved_upto(), "2026-03-01T10:00:00Z 1008");
    const std::size_t said = diagnostics_text().size();
    start(H + hour + 20, o);
    second(H + hour + 20, 1, 1);
    second(H + 2 * hour, 1, 1);
    EXPECT_EQ(lines("history.txt").size(), 2u + 840);
    EXPECT_EQ(saved_upto(), "2026-03-01T11:00:00Z 840");
    stop(H + 2 * hour + 10);
    start(H + 2 * hour + 20, o);
    stop(H + 2 * hour + 30);
    EXPECT_EQ(diagnostics_text().substr(said), "") << "the state file was not taken up";
}

TEST_F(History, TheStateIsSavedOnceADayAndAtTheEnd) {
    // The third line of the state file: the last hour it reaches and the hours up to it.
    auto saved_upto = [&] {
        const std::vector<std::string> got = lines("history.txt.state");
        if (got.size() < 3 || got[2].rfind("# history ", 0) != 0) return std::string("none");
        return got[2].substr(10, got[2].rfind(' ') - 10);
    };
    start(H);
    second(H, 1, 1);
    EXPECT_EQ(saved_upto(), "none");
    second(H + hour, 1, 1);  // 10:00 closes
    EXPECT_EQ(saved_upto(), "2026-03-01T10:00:00Z 1");
    for (int k = 2; k <= 24; ++k) second(H + k * hour, 1, 1);  // up to 09:00 the next day
    EXPECT_EQ(saved_upto(), "2026-03-01T10:00:00Z 1");
    second(H + 25 * hour, 1, 1);  // 10:00 the next day: a day after the one saved
    EXPECT_EQ(saved_upto(), "2026-03-02T10:00:00Z 25");
    second(H + 26 * hour, 1, 1);
    EXPECT_EQ(saved_upto(), "2026-03-02T10:00:00Z 25");
    const std::size_t said_before = diagnostics_text().size();
    stop(H + 26 * hour + 10);
    EXPECT_EQ(saved_upto(), "2026-03-02T11:00:00Z 26");
    // The next start takes it up without a word.
    start(H + 26 * hour + 20);
    EXPECT_EQ(diagnostics_text().substr(said_before), "");
    stop(H + 26 * hour + 30);
    EXPECT_EQ(saved_upto(), "2026-03-02T11:00:00Z 26") << "nothing new to save";
}

}  // namespace
}  // namespace trafcast
