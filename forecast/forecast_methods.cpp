// forecast_methods.cpp: the forecaster's pieces with a formula of their own: the damped
// Holt-Winters steps, the windows of past errors and the intervals drawn from them, how often
// intervals held, the errors of the paths of the next hours.
#include "forecast/forecast_methods.h"

#include <algorithm>
#include <cmath>

namespace trafcast::forecast {

// Brings any result into 0 to 1e18 bytes; positive infinity becomes 1e18.
double clean(double v) {
    if (!(v > 0)) return 0;  // negative or NaN
    return std::min(v, 1e18);
}

// One error drives all three updates. The level must change before the trend, since it needs the
// old trend. With l 10, b 1, phi 0.9, season 0 and y 12.9, e is 2; alpha 0.5 gives l 11.9, and
// beta 0.1 gives b 1.0.
double hw_step(hw_state& st, const hw_params& p, double y, int hod) {
    const double e = y - (st.l + p.phi * st.b + st.s[hod]);
    st.l = st.l + p.phi * st.b + p.alpha * e;
    st.b = p.phi * st.b + p.alpha * p.beta * e;
    st.s[hod] += p.gamma * (1 - p.alpha) * e;
    return e;
}

// Moves the state over hours without a value as if each had matched its forecast: the level
// follows the damped trend and the seasons stay. After 168 steps a phi below 1 has mostly worn the
// trend down, and the limit bounds the work for a long gap.
void hw_skip(hw_state& st, const hw_params& p, std::int64_t hours) {
    for (std::int64_t i = 0; i < std::min<std::int64_t>(hours, 168); ++i) {
        st.l += p.phi * st.b;
        st.b *= p.phi;
    }
}

// sum[i] is phi + phi^2 + ... + phi^i, the weight of the trend i steps ahead: 0.9, 1.71, 2.439 for
// phi 0.9. It must be set again when phi changes.
void hw_damping::set(double phi) {
    double f = 1;
    sum[0] = 0;
    for (int i = 1; i <= most; ++i) {
        f *= phi;
        sum[i] = sum[i - 1] + f;
    }
}

double hw_forecast(const hw_state& st, const hw_damping& d, std::int64_t steps, int hod) {
    // expm1 undoes the log(1 + bytes) scale. The limit of 41 keeps the result finite, at about
    // 6.4e17.
    return clean(std::expm1(std::min(st.l + d.at(steps) * st.b + st.s[hod], 41.0)));
}

// Keeps the same errors twice: ring_ in order of arrival, to know which leaves next, and sorted_
// in order of size, to read quantiles without sorting at each call.
void error_window::push(float e) {
    if (!std::isfinite(e))
        e = 0;  // never met (the cushion keeps both sides positive), but a
                // NaN would break the order
    int at = n_;
    if (n_ == error_count) {
        // The oldest leaves: any element equal to it is it, as far as quantiles go.
        at = static_cast<int>(std::lower_bound(sorted_, sorted_ + n_, ring_[pos_]) - sorted_);
        // Closes the gap, leaving n_ - 1 sorted values; at is then that count, the end of the
        // range searched below.
        std::copy(sorted_ + at + 1, sorted_ + n_, sorted_ + at);
        at = n_ - 1;
    } else {
        ++n_;
    }
    // Inserted after the elements equal to it.
    const int to = static_cast<int>(std::upper_bound(sorted_, sorted_ + at, e) - sorted_);
    std::copy_backward(sorted_ + to, sorted_ + at, sorted_ + at + 1);
    sorted_[to] = e;
    ring_[pos_] = e;
    pos_ = (pos_ + 1) % error_count;
}

// The errors are logs of (actual + c) / (point + c), so their quantiles are turned back into bytes
// here. With point 900, c 100 and a quantile of ln 2, the bound is 1000 * 2 - 100 = 1900. The
// window must hold at least one error.
void interval_from_errors(const float* v, int n, double point, double c, double widen, value& out) {
    // For n 41 the quantiles 0.10 and 0.90 are elements 4 and 36. widen scales the log error, so 2
    // squares the ratio.
    auto q = [&](double p) { return static_cast<double>(v[std::lround(p * (n - 1))]) * widen; };
    out.lo95 = clean((point + c) * std::exp(q(0.025)) - c);
    out.lo80 = clean((point + c) * std::exp(q(0.10)) - c);
    out.hi80 = clean((point + c) * std::exp(q(0.90)) - c);
    out.hi95 = clean((point + c) * std::exp(q(0.975)) - c);
    // If the past errors all lean one way, both quantiles can lie on one side of the point; these
    // steps keep the point inside and the 95 % range around the 80 % one.
    out.lo80 = std::min(out.lo80, point);
    out.lo95 = std::min(out.lo95, out.lo80);
    out.hi80 = std::max(out.hi80, point);
    out.hi95 = std::max(out.hi95, out.hi80);
}

namespace {

void calibrate(double& widen, bool hit, double target) {
    constexpr double rate = 0.05;
    // For a target of 0.80 a miss multiplies by exp(0.04) and a hit by exp(-0.01), so four hits
    // undo one miss and the width settles where 80 % hold.
    widen = std::clamp(widen * std::exp(rate * ((hit ? 0.0 : 1.0) - (1 - target))), 0.5, 4.0);
}

}  // namespace

void interval_record::check(double actual, double lo80, double hi80, double lo95, double hi95) {
    const bool in80 = actual >= lo80 && actual <= hi80;
    const bool in95 = actual >= lo95 && actual <= hi95;
    checked += 1;
    hits80 += in80;
    hits95 += in95;
    // A range without width says nothing about how wide to be, so it counts for the coverage but
    // doesn't move the factors.
    if (lo95 < hi95) {
        calibrate(widen80, in80, 0.80);
        calibrate(widen95, in95, 0.95);
    }
}

void interval_record::coverage(value& out) const {
    if (checked > 0) {
        out.coverage80 = hits80 / checked;
        out.coverage95 = hits95 / checked;
    }
}

// k runs from 1 to path_leads. banded tells whether the forecast had real bounds; without them its
// error is still kept, but no hit or miss is counted.
void path_errors::note(int k, double actual, const value& given, double c, bool banded) {
    const int i = k - 1;
    errors_[i].push(static_cast<float>(std::log((actual + c) / (given.point + c))));
    if (banded) held_[i].check(actual, given.lo80, given.hi80, given.lo95, given.hi95);
}

bool path_errors::bounds(int k, double point, double c, const error_window& fallback,
                         value& out) const {
    const int i = k - 1;
    out.point = point;
    held_[i].coverage(out);
    // A lead with too few errors borrows the fallback window, widened by sqrt(k): twice as wide in
    // logs at k 4. The lead's own calibration is then left out, as it was not learned on those
    // errors.
    const bool own = errors_[i].size() >= min_errors;
    if (!own && fallback.size() < min_errors) {
        out.lo80 = out.hi80 = out.lo95 = out.hi95 = point;
        return false;
    }
    const error_window& e = own ? errors_[i] : fallback;
    const double spread = own ? 1.0 : std::sqrt(static_cast<double>(k));
    calibrated_intervals(e, point, c, spread * (own ? held_[i].widen80 : 1.0),
                         spread * (own ? held_[i].widen95 : 1.0), out);
    return true;
}

// The two levels are calibrated apart, so a large widen80 could push the 80 % range past the 95 %
// one; the last two lines prevent that.
void calibrated_intervals(const error_window& e, double point, double c, double widen80,
                          double widen95, value& out) {
    value wide;
    interval_from_errors(e.sorted(), e.size(), point, c, widen95, wide);
    interval_from_errors(e.sorted(), e.size(), point, c, widen80, out);
    out.lo95 = std::min(wide.lo95, out.lo80);
    out.hi95 = std::max(wide.hi95, out.hi80);
}

void error_window::save(state_writer& w) const {
    w.u32(static_cast<std::uint32_t>(n_));
    // Oldest first: from pos_ when the window is full, from the start while it fills.
    const int from = n_ == error_count ? pos_ : 0;
    for (int i = 0; i < n_; ++i) w.f32(ring_[(from + i) % error_count]);
}

bool error_window::load(state_reader& r) {
    const std::uint32_t n = r.u32();
    if (n > error_count) return false;
    n_ = static_cast<int>(n);
    for (int i = 0; i < n_; ++i) {
        ring_[i] = r.f32();
        if (!std::isfinite(ring_[i])) return false;
    }
    // The values were written oldest first, so a full window resumes at 0, where the oldest lies,
    // and a partly filled one at its first free place.
    pos_ = n_ % error_count;
    std::copy(ring_, ring_ + n_, sorted_);
    std::sort(sorted_, sorted_ + n_);
    return r.ok();
}

void interval_record::save(state_writer& w) const {
    for (double v : {hits80, hits95, checked, widen80, widen95}) w.f64(v);
}

// Reads in the order save writes. The factors must lie in the range calibrate clamps to.
bool interval_record::load(state_reader& r) {
    hits80 = r.f64();
    hits95 = r.f64();
    checked = r.f64();
    widen80 = r.f64();
    widen95 = r.f64();
    // Written as the comparisons are, so that a NaN fails them.
    return r.ok() && checked >= 0 && hits80 >= 0 && hits80 <= checked && hits95 >= 0 &&
           hits95 <= checked && widen80 >= 0.5 && widen80 <= 4 && widen95 >= 0.5 && widen95 <= 4;
}

void path_errors::save(state_writer& w) const {
    for (int k = 0; k < path_leads; ++k) {
        errors_[k].save(w);
        held_[k].save(w);
    }
}

bool path_errors::load(state_reader& r) {
    // Stops at the first bad lead with the earlier ones already replaced, so after false the
    // object must not be used.
    for (int k = 0; k < path_leads; ++k)
        if (!errors_[k].load(r) || !held_[k].load(r)) return false;
    return true;
}

}  // namespace trafcast::forecast
