// backtest.h: the rolling-origin backtest of the forecaster on a history: its forecasts at every
// hour scored beside naive and seasonal naive, the period totals and quota dates it projected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forecast/forecast.h"

namespace trafcast::forecast {

// The sums behind one row of the score table: absolute errors of the chosen method, naive and
// seasonal naive over a day, the actual total, and how often the chosen intervals held.
struct backtest_horizon {
    double chosen = 0, naive = 0, seasonal = 0, actual = 0;
    double hits80 = 0, hits95 = 0;
    std::uint64_t origins = 0;
};

// The hours ahead at which the path of the next hours (forecaster::path) is scored.
inline constexpr int backtest_leads[] = {1, 2, 6, 12, 24};
inline constexpr int backtest_lead_count = 5;
// How often hour k of the paths held the actual hour in its 80 % and 95 % intervals.
struct backtest_lead {
    double hits80 = 0, hits95 = 0;
    std::uint64_t origins = 0;
};

struct backtest_result {
    std::uint64_t hours = 0;       // hours in the history
    std::int64_t scored_from = 0;  // the first origin scored (two weeks after the first hour)
    backtest_horizon next_hour, next_day;
    backtest_lead leads[backtest_lead_count];  // at backtest_leads[i] hours ahead
    // Relative errors of the projected period total at the end of day 7, 14 and 21 of every
    // period wholly inside the history, and how often its 80 % and 95 % bounds held the total;
    // the errors in hours of the quota date shown (the quota 90 % of the period's real total;
    // "not before the period ends" counting as its end) at the same moments, where still ahead.
    std::vector<double> period_error[3];
    std::uint64_t period_hits80[3] = {}, period_hits95[3] = {};
    std::vector<double> quota_error_hours[3];
    // The quota date shown at the end of each day from day 8 on, while still ahead: how many
    // such days, and on how many it moved by more than a day from the day before's.
    std::uint64_t quota_days = 0, quota_moves = 0;
};

// Runs the forecaster over `hours` and scores direction d. With every_start, the periods of every
// start day 1 to 28 are checked (more periods from a short history), else s.period_start's only.
backtest_result backtest(const forecast_settings& s, const std::vector<hour_record>& hours,
                         forecast_direction d, bool every_start);
// The same for every direction at once (out[d] for direction d), the forecaster run once.
void backtest(const forecast_settings& s, const std::vector<hour_record>& hours, bool every_start,
              backtest_result (&out)[direction_count]);

// The score table of one direction's backtest, as trafcast-forecast --backtest and
// trafcast-report print it: "backtest of D: N hours, origins from T", a header, and for the next
// hour and the next 24 hours a row each of the chosen method, naive and seasonal naive over a
// day: origins, rel_n and rel_s (mean absolute error over naive's and over seasonal naive's),
// WAPE (absolute errors over the actual total) and, for the chosen one, the share of origins its
// 80 % and 95 % intervals held. A ratio without origins or with a zero denominator is "-".
std::string format_score_table(const backtest_result& r, forecast_direction d);

}  // namespace trafcast::forecast
