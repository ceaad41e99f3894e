// backtest_test.cpp: the rolling-origin backtest on hand-made histories: which billing periods
// it checks (every start day, or one), the period's error as a share of its real total and its
// bounds' hits, the quota date's error at 90 % of that total and its moves from day to day; the
// hours too short to be values, which score nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "forecast/backtest.h"
#include "forecast/forecast.h"
#include "tests/support.h"

namespace trafcast::forecast {
namespace {

using trafcast::test::in_zone;

constexpr std::int64_t january = 1704067200;  // 2024-01-01T00:00:00Z

// `days` days from 2024-01-01 of `per_hour(day)` bytes each hour.
template <class F>
std::vector<hour_record> days_of(int days, F per_hour) {
    std::vector<hour_record> out;
    for (int i = 0; i < days * 24; ++i)
        out.push_back(
            {january + 3600LL * i, 0, static_cast<std::uint64_t>(per_hour(i / 24)), 3600});
    return out;
}

// January to March 2024 at 1000 bytes an hour. Every start day: the periods from the 1st of
// January, February and March, and from the 2nd to the 28th of January and February, 57, each
// checked at its days 7, 14 and 21. The means of a constant history are exact: no error, every
// bound held; the quota (90 % of each period's total) is found in its very hour, and its date
// never moves. One start day: its three periods.
TEST(Backtest, PeriodsOfEveryStartDayOnAConstantHistory) {
    in_zone utc("UTC");
    const std::vector<hour_record> hours = days_of(91, [](int) { return 1000; });
    forecast_settings s;
    const backtest_result r = backtest(s, hours, forecast_direction::sum, true);
    for (int w = 0; w < 3; ++w) {
        ASSERT_EQ(r.period_error[w].size(), 57u) << "day " << 7 * (w + 1);
        for (double e : r.period_error[w]) EXPECT_EQ(e, 0);
        EXPECT_EQ(r.period_hits80[w], 57u);
        EXPECT_EQ(r.period_hits95[w], 57u);
        ASSERT_EQ(r.quota_error_hours[w].size(), 57u);
        for (double e : r.quota_error_hours[w]) EXPECT_EQ(e, 0) << "day " << 7 * (w + 1);
    }
    EXPECT_GT(r.quota_days, 57u * 10);
    EXPECT_EQ(r.quota_moves, 0u);
    const backtest_result one = backtest(s, hours, forecast_direction::sum, false);
    EXPECT_EQ(one.period_error[0].size(), 3u);
}

// January at 1000 an hour, February (29 days) at 2000: February's total is 1 392 000. At the
// end of its day 7 the means of the four weeks before are 1250 an hour (three weeks of January,
// one of February): 336 000 counted and 528 hours of 1250 to come, 996 000, 28.45 % short; at
// day 14, 1500 an hour (two and two), 672 000 and 360 hours, 1 212 000; at day 21, 1750 (one and
// three), 1 008 000 and 192 hours, 1 344 000. January's own are exact. The errors are shares of
// the real total, not bytes.
TEST(Backtest, PeriodErrorsAsSharesOfTheTotal) {
    in_zone utc("UTC");
    const std::vector<hour_record> hours =
        days_of(31 + 29, [](int day) { return day < 31 ? 1000 : 2000; });
    const backtest_result r = backtest(forecast_settings{}, hours, forecast_direction::sum, false);
    const double total = 29 * 24 * 2000.0;
    const double want[3] = {(total - 996000) / total, (total - 1212000) / total,
                            (total - 1344000) / total};
    for (int w = 0; w < 3; ++w) {
        ASSERT_EQ(r.period_error[w].size(), 2u);
        EXPECT_EQ(r.period_error[w][0], 0) << "January, day " << 7 * (w + 1);
        EXPECT_NEAR(r.period_error[w][1], want[w], 1e-12) << "February, day " << 7 * (w + 1);
        EXPECT_LE(r.period_hits80[w], r.period_hits95[w]);
    }
}

// Twenty days of 1000 bytes an hour, but hour 400 captured for 600 s only: too short to be a
// value, it scores no forecast. The next hour: origins 336 to 478 (143), less 399 whose hour it
// is, 142; the next 24 hours: origins 336 to 455 (120), less the 24 from 376 to 399 whose day
// holds it, 96; hour k of the path: origins 336 to 479 - k (144 - k), less 400 - k.
TEST(Backtest, HoursTooShortScoreNothing) {
    in_zone utc("UTC");
    std::vector<hour_record> hours = days_of(20, [](int) { return 1000; });
    hours[400].seconds = 600;
    hours[400].down = 167;
    const backtest_result r = backtest(forecast_settings{}, hours, forecast_direction::sum, false);
    EXPECT_EQ(r.next_hour.origins, 142u);
    EXPECT_EQ(r.next_day.origins, 96u);
    for (int l = 0; l < backtest_lead_count; ++l)
        EXPECT_EQ(r.leads[l].origins, static_cast<std::uint64_t>(143 - backtest_leads[l]))
            << backtest_leads[l] << " hours ahead";
    // Every hour scored is 1000: the chosen forecasts, the last hour again, miss nothing.
    EXPECT_EQ(r.next_hour.chosen, 0);
    EXPECT_EQ(r.next_day.chosen, 0);
}

}  // namespace
}  // namespace trafcast::forecast
