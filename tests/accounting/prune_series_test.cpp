// Dropping old records must never change what the program writes: long randomized runs go
// through the whole pipeline once keeping every record and once pruning, and every file and the
// console must come out byte for byte the same, while the pruned series stay small.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast::testing {
namespace {

struct outputs {
    std::string console, alltrafic, zintr, data, estim;
    std::size_t records = 0;  // records held at the end in all three series
};

class PruneSeries : public Pipeline {
  protected:
    // One run of `seconds` clock readings from a schedule drawn from `seed`: mostly one second
    // after another with one to three frames each, sometimes a quiet second, sometimes the clock
    // set back by up to `maxback` seconds, and late in the run a jump forward.
    outputs run(const settings& s, std::int32_t slack, std::uint32_t seed, int seconds, int maxback,
                const char* sub) {
        reset_state();
        set_settings(s);
        slacksec = slack;
        std::filesystem::create_directory(dir / sub);
        std::filesystem::current_path(dir / sub);
        console_text();

        std::mt19937 rng(seed);
        // Steps back are rare enough that the clock still runs forward on the whole.
        std::bernoulli_distribution quiet(0.03), back(maxback > 0 ? 0.4 / maxback : 0.0),
            jump(0.001);
        std::int64_t now = 1'700'000'000;
        const std::int64_t start = now + 1;
        for (int i = 0; i < seconds; ++i) {
            // Quiet seconds fall between due seconds (tick seconds are whole chunks from the
            // start); a quiet due second would end every tick for the rest of the run.
            if (quiet(rng) && (now + 1 - start) % s.chunkint != 0)
                now += 2;
            else if (back(rng))
                now -= 1 + static_cast<std::int64_t>(rng() % static_cast<unsigned>(maxback));
            else if (i > seconds * 9 / 10 && jump(rng))
                now += 1 + rng() % 500;
            else
                now += 1;
            driven_now = now;
            const int frames = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < frames; ++f)
                packet_save(static_cast<std::int32_t>(60 + rng() % 1400), rng() % 2 == 0);
        }

        outputs out;
        out.console = console_text();
        out.alltrafic = file_text(std::string(sub) + "/alltrafic.txt");
        out.zintr = file_text(std::string(sub) + "/zintr.txt");
        out.data = file_text(std::string(sub) + "/data.txt");
        out.estim = file_text(std::string(sub) + "/estim.txt");
        out.records = capdata.size() + subcapdata.size() + trenddata.size();
        std::filesystem::current_path(dir);
        return out;
    }
};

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
            const int seconds = 20000;
            outputs kept = run(c.s, -1, seed, seconds, c.maxback, "kept");
            outputs pruned = run(c.s, c.slack, seed, seconds, c.maxback, "pruned");
            std::filesystem::remove_all(dir / "kept");
            std::filesystem::remove_all(dir / "pruned");

            EXPECT_FALSE(kept.alltrafic.empty());
            EXPECT_GE(
                static_cast<std::size_t>(std::count(kept.estim.begin(), kept.estim.end(), '\n')),
                c.min_ticks);
            EXPECT_EQ(kept.console, pruned.console);
            EXPECT_EQ(kept.alltrafic, pruned.alltrafic);
            EXPECT_EQ(kept.zintr, pruned.zintr);
            EXPECT_EQ(kept.data, pruned.data);
            EXPECT_EQ(kept.estim, pruned.estim);
            // Kept, a run holds a record for nearly every second; pruned, only the reach of
            // the windows plus the slack, with some seconds met twice after a step back.
            EXPECT_GT(kept.records, 15000u);
            EXPECT_LT(pruned.records, 2u * static_cast<std::size_t>(c.slack) + 1000u);
        }
    }
}

TEST_F(PruneSeries, RecordsStayBoundedOverALongRun) {
    set_settings({10, 5, 3, 2, 4});
    std::size_t after_hour = 0;
    for (int sec = 0; sec < 3 * 86400; ++sec) {
        driven_now = 1'700'000'000 + sec;
        packet_save(100, true);
        if (sec == 3600) after_hour = capdata.size() + subcapdata.size() + trenddata.size();
    }
    const std::size_t after_days = capdata.size() + subcapdata.size() + trenddata.size();
    // Slack 3600 s plus (6 + 2) chunks of reach: about 3680 seconds, 368 chunks, 736 records.
    EXPECT_LE(after_days, after_hour + 1100);
    EXPECT_LE(capdata.size(), 3600u + 80u + 1u);
    EXPECT_GE(capdata.size(), 3600u);
}

}  // namespace
}  // namespace trafcast::testing
