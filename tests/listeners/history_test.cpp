// history_test.cpp: the hourly history across hour boundaries, stops, restarts and crashes, quiet
// hours and hours down, a clock set back and forward, torn and foreign files, and the cutting
// back of a long file, by a clock the tests drive; every expected line is worked out by hand.
#include "listeners/history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/hook.h"
#include "accounting/output.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::reset_state;
using test::st;

// 2026-03-01T10:00:00Z.
constexpr std::int64_t H = 1772359200;
constexpr std::int64_t hour = 3600;

const std::string header =
    "# trafcast hourly history: UTC hour, upload bytes, download bytes, seconds captured\n";
const std::string side_header =
    "# trafcast: hours not yet in the history, the last one the hour in progress\n";

// "YYYY-MM-DDTHH:00:00Z UP DOWN SECONDS" by the C library's gmtime.
std::string hour_line(std::int64_t start, std::uint64_t up, std::uint64_t down, int seconds) {
    const std::time_t t = static_cast<std::time_t>(start);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(when) + " " + std::to_string(up) + " " + std::to_string(down) + " " +
           std::to_string(seconds) + "\n";
}

class History : public test::Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        diag = open_memstream(&diag_buf, &diag_size);
        ASSERT_NE(diag, nullptr);
        diagnostics = diag;
    }
    void TearDown() override {
        stop_history(st);
        diagnostics = stderr;
        std::fclose(diag);
        std::free(diag_buf);
        forget_unwritable_files(st.out);
        Pipeline::TearDown();
    }

    // A run starting at clock second t, as a new process starts it: fresh accounting state.
    void start(std::int64_t t, history_options o = {}) {
        reset_state();
        // A chunk of an hour and a moving-average tick never reached: no ticks in the way.
        test::set_settings({3600, 1000000, 1, 1, 1});
        test::driven_now = t;
        o.path = "history.txt";
        std::string reason;
        ASSERT_TRUE(start_history(st, o, reason)) << reason;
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
        stop_history(st);
    }
    std::string history() const { return file_text("history.txt"); }
    std::string side() const { return file_text("history.txt.current"); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    std::string diagnostics_text() {
        std::fflush(diag);
        return std::string(diag_buf, diag_size);
    }

  private:
    std::FILE* diag = nullptr;
    char* diag_buf = nullptr;
    std::size_t diag_size = 0;
};

TEST_F(History, AnHourClosesAtTheFirstFrameAfterIt) {
    start(H + 3590);  // 10:59:50
    second(H + 3598, 100, 1000);
    second(H + 3599, 20, 300);
    EXPECT_EQ(history(), header);
    second(H + 3601, 5, 7);  // 11:00:01
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 120 1300 10\n");
    // At the stop the second still open is counted in the hour in progress, which is saved,
    // covered from 11:00:00 to 11:00:30.
    stop(H + 3630);
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 120 1300 10\n");
    EXPECT_EQ(side(), side_header + "2026-03-01T11:00:00Z 5 7 30\n");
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
        EXPECT_EQ(side(), side_header + "2026-03-01T11:00:00Z 195 1950 410\n");
    }
}

// A crash leaves the files as they were at the moment: the files are copied then, the run is
// stopped (which saves), and the copies put back before the next run.
TEST_F(History, ACrashBetweenSavesLosesAtMostOneInterval) {
    history_options o;
    o.save_interval = 300;
    start(H, o);
    // A second of 1000 bytes up every minute from 10:00:00; the saves come at the frames of
    // 10:05, 10:10 and 10:15, each with the seconds closed before it.
    for (std::int64_t k = 0; k <= 17; ++k) second(H + 60 * k, 1000, 0);
    EXPECT_EQ(side(), side_header + "2026-03-01T10:00:00Z 15000 0 900\n");
    const std::string saved_history = history(), saved_side = side();
    stop(H + 60 * 17 + 30);
    write("history.txt", saved_history);
    write("history.txt.current", saved_side);

    // The next run takes up 15000 bytes and 900 s; the seconds of 10:15 to 10:17 are lost.
    start(H + 1500, o);
    for (std::int64_t k = 25; k <= 59; ++k) second(H + 60 * k, 1000, 0);
    second(H + hour, 1, 0);
    EXPECT_EQ(history(), header + "2026-03-01T10:00:00Z 50000 0 3000\n");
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
    // 30 s of hour 11 before, 60 s in this run.
    EXPECT_EQ(side(), side_header + "2026-03-01T11:00:00Z 5 7 90\n");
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
    EXPECT_EQ(side(), side_header + "2026-03-01T13:00:00Z 3 4 60\n");

    // Down from 13:01 to 16:10: hour 13 closes as saved at the restart, 14 and 15 are missing.
    start(H + 6 * hour + 600);
    EXPECT_EQ(history(), first_run + "2026-03-01T13:00:00Z 3 4 60\n");
    second(H + 6 * hour + 600, 7, 8);
    stop(H + 7 * hour + 1);
    EXPECT_EQ(history(), first_run +
                             "2026-03-01T13:00:00Z 3 4 60\n"
                             "2026-03-01T16:00:00Z 7 8 3000\n");
    EXPECT_EQ(side(), side_header + "2026-03-01T17:00:00Z 0 0 1\n");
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
    EXPECT_EQ(side(), side_header + "2026-03-01T14:00:00Z 16 16 200\n");

    // A run whose clock starts before the newest hour: its bytes go to the hour after it (14),
    // which the clock has not reached, so it covers none of it yet.
    std::filesystem::remove(dir / "history.txt.current");
    start(H + 1800);
    second(H + 1800, 32, 32);
    stop(H + 2400);
    EXPECT_EQ(side(), side_header + "2026-03-01T14:00:00Z 32 32 0\n");
    start(H + 4 * hour + 1200);
    second(H + 4 * hour + 1200, 64, 64);
    second(H + 5 * hour, 1, 1);
    EXPECT_EQ(history(), header +
                             "2026-03-01T10:00:00Z 1 1 3000\n"
                             "2026-03-01T11:00:00Z 14 14 3600\n"
                             "2026-03-01T12:00:00Z 0 0 3600\n"
                             "2026-03-01T13:00:00Z 0 0 3600\n"
                             "2026-03-01T14:00:00Z 96 96 2400\n");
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
    EXPECT_EQ(side(), side_header + "2026-03-01T11:00:00Z 9 9 2\n");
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
        EXPECT_NE(said.find("history.txt: a torn last line left out (line 4), cut off\n"),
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

TEST_F(History, WhatIsNotAHistoryIsLeftAlone) {
    const std::string other = "0 3603 0\n1 3092 0\n";
    write("alltrafic.txt", other);
    std::filesystem::create_directory(dir / "adir");
    std::filesystem::create_symlink(dir / "alltrafic.txt", dir / "link");
    struct Case {
        const char* path;
        const char* because;
    } cases[] = {
        {"alltrafic.txt", "alltrafic.txt: not a history file"},
        {"adir", "adir: not a regular file"},
        {"link", "link: not a regular file"},
        {"nodir/history.txt", "nodir/history.txt: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        history_options o;
        o.path = c.path;
        std::string reason;
        EXPECT_FALSE(start_history(st, o, reason));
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
// more than the 35 days kept.
TEST_F(History, ALongFileIsCutBackToTheDaysKept) {
    struct Case {
        int hours_before;  // hours in the file before 10:00 closes
        int kept;          // lines after it
    } cases[] = {
        {1007, 1008},     // oldest 42 days less an hour before 10:00: not yet
        {1008, 35 * 24},  // oldest 42 days before: cut to 840 hours, 10:00 the newest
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
        second(H + 10, 1, 1);
        second(H + hour, 1, 1);
        const std::vector<std::string> got = lines("history.txt");
        ASSERT_EQ(got.size(), 1u + static_cast<std::size_t>(c.kept));
        EXPECT_EQ(got[0] + "\n", header);
        EXPECT_EQ(got[1] + "\n", hour_line(H - (c.kept - 1) * hour, 1, 1, 3600));
        EXPECT_EQ(got.back() + "\n", hour_line(H, 1, 1, 3590));
        stop(H + hour + 1);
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
        EXPECT_EQ(side(), side_header +
                              "2026-03-01T10:00:00Z 1 2 3600\n"
                              "2026-03-01T11:00:00Z 3 4 3600\n"
                              "2026-03-01T12:00:00Z 0 0 0\n");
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
        EXPECT_EQ(side(), side_header + "2026-03-01T13:00:00Z 7 8 1\n");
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
    // Saved at 10:05, 10:10, 10:15 and 10:20, each with the seconds closed before it.
    second(H + 600, 10, 0);  // set back to 10:10: saved once, as the clock went back
    const std::string saved = side();
    EXPECT_EQ(saved, side_header + "2026-03-01T10:00:00Z 13 0 1200\n");
    for (std::int64_t t = H + 601; t <= H + 620; ++t) second(t, 1, 0);
    EXPECT_EQ(side(), saved);
    second(H + 900, 1, 0);  // 300 s after the save by the clock: 10 and 20 more bytes closed
    EXPECT_EQ(side(), side_header + "2026-03-01T10:00:00Z 43 0 1200\n");
}

// A clock set far forward closes the hours it skipped as quiet ones, but only those of the days
// kept: 10:00 itself, older than them, goes as cutting the file back would take it.
TEST_F(History, AClockSetFarForwardWritesNoMoreThanTheDaysKept) {
    history_options o;
    o.days = 35;
    start(H, o);
    second(H, 1, 1);
    second(H + 40 * 24 * hour, 2, 2);
    const std::vector<std::string> got = lines("history.txt");
    ASSERT_EQ(got.size(), 1u + 35 * 24);
    EXPECT_EQ(got[1] + "\n", hour_line(H + 5 * 24 * hour, 0, 0, 3600));
    EXPECT_EQ(got.back() + "\n", hour_line(H + 40 * 24 * hour - hour, 0, 0, 3600));
}

// What the metrics file shows: the forecasts of the hours seen, made as the library makes them
// for those hours, from the first hour close on, kept past the stop, taken up from the file by the
// next run, and none for a run on a new file.
TEST_F(History, TheLatestForecastsAreThoseOfTheHoursAndOutlastTheStop) {
    EXPECT_FALSE(history_running());
    start(H + 3590);
    EXPECT_TRUE(history_running());
    EXPECT_EQ(latest_forecasts(), nullptr) << "no hour yet";
    second(H + 3598, 100, 1000);
    second(H + 3601, 5, 7);  // closes 10:00, covered for 10 s
    const forecast::hour_record ten{H, 100, 1000, 10};
    const forecast::forecasts want = forecast::forecast_all({}, &ten, 1);
    const int sum = static_cast<int>(forecast::direction::sum);
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1) stop(H + 3630);
        if (pass == 2) start(H + 3700);
        const forecast::forecasts* f = latest_forecasts();
        ASSERT_NE(f, nullptr) << "pass " << pass;
        EXPECT_EQ(f->made_at, H + hour) << "pass " << pass;
        EXPECT_EQ(f->next_hour[sum].point, want.next_hour[sum].point) << "pass " << pass;
        EXPECT_EQ(f->period_so_far[sum], want.period_so_far[sum]) << "pass " << pass;
        EXPECT_EQ(history_running(), pass != 1) << "pass " << pass;
    }
    stop(H + 3710);
    std::filesystem::remove(dir / "history.txt");
    std::filesystem::remove(dir / "history.txt.current");
    start(H + 3720);
    EXPECT_EQ(latest_forecasts(), nullptr) << "a new file";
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

}  // namespace
}  // namespace trafcast
