// Per-second accounting and the tick scheduler: what a counted frame does to the running
// totals, "alltrafic.txt", capdata, and when the chunk, stochastic and moving-average ticks fire.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "accounting/clock.h"
#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::cfg;
using test::clk;
using test::reset_state;
using test::st;

using test::driven_now;
using test::Pipeline;

class PacketSave : public Pipeline {
  protected:
    void SetUp() override {
        Pipeline::SetUp();
        t0 = driven_now;
        test::set_settings({10, 5, 3, 1, 2});
    }

    // One counted frame handled `offset` seconds after the first one.
    void frame(std::int64_t offset, std::int32_t bytes, bool upload) {
        driven_now = t0 + offset;
        packet_save(st, bytes, upload);
    }

    // The first number of every line of a file.
    std::vector<std::int32_t> first_fields(const std::string& name) const {
        std::vector<std::int32_t> out;
        for (const auto& line : lines(name)) out.push_back(std::stoi(line));
        return out;
    }

    // The whitespace-separated numbers of one line.
    static std::vector<std::int64_t> fields(const std::string& line) {
        std::vector<std::int64_t> out;
        std::istringstream in(line);
        for (std::int64_t v; in >> v;) out.push_back(v);
        return out;
    }

    template <typename Series>
    static std::vector<std::int32_t> keys(const Series& s) {
        std::vector<std::int32_t> out;
        for (const auto& [key, rec] : s) out.push_back(key);
        return out;
    }

    std::string start_line() const { return "starttime " + std::to_string(t0) + " \n"; }

    std::int64_t t0 = 0;
};

TEST_F(PacketSave, ThreeFrameExample) {
    frame(0, 100, false);
    frame(0, 200, false);
    EXPECT_TRUE(lines("alltrafic.txt").empty());
    EXPECT_TRUE(st.capdata.empty());
    EXPECT_EQ(st.dwnsecsum, 300);
    EXPECT_EQ(st.uplsecsum, 0);

    // The upload opens second 1 and counts only there: second 0 holds its two downloads.
    frame(1, 300, true);
    EXPECT_EQ(lines("alltrafic.txt"), std::vector<std::string>{"0 300 0"});
    ASSERT_EQ(st.capdata.size(), 1u);
    EXPECT_EQ(st.capdata.begin()->first, 1);
    EXPECT_EQ(st.capdata.begin()->second.dwn, 300);
    EXPECT_EQ(st.capdata.begin()->second.upl, 0);
    EXPECT_EQ(st.livesec, 1);
    EXPECT_EQ(st.uplsecsum, 300);
    EXPECT_EQ(st.dwnsecsum, 0);
}

TEST_F(PacketSave, QuietSecondsGiveNoLineAndTotalsGoUnderTheNextKey) {
    frame(0, 10, true);
    frame(3, 20, true);  // closes 0 with its 10, starts 3 with 20
    frame(3, 5, false);
    frame(7, 30, false);  // closes 3 with download 5, upload 20

    EXPECT_EQ(lines("alltrafic.txt"), (std::vector<std::string>{"0 0 10", "3 5 20"}));
    ASSERT_EQ(keys(st.capdata), (std::vector<std::int32_t>{3, 7}));
    EXPECT_EQ(st.capdata.find(3)->second.dwn, 0);
    EXPECT_EQ(st.capdata.find(3)->second.upl, 10);
    EXPECT_EQ(st.capdata.find(7)->second.dwn, 5);
    EXPECT_EQ(st.capdata.find(7)->second.upl, 20);
    EXPECT_EQ(st.livesec, 7);
    EXPECT_EQ(st.dwnsecsum, 30);
    EXPECT_EQ(st.uplsecsum, 0);
}

TEST_F(PacketSave, StartLineOnceWithTheEpochSecond) {
    EXPECT_EQ(console_text(), "");
    frame(0, 1, true);
    EXPECT_EQ(st.starttime, t0);
    EXPECT_EQ(st.chint, t0 + 10);
    frame(0, 2, false);
    frame(1, 3, true);
    frame(4, 4, true);
    frame(9, 5, false);
    EXPECT_EQ(st.starttime, t0);
    EXPECT_EQ(console_text(), start_line());
}

// After 2038 whole seconds since the epoch leave 32 bits: the start is kept, and printed, as the
// signed 32-bit key every offset counts from (2^31 + 5 - 2^32).
TEST_F(PacketSave, FirstFrameAfter2038PrintsTheSignedStart) {
    driven_now = (std::int64_t{1} << 31) + 5;
    packet_save(st, 100, true);
    EXPECT_EQ(st.starttime, -2147483643);
    EXPECT_EQ(console_text(), "starttime -2147483643 \n");
    driven_now += 1;
    packet_save(st, 50, false);
    EXPECT_EQ(lines("alltrafic.txt"), std::vector<std::string>{"0 0 100"});
}

// A clock that moves on to the next second between the two readings of the first call.
int clock_reads = 0;
std::int64_t clock_ticking_between_readings() {
    ++clock_reads;
    return clock_reads == 2 ? driven_now + 1 : driven_now;
}

TEST_F(PacketSave, FirstCallSeesTheClockMoveBetweenItsTwoReadings) {
    cfg.mavgint = 0;  // the moving-average tick due at offset 0 then comes late, at offset 1
    const clockfn driven = clk.read;
    clock_reads = 0;
    clk.read = clock_ticking_between_readings;
    packet_save(st, 500, false);
    clk.read = driven;

    EXPECT_EQ(st.starttime, t0);
    // The late tick is the boundary 0's, before any chunk: every value is 0.
    EXPECT_EQ(console_text(), start_line() + "SMA 0 extrapolace 0 odhad 0\n");
    // Second 0 is closed at once, empty: the frame counts only in second 1, where the second
    // reading put it.
    EXPECT_EQ(lines("alltrafic.txt"), std::vector<std::string>{"0 0 0"});
    ASSERT_EQ(keys(st.capdata), std::vector<std::int32_t>{1});
    EXPECT_EQ(st.capdata.begin()->second.dwn, 0);
    EXPECT_EQ(st.capdata.begin()->second.upl, 0);
    EXPECT_EQ(st.livesec, 1);
    EXPECT_EQ(st.dwnsecsum, 500);
    EXPECT_EQ(st.uplsecsum, 0);
    EXPECT_EQ(st.sect, 1);
    EXPECT_EQ(first_fields("data.txt"), std::vector<std::int32_t>{0});
    EXPECT_EQ(st.mavgticks, 1u);
    EXPECT_EQ(st.latemavgticks, 1u);

    frame(1, 7, true);
    frame(2, 1, false);
    EXPECT_EQ(lines("alltrafic.txt"), (std::vector<std::string>{"0 0 0", "1 500 7"}));

    // The schedules go on from the start: chunk and moving-average ticks at 10 and 20.
    for (int s = 3; s <= 20; ++s) frame(s, 1, true);
    EXPECT_EQ(keys(st.subcapdata), (std::vector<std::int32_t>{10, 20}));
    EXPECT_EQ(st.sect, 3);
    EXPECT_EQ(first_fields("data.txt"), (std::vector<std::int32_t>{0, 10, 20}));
    EXPECT_EQ(keys(st.trenddata), (std::vector<std::int32_t>{0, 0, 10, 10, 20, 20}));
    EXPECT_EQ(st.latemavgticks, 1u);
}

TEST_F(PacketSave, MovingAverageTickAtOffsetZeroWithMavgintZero) {
    cfg.mavgint = 0;
    frame(0, 100, true);
    EXPECT_EQ(st.sect, 1);
    EXPECT_TRUE(st.subcapdata.empty());
    EXPECT_EQ(keys(st.trenddata), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(first_fields("data.txt"), std::vector<std::int32_t>{0});
    // No chunk exists yet, so every indicator and estimate is 0.
    EXPECT_EQ(console_text(), start_line() + "SMA 0 extrapolace 0 odhad 0\n");
}

struct ScheduleCase {
    const char* name;
    std::int32_t chunkint, stochint, mavgint;
    int last;                                // frames arrive in every second 0..last
    std::vector<std::pair<int, int>> quiet;  // except in these stretches (first, last second)
    std::vector<int> chunk, stoch, mavg;     // seconds in which each tick fires
};

// Console text with the contents of every report line dropped: "SMA ...\n" becomes "SMA\n".
std::string skeleton(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sma = text.find("SMA ", pos);
        if (sma == std::string::npos) break;
        const std::size_t end = text.find('\n', sma);
        out += text.substr(pos, sma - pos) + "SMA\n";
        if (end == std::string::npos) return out + "<unterminated>";
        pos = end + 1;
    }
    return out + text.substr(pos);
}

std::vector<int> seq(int from, int to, int step) {
    std::vector<int> out;
    for (int v = from; v <= to; v += step) out.push_back(v);
    return out;
}

std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Seconds with traffic everywhere but in the quiet stretches. A tick due in a quiet second fires
// at the next second with traffic, for the latest boundary reached by then (the second rounded
// down to a whole chunk); the boundaries it slept through get nothing, and the next tick is due
// one chunk after the boundary it fired for.
TEST_F(PacketSave, TickSchedule) {
    const ScheduleCase cases[] = {
        {.name = "chunk 10, stochastic 3, moving average 5",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 75,
         .quiet = {},
         .chunk = seq(10, 70, 10),
         .stoch = seq(30, 70, 10),
         .mavg = seq(50, 70, 10)},
        {.name = "quiet seconds between due seconds change nothing",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 75,
         .quiet = {{25, 26}, {44, 49}},
         .chunk = seq(10, 70, 10),
         .stoch = seq(30, 70, 10),
         .mavg = seq(50, 70, 10)},
        {.name = "mavgint equal to stochint",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 3,
         .last = 55,
         .quiet = {},
         .chunk = seq(10, 50, 10),
         .stoch = seq(30, 50, 10),
         .mavg = seq(30, 50, 10)},
        {.name = "mavgint below stochint",
         .chunkint = 10,
         .stochint = 4,
         .mavgint = 2,
         .last = 55,
         .quiet = {},
         .chunk = seq(10, 50, 10),
         .stoch = seq(40, 50, 10),
         .mavg = seq(20, 50, 10)},
        {.name = "mavgint 0 fires on the first frame",
         .chunkint = 10,
         .stochint = 2,
         .mavgint = 0,
         .last = 35,
         .quiet = {},
         .chunk = seq(10, 30, 10),
         .stoch = seq(20, 30, 10),
         .mavg = seq(0, 30, 10)},
        {.name = "negative mavgint never fires",
         .chunkint = 10,
         .stochint = 2,
         .mavgint = -1,
         .last = 45,
         .quiet = {},
         .chunk = seq(10, 40, 10),
         .stoch = seq(20, 40, 10),
         .mavg = {}},
        {.name = "negative stochint never fires",
         .chunkint = 10,
         .stochint = -2,
         .mavgint = 2,
         .last = 45,
         .quiet = {},
         .chunk = seq(10, 40, 10),
         .stoch = {},
         .mavg = seq(20, 40, 10)},
        {.name = "chunkint 1",
         .chunkint = 1,
         .stochint = 2,
         .mavgint = 4,
         .last = 8,
         .quiet = {},
         .chunk = seq(1, 8, 1),
         .stoch = seq(2, 8, 1),
         .mavg = seq(4, 8, 1)},
        {.name = "chunkint 1 with quiet seconds",
         .chunkint = 1,
         .stochint = 2,
         .mavgint = 4,
         .last = 12,
         .quiet = {{3, 3}, {6, 8}},
         .chunk = {1, 2, 4, 5, 9, 10, 11, 12},
         .stoch = {2, 4, 5, 9, 10, 11, 12},
         .mavg = {4, 5, 9, 10, 11, 12}},
        {.name = "quiet chunk boundary alone",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 75,
         .quiet = {{20, 20}},
         .chunk = {10, 21, 30, 40, 50, 60, 70},
         .stoch = seq(30, 70, 10),
         .mavg = seq(50, 70, 10)},
        {.name = "quiet first stochastic boundary",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 75,
         .quiet = {{30, 30}},
         .chunk = {10, 20, 31, 40, 50, 60, 70},
         .stoch = {31, 40, 50, 60, 70},
         .mavg = seq(50, 70, 10)},
        {.name = "quiet first moving-average boundary",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 75,
         .quiet = {{50, 50}},
         .chunk = {10, 20, 30, 40, 51, 60, 70},
         .stoch = {30, 40, 51, 60, 70},
         .mavg = {51, 60, 70}},
        {.name = "quiet boundary once all schedules run",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 85,
         .quiet = {{60, 60}},
         .chunk = {10, 20, 30, 40, 50, 61, 70, 80},
         .stoch = {30, 40, 50, 61, 70, 80},
         .mavg = {50, 61, 70, 80}},
        {.name = "quiet stretch over two boundaries: the missed one is not made up",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 100,
         .quiet = {{55, 84}},
         .chunk = {10, 20, 30, 40, 50, 85, 90, 100},
         .stoch = {30, 40, 50, 85, 90, 100},
         .mavg = {50, 85, 90, 100}},
        {.name = "quiet stretch ending on a boundary: its tick fires there",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 80,
         .quiet = {{41, 59}},
         .chunk = {10, 20, 30, 40, 60, 70, 80},
         .stoch = {30, 40, 60, 70, 80},
         .mavg = {60, 70, 80}},
        {.name = "quiet over the first stochastic and moving-average boundaries",
         .chunkint = 10,
         .stochint = 2,
         .mavgint = 4,
         .last = 80,
         .quiet = {{15, 47}},
         .chunk = {10, 48, 50, 60, 70, 80},
         .stoch = {48, 50, 60, 70, 80},
         .mavg = {48, 50, 60, 70, 80}},
        {.name = "three hours without traffic",
         .chunkint = 10,
         .stochint = 3,
         .mavgint = 5,
         .last = 10900,
         .quiet = {{62, 10838}},
         .chunk = cat(seq(10, 60, 10), cat({10839}, seq(10840, 10900, 10))),
         .stoch = cat(seq(30, 60, 10), cat({10839}, seq(10840, 10900, 10))),
         .mavg = cat(seq(50, 60, 10), cat({10839}, seq(10840, 10900, 10)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        std::remove("alltrafic.txt");
        std::remove("zintr.txt");
        std::remove("data.txt");
        std::remove("estim.txt");
        console_text();
        test::set_settings({c.chunkint, c.mavgint, c.stochint, 1, 2});
        cfg.slacksec = -1;  // every record kept, so the series show every tick

        const auto &want_chunk = c.chunk, &want_stoch = c.stoch, &want_mavg = c.mavg;
        const auto boundary = [&c](int s) { return s - s % c.chunkint; };
        const auto boundaries = [&](const std::vector<int>& v) {
            std::vector<int> out;
            for (int s : v) out.push_back(boundary(s));
            return out;
        };
        // A tick is late when it fires after its due second: the first is due at its first
        // boundary, each later one a chunk after the boundary the one before fired for.
        const auto late = [&](const std::vector<int>& v, int first_due) {
            std::uint64_t n = 0;
            int due = first_due;
            for (int s : v) {
                n += s != due;
                due = boundary(s) + c.chunkint;
            }
            return n;
        };
        const auto in = [](const std::vector<int>& v, int s) {
            return std::find(v.begin(), v.end(), s) != v.end();
        };

        std::vector<int> chunk, stoch, mavg, written;
        std::string console_want = start_line();
        int previous = -1;
        for (int s = 0; s <= c.last; ++s) {
            bool quiet = false;
            for (const auto& [from, to] : c.quiet) quiet = quiet || (s >= from && s <= to);
            if (quiet) continue;
            const auto chunks_before = st.subcapdata.size();
            const auto secto_before = st.secto, sect_before = st.sect;
            frame(s, 1000 + s, true);
            frame(s, 5000 - s, false);
            if (st.subcapdata.size() != chunks_before) chunk.push_back(s);
            if (st.secto != secto_before) stoch.push_back(s);
            if (st.sect != sect_before) mavg.push_back(s);
            if (previous >= 0) written.push_back(previous);
            previous = s;
            if (in(want_chunk, s))
                console_want += "Cas " + std::to_string(boundary(s)) + "\xC2\xA0";
            if (in(want_mavg, s)) console_want += "SMA\n";
        }
        EXPECT_EQ(chunk, want_chunk);
        EXPECT_EQ(stoch, want_stoch);
        EXPECT_EQ(mavg, want_mavg);

        // Chunk records and "zintr.txt" lines under the boundaries the ticks fired for.
        EXPECT_EQ(keys(st.subcapdata), boundaries(want_chunk));
        EXPECT_EQ(first_fields("zintr.txt"), boundaries(want_chunk));
        // Two indicator records (Bollinger copy, estimation copy) per moving-average tick, and
        // one line in each report file.
        std::vector<int> twice;
        for (int t : boundaries(want_mavg)) twice.insert(twice.end(), {t, t});
        EXPECT_EQ(keys(st.trenddata), twice);
        EXPECT_EQ(first_fields("data.txt"), boundaries(want_mavg));
        EXPECT_EQ(first_fields("estim.txt"), boundaries(want_mavg));
        // Seconds go on being written whatever the ticks do; the last one is still open.
        EXPECT_EQ(first_fields("alltrafic.txt"), written);
        // The chunk text opens a console line that the report of the same second closes.
        EXPECT_EQ(skeleton(console_text()), console_want);
        // The counts for monitoring.
        EXPECT_EQ(st.chunkticks, want_chunk.size());
        EXPECT_EQ(st.stochticks, want_stoch.size());
        EXPECT_EQ(st.mavgticks, want_mavg.size());
        EXPECT_EQ(st.latechunkticks, late(want_chunk, c.chunkint));
        EXPECT_EQ(st.latestochticks, late(want_stoch, c.stochint * c.chunkint));
        EXPECT_EQ(st.latemavgticks, late(want_mavg, c.mavgint * c.chunkint));
    }
}

// Clocks that jump: each case is the wall-clock second of every counted frame (two frames
// each), and the boundaries the chunk and moving-average ticks fire for.
struct ClockCase {
    const char* name;
    test::settings settings;
    std::vector<std::int64_t> seconds;
    std::vector<std::int32_t> chunk, mavg;
    std::uint64_t latechunk;
};

std::vector<std::int64_t> span(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t v = from; v <= to; ++v) out.push_back(v);
    return out;
}

std::vector<std::int64_t> join(std::initializer_list<std::vector<std::int64_t>> parts) {
    std::vector<std::int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::int32_t> steps(std::int32_t from, std::int32_t to, std::int32_t step) {
    std::vector<std::int32_t> out;
    for (std::int64_t v = from; step > 0 ? v <= to : v >= to; v += step)
        out.push_back(static_cast<std::int32_t>(v));
    return out;
}

std::vector<std::int32_t> joined(std::initializer_list<std::vector<std::int32_t>> parts) {
    std::vector<std::int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PacketSave, ClockJumps) {
    constexpr std::int64_t t = 1'700'000'000;
    constexpr std::int64_t days3 = 3 * 86400;
    constexpr std::int64_t wrap = std::int64_t{1} << 31;
    const ClockCase cases[] = {
        // A router without a real-time clock starts near the epoch; NTP then sets it forward by
        // decades. The first frame after the step fires every kind once, for the boundary
        // reached (a whole chunk from the start, so on a boundary, yet late), and the schedules
        // go on from there.
        {.name = "clock set forward by decades at the start",
         .settings = {10, 5, 3, 1, 2},
         .seconds = join({span(1000, 1003), span(t, t + 30)}),
         .chunk = steps(1699999000, 1699999030, 10),
         .mavg = steps(1699999000, 1699999030, 10),
         .latechunk = 1},
        // One frame stamped three days ahead in steady traffic: the schedules move there and
        // pause while the clock is back; they go on once it gets there again.
        {.name = "one frame three days ahead",
         .settings = {10, 5, 3, 1, 2},
         .seconds = join({span(t, t + 100),
                          {t + days3},
                          span(t + 101, t + 300),
                          span(t + days3 - 5, t + days3 + 20)}),
         .chunk = joined({steps(10, 100, 10), {259200, 259210, 259220}}),
         .mavg = joined({steps(50, 100, 10), {259200, 259210, 259220}}),
         .latechunk = 1},
        {.name = "clock set back by a minute",
         .settings = {10, 5, 3, 1, 2},
         .seconds = join({span(t, t + 80), span(t + 20, t + 95)}),
         .chunk = joined({steps(10, 80, 10), {90}}),
         .mavg = joined({steps(50, 80, 10), {90}}),
         .latechunk = 0},
        {.name = "clock set back before the start",
         .settings = {10, 1, 1, 1, 2},
         .seconds = join({span(t, t + 25), span(t - 40, t + 35)}),
         .chunk = steps(10, 30, 10),
         .mavg = steps(10, 30, 10),
         .latechunk = 0},
        // The wall clock leaves 32 bits in 2038; offsets go on counting across it. The boundary
        // 20 falls after the wrap, without traffic.
        {.name = "across 2^31 seconds with a quiet boundary after the wrap",
         .settings = {10, 2, 1, 1, 2},
         .seconds = join({span(wrap - 15, wrap + 4), span(wrap + 6, wrap + 40)}),
         .chunk = steps(10, 50, 10),
         .mavg = steps(20, 50, 10),
         .latechunk = 1},
        // A negative chunk length puts every due second before the start: only a clock set back
        // onto one of them, exactly, fires a tick (at -10, -20 and -30 here, not at -35).
        {.name = "negative chunkint: equality with due seconds before the start",
         .settings = {-10, 1, 1, 1, 2},
         .seconds = join({span(t, t + 3), {t - 10, t - 15, t - 20, t - 35, t - 30, t - 29, t + 5}}),
         .chunk = {-10, -20, -30},
         .mavg = {-10, -20, -30},
         .latechunk = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        for (const char* f : {"alltrafic.txt", "zintr.txt", "data.txt", "estim.txt"})
            std::remove(f);
        console_text();
        test::set_settings(c.settings);
        cfg.slacksec = -1;
        for (std::int64_t sec : c.seconds) {
            driven_now = sec;
            packet_save(st, 300, true);
            packet_save(st, 200, false);
        }
        EXPECT_EQ(first_fields("zintr.txt"), c.chunk);
        EXPECT_EQ(first_fields("data.txt"), c.mavg);
        EXPECT_EQ(first_fields("estim.txt"), c.mavg);
        EXPECT_EQ(st.latechunkticks, c.latechunk);
        // One line per change of second, whatever the ticks do.
        std::size_t changes = 0;
        for (std::size_t i = 1; i < c.seconds.size(); ++i)
            changes += static_cast<std::int32_t>(c.seconds[i]) !=
                       static_cast<std::int32_t>(c.seconds[i - 1]);
        EXPECT_EQ(lines("alltrafic.txt").size(), changes);
    }
}

// The steps get the arguments of the schedule: seen through what they compute from them.
// Upload b = 1000 + s and download 5000 - s in every second s, upload first: the record stored
// under s holds second s-1 alone: upload b(s-1) = 999 + s and download 5000 - (s-1) = 5001 - s.
class TickArguments : public PacketSave {
  protected:
    void run(int last) {
        for (int s = 0; s <= last; ++s) {
            frame(s, 1000 + s, true);
            frame(s, 5000 - s, false);
        }
    }
};

TEST_F(TickArguments, ChunkStochasticAndMovingAverage) {
    run(70);
    // Chunk 10 holds records 1..10: upload mean 999 + 5.5, download mean 5001 - 5.5.
    // Chunk t >= 20 holds records t-10..t: upload mean 994 + t, download 5006 - t.
    const auto z = lines("zintr.txt");
    ASSERT_GE(z.size(), 3u);
    EXPECT_EQ(z[0], "10 1004 4995");
    EXPECT_EQ(z[1], "20 1014 4986");
    EXPECT_EQ(z[2], "30 1024 4976");

    // data.txt: offset, %K up, %K down, ..., SMA up (field 6).
    // %K for chunk index n spans chunks n-2..n: upload rises (last = max: 100), download
    // falls (last = min: 0). An index taken as the offset would find no chunk and give 100 both.
    // The SMA of the tick at t averages the chunk means of t-20, t-10, t: subintmavg got
    // t - 30 and starts its window one chunk above it.
    struct Want {
        std::int64_t t, kupl, kdwn, smaupl;
    };
    const Want want[] = {{50, 100, 0, (1024 + 1034 + 1044) / 3},
                         {60, 100, 0, (1034 + 1044 + 1054) / 3},
                         {70, 100, 0, (1044 + 1054 + 1064) / 3}};
    const auto d = lines("data.txt");
    ASSERT_EQ(d.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(d[i]);
        const auto f = fields(d[i]);
        ASSERT_EQ(f.size(), 15u);
        EXPECT_EQ(f[0], want[i].t);
        EXPECT_EQ(f[1], want[i].kupl);
        EXPECT_EQ(f[2], want[i].kdwn);
        EXPECT_EQ(f[5], want[i].smaupl);
    }
}

TEST_F(TickArguments, StochasticRunsBeforeTheMovingAverageTickOfTheSameSecond) {
    cfg.mavgint = 3;  // equal to stochint: both due at 30, 40, ...
    run(30);
    // At 30 %K spans chunks 10, 20, 30: upload rises to its maximum, so %K up is 100. Had the
    // report of that second been made before the stochastic step, it would carry 0.
    const auto d = lines("data.txt");
    ASSERT_EQ(d.size(), 1u);
    const auto f = fields(d[0]);
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[0], 30);
    EXPECT_EQ(f[1], 100);
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(f[5], (1004 + 1014 + 1024) / 3);
}

TEST_F(PacketSave, ClockStepsBackKeysAreUsedAsTheyCome) {
    // 0..12, back to 8, back before the start to -3, then 10..20 once more.
    std::vector<int> offsets = seq(0, 12, 1);
    offsets.push_back(8);
    offsets.push_back(-3);
    for (int s = 10; s <= 20; ++s) offsets.push_back(s);
    // Frame i carries i + 1 bytes alone in its second, so the record that frame i stores holds
    // the i bytes of frame i - 1.
    for (std::size_t i = 0; i < offsets.size(); ++i)
        frame(offsets[i], static_cast<std::int32_t>(i + 1), true);

    // Every change of offset closes the second before it, in the order they came.
    std::vector<int> want_lines(offsets.begin(), offsets.end() - 1);
    EXPECT_EQ(first_fields("alltrafic.txt"), want_lines);

    // Each closed second is stored under the offset that came next.
    std::vector<int> want_keys(offsets.begin() + 1, offsets.end());
    std::sort(want_keys.begin(), want_keys.end());
    EXPECT_EQ(keys(st.capdata), want_keys);
    EXPECT_EQ(st.capdata.begin()->first, -3);
    // The two records under 10 in the order they came: frame 10 (10), then frame 15 (15).
    auto at10 = st.capdata.lower_bound(10);
    ASSERT_EQ(st.capdata.count(10), 2u);
    EXPECT_EQ(at10->second.upl, 10);
    EXPECT_EQ(std::next(at10)->second.upl, 15);
    // The due second only moves forward: the tick of 10 fired once, the next one came at 20.
    EXPECT_EQ(keys(st.subcapdata), (std::vector<std::int32_t>{10, 20}));
}

TEST_F(PacketSave, QuittingMidSecondNeverWritesThatSecond) {
    frame(0, 10, true);
    frame(1, 20, true);
    frame(2, 30, true);
    frame(2, 40, false);
    EXPECT_EQ(first_fields("alltrafic.txt"), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(keys(st.capdata), (std::vector<std::int32_t>{1, 2}));
    // Second 2 is only in the running totals, which teardown abandons.
    EXPECT_EQ(st.uplsecsum, 30);
    EXPECT_EQ(st.dwnsecsum, 40);
}

TEST_F(PacketSave, TotalsWrapAsTwosComplement) {
    struct Case {
        bool upload;
        const char* line;
    };
    for (const Case c : {Case{true, "0 0 -294967296"}, Case{false, "0 -294967296 0"}}) {
        SCOPED_TRACE(c.line);
        reset_state();
        std::remove("alltrafic.txt");
        cfg.chunkint = 10;
        cfg.mavgint = 5;
        cfg.stochint = 3;
        cfg.stochintd = 1;
        frame(0, 2'000'000'000, c.upload);
        frame(0, 2'000'000'000, c.upload);
        // 4000000000 - 2^32
        EXPECT_EQ(c.upload ? st.uplsecsum : st.dwnsecsum, -294967296);
        // The wrapped total is written and stored as it stands.
        frame(1, 2'000'000'000, c.upload);
        EXPECT_EQ(lines("alltrafic.txt"), std::vector<std::string>{c.line});
        ASSERT_EQ(st.capdata.size(), 1u);
        EXPECT_EQ(c.upload ? st.capdata.begin()->second.upl : st.capdata.begin()->second.dwn,
                  -294967296);
        EXPECT_EQ(c.upload ? st.uplsecsum : st.dwnsecsum, 2'000'000'000);
    }
}

TEST_F(PacketSave, AlltraficIsAppendedToNeverTruncated) {
    {
        std::ofstream old("alltrafic.txt");
        old << "7 8 9\nfrom an earlier run\n";
    }
    frame(0, 5, true);
    frame(1, 6, false);
    frame(2, 7, true);
    // The frame that closes a second counts only in its own: second 0 holds its 5 up alone.
    EXPECT_EQ(file_text("alltrafic.txt"), "7 8 9\nfrom an earlier run\n0 0 5\n1 6 0\n");
}

TEST_F(PacketSave, UnwritableAlltraficLosesLinesButAccountingGoesOn) {
    std::filesystem::create_directory("alltrafic.txt");
    frame(0, 5, true);
    frame(1, 6, false);
    frame(2, 7, true);
    ASSERT_EQ(keys(st.capdata), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(st.capdata.find(2)->second.dwn, 6);
    EXPECT_EQ(st.capdata.find(2)->second.upl, 0);
    EXPECT_EQ(console_text(), start_line());
}

}  // namespace
}  // namespace trafcast
