// forecast_methods_test.cpp: the forecaster's methods and intervals on hand-made histories whose
// forecasts can be worked out: the weekly methods, the level methods' damping (and its powers of
// 0.9, each the nearest double), the members of the
// combinations, the tuning's choice; while learning: the states, a first guess from a short
// hour, bounds from the noise seen and no wider than the peaks; the quota date held still.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "forecast/forecast.h"
#include "forecast/forecast_methods.h"
#include "forecast/forecast_series.h"
#include "tests/support.h"

namespace trafcast::forecast {
namespace {

using trafcast::test::in_zone;

constexpr std::int64_t monday = 1704067200;  // 2024-01-01T00:00:00Z, a Monday
constexpr int sum = static_cast<int>(forecast_direction::sum);

hour_record hour(std::int64_t i, double down, std::uint32_t seconds = 3600) {
    return {monday + 3600 * i, 0, static_cast<std::uint64_t>(std::llround(down)), seconds};
}

double candidate(const forecasts& f, forecast_method m, int horizon_index = 0) {
    return f.candidates[sum][horizon_index][static_cast<int>(m)];
}

// Four weeks in which week w (from 0) holds 1000 (w + 1) plus the hour of the week: the next
// hour is Monday 00:00 of week five.
std::vector<hour_record> rising_weeks() {
    std::vector<hour_record> out;
    for (int i = 0; i < 4 * 168; ++i) out.push_back(hour(i, 1000.0 * (i / 168 + 1) + i % 168));
    return out;
}

// The weekly methods: seasonal-week is last week's same hour (4000), not the one before; the
// profile is the median of the four weeks' (1000, 2000, 3000, 4000: 2500, the mean of the middle
// two) times the level factor. The factor compares the last 24 hours, Sunday of week four (4000
// plus hours 144-167 of the week) with the profile of each of those hours from the weeks before
// it (weeks one to three: the median 2000 plus the hour).
TEST(ForecastMethodsByHand, WeeklyMethods) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (const hour_record& h : rising_weeks()) f.add(h);
    const forecasts& now = f.current();
    EXPECT_DOUBLE_EQ(candidate(now, forecast_method::seasonal_week), 4000);
    double actual = 0, profiled = 0;
    for (int how = 144; how < 168; ++how) {
        actual += 4000 + how;
        profiled += 2000 + how;
    }
    EXPECT_NEAR(candidate(now, forecast_method::profile), 2500 * (actual / profiled), 1e-6);
}

// Seasonal-week takes the same hour a week before only while it is at most two weeks old: after
// two weeks of week w holding 1000 (w + 1) plus the hour of the week, two weeks down and a
// Monday of 5000 plus the hour, Tuesday 00:00 of that week was last seen three weeks before
// (2024): the same hour the day before, Monday 00:00 (5000), is taken instead.
TEST(ForecastMethodsByHand, SeasonalWeekNoOlderThanTwoWeeks) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 2 * 168; ++i) f.add(hour(i, 1000.0 * (i / 168 + 1) + i % 168));
    for (int i = 4 * 168; i < 4 * 168 + 24; ++i) f.add(hour(i, 5000.0 + i % 168));
    EXPECT_DOUBLE_EQ(candidate(f.current(), forecast_method::seasonal_week), 5000);
}

// Four weeks of 1000 an hour, then one of 2000. Tuning on the constant weeks finds every
// smoothing alike and keeps the first, 0.2: the level methods' deviation is 0.2 * 1000 = 200,
// whole for the next hour and damped by 0.9 for each hour after it. The next 24 hours: 24 000 +
// 200 (1 - 0.9^24) / 0.1. The day before's shape holds the 2000 itself at hour 24.
TEST(ForecastMethodsByHand, LevelDeviationDampedFromTheSecondHour) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 4 * 168; ++i) f.add(hour(i, 1000));
    f.add(hour(4 * 168, 2000));
    const forecasts& now = f.current();
    EXPECT_NEAR(candidate(now, forecast_method::level), 1200, 1e-9);
    EXPECT_NEAR(candidate(now, forecast_method::level, 1), 24000 + 2000 * (1 - std::pow(0.9, 24)),
                1e-6);
    EXPECT_NEAR(candidate(now, forecast_method::level_day), 1200, 1e-9);
    EXPECT_NEAR(candidate(now, forecast_method::level_day, 1),
                23 * 1000 + 2000 + 2000 * (1 - std::pow(0.9, 24)), 1e-6);
    EXPECT_DOUBLE_EQ(now.tuned[sum].level, 0.2);
    EXPECT_DOUBLE_EQ(now.tuned[sum].level_day, 0.2);
}

// Noisy weeks: at every hour the combination is the median of seasonal-week, profile and
// Holt-Winters (whichever of them that is), and blend the mean of Holt-Winters, level and the
// combination, for the next hour and the next 24 hours alike.
TEST(ForecastMethodsByHand, CombinationsOfTheirMembers) {
    in_zone utc("UTC");
    std::mt19937 rng(99);
    forecaster f{forecast_settings{}};
    int median_was[3] = {};
    for (int i = 0; i < 6 * 168; ++i) {
        const double v =
            (2 + std::sin(i * 0.26)) * 1e6 * (0.5 + static_cast<double>(rng() % 1000) / 1000);
        f.add(hour(i, v));
        if (i < 3 * 168) continue;
        for (int h = 0; h < 2; ++h) {
            const forecasts& now = f.current();
            const double m[3] = {candidate(now, forecast_method::seasonal_week, h),
                                 candidate(now, forecast_method::profile, h),
                                 candidate(now, forecast_method::holt_winters, h)};
            const double c = candidate(now, forecast_method::combination, h);
            if (h == 0) {
                // Only the next hour's is one value's median (the day's sums 24 of them).
                const double lo = std::min({m[0], m[1], m[2]}), hi = std::max({m[0], m[1], m[2]});
                ASSERT_DOUBLE_EQ(c, m[0] + m[1] + m[2] - lo - hi) << i;
                for (int k = 0; k < 3; ++k) median_was[k] += !(c < m[k]) && !(c > m[k]);
            }
            ASSERT_NEAR(candidate(now, forecast_method::blend, h),
                        (candidate(now, forecast_method::holt_winters, h) +
                         candidate(now, forecast_method::level, h) + c) /
                            3,
                        1e-6 * c)
                << i;
        }
    }
    for (int k = 0; k < 3; ++k) EXPECT_GT(median_was[k], 0) << "member " << k << " never median";
}

// The damping's powers of 0.9 against the exact ones: the double 0.9 is m / 2^53 with
// m = 0x1ccccccccccccd, so 0.9^k is m^k / 2^(53 k) exactly, m^k an integer worked here in bytes.
// Each power must be that number rounded to the nearest double (ties to even), the same on every
// C library: a pow that is off by one unit in the last place somewhere (musl's is, at k = 348)
// would change the forecasts of a router's build.
TEST(ForecastMethodsByHand, DampingPowersAreTheNearestDoubles) {
    const std::uint64_t m = 0x1ccccccccccccdULL;
    ASSERT_EQ(std::ldexp(static_cast<double>(m), -53), 0.9);
    std::vector<std::uint8_t> power{1};  // m^k, least significant byte first
    for (int k = 0; k < 1024; ++k) {
        std::size_t bits = power.size() * 8;
        while (((power[(bits - 1) / 8] >> ((bits - 1) % 8)) & 1) == 0) --bits;
        auto bit = [&](std::size_t i) { return (power[i / 8] >> (i % 8)) & 1; };
        std::uint64_t top = 0;  // the 53 leading bits, then rounded by the rest
        for (std::size_t i = 0; i < 53 && i < bits; ++i) top = top << 1 | bit(bits - 1 - i);
        const int shift = static_cast<int>(bits) - 53;
        if (shift > 0 && bit(static_cast<std::size_t>(shift - 1))) {
            bool above_half = false;
            for (int i = 0; i < shift - 1 && !above_half; ++i)
                above_half = bit(static_cast<std::size_t>(i)) != 0;
            if (above_half || (top & 1)) ++top;
        }
        const double want = std::ldexp(static_cast<double>(top), std::max(shift, 0) - 53 * k);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(level_damping(k)),
                  std::bit_cast<std::uint64_t>(want))
            << "0.9^" << k << ": " << level_damping(k) << ", want " << want;
        std::uint64_t carry = 0;  // power *= m
        for (std::uint8_t& b : power) {
            const std::uint64_t v = b * m + carry;
            b = static_cast<std::uint8_t>(v & 0xff);
            carry = v >> 8;
        }
        for (; carry != 0; carry >>= 8) power.push_back(static_cast<std::uint8_t>(carry & 0xff));
    }
    // Past the table: the C library's pow, as before.
    EXPECT_EQ(level_damping(1024), std::pow(0.9, 1024.0));
}

// Tuning the Holt-Winters on a daily shape that steps up once, to a level three times higher:
// the fastest level (alpha 0.4) misses least, a trend (beta 0.05) or a moving season (gamma
// above 0.05) would chase the step, and without a trend the damping makes no difference (the
// first, 0.9, is kept).
TEST(ForecastMethodsByHand, TuningKeepsTheBestHoltWinters) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 5 * 168; ++i) {
        const double shape = 1000 * (2 + std::sin(2 * M_PI * (i % 24) / 24));
        f.add(hour(i, i < 4 * 168 - 100 ? shape : 3 * shape));
    }
    const tuning& t = f.current().tuned[sum];
    EXPECT_DOUBLE_EQ(t.alpha, 0.4);
    EXPECT_DOUBLE_EQ(t.beta, 0.0);
    EXPECT_DOUBLE_EQ(t.gamma, 0.05);
    EXPECT_DOUBLE_EQ(t.phi, 0.9);
}

// The Holt-Winters from its first day on: on a daily shape that repeats exactly, the first day of
// the span it is tuned on sets its level and season to log(1 + bytes) of each hour, every later
// one-step error is nil, and it forecasts the shape itself: at Monday 00:00 1000 (2 + sin 0) =
// 2000, not the last hour's 1741 again (the naive forecast), and for the next 24 hours the day's
// total. So too for histories shorter than the four weeks it is tuned on.
TEST(ForecastMethodsByHand, HoltWintersFollowsAnExactDailyShape) {
    in_zone utc("UTC");
    auto shape = [](int i) { return std::round(1000 * (2 + std::sin(2 * M_PI * (i % 24) / 24))); };
    double day = 0;
    for (int h = 0; h < 24; ++h) day += shape(h);
    for (int days : {2, 15, 27, 35}) {
        forecaster f{forecast_settings{}};
        for (int i = 0; i < days * 24; ++i) f.add(hour(i, shape(i)));
        const forecasts& now = f.current();
        EXPECT_NEAR(candidate(now, forecast_method::holt_winters), 2000, 1e-6) << days << " days";
        EXPECT_NEAR(candidate(now, forecast_method::holt_winters, 1), day, 1e-4) << days << " days";
    }
}

// A series rising 1 % an hour: the next 24 hours' method (the last hour again, 24 times, under
// two weeks) always forecasts below the day that comes, so its log errors log((actual + c) /
// (forecast + c)) are all positive and its intervals lie above the point: the low bounds are
// the point itself.
TEST(ForecastIntervalsByHand, ErrorsOfOneSignGiveBoundsOnThatSide) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 200; ++i) f.add(hour(i, 1e6 * std::pow(1.01, i)));
    const value& v = f.current().next_day[sum];
    ASSERT_EQ(v.chosen, forecast_method::naive);
    EXPECT_EQ(v.lo80, v.point);
    EXPECT_EQ(v.lo95, v.point);
    EXPECT_GT(v.hi80, 1.05 * v.point);
    EXPECT_GT(v.hi95, v.hi80);
}

// How often intervals held, and the widening that follows: around [90, 110] and [80, 120], 100
// is in both, 115 and 85 in the 95 % one only, 130 in neither: 1 of 4 and 3 of 4. Each miss at
// 80 % widens by e^0.04, each hit narrows by e^-0.01; at 95 %, e^0.0475 and e^-0.0025. A
// record of intervals without a width is counted but moves no widening.
TEST(ForecastIntervalsByHand, CoverageAndWideningOfEachShare) {
    interval_record r;
    for (double actual : {100.0, 115.0, 85.0, 130.0}) r.check(actual, 90, 110, 80, 120);
    value v;
    r.coverage(v);
    EXPECT_DOUBLE_EQ(v.coverage80, 0.25);
    EXPECT_DOUBLE_EQ(v.coverage95, 0.75);
    EXPECT_NEAR(r.widen80, std::exp(-0.01 + 3 * 0.04), 1e-12);
    EXPECT_NEAR(r.widen95, std::exp(3 * -0.0025 + 0.0475), 1e-12);
    const double w80 = r.widen80;
    r.check(200, 100, 100, 100, 100);
    EXPECT_EQ(r.widen80, w80);
    r.coverage(v);
    EXPECT_DOUBLE_EQ(v.coverage80, 0.2);
}

// The 95 % bounds from the 2.5 and 97.5 % quantiles drawn widen95 times wider, the 80 % ones
// from the 10 and 90 % quantiles widen80 times: 41 errors -0.20 ... 0.20 (nearest ranks: -0.19,
// -0.16, 0.16, 0.19), widen80 1.5, widen95 2.
TEST(ForecastIntervalsByHand, EachShareItsOwnWidening) {
    error_window e;
    for (int i = 0; i <= 40; ++i) e.push(static_cast<float>((i - 20) / 100.0));
    value v;
    calibrated_intervals(e, 1000, 0, 1.5, 2, v);
    EXPECT_NEAR(v.lo80, 1000 * std::exp(-0.16 * 1.5), 1e-3);
    EXPECT_NEAR(v.hi80, 1000 * std::exp(0.16 * 1.5), 1e-3);
    EXPECT_NEAR(v.lo95, 1000 * std::exp(-0.19 * 2), 1e-3);
    EXPECT_NEAR(v.hi95, 1000 * std::exp(0.19 * 2), 1e-3);
    // A 95 % widening below the 80 % one still leaves the 95 % bounds outside the 80 % ones.
    calibrated_intervals(e, 1000, 0, 2, 1, v);
    EXPECT_EQ(v.lo95, v.lo80);
    EXPECT_EQ(v.hi95, v.hi80);
}

// The next hour's intervals inside the forecaster, worked out here at every hour from the
// forecasts it gave (every method's, and the chosen one's intervals) and the hours that came:
// the chosen method's last 336 one-hour errors log((actual + c) / (forecast + c)), c a tenth of
// the mean of the hours before (at least 1); their 10 and 90 % quantiles (nearest rank) drawn
// wider by the 80 % calibration, the 2.5 and 97.5 % ones by the 95 % calibration, and never
// inside the 80 % bounds; the upper ones at most three times the largest hour. The calibration:
// each interval that missed widens its share by e^0.04 (80 %) or e^0.0475 (95 %), each that held
// narrows it by e^-0.01 or e^-0.0025, within 0.5 to 4. Three weeks of a daily shape whose noise
// grows, so that the two shares' calibrations part.
TEST(ForecastIntervalsByHand, NextHourFromTheChosenMethodsErrorsAndEachShare) {
    in_zone utc("UTC");
    std::mt19937 rng(21);
    auto gauss = [&] {  // Box-Muller on the engine's own, fully specified, numbers
        const double u1 = (static_cast<double>(rng()) + 1) / 4294967297.0;
        const double u2 = static_cast<double>(rng()) / 4294967296.0;
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
    };
    auto calibrated = [](double w, bool hit, double share) {
        return std::clamp(w * std::exp(0.05 * ((hit ? 0.0 : 1.0) - (1 - share))), 0.5, 4.0);
    };
    forecaster f{forecast_settings{}};
    std::vector<float> errors[forecast_method_count];
    double given[forecast_method_count] = {};
    value last;
    double mean = 0, peak = 0, w80 = 1, w95 = 1, hits80 = 0, hits95 = 0;
    int checked = 0, compared = 0;
    const int n = 21 * 24;
    for (int i = 0; i < n; ++i) {
        const double v = std::round(1e6 * (2 + std::sin(2 * M_PI * (i % 24) / 24)) *
                                    std::exp((0.05 + 0.4 * i / n) * gauss()));
        if (i > 0) {
            const double c = std::max(0.1 * mean, 1.0);
            for (int m = 0; m < forecast_method_count; ++m)
                errors[m].push_back(static_cast<float>(std::log((v + c) / (given[m] + c))));
            ASSERT_LT(last.lo95, last.hi95) << i;  // every interval has a width here
            const bool in80 = v >= last.lo80 && v <= last.hi80;
            const bool in95 = v >= last.lo95 && v <= last.hi95;
            ++checked;
            hits80 += in80;
            hits95 += in95;
            w80 = calibrated(w80, in80, 0.80);
            w95 = calibrated(w95, in95, 0.95);
        }
        f.add(hour(i, v));
        mean = i ? mean + (v - mean) / (i + 1) : v;
        peak = std::max(peak, v);
        const forecasts& now = f.current();
        last = now.next_hour[sum];
        for (int m = 0; m < forecast_method_count; ++m)
            given[m] = candidate(now, static_cast<forecast_method>(m));
        const std::vector<float>& all = errors[static_cast<int>(last.chosen)];
        if (all.size() < 20) continue;  // too few: the noise's bounds
        std::vector<float> e(all.end() - static_cast<long>(std::min<std::size_t>(all.size(), 336)),
                             all.end());
        std::sort(e.begin(), e.end());
        const double c = std::max(0.1 * mean, 1.0), p = last.point;
        auto at = [&](double share, double w) {
            const double q = static_cast<double>(e[static_cast<std::size_t>(
                                 std::lround(share * static_cast<double>(e.size() - 1)))]) *
                             w;
            return std::max((p + c) * std::exp(q) - c, 0.0);
        };
        const double cap = std::max(3 * peak, p);
        const double lo80 = std::min(at(0.10, w80), p), lo95 = std::min(at(0.025, w95), lo80);
        const double hi80 = std::max(std::min(std::max(at(0.90, w80), p), cap), p);
        const double hi95 = std::max(std::min(std::max(at(0.975, w95), hi80), cap), hi80);
        const double tol = 1e-9 * p;
        ASSERT_NEAR(last.lo80, lo80, tol) << i;
        ASSERT_NEAR(last.hi80, hi80, tol) << i;
        ASSERT_NEAR(last.lo95, lo95, tol) << i;
        ASSERT_NEAR(last.hi95, hi95, tol) << i;
        ASSERT_DOUBLE_EQ(last.coverage80, hits80 / checked) << i;
        ASSERT_DOUBLE_EQ(last.coverage95, hits95 / checked) << i;
        ++compared;
    }
    EXPECT_GT(compared, n - 30);
    EXPECT_GT(std::fabs(w95 / w80 - 1), 0.01) << w80 << " " << w95;  // the shares parted
}

// While learning: the whole days of hours with a value, and each horizon's state until it has
// its days (2, 7, 14). An hour too short for a value is no day's.
TEST(ForecastLearning, StatesByDaysSeen) {
    in_zone utc("UTC");
    const struct {
        int hours;
        bool short_every_other;
        int days;
        const char* next_hour;
        const char* next_day;
        const char* period;
    } cases[] = {
        {1, false, 0, "learning-0-of-2-days", "learning-0-of-7-days", "learning-0-of-14-days"},
        {47, false, 1, "learning-1-of-2-days", "learning-1-of-7-days", "learning-1-of-14-days"},
        {48, false, 2, "ready", "learning-2-of-7-days", "learning-2-of-14-days"},
        {96, true, 2, "ready", "learning-2-of-7-days", "learning-2-of-14-days"},
        {7 * 24, false, 7, "ready", "ready", "learning-7-of-14-days"},
        {14 * 24 - 1, false, 13, "ready", "ready", "learning-13-of-14-days"},
        {14 * 24, false, 14, "ready", "ready", "ready"},
    };
    for (const auto& c : cases) {
        forecaster f{forecast_settings{}};
        for (int i = 0; i < c.hours; ++i)
            f.add(hour(i, 1000 + i % 24, c.short_every_other && i % 2 ? 600 : 3600));
        const forecasts& now = f.current();
        EXPECT_EQ(now.days_seen, c.days) << c.hours;
        char state[40];
        const struct {
            horizon h;
            const char* want;
        } states[] = {{horizon::next_hour, c.next_hour},
                      {horizon::next_day, c.next_day},
                      {horizon::period, c.period},
                      {horizon::quota, c.period}};
        for (const auto& st : states) {
            format_state(state, sizeof state, now, st.h);
            EXPECT_STREQ(state, st.want) << c.hours << " " << horizon_name(st.h);
            EXPECT_EQ(learning(now, st.h), std::string(st.want) != "ready");
        }
    }
}

// A first hour too short for a value: its bytes scaled to a whole hour by its seconds, but never
// by more than an hour over five minutes (a few seconds say too little to be multiplied by
// hundreds); every forecast stands on that guess, within bounds of a factor of e either way
// (the 95 % one cut at four times the guess). From 900 seconds on the hour is the series' first
// value, and the last hour again is the forecast.
TEST(ForecastLearning, FirstGuessFromAShortHour) {
    in_zone utc("UTC");
    const struct {
        std::uint32_t seconds;
        double next_hour;
    } cases[] = {{10, 12000}, {299, 12000}, {300, 12000}, {600, 6000}, {899, 1000 * 3600.0 / 899},
                 {900, 4000}, {3600, 1000}};
    for (const auto& c : cases) {
        forecast_settings s;
        s.quota = 1000000;
        forecaster f{s};
        f.add(hour(0, 1000, c.seconds));
        const forecasts& now = f.current();
        const value& v = now.next_hour[sum];
        EXPECT_NEAR(v.point, c.next_hour, 1e-9) << c.seconds;
        EXPECT_NEAR(now.next_day[sum].point, 24 * c.next_hour, 1e-6) << c.seconds;
        EXPECT_GT(v.hi80, v.point) << c.seconds;
        EXPECT_LT(v.lo80, v.point) << c.seconds;
        EXPECT_DOUBLE_EQ(now.period_so_far[sum], 1000) << c.seconds;
        // The rest of January, 743 hours, at the guess.
        EXPECT_NEAR(now.period[sum].point, 1000 + 743 * c.next_hour, 1e-3) << c.seconds;
        if (c.seconds < 900) {
            EXPECT_NEAR(v.lo80, c.next_hour * std::exp(-1.281552), 1e-6) << c.seconds;
            EXPECT_NEAR(v.hi95, 4 * c.next_hour, 1e-6) << c.seconds;
        }
        EXPECT_TRUE(now.quota.reached) << c.seconds;  // 1 MB is within the guess's month
    }
}

// Five hours 1000, 2000, 1000, 2000, 1000: the naive forecast 1000, its bounds from the four
// hour-to-hour ratios log((v + c) / (v' + c)) with the cushion c a tenth of the mean (1400):
// +-0.6298, shrunk towards a spread of 0.5 as if three pairs of it were seen: sd^2 = (4 *
// 0.6298^2 + 3 * 0.25) / 7.
TEST(ForecastLearning, BoundsFromTheNoiseSeen) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    for (int i = 0; i < 5; ++i) f.add(hour(i, i % 2 ? 2000 : 1000));
    const value& v = f.current().next_hour[sum];
    const double c = 140, e = std::log(2140.0 / 1140.0);
    const double sd = std::sqrt((4 * e * e + 3 * 0.25) / 7);
    EXPECT_DOUBLE_EQ(v.point, 1000);
    EXPECT_NEAR(v.hi80, (1000 + c) * std::exp(1.281552 * sd) - c, 1e-6);
    EXPECT_NEAR(v.lo80, (1000 + c) * std::exp(-1.281552 * sd) - c, 1e-6);
    EXPECT_NEAR(v.hi95, (1000 + c) * std::exp(1.959964 * sd) - c, 1e-6);
}

// The next hour's upper bounds never pass three times the largest hour seen, however wild the
// errors: a device idle but for bursts of 1 to 50 MB.
TEST(ForecastLearning, BoundsNoWiderThanThePeaks) {
    in_zone utc("UTC");
    forecaster f{forecast_settings{}};
    std::mt19937 rng(5);
    double peak = 0;
    int cut = 0;
    for (int i = 0; i < 30 * 24; ++i) {
        const double v = rng() % 40 == 0 ? 1e6 * static_cast<double>(1 + rng() % 50) : 0;
        peak = std::max(peak, v);
        f.add(hour(i, v));
        if (peak <= 0) continue;
        const value& next = f.current().next_hour[sum];
        ASSERT_LE(next.hi95, std::max(3 * peak, next.point)) << i;
        cut += !(next.hi95 < 3 * peak);
    }
    EXPECT_GT(cut, 0);  // the errors alone would have gone past it
}

// A history from the very first hour of 1970: the hours before it, which the methods look back
// at, are no hours at all (the sanitizer build reads every index it is handed).
TEST(ForecastLearning, HistoryFromTheEpoch) {
    in_zone utc("UTC");
    forecast_settings s;
    s.quota = 1000000;
    forecaster f{s};
    for (int i = 0; i < 80; ++i)
        f.add({3600LL * i, 10, static_cast<std::uint64_t>(1000 + 100 * (i % 24)), 3600});
    const forecasts& now = f.current();
    EXPECT_EQ(now.made_at, 80 * 3600);
    EXPECT_EQ(now.period_begin, 0);
    EXPECT_DOUBLE_EQ(now.period_so_far[sum], 80 * 10 + 80 * 1000 + 100.0 * (3 * 276 + 28));
}

// The quota date shown moves only when the new 80 % range no longer holds it (0: "not before
// the period ends", after every date).
TEST(ForecastQuotaDate, HeldWhileTheRangeHoldsIt) {
    auto dates = [](double point, double lo80, double hi80) {
        value q;
        q.point = point;
        q.lo80 = lo80;
        q.hi80 = hi80;
        q.reached = lo80 > 0;
        return q;
    };
    const struct {
        const char* name;
        std::int64_t shown;
        value q;
        std::int64_t want;
    } cases[] = {
        {"inside the range: kept", 1500, dates(1600, 1400, 1800), 1500},
        {"at its earliest end: kept", 1400, dates(1600, 1400, 1800), 1400},
        {"before the range: the new point", 1300, dates(1600, 1400, 1800), 1600},
        {"after it: the new point", 1900, dates(1600, 1400, 1800), 1600},
        {"not even the range's earliest within the period", 1500, dates(0, 0, 0), 0},
        {"after the period, the range open at its end: kept", 0, dates(1600, 1400, 0), 0},
        {"after the period, the range closed: the new point", 0, dates(1600, 1400, 1800), 1600},
        {"inside a range open at its end", 2500, dates(0, 1400, 0), 2500},
        {"before such a range: its point, after the period", 1300, dates(0, 1400, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(steady_quota_date(c.shown, c.q), c.want) << c.name;
}

}  // namespace
}  // namespace trafcast::forecast
