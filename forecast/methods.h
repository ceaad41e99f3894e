// methods.h: the pieces of the forecaster with a formula of their own, apart so that they can be
// checked by hand: the damped Holt-Winters steps, the intervals from a list of past errors and
// the errors kept per hour of the path of the next hours.
#pragma once

#include <cstdint>
#include <limits>

#include "forecast/forecast.h"

namespace trafcast::forecast {

struct hw_params {
    double alpha = 0.2, beta = 0.02, gamma = 0.1, phi = 0.95;
};
struct hw_state {
    double l = 0, b = 0, s[24] = {};
    std::int64_t hn = std::numeric_limits<std::int64_t>::min();  // the last hour it took in
};

// A forecast made usable: negative or NaN becomes 0, and it stays below 1e18.
double clean(double v);

// One step of the damped Holt-Winters on y = log(1 + bytes) at local hour `hod`, in error
// correction form; returns the one-step error.
double hw_step(hw_state& st, const hw_params& p, double y, int hod);
// Hours without a value: the level follows the damped trend (at most a week of them).
void hw_skip(hw_state& st, const hw_params& p, std::int64_t hours);
// The bytes expected `steps` hours after the state's last hour, at local hour `hod`.
double hw_forecast(const hw_state& st, const hw_params& p, std::int64_t steps, int hod);

// The 80 % and 95 % bounds around `point` from n past errors log((actual + c) / (forecast + c))
// (reordered in place): the 2.5, 10, 90 and 97.5 % quantiles (nearest rank), each times
// `widen`.
void interval_from_errors(float* errors, int n, double point, double c, double widen, value& out);

// How often a horizon's (or a path hour's) 80 % and 95 % intervals held, and how much wider than
// the past errors' quantiles they are drawn: a miss draws them wider by 4 %, a hit narrower by
// 1 % (at 80 %; likewise at 95 %), so that the share of hits settles at its target whatever the
// past errors' spread misses (errors of overlapping totals, a change of regime); within 0.5 to 4.
struct interval_record {
    double hits80 = 0, hits95 = 0, checked = 0;
    double widen80 = 1, widen95 = 1;
    // The actual value against intervals given; the widening moves only when they had a width.
    void check(double actual, double lo80, double hi80, double lo95, double hi95);
    // The shares of hits into out's coverage (left negative while nothing was checked).
    void coverage(value& out) const;
};

// The errors of the paths of the next hours (forecaster::path), per lead: hour k of the path
// given k hours before (k from 1 to path_leads), the last error_count of them as
// log((actual + c) / (point + c)), and how often the path's intervals held, each lead's
// intervals calibrated by its own hits.
class path_errors {
  public:
    static constexpr int error_count = 336;  // two weeks of origins
    static constexpr int min_errors = 20;    // before a lead's own errors give its intervals

    // Hour k of a path came out `actual`, against the point and intervals it gave; `banded`
    // when its intervals were drawn, and so are scored.
    void note(int k, double actual, const value& given, double c, bool banded);
    int count(int k) const { return n_[k - 1]; }
    // The intervals of hour k around `point`: from lead k's own errors and its calibration
    // when it has min_errors of them; else from the n one-hour errors given (`fallback`), their
    // quantiles times sqrt(k), a spread growing like a random walk's; false when there are too
    // few of those as well. With the share of lead k's past intervals that held.
    bool bounds(int k, double point, double c, const float* fallback, int n, value& out) const;

  private:
    float errors_[path_leads][error_count];
    int n_[path_leads] = {}, pos_[path_leads] = {};
    interval_record held_[path_leads];
};

}  // namespace trafcast::forecast
