// Dropping old records must never change what the program writes: long randomized runs go
// through the whole pipeline once keeping every record and once pruning, and every file and the
// console must come out byte for byte the same, while the pruned series stay small.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast::test {
namespace {

struct outputs {
    std::string console, alltrafic, zintr, data, estim;
    std::size_t records = 0;  // records held at the end in all three series
};

class PruneSeries : public Pipeline {
  protected:
    // One run through the clock readings given, one to three frames each (drawn from `seed`).
    outputs run(const settings& s, std::int32_t slack, const std::vector<std::int64_t>& readings,
                std::uint32_t seed, const char* sub) {
        reset_state();
        set_settings(s);
        cfg.slacksec = slack;
        std::filesystem::create_directory(dir / sub);
        std::filesystem::current_path(dir / sub);
        console_text();

        std::mt19937 rng(seed);
        for (std::int64_t now : readings) {
            driven_now = now;
            const int frames = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < frames; ++f)
                packet_save(st, static_cast<std::int32_t>(60 + rng() % 1400), rng() % 2 == 0);
        }

        outputs out;
        out.console = console_text();
        out.alltrafic = file_text(std::string(sub) + "/alltrafic.txt");
        out.zintr = file_text(std::string(sub) + "/zintr.txt");
        out.data = file_text(std::string(sub) + "/data.txt");
        out.estim = file_text(std::string(sub) + "/estim.txt");
        out.records = st.capdata.size() + st.subcapdata.size() + st.trenddata.size();
        std::filesystem::current_path(dir);
        return out;
    }

    // The same readings once keeping every record and once pruning with `slack`: every file and
    // the console must come out the same.
    void expect_same_outputs(const settings& s, std::int32_t slack,
                             const std::vector<std::int64_t>& readings, std::uint32_t seed,
                             outputs* kept_out = nullptr, outputs* pruned_out = nullptr) {
        outputs kept = run(s, -1, readings, seed, "kept");
        outputs pruned = run(s, slack, readings, seed, "pruned");
        std::filesystem::remove_all(dir / "kept");
        std::filesystem::remove_all(dir / "pruned");
        EXPECT_FALSE(kept.alltrafic.empty());
        EXPECT_EQ(kept.console, pruned.console);
        EXPECT_EQ(kept.alltrafic, pruned.alltrafic);
        EXPECT_EQ(kept.zintr, pruned.zintr);
        EXPECT_EQ(kept.data, pruned.data);
        EXPECT_EQ(kept.estim, pruned.estim);
        if (kept_out) *kept_out = kept;
        if (pruned_out) *pruned_out = pruned;
    }
};

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Clock readings from a schedule drawn from `seed`: mostly one second after another, sometimes
// a quiet second (due seconds included: the tick then comes late), sometimes the clock set back
// by up to `maxback` seconds, and late in the run a jump forward.
std::vector<std::int64_t> erratic(std::uint32_t seed, int seconds, int maxback) {
    std::mt19937 rng(seed);
    // Steps back are rare enough that the clock still runs forward on the whole.
    std::bernoulli_distribution quiet(0.03), back(maxback > 0 ? 0.4 / maxback : 0.0), jump(0.001);
    std::vector<std::int64_t> out;
    std::int64_t now = 1'700'000'000;
    for (int i = 0; i < seconds; ++i) {
        if (quiet(rng))
            now += 2;
        else if (back(rng))
            now -= 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(maxback));
        else if (i > seconds * 9 / 10 && jump(rng))
            now += 1 + rng() % 500;
        else
            now += 1;
        out.push_back(now);
    }
    return out;
}

TEST_F(PruneSeries, OutputsMatchKeepingEverything) {
    struct Case {
        const char* name;
        settings s;
        std::int32_t slack;
        int maxback;
        std::size_t min_ticks;  // moving-average ticks the kept run must reach at least
    };
    const Case cases[] = {
        {"defaults of the run script", {10, 5, 3, 2, 4}, 3600, 3000, 1000},
        {"short chunks, small slack", {2, 3, 2, 2, 2}, 120, 100, 5000},
        {"moving average with stochastic", {3, 2, 2, 3, 1}, 60, 50, 3000},
        {"first moving average at start", {1, 0, 4, 1, 3}, 30, 25, 10000},
        {"wide %D window", {2, 4, 3, 5, 6}, 40, 30, 5000},
        {"non-positive Bollinger period", {2, 2, 2, 1, -3}, 20, 15, 5000},
        {"negative moving-average start", {2, -2, 2, 2, 2}, 20, 15, 0},
        {"negative %K period", {3, 4, -2, 2, 2}, 20, 15, 3000},
        // Without slack and without steps back only the reach of the windows protects.
        {"exact reach, %D widest", {2, 4, 3, 5, 6}, 0, 0, 5000},
        {"exact reach, Bollinger widest", {3, 1, 2, 1, 9}, 0, 0, 3000},
        {"exact reach, one-chunk windows", {5, 1, 1, 1, 1}, 0, 0, 2000},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        for (int rep = 0; rep < 3; ++rep, ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            outputs kept, pruned;
            expect_same_outputs(c.s, c.slack, erratic(seed, 20000, c.maxback), seed, &kept,
                                &pruned);
            EXPECT_GE(lines_in(kept.estim), c.min_ticks);
            // Kept, a run holds a record for nearly every second; pruned, only the reach of
            // the windows plus the slack, with some seconds met twice after a step back.
            EXPECT_GT(kept.records, 15000u);
            EXPECT_LT(pruned.records, 2u * static_cast<std::size_t>(c.slack) + 1000u);
        }
    }
}

// A %K period near the int minimum: stochint x chunkint wraps around 32 bits to 96, so the
// moving averages read the chunks from 94 s below each tick, far more than the Bollinger period
// (the only positive window) reaches. Pruning must see the period's size, not its sign, and keep
// every record; without slack anything it dropped would change the averages.
TEST_F(PruneSeries, NegativePeriodWhoseWindowWrapsKeepsWhatItReads) {
    const settings s{2, 4, -2147483600, 1, 2};
    outputs kept, pruned;
    expect_same_outputs(s, 0, erratic(7, 3000, 0), 7, &kept, &pruned);
    EXPECT_GE(lines_in(kept.estim), 1000u);
    EXPECT_EQ(pruned.records, kept.records);
}

std::vector<std::int64_t> seconds_from(std::int64_t from, std::int64_t count) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < count; ++i) out.push_back(from + i);
    return out;
}

std::vector<std::int64_t> joined(std::initializer_list<std::vector<std::int64_t>> parts) {
    std::vector<std::int64_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Clock glitches against pruning. A clock set forward and back again (or one frame stamped far
// ahead) moves the newest key there, and pruning drops what lies more than the reach and the
// slack below it; the history behind it must never be read again. Late ticks pause until the
// clock is back past the glitch, so no window reaches into what was dropped.
TEST_F(PruneSeries, OutputsMatchAcrossClockGlitches) {
    constexpr std::int64_t t0 = 1'700'000'000;
    constexpr std::int64_t minute = 60, day = 86400, year = 365 * day;
    struct Case {
        const char* name;
        settings s;
        std::int32_t slack;
        std::vector<std::int64_t> readings;
        std::size_t min_ticks;  // moving-average ticks the run must make at least
    };
    const auto forward_then_back = [&](std::int64_t by) {
        return joined({seconds_from(t0, 1500), seconds_from(t0 + 1500 + by, 200),
                       seconds_from(t0 + 1500, 2500), seconds_from(t0 + 1500 + by + 200, 800)});
    };
    const auto one_frame_ahead = [&](std::int64_t by) {
        return joined({seconds_from(t0, 1500),
                       {t0 + by},
                       seconds_from(t0 + 1500, 2500),
                       seconds_from(t0 + by - 100, 800)});
    };
    // The offset reaches the top of 32 bits (a run of 68 years, or a clock set that far) and
    // wraps to the bottom; the wall clock crosses 2^31 on the way.
    constexpr std::int64_t top = (std::int64_t{1} << 31) - 1;
    const Case cases[] = {
        {"forward then back by minutes",
         {10, 5, 3, 2, 4},
         120,
         forward_then_back(10 * minute),
         300},
        {"forward then back by days", {10, 5, 3, 2, 4}, 120, forward_then_back(3 * day), 200},
        {"forward then back by years", {10, 5, 3, 2, 4}, 120, forward_then_back(5 * year), 200},
        {"forward then back by days, short chunks",
         {2, 3, 2, 2, 2},
         30,
         forward_then_back(2 * day),
         1000},
        {"one frame minutes ahead", {10, 5, 3, 2, 4}, 120, one_frame_ahead(20 * minute), 300},
        {"one frame days ahead", {10, 5, 3, 2, 4}, 120, one_frame_ahead(4 * day), 200},
        {"one frame years ahead", {3, 2, 2, 3, 1}, 60, one_frame_ahead(3 * year), 600},
        {"offsets near the 32-bit limit",
         {10, 5, 3, 2, 4},
         120,
         joined({seconds_from(t0, 600), seconds_from(t0 + top - 1500, 1500),
                 seconds_from(t0 + top, 1500)}),
         150},
        {"offsets near the 32-bit limit and back",
         {2, 2, 2, 2, 2},
         30,
         joined({seconds_from(t0, 600), seconds_from(t0 + top - 300, 250),
                 seconds_from(t0 + 600, 900), seconds_from(t0 + top - 50, 40)}),
         300},
        // A negative chunk length: every due second lies before the start, and only a clock
        // set back onto one exactly fires a tick. Each window then reaches up from the tick's
        // key to the newest record, far above it.
        {"negative chunkint, clock set back onto due seconds",
         {-10, 1, 1, 1, 2},
         20,
         joined({seconds_from(t0, 2000),
                 {t0 - 10},
                 seconds_from(t0 + 2000, 500),
                 {t0 - 20},
                 seconds_from(t0 - 25, 3),
                 seconds_from(t0 + 2500, 500),
                 {t0 - 30, t0 - 40}}),
         4},
    };
    std::uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outputs kept;
        outputs pruned;
        expect_same_outputs(c.s, c.slack, c.readings, ++seed, &kept, &pruned);
        EXPECT_GE(lines_in(kept.estim), c.min_ticks);
        // The glitches did make pruning drop records (all are kept with a negative chunk length).
        if (c.s.chunkint > 0)
            EXPECT_LT(pruned.records, kept.records / 2);
        else
            EXPECT_EQ(pruned.records, kept.records);
    }
}

TEST_F(PruneSeries, RecordsStayBoundedOverALongRun) {
    set_settings({10, 5, 3, 2, 4});
    std::size_t after_hour = 0;
    for (int sec = 0; sec < 3 * 86400; ++sec) {
        driven_now = 1'700'000'000 + sec;
        packet_save(st, 100, true);
        if (sec == 3600)
            after_hour = st.capdata.size() + st.subcapdata.size() + st.trenddata.size();
    }
    const std::size_t after_days = st.capdata.size() + st.subcapdata.size() + st.trenddata.size();
    // Slack 3600 s plus (6 + 2) chunks of reach: about 3680 seconds, 368 chunks, 736 records.
    EXPECT_LE(after_days, after_hour + 1100);
    EXPECT_LE(st.capdata.size(), 3600u + 80u + 1u);
    EXPECT_GE(st.capdata.size(), 3600u);
}

}  // namespace
}  // namespace trafcast::test
