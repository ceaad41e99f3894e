// forecast_test.cpp: the forecaster's methods against values worked by hand (seasonal naive, the
// profile's level factor, Holt-Winters steps, intervals), the quota hour of a hand-made month,
// local seasons across DST, missing hours, zero-heavy series; the history file's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "forecast/backtest.h"
#include "forecast/forecast.h"
#include "forecast/forecast_methods.h"
#include "tests/support.h"

namespace trafcast::forecast {
namespace {

using trafcast::test::in_zone;

constexpr std::int64_t monday_2024_01_01 = 1704067200;  // 2024-01-01T00:00:00Z, a Monday

hour_record hour(std::int64_t start, std::uint64_t down, std::uint32_t seconds = 3600) {
    return {start, 0, down, seconds};
}

double candidate(const forecasts& f, forecast_method m, int horizon_index = 0) {
    return f
        .candidates[static_cast<int>(forecast_direction::sum)][horizon_index][static_cast<int>(m)];
}

// The billing period's first day and the quota's direction as the options give them (sizes are
// the vocabulary's, tests/accounting/vocabulary_test.cpp).
TEST(ForecastSettings, PeriodStartAndDirection) {
    int day = 0;
    EXPECT_TRUE(parse_period_start("28", day));
    EXPECT_EQ(day, 28);
    EXPECT_FALSE(parse_period_start("29", day));
    EXPECT_FALSE(parse_period_start("0", day));
    EXPECT_FALSE(parse_period_start("1x", day));
    forecast_direction d = forecast_direction::sum;
    EXPECT_TRUE(parse_direction("up", d));
    EXPECT_EQ(d, forecast_direction::up);
    EXPECT_FALSE(parse_direction("both", d));
}

TEST(ForecastHistoryFile, LinesWrittenAndReadBack) {
    // 2024-03-01T13:00:00Z: 19783 days after 1970-01-01, plus 13 hours.
    const std::int64_t t = 19783LL * 86400 + 13 * 3600;
    char line[128];
    format_history_line(line, sizeof line, {t, 10, 18446744073709551615ULL, 3600});
    EXPECT_STREQ(line, "2024-03-01T13:00:00Z 10 18446744073709551615 3600");
    hour_record r;
    ASSERT_TRUE(parse_history_line(line, std::char_traits<char>::length(line), r));
    EXPECT_EQ(r.start, t);
    EXPECT_EQ(r.up, 10u);
    EXPECT_EQ(r.down, 18446744073709551615ULL);
    EXPECT_EQ(r.seconds, 3600u);
    const char* const bad[] = {
        "2024-03-01T13:30:00Z 1 2 3",
        "2023-02-29T00:00:00Z 1 2 3",
        "2024-13-01T00:00:00Z 1 2 3",
        "2024-03-01T13:00:00Z 1 2 3601",
        "2024-03-01T13:00:00Z 1 2",
        "2024-03-01T13:00:00Z 1 2 3 4",
        "2024-03-01T13:00:00Z -1 2 3",
        "2024-03-01 13:00:00Z 1 2 3",
        "2024-03-01T13:00:00Z 18446744073709551616 2 3",
    };
    for (const char* b : bad)
        EXPECT_FALSE(parse_history_line(b, std::char_traits<char>::length(b), r)) << b;
    const char* leap = "2024-02-29T23:00:00Z 0 0 0";
    EXPECT_TRUE(parse_history_line(leap, std::char_traits<char>::length(leap), r));
}

TEST(ForecastHistoryFile, CommentsMalformedAndTornLines) {
    struct {
        const char* text;
        std::size_t hours;
        const char* problem;
    } const cases[] = {
        {"# trafcast history\n2024-01-01T00:00:00Z 1 2 3600\n2024-01-01T01:00:00Z 3 4 3600\n", 2,
         ""},
        {"2024-01-01T00:00:00Z 1 2 3600\n2024-01-01T01:00:00Z 3 4 36", 1,
         "a torn last line left out (line 2)"},
        {"2024-01-01T00:00:00Z 1 2 3600\ngarbage\n2024-01-01T00:00:00Z 5 6 3600\n"
         "2024-01-01T02:00:00Z 3 4 3600\n",
         2, "2 malformed line(s) left out (the first is line 2)"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fputs(c.text, f);
        std::rewind(f);
        std::vector<hour_record> hours;
        std::string problem;
        EXPECT_TRUE(read_history(f, hours, problem));
        std::fclose(f);
        EXPECT_EQ(hours.size(), c.hours) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
}

TEST(ForecastMethods, SeasonalNaiveTakesTheSameLocalHour) {
    in_zone utc("UTC");
    // Day 1: 100 + h, day 2 so far (hours 0 to 5): 200 + h.
    forecaster f{forecast_settings{}};
    for (int h = 0; h < 24; ++h) f.add(hour(monday_2024_01_01 + h * 3600, 100 + h));
    for (int h = 0; h < 6; ++h) f.add(hour(monday_2024_01_01 + (24 + h) * 3600, 200 + h));
    const forecasts& now = f.current();
    EXPECT_EQ(now.made_at, monday_2024_01_01 + 30 * 3600);
    EXPECT_DOUBLE_EQ(candidate(now, forecast_method::naive), 205);
    EXPECT_DOUBLE_EQ(candidate(now, forecast_method::seasonal_day), 106);
    // The next 24 hours: naive 24 * 205; seasonal naive day 1's hours 6 to 23 and day 2's 0 to 5.
    EXPECT_DOUBLE_EQ(candidate(now, forecast_method::naive, 1), 24 * 205);
    double day = 0;
    for (int h = 6; h < 24; ++h) day += 100 + h;
    for (int h = 0; h < 6; ++h) day += 200 + h;
    EXPECT_DOUBLE_EQ(candidate(now, forecast_method::seasonal_day, 1), day);
    // No week yet: the weekly method falls back to the day before.
    EXPECT_DOUBLE_EQ(candidate(now, forecast_method::seasonal_week), 106);
    EXPECT_TRUE(now.simple);
}

// Three weeks of a pattern p(h) = 10 + h each day, then a day of it times m: the profile (the
// median of the same hour over the weeks before) stays p, its level factor is m clipped to 0.5-2.
TEST(ForecastMethods, ProfileLevelFactorIsClipped) {
    in_zone utc("UTC");
    struct {
        double m, factor;
    } const cases[] = {{2, 2}, {1.5, 1.5}, {3, 2}, {0.25, 0.5}, {0.8, 0.8}};
    for (const auto& c : cases) {
        forecaster f{forecast_settings{}};
        const int hours = 21 * 24;
        for (int i = 0; i < hours + 24; ++i) {
            const double p = 10 + i % 24;
            f.add(hour(monday_2024_01_01 + i * 3600,
                       static_cast<std::uint64_t>(std::lround((i >= hours ? p * c.m : p) * 1000))));
        }
        // The next hour is hour 0 of a Tuesday: p = 10 (kB).
        EXPECT_NEAR(candidate(f.current(), forecast_method::profile), 10000 * c.factor, 1e-6)
            << c.m;
        EXPECT_DOUBLE_EQ(candidate(f.current(), forecast_method::seasonal_week), 10000);
    }
}

TEST(ForecastMethods, HoltWintersStepsByHand) {
    const hw_params p{0.5, 0.2, 0.4, 0.9};
    hw_state st;
    st.l = 1;
    st.b = 0.1;
    st.s[3] = 0.2;
    // e = 2 - (1 + 0.9 * 0.1 + 0.2) = 0.71; l = 1 + 0.09 + 0.5 * 0.71 = 1.445;
    // b = 0.09 + 0.5 * 0.2 * 0.71 = 0.161; s = 0.2 + 0.4 * 0.5 * 0.71 = 0.342.
    EXPECT_NEAR(hw_step(st, p, 2, 3), 0.71, 1e-12);
    EXPECT_NEAR(st.l, 1.445, 1e-12);
    EXPECT_NEAR(st.b, 0.161, 1e-12);
    EXPECT_NEAR(st.s[3], 0.342, 1e-12);
    // Two hours ahead at an hour of season 0: expm1(1.445 + (0.9 + 0.81) * 0.161); past 200
    // hours the trend's weight stops growing: 0.9 (1 - 0.9^200) / 0.1.
    const hw_damping damp(p.phi);
    EXPECT_NEAR(hw_forecast(st, damp, 2, 5), std::expm1(1.445 + 1.71 * 0.161), 1e-9);
    EXPECT_NEAR(damp.at(200), 9 * (1 - std::pow(0.9, 200)), 1e-12);
    EXPECT_EQ(damp.at(5000), damp.at(200));
    EXPECT_EQ(damp.at(0), 0);
    // An hour without a value: l = 1.445 + 0.9 * 0.161 = 1.5899, b = 0.1449.
    hw_skip(st, p, 1);
    EXPECT_NEAR(st.l, 1.5899, 1e-12);
    EXPECT_NEAR(st.b, 0.1449, 1e-12);
    // A steep fall never gives a negative forecast.
    st.l = -5;
    EXPECT_EQ(hw_forecast(st, damp, 1, 0), 0);
}

// The window keeps the last 336 errors sorted as they come and go: after every push its sorted
// copy is the last 336 pushed, sorted, whatever their order and repeats.
TEST(ForecastIntervals, ErrorWindowKeepsTheLastErrorsSorted) {
    struct {
        const char* name;
        float (*error)(int i);
    } const cases[] = {
        {"rising", [](int i) { return static_cast<float>(i) / 100; }},
        {"falling", [](int i) { return -static_cast<float>(i) / 100; }},
        {"scattered", [](int i) { return static_cast<float>((i * 7919) % 1000 - 500) / 300; }},
        {"few values, many repeats", [](int i) { return static_cast<float>(i * 31 % 5) - 2; }},
        {"zeros of both signs", [](int i) { return i % 3 ? 0.0f : -0.0f; }},
    };
    for (const auto& c : cases) {
        error_window w;
        std::vector<float> pushed;
        for (int i = 0; i < 3 * error_window::error_count + 17; ++i) {
            w.push(c.error(i));
            pushed.push_back(c.error(i));
            const std::size_t n = std::min<std::size_t>(pushed.size(), error_window::error_count);
            std::vector<float> want(pushed.end() - static_cast<std::ptrdiff_t>(n), pushed.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(w.size(), static_cast<int>(n)) << c.name;
            ASSERT_TRUE(std::equal(want.begin(), want.end(), w.sorted())) << c.name << " " << i;
        }
    }
}

TEST(ForecastIntervals, QuantilesOfAKnownErrorList) {
    // 41 errors -0.20, -0.19, ..., 0.20 (pushed shuffled): nearest ranks 1, 4, 36, 39 give
    // -0.19, -0.16, 0.16, 0.19.
    error_window e;
    for (int i = 0; i <= 40; ++i) e.push(static_cast<float>(((i * 17) % 41 - 20) / 100.0));
    value v;
    interval_from_errors(e.sorted(), e.size(), 1000, 0, 1, v);
    EXPECT_NEAR(v.lo95, 1000 * std::exp(-0.19), 1e-3);
    EXPECT_NEAR(v.lo80, 1000 * std::exp(-0.16), 1e-3);
    EXPECT_NEAR(v.hi80, 1000 * std::exp(0.16), 1e-3);
    EXPECT_NEAR(v.hi95, 1000 * std::exp(0.19), 1e-3);
    // With a cushion of 100 bytes the ratios apply to point + 100; widened by 2 they double.
    interval_from_errors(e.sorted(), e.size(), 1000, 100, 2, v);
    EXPECT_NEAR(v.hi80, 1100 * std::exp(0.32) - 100, 1e-3);
    EXPECT_NEAR(v.lo80, 1100 * std::exp(-0.32) - 100, 1e-3);
    // Bounds never cross the point nor go below zero.
    std::vector<float> all_high(30, 0.5f);
    interval_from_errors(all_high.data(), 30, 0, 0, 1, v);
    EXPECT_EQ(v.lo95, 0);
    EXPECT_EQ(v.lo80, 0);
    EXPECT_EQ(v.hi80, 0);
}

// Ten weeks of a daily shape whose days are each scaled by a random factor, busy or quiet days
// that vary more and more (sd in log from 0.05 to 0.45), with a little hourly noise. The last
// two weeks' errors always understate the next day's, and a day's error stays in every 24-hour
// total that overlaps it: their quantiles alone cover about 68 % at 80 % a day ahead. Measuring
// how often the intervals held keeps both near their share.
TEST(ForecastIntervals, CoverageKeptNearItsShareWhenWholeDaysVary) {
    in_zone utc("UTC");
    std::mt19937 rng(12345);
    auto gauss = [&] {  // Box-Muller on the engine's own, fully specified, numbers
        const double u1 = (static_cast<double>(rng()) + 1) / 4294967297.0;
        const double u2 = static_cast<double>(rng()) / 4294967296.0;
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    };
    std::vector<hour_record> hours;
    double day = 1;
    for (int i = 0; i < 70 * 24; ++i) {
        if (i % 24 == 0) day = std::exp((0.05 + 0.4 * i / (70 * 24.0)) * gauss());
        const double shape = 2 + std::sin(2 * M_PI * (i % 24) / 24.0);
        const double v = 1e6 * shape * day * std::exp(0.05 * gauss());
        hours.push_back(hour(monday_2024_01_01 + 3600 * i, static_cast<std::uint64_t>(v)));
    }
    const backtest_result r = backtest(forecast_settings{}, hours, forecast_direction::sum, false);
    for (const backtest_horizon* b : {&r.next_hour, &r.next_day}) {
        const double n = static_cast<double>(b->origins);
        ASSERT_GT(n, 1000);
        EXPECT_NEAR(b->hits80 / n, 0.80, 0.05) << (b == &r.next_hour ? "next hour" : "next 24 h");
        EXPECT_NEAR(b->hits95 / n, 0.95, 0.03) << (b == &r.next_hour ? "next hour" : "next 24 h");
    }
    // Each hour of the path of the next hours, from its own lead's errors, holds as often.
    for (int l = 0; l < backtest_lead_count; ++l) {
        const double n = static_cast<double>(r.leads[l].origins);
        ASSERT_GT(n, 1000);
        EXPECT_NEAR(r.leads[l].hits80 / n, 0.80, 0.05) << backtest_leads[l] << " hours ahead";
        EXPECT_NEAR(r.leads[l].hits95 / n, 0.95, 0.03) << backtest_leads[l] << " hours ahead";
    }
}

// The per-lead errors: lead 3 gets 41 errors -0.20 ... 0.20 of paths whose intervals were not
// drawn (nothing calibrated): nearest ranks 1, 4, 36, 39 give -0.19, -0.16, 0.16, 0.19 around
// any point. Lead 4 has 19 errors of 0.5 only, one short: its intervals are the one-hour errors
// given, -0.10 ... 0.10 (21, nearest ranks 1, 2, 18, 20: -0.09, -0.08, 0.08, 0.10), times
// sqrt(4) = 2; the 20th error of its own takes over (all 0.5: the low bounds stay at the point).
// Lead 6's intervals missed 21 times: each miss drew them wider by e^0.04 at 80 % and e^0.0475 at
// 95 %, so its errors' quantiles are times e^0.84 and e^0.9975, and none held.
TEST(ForecastPath, EachLeadsIntervalsFromItsOwnErrors) {
    path_errors pe;
    value given;
    given.point = 1000;
    for (int i = 0; i <= 40; ++i)
        pe.note(3, 1000 * std::exp(((i * 17) % 41 - 20) / 100.0), given, 0, false);
    value v;
    ASSERT_TRUE(pe.bounds(3, 2000, 0, error_window{}, v));
    EXPECT_NEAR(v.lo95, 2000 * std::exp(-0.19), 1e-3);
    EXPECT_NEAR(v.lo80, 2000 * std::exp(-0.16), 1e-3);
    EXPECT_NEAR(v.hi80, 2000 * std::exp(0.16), 1e-3);
    EXPECT_NEAR(v.hi95, 2000 * std::exp(0.19), 1e-3);
    EXPECT_EQ(v.coverage80, -1);  // no intervals of lead 3 were checked

    error_window one_hour, too_few;
    for (int i = 0; i <= 20; ++i) one_hour.push(static_cast<float>((i - 10) / 100.0));
    for (int i = 0; i < 19; ++i) too_few.push(0);
    for (int i = 0; i < 19; ++i) pe.note(4, 1000 * std::exp(0.5), given, 0, false);
    ASSERT_TRUE(pe.bounds(4, 500, 0, one_hour, v));
    EXPECT_NEAR(v.lo95, 500 * std::exp(-0.18), 1e-3);
    EXPECT_NEAR(v.lo80, 500 * std::exp(-0.16), 1e-3);
    EXPECT_NEAR(v.hi80, 500 * std::exp(0.16), 1e-3);
    EXPECT_NEAR(v.hi95, 500 * std::exp(0.20), 1e-3);
    // Too few one-hour errors as well: the point alone.
    EXPECT_FALSE(pe.bounds(4, 500, 0, too_few, v));
    EXPECT_EQ(v.lo95, 500);
    EXPECT_EQ(v.hi95, 500);
    pe.note(4, 1000 * std::exp(0.5), given, 0, false);
    ASSERT_TRUE(pe.bounds(4, 500, 0, one_hour, v));
    EXPECT_EQ(v.lo95, 500);
    EXPECT_NEAR(v.hi80, 500 * std::exp(0.5), 1e-3);
    EXPECT_NEAR(v.hi95, 500 * std::exp(0.5), 1e-3);
    // A lead with no errors of its own and none given has nothing.
    EXPECT_FALSE(pe.bounds(5, 500, 0, error_window{}, v));

    value missed;
    missed.point = 1000;
    missed.lo80 = missed.lo95 = 0;
    missed.hi80 = missed.hi95 = 1;
    for (int i = 0; i <= 20; ++i) pe.note(6, 1000 * std::exp((i - 10) / 100.0), missed, 0, true);
    ASSERT_TRUE(pe.bounds(6, 1000, 0, error_window{}, v));
    EXPECT_NEAR(v.lo95, 1000 * std::exp(-0.09 * std::exp(0.9975)), 1e-2);
    EXPECT_NEAR(v.lo80, 1000 * std::exp(-0.08 * std::exp(0.84)), 1e-2);
    EXPECT_NEAR(v.hi80, 1000 * std::exp(0.08 * std::exp(0.84)), 1e-2);
    EXPECT_NEAR(v.hi95, 1000 * std::exp(0.10 * std::exp(0.9975)), 1e-2);
    EXPECT_EQ(v.coverage80, 0);
    EXPECT_EQ(v.coverage95, 0);
    // Lead 3 kept its own.
    ASSERT_TRUE(pe.bounds(3, 2000, 0, error_window{}, v));
    EXPECT_NEAR(v.hi80, 2000 * std::exp(0.16), 1e-3);
}

// The path as the forecaster gives it: hour 1 is the next hour's forecast, and asking again gives
// the same path (what was given is what gets scored).
TEST(ForecastPath, FirstHourIsTheNextHoursForecast) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 500; ++i)
        f.add(hour(monday_2024_01_01 + i * 3600,
                   static_cast<std::uint64_t>(1000 * (2 + (i % 24) / 6) + (i * 7919) % 500)));
    std::vector<value> a, b;
    f.path(forecast_direction::sum, 30, a);
    f.path(forecast_direction::sum, 30, b);
    ASSERT_EQ(a.size(), 30u);
    const value& next = f.current().next_hour[static_cast<int>(forecast_direction::sum)];
    EXPECT_EQ(a[0].point, next.point);
    EXPECT_EQ(a[0].lo80, next.lo80);
    EXPECT_EQ(a[0].hi95, next.hi95);
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].point, b[k].point) << k;
        EXPECT_EQ(a[k].hi80, b[k].hi80) << k;
        EXPECT_LT(a[k].lo95, a[k].hi95) << k;  // every lead has errors of its own by now
    }
}

// Noisy hours where the next hour and the next 24 hours are won by different methods: the path
// takes the next hour's for its first hour and the next 24 hours' for every hour after it, past
// the 24th too.
TEST(ForecastPath, HoursAfterTheFirstByTheDaysMethod) {
    in_zone utc("UTC");
    std::mt19937 rng(1);
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 500; ++i)
        f.add(hour(monday_2024_01_01 + 3600 * i,
                   static_cast<std::uint64_t>((2 + std::sin(i * 0.26)) * 1e6 *
                                              (0.5 + static_cast<double>(rng() % 1000) / 1000))));
    const forecasts& now = f.current();
    const int sum = static_cast<int>(forecast_direction::sum);
    ASSERT_NE(now.next_hour[sum].chosen, now.next_day[sum].chosen);
    std::vector<value> path;
    f.path(forecast_direction::sum, 30, path);
    ASSERT_EQ(path.size(), 30u);
    EXPECT_EQ(path[0].chosen, now.next_hour[sum].chosen);
    for (std::size_t k = 1; k < path.size(); ++k)
        EXPECT_EQ(path[k].chosen, now.next_day[sum].chosen) << "hour " << k + 1;
    // Their points are that method's: with its forecast of the first hour, hours 2 to 24 make
    // its total of the next 24 hours.
    const int day = static_cast<int>(now.next_day[sum].chosen);
    double rest = 0;
    for (std::size_t k = 1; k < 24; ++k) rest += path[k].point;
    EXPECT_NEAR(now.candidates[sum][0][day] + rest, now.candidates[sum][1][day],
                1e-9 * now.candidates[sum][1][day]);
}

// Past its 24th hour the path's points are made afresh by the next 24 hours' method; here, on
// six weeks of noisy days (weekends 1.6 times higher), at the hours it is the combination: the
// median of seasonal-week (the same hour a week before), the profile (the median of the same
// hour of the last four weeks, times the level factor: the last 24 hours' total over what the
// four weeks before each of them give it, within 0.5 to 2) and the Holt-Winters. The median lies
// between the first two, and is neither of them every time.
TEST(ForecastPath, PastADayTheCombinationIsTheMedianOfItsMembers) {
    in_zone utc("UTC");
    std::mt19937 rng(18);
    std::vector<double> v;
    forecaster f{forecast_settings{}};
    auto median4 = [&](std::int64_t t) {  // hours t - 168, ..., t - 672
        double w[4];
        for (int j = 0; j < 4; ++j) w[j] = v[static_cast<std::size_t>(t - 168 * (j + 1))];
        std::sort(w, w + 4);
        return (w[1] + w[2]) / 2;
    };
    int origins = 0, hours = 0, not_week = 0, not_profile = 0;
    std::vector<value> path;
    for (int i = 0; i < 6 * 168; ++i) {
        const int h = i % 24, d = i / 24 % 7;
        const double base = (2 + std::sin(2 * M_PI * h / 24)) * (d >= 5 ? 1.6 : 1.0) * 1e6;
        v.push_back(std::round(base * (0.6 + 0.8 * static_cast<double>(rng() % 1000) / 1000)));
        f.add(hour(monday_2024_01_01 + 3600 * i, static_cast<std::uint64_t>(v.back())));
        const forecasts& now = f.current();
        if (i <= 5 * 168 || now.next_day[static_cast<int>(forecast_direction::sum)].chosen !=
                                forecast_method::combination)
            continue;
        ++origins;
        double actual = 0, profiled = 0;
        for (int t = i - 23; t <= i; ++t) {
            actual += v[static_cast<std::size_t>(t)];
            profiled += median4(t);
        }
        const double factor = std::clamp(actual / profiled, 0.5, 2.0);
        f.path(forecast_direction::sum, 48, path);
        ASSERT_EQ(path.size(), 48u);
        for (int k = 25; k <= 48; ++k) {
            const double week = v[static_cast<std::size_t>(i + k - 168)];
            const double profile = median4(i + k) * factor;
            const double p = path[static_cast<std::size_t>(k - 1)].point;
            const double tol = 1e-9 * p;
            EXPECT_GE(p, std::min(week, profile) - tol) << i << " + " << k;
            EXPECT_LE(p, std::max(week, profile) + tol) << i << " + " << k;
            not_week += std::fabs(p - week) > tol;
            not_profile += std::fabs(p - profile) > tol;
            ++hours;
        }
    }
    ASSERT_GT(origins, 5);  // the fixture's point: the combination chosen at some hours
    EXPECT_GT(not_week, 0) << hours;
    EXPECT_GT(not_profile, 0) << hours;
}

// April 2024 (UTC), 100 bytes each hour, ten days seen: 24 000 so far, 72 000 at the end.
TEST(ForecastQuota, HandMadeMonth) {
    in_zone utc("UTC");
    const std::int64_t april = 1711929600;  // 2024-04-01T00:00:00Z
    struct {
        std::uint64_t quota;
        bool reached;
        std::int64_t at;
    } const cases[] = {
        // 26 000 more bytes: 260 hours, the last of them starting 259 hours after 04-11 00:00.
        {50000, true, april + 10 * 86400 + 259 * 3600},
        // Exactly the period's total: reached in its last hour.
        {72000, true, april + 30 * 86400 - 3600},
        {80000, false, 0},
        // Already passed: the hour in which it was reached (hour 99, the 100th).
        {10000, true, april + 99 * 3600},
    };
    for (const auto& c : cases) {
        forecast_settings s;
        s.quota = c.quota;
        forecaster f{s};
        for (int i = 0; i < 240; ++i) f.add(hour(april + i * 3600, 100));
        const forecasts& now = f.current();
        EXPECT_EQ(now.period_begin, april);
        EXPECT_EQ(now.period_end, april + 30 * 86400);
        EXPECT_DOUBLE_EQ(now.period_so_far[2], 24000);
        EXPECT_NEAR(now.period[2].point, 72000, 1e-6);
        EXPECT_EQ(now.quota.reached, c.reached) << c.quota;
        if (c.reached) {
            EXPECT_EQ(now.quota.point, static_cast<double>(c.at)) << c.quota;
        }
    }
}

TEST(ForecastPeriods, LocalMonthsAcrossDaylightSaving) {
    in_zone rome("Europe/Rome");
    struct {
        std::int64_t at;  // an hour's start
        int start;
        std::int64_t begin, end;
    } const cases[] = {
        // March 2024 loses an hour on the 31st: 743 hours from 03-01 00:00 (23:00Z the day before).
        {1710000000 / 3600 * 3600, 1, 1709247600, 1709247600 + 743 * 3600},
        // October 2024 has an hour more: 745 hours.
        {1728000000 / 3600 * 3600, 1, 1727733600, 1727733600 + 745 * 3600},
        // Period from the 15th, asked on the 3rd: it began in the month before.
        {1709424000, 15, 1707951600, 1710457200},
    };
    for (const auto& c : cases) {
        forecast_settings s;
        s.period_start = c.start;
        forecaster f{s};
        f.add(hour(c.at, 1));
        EXPECT_EQ(f.current().period_begin, c.begin) << c.at;
        EXPECT_EQ(f.current().period_end, c.end) << c.at;
    }
}

// A pattern by local hour (100 + 10 * hour in Rome) across the day of 23 hours and the day of
// 25: the day before's same local hour is still the seasonal naive forecast.
TEST(ForecastSeasons, LocalHoursAcrossDaylightSaving) {
    in_zone rome("Europe/Rome");
    const std::int64_t starts[] = {1711321200 /* 2024-03-25 00:00 CET */,
                                   1729461600 /* 2024-10-21 00:00 CEST */};
    for (std::int64_t from : starts) {
        forecaster f{forecast_settings{}};
        auto value_at = [](std::int64_t t) {
            const auto tt = static_cast<std::time_t>(t);
            std::tm tm{};
            localtime_r(&tt, &tm);
            return static_cast<std::uint64_t>(100 + 10 * tm.tm_hour);
        };
        for (int i = 0; i < 10 * 24; ++i) {
            const std::int64_t t = from + i * 3600;
            f.add(hour(t, value_at(t)));
            if (i > 24) {
                const double want = static_cast<double>(value_at(t + 3600));
                ASSERT_DOUBLE_EQ(candidate(f.current(), forecast_method::seasonal_day), want) << t;
            }
        }
    }
}

TEST(ForecastHistoryGaps, MissingHoursAreNotZeros) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 30; ++i) f.add(hour(monday_2024_01_01 + i * 3600, 100));
    // Ten hours not running, then half an hour of capture holding 50 bytes.
    f.add(hour(monday_2024_01_01 + 40 * 3600, 50, 1800));
    const forecasts& now = f.current();
    for (int m = 0; m < forecast_method_count; ++m)
        EXPECT_NEAR(candidate(now, static_cast<forecast_method>(m)), 100, 1e-6)
            << method_name(static_cast<forecast_method>(m));
    // The period counts the bytes counted: 30 * 100 + 50.
    EXPECT_DOUBLE_EQ(now.period_so_far[2], 3050);
    // Hours at or before the last one are left out.
    f.add(hour(monday_2024_01_01 + 40 * 3600, 99999));
    f.add(hour(monday_2024_01_01, 99999));
    EXPECT_DOUBLE_EQ(f.current().period_so_far[2], 3050);
}

bool sane(const value& v) {
    const double x[] = {v.point, v.lo80, v.hi80, v.lo95, v.hi95};
    for (double d : x)
        if (!std::isfinite(d) || d < 0) return false;
    return v.lo95 <= v.lo80 && v.lo80 <= v.point && v.point <= v.hi80 && v.hi80 <= v.hi95;
}

// A single device: idle nights, whole idle days, bursts now and then.
TEST(ForecastZeros, DeviceSeriesGivesNoNegativeOrNaN) {
    in_zone utc("UTC");
    forecast_settings s;
    s.quota = 1000000000;
    forecaster f{s};
    std::uint32_t seed = 12345;
    for (int i = 0; i < 6 * 168; ++i) {
        seed = seed * 1103515245u + 12345u;
        const int h = i % 24, day = i / 24;
        std::uint64_t v = 0;
        if (day % 5 != 3 && h >= 18 && h <= 23 && (seed >> 16) % 3 == 0) v = (seed >> 8) % 50000000;
        if (i == 400) v = 3000000000ULL;  // one huge burst
        f.add(hour(monday_2024_01_01 + i * 3600, v));
        const forecasts& now = f.current();
        for (int d = 0; d < direction_count; ++d) {
            ASSERT_TRUE(sane(now.next_hour[d])) << i;
            ASSERT_TRUE(sane(now.next_day[d])) << i;
            ASSERT_TRUE(sane(now.period[d])) << i;
        }
        for (int m = 0; m < forecast_method_count; ++m) {
            const double c = candidate(now, static_cast<forecast_method>(m));
            ASSERT_TRUE(std::isfinite(c) && c >= 0) << i << " " << m;
        }
        // The path too, through its start (the one-hour errors' fallback) and after.
        std::vector<value> path;
        f.path(forecast_direction::sum, 48, path);
        ASSERT_EQ(path.size(), 48u);
        for (std::size_t k = 0; k < path.size(); ++k) ASSERT_TRUE(sane(path[k])) << i << " " << k;
    }
}

// Ten days of 100 B an hour from 2024-04-01T00:00:00Z with a quota of 50 000 B: 24 000 used,
// 26 000 to go, reached in the 260th hour from 04-11 00:00 (19:00 UTC on the 21st). The days of
// a constant series vary by nothing: the bounds are the least spread, a relative variance of
// 0.0004, lognormal (sd s, the 95 % z drawn 1.15 times wider), the same at every hour ahead, so
// the path's bounds reach 26 000 after 26 000 / (100 exp(-s^2/2 + z s)) hours. The file's lines
// keep UTC; the console's times are local, two hours on in Rome's summer time.
TEST(ForecastLines, FileAndConsoleLines) {
    const std::int64_t april = 1711929600, made = april + 240 * 3600;
    const double s2 = std::log1p(0.0004), sd = std::sqrt(s2);
    auto reached = [&](double z) {  // the start of the hour the path times exp(-s2/2 + z sd) does
        return made +
               (static_cast<std::int64_t>(std::ceil(26000 / (100 * std::exp(-s2 / 2 + z * sd)))) -
                1) *
                   3600;
    };
    const std::int64_t point = made + 259 * 3600, lo80 = reached(1.281552),
                       hi80 = reached(-1.281552), lo95 = reached(1.959964 * 1.15),
                       hi95 = reached(-1.959964 * 1.15);
    ASSERT_EQ(lo80, april + 493 * 3600);  // 04-21 13:00
    ASSERT_EQ(hi80, april + 506 * 3600);  // 04-22 02:00
    // In Rome the period ends at local midnight, two hours before UTC's: 19.9 days left.
    const struct {
        const char* zone;
        const char* quota_text;
        const char* used_line;
    } cases[] = {{"UTC",
                  "quota sum 48.0 % used (24 kB of 50 kB, 26 kB left, 20.0 days left), reached "
                  "around 2024-04-21 19:00 (80 %: 2024-04-21 13:00 to 2024-04-22 02:00), learning "
                  "(10 of 14 days)",
                  "2024-04-11T00:00:00Z quota_used sum 24000 50000 48.0 26000 20.0"},
                 {"Europe/Rome",
                  "quota sum 48.0 % used (24 kB of 50 kB, 26 kB left, 19.9 days left), reached "
                  "around 2024-04-21 21:00 (80 %: 2024-04-21 15:00 to 2024-04-22 04:00), learning "
                  "(10 of 14 days)",
                  "2024-04-11T00:00:00Z quota_used sum 24000 50000 48.0 26000 19.9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        in_zone zone(c.zone);
        forecast_settings s;
        s.quota = 50000;
        forecaster f{s};
        for (int i = 0; i < 240; ++i) f.add(hour(april + i * 3600, 100));
        char line[512], want[512], t[5][32];
        const std::int64_t dates[5] = {point, lo80, hi80, lo95, hi95};
        for (int i = 0; i < 5; ++i) format_utc(t[i], sizeof t[i], dates[i]);
        format_forecast_line(line, sizeof line, f.current(), horizon::quota,
                             forecast_direction::sum);
        std::snprintf(want, sizeof want,
                      "2024-04-11T00:00:00Z quota sum %s %s %s %s %s mean learning-10-of-14-days",
                      t[0], t[1], t[2], t[3], t[4]);
        EXPECT_STREQ(line, want);
        format_quota_used_line(line, sizeof line, f.current(), s);
        EXPECT_STREQ(line, c.used_line);
        format_console_line(line, sizeof line, f.current(), s);
        const std::string text = line;
        EXPECT_EQ(text.find("forecast at "), 0u) << text;
        EXPECT_NE(text.find("next hour 100 B (80 %: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.quota_text), std::string::npos) << text;
        EXPECT_EQ(text.find("next 24 h 2.4 kB (2.4 kB to 2.4 kB, naive, learning"),
                  std::string::npos)
            << text;  // ten days: the next 24 hours are past learning
        if (std::string(c.zone) != "UTC") continue;
        // The period ends with April in UTC: 24 000 so far and 480 hours of 100 B, 48 000, its
        // bounds the least spread's.
        format_forecast_line(line, sizeof line, f.current(), horizon::period,
                             forecast_direction::sum);
        std::snprintf(want, sizeof want,
                      "2024-04-11T00:00:00Z period sum 72000 %.0f %.0f %.0f %.0f mean "
                      "learning-10-of-14-days",
                      24000 + 48000 * std::exp(-s2 / 2 - 1.281552 * sd),
                      24000 + 48000 * std::exp(-s2 / 2 + 1.281552 * sd),
                      24000 + 48000 * std::exp(-s2 / 2 - 1.959964 * 1.15 * sd),
                      24000 + 48000 * std::exp(-s2 / 2 + 1.959964 * 1.15 * sd));
        EXPECT_STREQ(line, want);
        // Every line of the hour close: nine forecasts, the quota's dates and progress.
        std::string all;
        format_forecast_lines(all, f.current(), s);
        EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 11);
        EXPECT_EQ(all.rfind("2024-04-11T00:00:00Z quota_used sum "), all.find("quota_used") - 21);
    }
}

}  // namespace
}  // namespace trafcast::forecast
