// methods.h: the pieces of the forecaster with a formula of their own, apart so that they can be
// checked by hand: the damped Holt-Winters steps and the intervals from a list of past errors.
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

}  // namespace trafcast::forecast
