// forecast_methods.h: the pieces of the forecaster with a formula of their own, apart so that
// they can be checked by hand: the damped Holt-Winters steps, the intervals from past errors and
// the errors kept per hour of the path of the next hours.
#pragma once

#include <cstdint>
#include <limits>

#include "forecast/forecast.h"
#include "forecast/state_text.h"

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

// The damped trend's weight `steps` hours ahead, phi + phi^2 + ... + phi^steps (steps past 200
// as 200), for every steps at once: a forecast of the next hours reads it instead of summing.
struct hw_damping {
    static constexpr int most = 200;
    double sum[most + 1];
    explicit hw_damping(double phi = hw_params{}.phi) { set(phi); }
    void set(double phi);
    double at(std::int64_t steps) const { return sum[steps < 0 ? 0 : steps > most ? most : steps]; }
};

// One step of the damped Holt-Winters on y = log(1 + bytes) at local hour `hod`, in error
// correction form; returns the one-step error.
double hw_step(hw_state& st, const hw_params& p, double y, int hod);
// Hours without a value: the level follows the damped trend (at most a week of them).
void hw_skip(hw_state& st, const hw_params& p, std::int64_t hours);
// The bytes expected `steps` hours after the state's last hour, at local hour `hod`, with the
// damping of the state's parameters.
double hw_forecast(const hw_state& st, const hw_damping& d, std::int64_t steps, int hod);

// The last `error_count` errors log((actual + c) / (forecast + c)) of one method at one horizon,
// in the order they came and in ascending order beside it, so that an hour's intervals read
// their quantiles instead of sorting every window again: each new error moves the window's
// sorted copy by one insertion and one removal.
class error_window {
  public:
    static constexpr int error_count = 336;  // two weeks of origins

    void push(float e);
    int size() const { return n_; }
    const float* sorted() const { return sorted_; }
    // The window saved (its errors in arrival order, oldest first) and read back; false for
    // a count beyond the window.
    void save(state_writer& out) const;
    bool load(state_reader& in);

  private:
    float ring_[error_count];    // the errors in arrival order; pos_ is the oldest when full
    float sorted_[error_count];  // the same errors, ascending
    int n_ = 0, pos_ = 0;
};

// The 80 % and 95 % bounds around `point` from n past errors log((actual + c) / (forecast + c)),
// given in ascending order: the 2.5, 10, 90 and 97.5 % quantiles (nearest rank), each times
// `widen`.
void interval_from_errors(const float* sorted, int n, double point, double c, double widen,
                          value& out);

// Both intervals around `point` from a window's errors: the 80 % ones with the quantiles drawn
// widen80 times wider, the 95 % ones widen95 times, and never narrower than the 80 % ones.
void calibrated_intervals(const error_window& e, double point, double c, double widen80,
                          double widen95, value& out);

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
    void save(state_writer& out) const;
    bool load(state_reader& in);  // false for counts or widenings that cannot be
};

// The errors of the paths of the next hours (forecaster::path), per lead: hour k of the path
// given k hours before (k from 1 to path_leads), the last error_count of them as
// log((actual + c) / (point + c)), and how often the path's intervals held, each lead's
// intervals calibrated by its own hits.
class path_errors {
  public:
    static constexpr int min_errors = 20;  // before a lead's own errors give its intervals

    // Hour k of a path came out `actual`, against the point and intervals it gave; `banded`
    // when its intervals were drawn, and so are scored.
    void note(int k, double actual, const value& given, double c, bool banded);
    int count(int k) const { return errors_[k - 1].size(); }
    // The intervals of hour k around `point`: from lead k's own errors and its calibration
    // when it has min_errors of them; else from the one-hour errors given (`fallback`), their
    // quantiles times sqrt(k), a spread growing like a random walk's; false when there are too
    // few of those as well. With the share of lead k's past intervals that held.
    bool bounds(int k, double point, double c, const error_window& fallback, value& out) const;
    void save(state_writer& out) const;
    bool load(state_reader& in);

  private:
    error_window errors_[path_leads];
    interval_record held_[path_leads];
};

}  // namespace trafcast::forecast
