// settings_test.cpp: the five settings as the command line gives them: each argument reaches
// its own setting, converted as atoi converts it, and the zero intervals are refused in order.
#include "capture/settings.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "accounting/series.h"
#include "tests/support.h"

namespace trafcast {
namespace {

using test::st;

using test::cfg;
using test::reset_state;

class Settings : public test::Pipeline {};

TEST_F(Settings, EachArgumentReachesItsOwnSetting) {
    const char* const args[5] = {"1", "2", "3", "4", "5"};
    EXPECT_EQ(read_settings(args, cfg), nullptr);
    EXPECT_EQ(cfg.chunkint, 1);
    EXPECT_EQ(cfg.mavgint, 2);
    EXPECT_EQ(cfg.stochint, 3);
    EXPECT_EQ(cfg.stochintd, 4);
    EXPECT_EQ(cfg.bollint, 5);
}

TEST_F(Settings, ConvertedAsAtoiAndZeroIntervalsRefusedInOrder) {
    struct Case {
        const char* name;
        const char* args[5];
        test::settings want;
        const char* refusal;  // null when the settings are usable
    };
    const Case cases[] = {
        {"signs, spaces and trailing text",
         {" 10", "-2", "+3x", "2s", "-4"},
         {10, -2, 3, 2, -4},
         nullptr},
        // Out of range: the low 32 bits of the long strtol reads where long has 64 bits; where
        // it has 32 (ARM and MIPS routers), strtol saturates and atoi returns what it returns.
        {"beyond 32 bits",
         {"4294967297", "2147483648", "1", "1", "-2147483649"},
         sizeof(long) == 8 ? test::settings{1, -2147483647 - 1, 1, 1, 2147483647}
                           : test::settings{2147483647, 2147483647, 1, 1, -2147483647 - 1},
         nullptr},
        {"chunkint 0 first",
         {"abc", "1", "0", "0", "1"},
         {0, 1, 0, 0, 1},
         "Nelze nastavit zadaný interval: \n"},
        {"then stochint",
         {"1", "0", "x", "0", "0"},
         {1, 0, 0, 0, 0},
         "Nelze nastavit zadaný interval K Stochastického oscilátoru: \n"},
        {"then stochintd",
         {"1", "0", "1", "", "0"},
         {1, 0, 1, 0, 0},
         "Nelze nastavit zadaný interval D Stochastického oscilátoru: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* got = read_settings(c.args, cfg);
        if (c.refusal == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_EQ(std::string(got ? got : "(none)"), c.refusal);
        EXPECT_EQ(cfg.chunkint, c.want.chunkint);
        EXPECT_EQ(cfg.mavgint, c.want.mavgint);
        EXPECT_EQ(cfg.stochint, c.want.stochint);
        EXPECT_EQ(cfg.stochintd, c.want.stochintd);
        EXPECT_EQ(cfg.bollint, c.want.bollint);
    }
}

// The Bollinger columns of data.txt follow the fifth argument: read "2 3 2 1 4" (%D period 1,
// Bollinger period 4), a run must write what the same settings set directly write, and not what
// a Bollinger period of 1 writes.
TEST_F(Settings, BollingerColumnsFollowTheBollingerPeriod) {
    const auto run = [this](const char* sub) {
        std::filesystem::create_directory(dir / sub);
        std::filesystem::current_path(dir / sub);
        const std::int64_t base = 1'700'000'000;
        for (std::int64_t s = 0; s <= 60; ++s) {
            test::driven_now = base + s;
            packet_save(st, static_cast<std::int32_t>(100 + (s * 37) % 900), true);
            packet_save(st, static_cast<std::int32_t>(50 + (s * 53) % 700), false);
        }
        std::filesystem::current_path(dir);
        std::vector<std::string> columns;
        for (const auto& line : lines(std::string(sub) + "/data.txt")) {
            const auto f = test::fields_of(line);
            // Fields 10 to 15: sd and both bands of each direction.
            columns.push_back(f.at(9) + " " + f.at(10) + " " + f.at(11) + " " + f.at(12) + " " +
                              f.at(13) + " " + f.at(14));
        }
        reset_state();
        return columns;
    };

    const char* const args[5] = {"2", "3", "2", "1", "4"};
    ASSERT_EQ(read_settings(args, cfg), nullptr);
    const auto read = run("read");
    test::set_settings({2, 3, 2, 1, 4});
    const auto direct = run("direct");
    test::set_settings({2, 3, 2, 1, 1});
    const auto period_one = run("period_one");

    ASSERT_EQ(read.size(), 28u);  // ticks at 6, 8, ..., 60
    EXPECT_EQ(read, direct);
    EXPECT_NE(direct, period_one) << "the traffic does not tell the two periods apart";
}

// The bounds of --max-size and --max-stations, at their edges: the smallest size the guide
// gives (1k, 1000 bytes) and the stations from 1 to 4096 are taken as given; one less or one
// more is refused.
TEST_F(Settings, SizeAndStationBoundsTakeTheirEdges) {
    struct Case {
        const char* name;
        const char* (*take)(const char*);
        const char* value;
        bool refused;
        std::uint64_t want;  // what the setting holds when taken
    };
    const Case cases[] = {
        {"--max-size 1k, the smallest", take_max_size, "1k", false, 1000},
        {"--max-size 1000", take_max_size, "1000", false, 1000},
        {"--max-size 1Ki", take_max_size, "1Ki", false, 1024},
        {"--max-size 999", take_max_size, "999", true, 0},
        {"--max-size 0", take_max_size, "0", true, 0},
        {"--max-size 4M", take_max_size, "4M", false, 4000000},
        {"--max-stations 1", take_max_stations, "1", false, 1},
        {"--max-stations 4096", take_max_stations, "4096", false, 4096},
        {"--max-stations 0", take_max_stations, "0", true, 0},
        {"--max-stations 4097", take_max_stations, "4097", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chosen = common_choices{};
        const char* refusal = c.take(c.value);
        EXPECT_EQ(refusal != nullptr, c.refused) << (refusal ? refusal : "");
        if (c.refused) continue;
        EXPECT_EQ(c.take == take_max_size ? chosen.max_size : chosen.max_stations, c.want);
    }
    chosen = common_choices{};
    EXPECT_EQ(chosen.max_stations, 64u) << "the default the guide gives";
}

// The history's options: each value reaches its setting, a wrong one is refused with what is
// expected, and every option but --history itself asks for --history.
TEST_F(Settings, HistoryOptionsTakeTheirValuesAndNeedTheHistory) {
    struct Case {
        const char* name;
        const char* (*take)(const char*);
        const char* value;
        bool refused;
    };
    const Case cases[] = {
        {"--save-interval 1", take_save_interval, "1", false},
        {"--save-interval 86400", take_save_interval, "86400", false},
        {"--save-interval 0", take_save_interval, "0", true},
        {"--save-interval 86401", take_save_interval, "86401", true},
        {"--save-interval 5m", take_save_interval, "5m", true},
        {"--save-interval -5", take_save_interval, "-5", true},
        {"--save-interval empty", take_save_interval, "", true},
        {"--save-interval of 30 digits", take_save_interval, "999999999999999999999999999999",
         true},
        {"--history-days 35", take_history_days, "35", false},
        {"--history-days 34", take_history_days, "34", true},
        {"--history-days 36600", take_history_days, "36600", false},
        {"--history-days 36601", take_history_days, "36601", true},
        {"--period-start 28", take_period_start, "28", false},
        {"--period-start 29", take_period_start, "29", true},
        {"--period-start 0", take_period_start, "0", true},
        {"--quota 500G", take_quota, "500G", false},
        {"--quota 5X", take_quota, "5X", true},
        {"--quota-direction up", take_quota_direction, "up", false},
        {"--quota-direction both", take_quota_direction, "both", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chosen = common_choices{};
        const char* refusal = c.take(c.value);
        EXPECT_EQ(refusal != nullptr, c.refused) << (refusal ? refusal : "");
        if (!c.refused) {
            EXPECT_STREQ(history_options_error(), "--history is missing for");
        }
        EXPECT_EQ(take_history("h.txt"), nullptr);
        EXPECT_EQ(history_options_error(), nullptr);
    }

    chosen = common_choices{};
    ASSERT_EQ(take_save_interval("60"), nullptr);
    ASSERT_EQ(take_history_days("90"), nullptr);
    ASSERT_EQ(take_period_start("15"), nullptr);
    ASSERT_EQ(take_quota("2Gi"), nullptr);
    ASSERT_EQ(take_quota_direction("down"), nullptr);
    EXPECT_STREQ(chosen.history_extra, "--save-interval");
    EXPECT_EQ(chosen.history.save_interval, 60);
    EXPECT_EQ(chosen.history.days, 90);
    EXPECT_EQ(chosen.history.forecasts.period_start, 15);
    EXPECT_EQ(chosen.history.forecasts.quota, 2147483648u);
    EXPECT_EQ(chosen.history.forecasts.quota_direction, forecast::forecast_direction::down);
    EXPECT_EQ(take_history(""), std::string("the history file needs a name"));
    chosen = common_choices{};
}

}  // namespace
}  // namespace trafcast
