// forecast.cpp: the forecaster: its methods over the last five weeks of hours, their running
// scores, the choice per horizon, the intervals from each method's own past errors.
#include "forecast/forecast.h"
#include "forecast/forecast_methods.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

namespace trafcast::forecast {

const char* direction_name(direction d) {
    switch (d) {
        case direction::up:
            return "up";
        case direction::down:
            return "down";
        default:
            return "sum";
    }
}

const char* horizon_name(horizon h) {
    switch (h) {
        case horizon::next_hour:
            return "next_hour";
        case horizon::next_day:
            return "next_24h";
        case horizon::period:
            return "period";
        default:
            return "quota";
    }
}

const char* method_name(method m) {
    static const char* const names[method_count + 1] = {
        "naive", "seasonal-day", "seasonal-week", "profile", "holt-winters",
        "level", "combination",  "level-day",     "blend",   "mean"};
    return names[static_cast<int>(m)];
}

double clean(double v) {
    if (!(v > 0)) return 0;  // negative or NaN
    return std::min(v, 1e18);
}

double hw_step(hw_state& st, const hw_params& p, double y, int hod) {
    const double e = y - (st.l + p.phi * st.b + st.s[hod]);
    st.l = st.l + p.phi * st.b + p.alpha * e;
    st.b = p.phi * st.b + p.alpha * p.beta * e;
    st.s[hod] += p.gamma * (1 - p.alpha) * e;
    return e;
}

void hw_skip(hw_state& st, const hw_params& p, std::int64_t hours) {
    for (std::int64_t i = 0; i < std::min<std::int64_t>(hours, 168); ++i) {
        st.l += p.phi * st.b;
        st.b *= p.phi;
    }
}

void hw_damping::set(double phi) {
    double f = 1;
    sum[0] = 0;
    for (int i = 1; i <= most; ++i) {
        f *= phi;
        sum[i] = sum[i - 1] + f;
    }
}

double hw_forecast(const hw_state& st, const hw_damping& d, std::int64_t steps, int hod) {
    return clean(std::expm1(std::min(st.l + d.at(steps) * st.b + st.s[hod], 41.0)));
}

void error_window::push(float e) {
    if (!std::isfinite(e))
        e = 0;  // never met (the cushion keeps both sides positive), but a
                // NaN would break the order
    int at = n_;
    if (n_ == error_count) {
        // The oldest leaves: any element equal to it is it, as far as quantiles go.
        at = static_cast<int>(std::lower_bound(sorted_, sorted_ + n_, ring_[pos_]) - sorted_);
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

void interval_from_errors(const float* v, int n, double point, double c, double widen, value& out) {
    auto q = [&](double p) { return static_cast<double>(v[std::lround(p * (n - 1))]) * widen; };
    out.lo95 = clean((point + c) * std::exp(q(0.025)) - c);
    out.lo80 = clean((point + c) * std::exp(q(0.10)) - c);
    out.hi80 = clean((point + c) * std::exp(q(0.90)) - c);
    out.hi95 = clean((point + c) * std::exp(q(0.975)) - c);
    out.lo80 = std::min(out.lo80, point);
    out.lo95 = std::min(out.lo95, out.lo80);
    out.hi80 = std::max(out.hi80, point);
    out.hi95 = std::max(out.hi95, out.hi80);
}

namespace {

void calibrate(double& widen, bool hit, double target) {
    constexpr double rate = 0.05;
    widen = std::clamp(widen * std::exp(rate * ((hit ? 0.0 : 1.0) - (1 - target))), 0.5, 4.0);
}

}  // namespace

void interval_record::check(double actual, double lo80, double hi80, double lo95, double hi95) {
    const bool in80 = actual >= lo80 && actual <= hi80;
    const bool in95 = actual >= lo95 && actual <= hi95;
    checked += 1;
    hits80 += in80;
    hits95 += in95;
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
    pos_ = n_ % error_count;
    std::copy(ring_, ring_ + n_, sorted_);
    std::sort(sorted_, sorted_ + n_);
    return r.ok();
}

void interval_record::save(state_writer& w) const {
    for (double v : {hits80, hits95, checked, widen80, widen95}) w.f64(v);
}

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
    for (int k = 0; k < path_leads; ++k)
        if (!errors_[k].load(r) || !held_[k].load(r)) return false;
    return true;
}

namespace {

constexpr int ring_hours = 840;  // five weeks of hours
constexpr int week_hours = 168;
constexpr int depth = 5;        // the newest entries kept per hour of the week
constexpr int min_scored = 24;  // evaluations before a score chooses
// An hour captured for less than this says too little about the traffic to be a value of the
// series; while there is no other, one captured for at least min_scaled_seconds is scaled to a
// whole hour for a first forecast (a shorter one: as its seconds of min_scaled_seconds).
constexpr std::uint32_t usable_seconds = 900, min_scaled_seconds = 300;
constexpr int simple_hours = 336;  // two weeks of hours before every method competes
// The weight of a score's past per new evaluation: the next 24 hours' forgets faster, so that
// after a change of regime (holidays, a new habit) the method that follows it is chosen within
// days, not weeks.
constexpr double decay[scored_horizons] = {0.998, 0.992};
constexpr int horizon_hours[scored_horizons] = {1, 24};
constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
constexpr int path_ring = path_leads + 1;  // the origins whose forecasts still wait for an hour
constexpr int min_errors = path_errors::min_errors;  // past errors before they give intervals

struct slot {
    std::uint8_t hod = 0;  // local hour of the day
    std::uint8_t how = 0;  // local hour of the week, Monday 00 first
};

slot local_slot(std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    slot s;
    s.hod = static_cast<std::uint8_t>(tm.tm_hour);
    s.how = static_cast<std::uint8_t>(((tm.tm_wday + 6) % 7) * 24 + tm.tm_hour);
    return s;
}

struct entry {
    double v = 0;
    std::int64_t hn = none;  // the hour number (start / 3600) it was seen at
};

struct band {
    double lo80 = 0, hi80 = 0, lo95 = 0, hi95 = 0;
    bool set = false;
};

// 0.9^k, the level methods' damping k hours past the next one.
double level_damping(int k) {
    static const auto table = [] {
        std::array<double, 1024> t{};
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::pow(0.9, static_cast<double>(i));
        return t;
    }();
    return k >= 0 && k < static_cast<int>(table.size()) ? table[static_cast<std::size_t>(k)]
                                                        : std::pow(0.9, static_cast<double>(k));
}

double median_of(double* v, int n) {
    // At most a few values: sorted in place by insertion.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

// One direction's history and everything scored on it.
struct series {
    double raw[ring_hours], val[ring_hours];
    std::int64_t stamp[ring_hours];      // the hour whose value is there (none: no value)
    std::int64_t raw_stamp[ring_hours];  // the hour whose bytes are there
    slot slots[ring_hours];
    entry by_how[week_hours][depth];
    entry by_hod[24];
    std::int64_t count = 0;    // hours taken in with a value
    std::int64_t last = none;  // the last hour with a value
    double last_val = 0;
    double mean = 0;    // a slowly moving mean of the hourly values
    double factor = 1;  // the profile's level factor
    hw_params hp;
    hw_damping damping{hp.phi};  // hp's, kept with it
    hw_state hw;
    double ahead[week_hours] = {};  // refresh_ahead's profile by hour of the week
    bool ahead_ok[week_hours] = {};
    // refresh_means's: the mean of each hour of the week over the last four weeks, of each hour
    // of the day over the last week, of every hour over the four weeks; the variance of the
    // ratio of a day's total to the total the means give it, over the days it had, and how many.
    double mean_how[week_hours] = {}, mean_hod[24] = {}, mean_all = 0;
    bool mean_how_ok[week_hours] = {}, mean_hod_ok[24] = {};
    double day_var = 0;
    int day_count = 0;
    // The spread of one hour to the next in the last two weeks, as the root mean square of
    // log((v + c) / (v' + c)) over noise_n pairs: the noise the intervals never go below while
    // the methods' own errors are too few. The largest hour and day seen in the ring: the
    // intervals never reach past what they make plausible.
    double noise_sd = 0;
    int noise_n = 0;
    double peak_hour = 0, peak_day = 0;
    // Set while the forecasts stand on a first guess (no hour long enough yet, mean_all the
    // guess); made again with the forecasts.
    bool guessed = false;
    double level_a = 0.6, level = 0, day_a = 0.6, day_level = 0;
    bool level_ready = false;
    std::int64_t tuned = none;
    // Forecasts waiting for their actual values, by origin hour (mod path_ring).
    std::int64_t origin[path_ring];
    double pending[path_ring][scored_horizons][method_count];
    band bands[path_ring][scored_horizons];
    score scores[scored_horizons][method_count];
    error_window errors[scored_horizons][method_count];
    interval_record held[scored_horizons];  // how often each horizon's intervals held
    method chosen[scored_horizons] = {method::naive, method::naive};
    // The path of the next path_leads hours as given at each of the last origins (by origin
    // hour mod path_ring), until its hours are seen, and the errors they made per lead.
    std::int64_t path_origin[path_ring];
    value path_given[path_ring][path_leads];
    bool path_banded[path_ring][path_leads];
    path_errors leads;

    series() {
        std::fill(std::begin(stamp), std::end(stamp), none);
        std::fill(std::begin(raw_stamp), std::end(raw_stamp), none);
        std::fill(std::begin(origin), std::end(origin), none);
        std::fill(std::begin(path_origin), std::end(path_origin), none);
    }

    bool has(std::int64_t hn) const { return hn >= 0 && stamp[hn % ring_hours] == hn; }
    double at(std::int64_t hn) const { return val[hn % ring_hours]; }
    double cushion(int hours) const { return std::max(0.1 * mean, 1.0) * hours; }

    // The median of the same hour of the week over up to four weeks before hour `before`.
    bool profile_at(int how, std::int64_t before, double& out) const {
        double v[4];
        int n = 0;
        for (const entry& e : by_how[how])
            if (e.hn != none && e.hn < before - 12 && e.hn >= before - 4 * week_hours - 12 && n < 4)
                v[n++] = e.v;
        if (!n) return false;
        out = median_of(v, n);
        return true;
    }
    double shape(const slot& s, std::int64_t before) const {
        double p;
        if (profile_at(s.how, before, p)) return p;
        if (by_hod[s.hod].hn != none) return by_hod[s.hod].v;
        return last_val;
    }

    // The profile of every hour of the week as the forecasts after the last hour see it (the
    // four weeks before it), made once an hour for all of them.
    void refresh_ahead() {
        for (int how = 0; how < week_hours; ++how)
            ahead_ok[how] = profile_at(how, last + 13, ahead[how]);
    }
    // The means of the hours before `last`, and the spread of whole days about them.
    void refresh_means() {
        double how_sum[week_hours] = {}, hod_sum[24] = {}, all_sum = 0;
        int how_n[week_hours] = {}, hod_n[24] = {}, all_n = 0;
        for (std::int64_t t = last; t > last - 4 * week_hours && t >= 0; --t) {
            if (!has(t)) continue;
            const slot& sl = slots[t % ring_hours];
            how_sum[sl.how] += at(t);
            ++how_n[sl.how];
            all_sum += at(t);
            ++all_n;
            if (t > last - 7 * 24) {
                hod_sum[sl.hod] += at(t);
                ++hod_n[sl.hod];
            }
        }
        mean_all = all_n ? all_sum / all_n : 0;
        for (int i = 0; i < week_hours; ++i) {
            mean_how_ok[i] = how_n[i] > 0;
            mean_how[i] = how_n[i] ? how_sum[i] / how_n[i] : 0;
        }
        for (int i = 0; i < 24; ++i) {
            mean_hod_ok[i] = hod_n[i] > 0;
            mean_hod[i] = hod_n[i] ? hod_sum[i] / hod_n[i] : 0;
        }
        // Hour to hour (only in the first two weeks: after two days every method has errors
        // enough of its own, and the noise is never asked for), and the peaks.
        const double c1 = cushion(1);
        const bool noise_wanted = count < simple_hours;
        double sq = 0;
        noise_n = 0;
        peak_hour = peak_day = 0;
        for (std::int64_t t = last; t > last - ring_hours && t >= 0; --t) {
            if (!has(t)) continue;
            peak_hour = std::max(peak_hour, at(t));
            if (!noise_wanted || t <= last - 2 * week_hours || !has(t - 1)) continue;
            const double e = std::log((at(t) + c1) / (at(t - 1) + c1));
            sq += e * e;
            ++noise_n;
        }
        noise_sd = noise_n ? std::sqrt(sq / noise_n) : 0;
        // Whole days back from the last hour: their totals against the means'.
        const double c = cushion(24);
        double ratios[28];
        int n = 0;
        for (int j = 0; j < 28; ++j) {
            double seen = 0, expected = 0;
            int present = 0;
            for (std::int64_t t = last - 24 * j; t > last - 24 * (j + 1); --t) {
                if (t < 0 || !has(t)) continue;
                // What the other weeks' same hour says of it (the others' day, without them).
                const slot& sl = slots[t % ring_hours];
                double e;
                if (how_n[sl.how] >= 2)
                    e = (how_sum[sl.how] - at(t)) / (how_n[sl.how] - 1);
                else if (hod_n[sl.hod] >= 2 && t > last - 7 * 24)
                    e = (hod_sum[sl.hod] - at(t)) / (hod_n[sl.hod] - 1);
                else if (all_n >= 2)
                    e = (all_sum - at(t)) / (all_n - 1);
                else
                    continue;
                seen += at(t);
                expected += e;
                ++present;
            }
            if (present < 18) continue;
            peak_day = std::max(peak_day, seen * 24 / present);
            ratios[n++] = (seen + c) / (expected + c);
        }
        day_count = n;
        double m = 0;
        for (int i = 0; i < n; ++i) m += ratios[i];
        m = n ? m / n : 1;
        double v = 0;
        for (int i = 0; i < n; ++i) v += (ratios[i] - m) * (ratios[i] - m);
        day_var = n > 1 ? v / (n - 1) : 0;
    }
    // Bounds around `point` from the noise seen so far, its spread times `spread`: the root
    // mean square shrunk towards a spread of 0.5 (a factor of 1.65 either way, what one knows
    // of a series from an hour or two), as if three pairs of that spread were seen beside the
    // real ones; then no wider than the peaks allow at horizon h (0: an hour, 1: a day).
    void noise_bounds(double point, double c, double spread, int h, value& out) const {
        constexpr double prior = 0.5, prior_n = 3;
        const double sd =
            spread * std::sqrt((noise_n * noise_sd * noise_sd + prior_n * prior * prior) /
                               (noise_n + prior_n));
        out.point = point;
        out.lo95 = clean((point + c) * std::exp(-1.959964 * sd) - c);
        out.lo80 = clean((point + c) * std::exp(-1.281552 * sd) - c);
        out.hi80 = clean((point + c) * std::exp(1.281552 * sd) - c);
        out.hi95 = clean((point + c) * std::exp(1.959964 * sd) - c);
        keep_plausible(h, out);
    }
    // The upper bounds cut to three times the largest hour (h 0) or day (h 1) seen, never
    // below the point; nothing while no hour was seen.
    void keep_plausible(int h, value& out) const {
        const double peak = h == 0 ? peak_hour : peak_day > 0 ? peak_day : 24 * peak_hour;
        if (!(peak > 0)) return;
        const double cap = std::max(3 * peak, out.point);
        out.hi80 = std::min(out.hi80, cap);
        out.hi95 = std::min(out.hi95, cap);
        out.lo80 = std::min(out.lo80, out.point);
        out.lo95 = std::min(out.lo95, out.lo80);
        out.hi80 = std::max(out.hi80, out.point);
        out.hi95 = std::max(out.hi95, out.hi80);
    }

    // A total of the next `hours` hours no higher than three times the largest day seen for
    // each day begun (the guess's hours while there is only a guess).
    void keep_rest_plausible(int hours, value& out) const {
        const double day = guessed ? 24 * mean_all : peak_day > 0 ? peak_day : 24 * peak_hour;
        if (!(day > 0)) return;
        const double cap = std::max(3 * day * std::ceil(hours / 24.0), out.point);
        out.hi80 = std::min(out.hi80, cap);
        out.hi95 = std::min(out.hi95, cap);
    }

    double mean_of(const slot& s) const {
        if (mean_how_ok[s.how]) return mean_how[s.how];
        if (mean_hod_ok[s.hod]) return mean_hod[s.hod];
        return mean_all;
    }

    double shape_ahead(const slot& s) const {
        if (ahead_ok[s.how]) return ahead[s.how];
        if (by_hod[s.hod].hn != none) return by_hod[s.hod].v;
        return last_val;
    }

    double day_shape(const slot& s) const {
        return by_hod[s.hod].hn != none ? by_hod[s.hod].v : last_val;
    }

    double predict(method m, std::int64_t target, const slot& s, int k) const {
        switch (m) {
            case method::naive:
                return last_val;
            case method::seasonal_day:
                return by_hod[s.hod].hn != none ? by_hod[s.hod].v : last_val;
            case method::seasonal_week: {
                const entry& e = by_how[s.how][0];
                if (e.hn != none && e.hn > last - 2 * week_hours) return e.v;
                return predict(method::seasonal_day, target, s, k);
            }
            case method::profile: {
                if (ahead_ok[s.how]) return clean(ahead[s.how] * factor);
                return predict(method::seasonal_day, target, s, k);
            }
            case method::holt_winters: {
                if (hw.hn == none) return last_val;
                return hw_forecast(hw, damping, target - hw.hn, s.hod);
            }
            case method::level: {
                if (!level_ready) return last_val;
                return clean(shape_ahead(s) + level * level_damping(k - 1));
            }
            case method::level_day: {
                if (!level_ready) return last_val;
                return clean(day_shape(s) + day_level * level_damping(k - 1));
            }
            case method::combination: {
                double v[3] = {predict(method::seasonal_week, target, s, k),
                               predict(method::profile, target, s, k),
                               predict(method::holt_winters, target, s, k)};
                return median_of(v, 3);
            }
            case method::blend:
                return (predict(method::holt_winters, target, s, k) +
                        predict(method::level, target, s, k) +
                        predict(method::combination, target, s, k)) /
                       3;
            case method::mean:
                return mean_of(s);
        }
        return last_val;
    }

    void note_error(int h, int m, double actual, double forecast) {
        score& sc = scores[h][m];
        sc.abs_error = sc.abs_error * decay[h] + std::fabs(actual - forecast);
        sc.actual = sc.actual * decay[h] + actual;
        sc.abs_error_total += std::fabs(actual - forecast);
        sc.actual_total += actual;
        ++sc.count;
        const double c = cushion(horizon_hours[h]);
        errors[h][m].push(static_cast<float>(std::log((actual + c) / (forecast + c))));
    }

    // Scores every forecast whose target has now been seen in full.
    void evaluate(std::int64_t hn) {
        for (int h = 0; h < scored_horizons; ++h) {
            const int n = horizon_hours[h];
            const std::int64_t o = hn - n;
            if (o < 0 || origin[o % path_ring] != o) continue;
            double actual = 0;
            bool whole = true;
            for (std::int64_t t = o + 1; t <= hn && whole; ++t) {
                whole = has(t);
                if (whole) actual += at(t);
            }
            if (!whole) continue;
            for (int m = 0; m < method_count; ++m)
                note_error(h, m, actual, pending[o % path_ring][h][m]);
            const band& b = bands[o % path_ring][h];
            if (b.set) held[h].check(actual, b.lo80, b.hi80, b.lo95, b.hi95);
        }
    }

    // Scores the paths that held a forecast of hour hn, one lead each.
    void evaluate_paths(std::int64_t hn) {
        for (int k = 1; k <= path_leads; ++k) {
            const std::int64_t o = hn - k;
            if (o < 0 || path_origin[o % path_ring] != o) continue;
            leads.note(k, at(hn), path_given[o % path_ring][k - 1], cushion(1),
                       path_banded[o % path_ring][k - 1]);
        }
    }

    // Hour k >= 2 of a path, by method m: its own lead's intervals (hours past path_leads take
    // that lead's), or while it has too few errors, m's one-hour errors drawn wider.
    value lead_value(int k, method m, double point) const {
        value v;
        v.chosen = m;
        const int use = static_cast<int>(m);
        if (!leads.bounds(std::min(k, path_leads), point, cushion(1), errors[0][use], v))
            noise_bounds(point, cushion(1), std::min(std::sqrt(static_cast<double>(k)), 2.0), 0, v);
        else
            keep_plausible(0, v);
        return v;
    }

    // Keeps the path given at origin o: hour 1 is the next hour's forecast, hours 2 on the
    // next 24 hours' method's (their points in `points`, [k - 1] for hour k).
    void keep_path(std::int64_t o, const value& first, const double* points) {
        const int r = static_cast<int>(o % path_ring);
        path_origin[r] = o;
        for (int k = 1; k <= path_leads; ++k) {
            const value v = k == 1 ? first : lead_value(k, chosen[1], points[k - 1]);
            path_given[r][k - 1] = v;
            path_banded[r][k - 1] =
                v.lo95 < v.hi95 || v.coverage80 >= 0 || leads.count(k) >= min_errors;
        }
    }

    void take(std::int64_t hn, const slot& s, double v) {
        // The level model's step uses the shape as it was before this hour.
        const double r = v - shape(s, hn);
        level = level_ready ? level + level_a * (r - level) : r;
        const double rd = v - day_shape(s);
        day_level = level_ready ? day_level + day_a * (rd - day_level) : rd;
        level_ready = true;
        if (hw.hn != none) {
            hw_skip(hw, hp, hn - hw.hn - 1);
            hw_step(hw, hp, std::log1p(v), s.hod);
            hw.hn = hn;
        }
        by_hod[s.hod] = {v, hn};
        entry* e = by_how[s.how];
        if (e[0].hn != none && e[0].hn > hn - 12) {
            e[0] = {v, hn};  // the hour repeated when the clocks go back
        } else {
            for (int i = depth - 1; i > 0; --i) e[i] = e[i - 1];
            e[0] = {v, hn};
        }
        mean = count
                   ? mean + (v - mean) / static_cast<double>(std::min<std::int64_t>(count + 1, 672))
                   : v;
        ++count;
        last = hn;
        last_val = v;
    }

    // The profile's level factor: the last 24 hours' actual total over the profile's.
    void update_factor() {
        double actual = 0, prof = 0;
        for (std::int64_t t = last - 23; t <= last; ++t) {
            double p;
            if (!has(t) || !profile_at(slots[t % ring_hours].how, t, p)) continue;
            actual += at(t);
            prof += p;
        }
        factor = prof > 0 ? std::clamp(actual / prof, 0.5, 2.0) : 1.0;
    }

    // Tunes the Holt-Winters and level parameters on the last four weeks (once a day), and
    // restarts the Holt-Winters state on them.
    void tune() {
        tuned = last;
        const std::int64_t from = std::max<std::int64_t>(last - 4 * week_hours + 1, 0);
        static const double alphas[] = {0.05, 0.1, 0.2, 0.4};
        static const double betas[] = {0.0, 0.05};
        static const double gammas[] = {0.05, 0.15, 0.3};
        static const double phis[] = {0.9, 0.98};
        // log(1 + bytes) of the span's hours, taken once for every parameter set.
        double ys[4 * week_hours];
        for (std::int64_t t = from; t <= last; ++t) ys[t - from] = has(t) ? std::log1p(at(t)) : 0;
        double best = std::numeric_limits<double>::infinity();
        hw_state best_state;
        for (double a : alphas)
            for (double b : betas)
                for (double g : gammas)
                    for (double ph : phis) {
                        const hw_params p{a, b, g, ph};
                        hw_state st;
                        const double err = hw_run(p, from, ys, st);
                        if (err < best) {
                            best = err;
                            best_state = st;
                            hp = p;
                        }
                    }
        if (best_state.hn != none) hw = best_state;
        damping.set(hp.phi);
        // The level model's smoothing, by its one-step error on the same span.
        level_a = tune_level(from, [&](std::int64_t t, double& p) {
            p = shape_ahead(slots[t % ring_hours]);
            return true;
        });
        day_a = tune_level(from, [&](std::int64_t t, double& p) {
            if (!has(t - 24)) return false;
            p = at(t - 24);
            return true;
        });
    }

    // The smoothing of a level model (shape plus deviation) with the least one-step error.
    template <class Shape>
    double tune_level(std::int64_t from, Shape shape_of) const {
        static const double levels[] = {0.2, 0.4, 0.6, 0.8, 1.0};
        double best = std::numeric_limits<double>::infinity(), pick = 0.6;
        for (double a : levels) {
            double lv = 0, err = 0, p;
            bool ready = false;
            for (std::int64_t t = from; t <= last; ++t) {
                if (!has(t) || !shape_of(t, p)) continue;
                if (ready) err += std::fabs(at(t) - (lv + p));
                lv = ready ? lv + a * (at(t) - p - lv) : at(t) - p;
                ready = true;
            }
            if (err < best) {
                best = err;
                pick = a;
            }
        }
        return pick;
    }

    // Runs the Holt-Winters from hour `from` to the last (ys[t - from] = log(1 + bytes) of hour
    // t): its first day sets level and season.
    double hw_run(const hw_params& p, std::int64_t from, const double* ys, hw_state& st) const {
        double first[24] = {}, sum = 0;
        int seen[24] = {}, n = 0;
        std::int64_t t = from;
        for (; t <= last && t < from + 24; ++t) {
            if (!has(t)) continue;
            const double y = ys[t - from];
            first[slots[t % ring_hours].hod] += y;
            ++seen[slots[t % ring_hours].hod];
            sum += y;
            ++n;
        }
        if (n < 12) {
            st.hn = none;
            return std::numeric_limits<double>::infinity();
        }
        st.l = sum / n;
        st.b = 0;
        for (int h = 0; h < 24; ++h) st.s[h] = seen[h] ? first[h] / seen[h] - st.l : 0;
        st.hn = t - 1;
        double err = 0;
        for (; t <= last; ++t) {
            if (!has(t)) continue;
            hw_skip(st, p, t - st.hn - 1);
            err += std::fabs(hw_step(st, p, ys[t - from], slots[t % ring_hours].hod));
            st.hn = t;
        }
        return err;
    }

    bool allowed(method m) const {
        if (count >= simple_hours) return true;
        return m == method::naive || m == method::seasonal_day || m == method::level ||
               m == method::level_day;
    }

    void choose() {
        for (int h = 0; h < scored_horizons; ++h) {
            // Until the scores can tell: the last hour again for the next one (a method of
            // shapes learnt from one day misses more than that), the day before for the day.
            method pick = h == 1 && count >= 24 ? method::seasonal_day : method::naive;
            if (scores[h][0].count >= static_cast<std::uint64_t>(min_scored)) {
                double best = std::numeric_limits<double>::infinity();
                for (int m = 0; m < method_count; ++m) {
                    if (!allowed(static_cast<method>(m))) continue;
                    if (scores[h][m].abs_error < best) {
                        best = scores[h][m].abs_error;
                        pick = static_cast<method>(m);
                    }
                }
            }
            chosen[h] = pick;
        }
    }

    // The quantiles of a method's past log-ratio errors at a horizon, as 80 % and 95 % bounds
    // around `point` (whose cushion is c); false while there are too few errors.
    // Both are drawn wider by the horizon's calibration, and by `widen`.
    bool bounds(int h, method m, double point, double c, double widen, value& out) const {
        const error_window& e = errors[h][static_cast<int>(m)];
        if (e.size() < min_errors) return false;
        calibrated_intervals(e, point, c, widen * held[h].widen80, widen * held[h].widen95, out);
        return true;
    }

    value horizon_value(int h, double point) const {
        value v;
        v.point = point;
        v.chosen = chosen[h];
        if (bounds(h, chosen[h], point, cushion(horizon_hours[h]), 1.0, v))
            keep_plausible(h, v);
        else
            noise_bounds(point, cushion(horizon_hours[h]), 1, h, v);
        held[h].coverage(v);
        return v;
    }

    // Everything above but the ring's hours (the forecaster's, shared by the directions), what
    // is made again from the rest (the slots, the sorted errors, the damping, the profile and
    // the means ahead, the latest path's coverage) and what no hour after `newest` (the
    // forecaster's last) can read any more (forecasts whose hours have all been scored; an
    // entry's value the ring holds), in a fixed order; load reads the same order and checks what
    // the forecaster relies on.
    void save(state_writer& w, std::int64_t newest) const;
    bool load(state_reader& r, std::int64_t newest);
};

struct forecaster::state_type {
    settings set;
    series dirs[direction_count];
    std::int64_t last = none;
    // The local slots of hours by hour number, those of the hours ahead made once as each comes
    // into reach rather than at every hour close.
    struct slot_cache {
        static constexpr int size = 1024;  // more than the longest period and a week
        std::int64_t hn[size];
        slot slots[size];
        slot_cache() { std::fill(std::begin(hn), std::end(hn), none); }
        slot get(std::int64_t h) {
            const auto i = static_cast<std::size_t>(h % size);
            if (hn[i] != h) {
                hn[i] = h;
                slots[i] = local_slot(h * 3600);
            }
            return slots[i];
        }
        slot peek(std::int64_t h) const {
            const auto i = static_cast<std::size_t>(h % size);
            return hn[i] == h ? slots[i] : local_slot(h * 3600);
        }
    } ahead;
    // The quota date shown at the last hour (0: not before the period ends), and the quota,
    // its direction and the period it was shown for.
    std::int64_t shown = 0;
    std::uint64_t shown_for = 0;
    direction shown_direction = direction::sum;
    std::int64_t shown_begin = 0;
    // The seconds each hour of the ring was captured, by ring position.
    std::uint32_t seconds[ring_hours] = {};
};

forecaster::forecaster(const settings& s) : st_(new state_type) {
    st_->set = s;
}
forecaster::~forecaster() {
    delete st_;
}

void forecaster::add(const hour_record& hour) {
    state_type& s = *st_;
    const std::int64_t hn = hour.start >= 0 ? hour.start / 3600 : (hour.start - 3599) / 3600;
    if (s.last != none && hn <= s.last) return;
    // Before 1970 or after 9999 is no hour of a history (whose lines hold four-digit years).
    if (hn < 0 || hour.start > 253402297200) return;
    s.last = hn;
    const slot sl = s.ahead.get(hn);
    const double raws[direction_count] = {
        static_cast<double>(hour.up), static_cast<double>(hour.down),
        static_cast<double>(hour.up) + static_cast<double>(hour.down)};
    // An hour the capture ran less than a quarter of says too little about the traffic.
    const bool usable = hour.seconds >= usable_seconds;
    const double scale = usable ? 3600.0 / hour.seconds : 0;
    s.seconds[hn % ring_hours] = hour.seconds;
    for (int d = 0; d < direction_count; ++d) {
        series& ser = s.dirs[d];
        const int i = static_cast<int>(hn % ring_hours);
        // An hour too short for a value still counts its bytes into the period's total.
        ser.raw[i] = raws[d];
        ser.raw_stamp[i] = hn;
        ser.slots[i] = sl;
        ser.stamp[i] = none;
        if (!usable) continue;
        ser.val[i] = raws[d] * scale;
        ser.stamp[i] = hn;
        ser.evaluate(hn);
        ser.evaluate_paths(hn);
        ser.take(hn, sl, ser.val[i]);
        ser.refresh_ahead();
        ser.refresh_means();
        ser.update_factor();
        if (ser.count >= 24 && (ser.tuned == none || hn - ser.tuned >= 24)) ser.tune();
        ser.choose();
    }
    make_forecasts();
}

// The next hour's and the next 24 hours' forecasts of direction d by every method, the chosen
// ones with their intervals, kept at origin slot o to be scored when their hours come, with the
// path of the next hours.
namespace {

void forecast_next(series& ser, int o, std::int64_t hn, const slot* next, forecasts& f, int d) {
    double path_points[path_leads] = {};
    double points[method_count][path_leads];
    for (int m = 0; m < method_count; ++m) {
        double total = 0;
        for (int k = 1; k <= path_leads; ++k) {
            double p;
            if (static_cast<method>(m) == method::combination) {
                // The members' forecasts of this hour, made above.
                double v[3] = {points[static_cast<int>(method::seasonal_week)][k - 1],
                               points[static_cast<int>(method::profile)][k - 1],
                               points[static_cast<int>(method::holt_winters)][k - 1]};
                p = median_of(v, 3);
            } else if (static_cast<method>(m) == method::blend) {
                p = (points[static_cast<int>(method::holt_winters)][k - 1] +
                     points[static_cast<int>(method::level)][k - 1] +
                     points[static_cast<int>(method::combination)][k - 1]) /
                    3;
            } else {
                p = ser.predict(static_cast<method>(m), hn + k, next[k - 1], k);
            }
            points[m][k - 1] = p;
            total += p;
            if (m == static_cast<int>(ser.chosen[1])) path_points[k - 1] = p;
            if (k == 1) ser.pending[o][0][m] = total;
            if (k == 24) ser.pending[o][1][m] = total;
        }
        f.candidates[d][0][m] = ser.pending[o][0][m];
        f.candidates[d][1][m] = ser.pending[o][1][m];
    }
    for (int h = 0; h < scored_horizons; ++h) {
        const value v = ser.horizon_value(h, ser.pending[o][h][static_cast<int>(ser.chosen[h])]);
        band& b = ser.bands[o][h];
        b.set = v.lo95 < v.hi95 || v.coverage80 >= 0 || ser.errors[h][0].size() >= min_errors;
        b.lo80 = v.lo80;
        b.hi80 = v.hi80;
        b.lo95 = v.lo95;
        b.hi95 = v.hi95;
        if (h == 0) f.next_hour[d] = v;
        if (h == 1) f.next_day[d] = v;
    }
    ser.keep_path(hn, f.next_hour[d], path_points);
    for (int h = 0; h < scored_horizons; ++h)
        for (int m = 0; m < method_count; ++m) f.scores[d][h][m] = ser.scores[h][m];
    f.tuned[d] = {ser.hp.alpha, ser.hp.beta, ser.hp.gamma, ser.hp.phi, ser.level_a, ser.day_a};
}

}  // namespace

// Every forecast after the last hour, and what is kept of them to be scored: the same again when
// called a second time on the same state, which is how a restored forecaster gets its forecasts.
void forecaster::make_forecasts() {
    state_type& s = *st_;
    const std::int64_t hn = s.last;
    forecasts& f = now_;
    f = forecasts{};
    if (hn == none) return;
    f.valid = true;
    f.made_at = (hn + 1) * 3600;
    billing_period(f.made_at, s.set.period_start, f.period_begin, f.period_end);
    const int remaining = static_cast<int>((f.period_end - f.made_at + 3599) / 3600);
    const int span = std::max(remaining, 168);
    slot next[path_leads];
    for (int k = 1; k <= span; ++k) {
        const slot sk = s.ahead.get(hn + k);
        if (k <= path_leads) next[k - 1] = sk;
    }
    f.simple = s.dirs[2].count < simple_hours;
    f.days_seen = static_cast<int>(s.dirs[2].count / 24);
    for (int d = 0; d < direction_count; ++d) {
        series& ser = s.dirs[d];
        const int o = static_cast<int>(hn % path_ring);
        ser.guessed = false;
        if (ser.count == 0) {
            // Only hours too short for a value so far: the latest, scaled to an hour, is the first
            // guess of every forecast, within bounds of a factor of e either way (the 95 % ones
            // cut at four times the guess), and nothing of it is scored.
            ser.origin[o] = none;
            f.next_hour[d] = f.next_day[d] = f.period[d] = value{};
            const int i = static_cast<int>(hn % ring_hours);
            if (ser.raw_stamp[i] != hn) continue;
            const double v0 = ser.raw[i] * 3600.0 / std::max(s.seconds[i], min_scaled_seconds);
            ser.guessed = true;
            ser.mean_all = v0;
            auto guess = [](double point) {
                value v;
                v.point = point;
                v.lo95 = point * std::exp(-1.959964);
                v.lo80 = point * std::exp(-1.281552);
                v.hi80 = point * std::exp(1.281552);
                v.hi95 = 4 * point;
                return v;
            };
            f.next_hour[d] = guess(v0);
            f.next_day[d] = guess(24 * v0);
            for (int m = 0; m < method_count; ++m) {
                f.candidates[d][0][m] = v0;
                f.candidates[d][1][m] = 24 * v0;
            }
        } else {
            ser.origin[o] = hn;
            forecast_next(ser, o, hn, next, f, d);
        }
        // The period: what was counted since it began, and what the means expect.
        double so_far = 0;
        for (std::int64_t t = f.period_begin / 3600; t <= hn; ++t)
            if (t >= 0 && ser.raw_stamp[t % ring_hours] == t) so_far += ser.raw[t % ring_hours];
        f.period_so_far[d] = so_far;
        value pv = rest_of_period(static_cast<direction>(d), remaining);
        pv.point += so_far;
        pv.lo80 += so_far;
        pv.hi80 += so_far;
        pv.lo95 += so_far;
        pv.hi95 += so_far;
        f.period[d] = pv;
    }
    if (s.set.quota) {
        const int d = static_cast<int>(s.set.quota_direction);
        const double so_far = f.period_so_far[d];
        const double q = static_cast<double>(s.set.quota);
        value qv = quota_dates(static_cast<direction>(d), so_far, q, remaining);
        if (so_far >= q) {
            // Already passed: the hour in which the bytes counted reached it.
            const series& ser = s.dirs[d];
            double cum = 0;
            for (std::int64_t t = std::max<std::int64_t>(f.period_begin / 3600, 0); t <= hn; ++t)
                if (ser.raw_stamp[t % ring_hours] == t && (cum += ser.raw[t % ring_hours]) >= q) {
                    qv.point = qv.lo80 = qv.hi80 = qv.lo95 = qv.hi95 =
                        static_cast<double>(t * 3600);
                    break;
                }
        } else {
            // The date shown moves only when the new range no longer holds it.
            const bool same = s.shown_for == s.set.quota &&
                              s.shown_direction == s.set.quota_direction &&
                              s.shown_begin == f.period_begin;
            const std::int64_t shown =
                same ? steady_quota_date(s.shown, qv)
                     : (qv.reached && qv.point > 0 ? static_cast<std::int64_t>(qv.point) : 0);
            s.shown = shown;
            s.shown_for = s.set.quota;
            s.shown_direction = s.set.quota_direction;
            s.shown_begin = f.period_begin;
            qv.point = static_cast<double>(shown);
        }
        f.quota = qv;
    }
}

// A total the means expect over `hours` hours, and its bounds. The ratio of a day's total to
// what the means of the other weeks give it varies by day_var; the total of n days varies about
// its level by day_var / n, and the level itself, known from `days` days, by day_var / days, but
// never less than a level of ten days' would (the weeks to come are not the weeks seen: a
// holiday, a new habit). The bounds are a lognormal's with that relative variance, drawn
// wider by a factor tuned on the shared traffic series so that they hold as often as they say
// at days 7, 14 and 21 of a month, its 95 % bounds wider again (the months' misses come in long
// tails: whole weeks of holidays), and never narrower than a relative spread of 2 %.
namespace {

constexpr double spread_tail = 1.15;  // the 95 % bounds' z beside the lognormal's

// The lognormal's log variance for a total of `hours` hours (see spread_bounds).
double spread_log_variance(double hours, double day_var, int days) {
    constexpr double widening = 2.25;  // on the relative variance
    constexpr double unknown = 0.5;    // day_var until two days were seen
    constexpr double least = 0.0004;   // relative variance: a spread of 2 %
    constexpr int level_days = 10;
    const double v = days >= 2 ? day_var : unknown;
    const double n = std::max(hours / 24.0, 1.0 / 24);
    const double w =
        std::max(widening * v * (1 / n + 1.0 / std::clamp(days, 1, level_days)), least);
    return std::log1p(w);
}

}  // namespace

void spread_bounds(double total, double hours, double day_var, int days, value& out) {
    const double s2 = spread_log_variance(hours, day_var, days), sd = std::sqrt(s2);
    const double mid = total * std::exp(-s2 / 2);
    out.lo95 = clean(mid * std::exp(-1.959964 * spread_tail * sd));
    out.lo80 = clean(mid * std::exp(-1.281552 * sd));
    out.hi80 = clean(mid * std::exp(1.281552 * sd));
    out.hi95 = clean(mid * std::exp(1.959964 * spread_tail * sd));
    out.point = total;
    out.lo80 = std::min(out.lo80, total);
    out.lo95 = std::min(out.lo95, out.lo80);
    out.hi80 = std::max(out.hi80, total);
    out.hi95 = std::max(out.hi95, out.hi80);
}

// spread_bounds' hi95 alone, the highest of its bounds.
double spread_top(double total, double hours, double day_var, int days) {
    const double s2 = spread_log_variance(hours, day_var, days), sd = std::sqrt(s2);
    return std::max(clean(total * std::exp(-s2 / 2 + 1.959964 * spread_tail * sd)), total);
}

value forecaster::rest_of_period(direction d, int hours) const {
    const state_type& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    value v;
    v.chosen = method::mean;
    if ((ser.count == 0 && !ser.guessed) || hours <= 0) return v;
    double total = 0;
    for (int k = 1; k <= hours; ++k) total += ser.mean_of(s.ahead.peek(s.last + k));
    spread_bounds(total, hours, ser.day_var, ser.day_count, v);
    ser.keep_rest_plausible(hours, v);
    return v;
}

void forecaster::cumulative_path(direction d, int hours, std::vector<value>& out) const {
    out.clear();
    const state_type& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    if ((ser.count == 0 && !ser.guessed) || hours <= 0) return;
    out.reserve(static_cast<std::size_t>(hours));
    double total = 0;
    for (int k = 1; k <= hours; ++k) {
        total += ser.mean_of(s.ahead.peek(s.last + k));
        value b;
        b.chosen = method::mean;
        spread_bounds(total, k, ser.day_var, ser.day_count, b);
        ser.keep_rest_plausible(k, b);
        out.push_back(b);
    }
}

value forecaster::quota_dates(direction d, double so_far, double quota, int hours) const {
    const state_type& s = *st_;
    value q;
    q.chosen = method::mean;
    q.point = q.lo80 = q.hi80 = q.lo95 = q.hi95 = 0;
    if (so_far >= quota) {
        q.point = q.lo80 = q.hi80 = q.lo95 = q.hi95 = static_cast<double>(s.last * 3600);
        q.reached = true;
        return q;
    }
    // The quota is reached (point) where the cumulative path crosses it, at the earliest where
    // its upper bounds do, at the latest where its lower ones do: the path of cumulative_path,
    // made here hour by hour up to where its lowest bound crosses.
    const series& ser = s.dirs[static_cast<int>(d)];
    if (ser.count == 0 && !ser.guessed) {
        q.reached = false;
        return q;
    }
    double* const dates[5] = {&q.point, &q.lo95, &q.lo80, &q.hi80, &q.hi95};
    double total = 0;
    for (int k = 1; k <= hours && q.hi95 <= 0; ++k) {
        total += ser.mean_of(s.ahead.peek(s.last + k));
        // Below the quota even at the top of the widest band: no bound crosses it yet.
        value top;
        top.point = total;
        top.hi80 = top.hi95 = spread_top(total, k, ser.day_var, ser.day_count);
        ser.keep_rest_plausible(k, top);
        if (so_far + top.hi95 < quota) continue;
        value b;
        spread_bounds(total, k, ser.day_var, ser.day_count, b);
        ser.keep_rest_plausible(k, b);
        const double at[5] = {b.point, b.hi95, b.hi80, b.lo80, b.lo95};
        for (int j = 0; j < 5; ++j)
            if (*dates[j] <= 0 && so_far + at[j] >= quota)
                *dates[j] = static_cast<double>((s.last + k) * 3600);
    }
    q.reached = q.lo80 > 0;
    return q;
}

std::int64_t steady_quota_date(std::int64_t shown, const value& q) {
    // 0 stands for "not before the period ends", after every date.
    auto after_end = [](double t) { return t <= 0 ? INT64_MAX : static_cast<std::int64_t>(t); };
    const std::int64_t from = after_end(q.lo80), to = after_end(q.hi80);
    const std::int64_t at = shown ? shown : INT64_MAX;
    if (from == INT64_MAX) return 0;  // not even the upper bounds reach it
    if (at >= from && at <= to) return shown;
    return q.point > 0 ? static_cast<std::int64_t>(q.point) : 0;
}

void forecaster::path(direction d, int n, std::vector<value>& out) const {
    out.clear();
    const state_type& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    if (ser.count == 0 || s.last == none) return;
    const int r = static_cast<int>(s.last % path_ring);
    const bool kept = ser.path_origin[r] == s.last;
    for (int k = 1; k <= n; ++k) {
        if (kept && k <= path_leads) {
            out.push_back(ser.path_given[r][k - 1]);  // as given, and scored when its hour comes
            continue;
        }
        const slot sl = s.ahead.peek(s.last + k);
        const method m = ser.chosen[k == 1 ? 0 : 1];
        out.push_back(k == 1 ? now_.next_hour[static_cast<int>(d)]
                             : ser.lead_value(k, m, ser.predict(m, s.last + k, sl, k)));
    }
}

namespace {

// The version of the saved state's text: any change to what the forecaster keeps, or to the
// order it is written in, is a new version, and a state of another one is refused.
constexpr int state_version = 3;
const char state_magic[] = "trafcast-forecaster-state";

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// An hour number as saved: none, or an hour from 0 to `newest`.
bool hour_ok(std::int64_t hn, std::int64_t newest) {
    return hn == none || (hn >= 0 && hn <= newest);
}

// A path's hour as given: its point and bounds, all that scoring it needs (the latest path,
// whose coverage and method are shown, is made again with the forecasts).
void save_path_value(state_writer& w, const value& v) {
    for (double x : {v.point, v.lo80, v.hi80, v.lo95, v.hi95}) w.f64(x);
}

bool load_path_value(state_reader& r, value& v) {
    v = value{};
    v.point = r.f64();
    v.lo80 = r.f64();
    v.hi80 = r.f64();
    v.lo95 = r.f64();
    v.hi95 = r.f64();
    return r.ok() && finite({v.point, v.lo80, v.hi80, v.lo95, v.hi95});
}

bool load_bool(state_reader& r, bool& b) {
    const std::uint8_t v = r.u8();
    b = v != 0;
    return v <= 1;
}

}  // namespace

void series::save(state_writer& w, std::int64_t newest) const {
    w.i64(count);
    w.i64(last);
    for (double v : {last_val, mean, factor, hp.alpha, hp.beta, hp.gamma, hp.phi, hw.l, hw.b})
        w.f64(v);
    for (double v : hw.s) w.f64(v);
    w.i64(hw.hn);
    for (double v : {level_a, level, day_a, day_level}) w.f64(v);
    w.u8(level_ready);
    w.i64(tuned);
    for (method m : chosen) w.u8(static_cast<std::uint8_t>(m));
    // An entry's value is the ring's while the ring still holds its hour: then a mark alone.
    auto save_entry = [&](const entry& e) {
        w.i64(e.hn);
        if (e.hn == none) return;
        const bool in_ring = has(e.hn) && !(at(e.hn) < e.v) && !(at(e.hn) > e.v);
        w.u8(in_ring);
        if (!in_ring) w.f64(e.v);
    };
    for (const auto& how : by_how)
        for (const entry& e : how) save_entry(e);
    for (const entry& e : by_hod) save_entry(e);
    // Of the forecasts waiting, only what an hour after `newest` can still score: a horizon's
    // from origins less than its hours back, a path's hours after `newest`.
    auto waiting = [&](std::int64_t o) { return o != none && newest - o < path_ring ? o : none; };
    for (int o = 0; o < path_ring; ++o) {
        const std::int64_t from = waiting(origin[o]);
        w.i64(from);
        if (from == none) continue;
        for (int h = 0; h < scored_horizons; ++h) {
            if (newest - from >= horizon_hours[h]) continue;
            for (double v : pending[o][h]) w.f64(v);
            const band& b = bands[o][h];
            for (double v : {b.lo80, b.hi80, b.lo95, b.hi95}) w.f64(v);
            w.u8(b.set);
        }
    }
    for (int h = 0; h < scored_horizons; ++h)
        for (int m = 0; m < method_count; ++m) {
            const score& sc = scores[h][m];
            w.f64(sc.abs_error);
            w.f64(sc.actual);
            w.u64(sc.count);
            w.f64(sc.abs_error_total);
            w.f64(sc.actual_total);
            errors[h][m].save(w);
        }
    for (const interval_record& r : held) r.save(w);
    for (int o = 0; o < path_ring; ++o) {
        const std::int64_t from = waiting(path_origin[o]);
        w.i64(from);
        if (from == none) continue;
        for (std::int64_t k = newest - from + 1; k <= path_leads; ++k) {
            save_path_value(w, path_given[o][k - 1]);
            w.u8(path_banded[o][k - 1]);
        }
    }
    leads.save(w);
}

bool series::load(state_reader& r, std::int64_t newest) {
    count = r.i64();
    last = r.i64();
    last_val = r.f64();
    mean = r.f64();
    factor = r.f64();
    hp.alpha = r.f64();
    hp.beta = r.f64();
    hp.gamma = r.f64();
    hp.phi = r.f64();
    hw.l = r.f64();
    hw.b = r.f64();
    for (double& v : hw.s) v = r.f64();
    hw.hn = r.i64();
    level_a = r.f64();
    level = r.f64();
    day_a = r.f64();
    day_level = r.f64();
    if (!load_bool(r, level_ready)) return false;
    tuned = r.i64();
    for (method& m : chosen) {
        const std::uint8_t v = r.u8();
        if (v >= method_count) return false;
        m = static_cast<method>(v);
    }
    // No more hours with a value than hours there were.
    if (!r.ok() || count < 0 || (newest != none && count > newest + 1) ||
        (newest == none && count != 0) || !hour_ok(last, newest) || !hour_ok(hw.hn, newest) ||
        !hour_ok(tuned, newest) ||
        !finite({last_val, mean, factor, hp.alpha, hp.beta, hp.gamma, hp.phi, hw.l, hw.b, level_a,
                 level, day_a, day_level}))
        return false;
    for (double v : hw.s)
        if (!std::isfinite(v)) return false;
    auto load_entry = [&](entry& e) {
        e = entry{};
        e.hn = r.i64();
        if (e.hn == none) return r.ok();
        if (!hour_ok(e.hn, newest)) return false;
        const std::uint8_t in_ring = r.u8();
        if (in_ring > 1 || (in_ring && !has(e.hn))) return false;
        e.v = in_ring ? at(e.hn) : r.f64();
        return r.ok() && std::isfinite(e.v);
    };
    for (auto& how : by_how)
        for (entry& e : how)
            if (!load_entry(e)) return false;
    for (entry& e : by_hod)
        if (!load_entry(e)) return false;
    for (int o = 0; o < path_ring; ++o) {
        origin[o] = r.i64();
        if (origin[o] == none) continue;
        if (!hour_ok(origin[o], newest) || origin[o] % path_ring != o ||
            newest - origin[o] >= path_ring)
            return false;
        for (int h = 0; h < scored_horizons; ++h) {
            if (newest - origin[o] >= horizon_hours[h]) continue;
            for (double& v : pending[o][h]) v = r.f64();
            band& b = bands[o][h];
            b.lo80 = r.f64();
            b.hi80 = r.f64();
            b.lo95 = r.f64();
            b.hi95 = r.f64();
            if (!load_bool(r, b.set) || !finite({b.lo80, b.hi80, b.lo95, b.hi95})) return false;
            for (double v : pending[o][h])
                if (!std::isfinite(v)) return false;
        }
    }
    for (int h = 0; h < scored_horizons; ++h)
        for (int m = 0; m < method_count; ++m) {
            score& sc = scores[h][m];
            sc.abs_error = r.f64();
            sc.actual = r.f64();
            sc.count = r.u64();
            sc.abs_error_total = r.f64();
            sc.actual_total = r.f64();
            if (!finite({sc.abs_error, sc.actual, sc.abs_error_total, sc.actual_total}) ||
                !errors[h][m].load(r))
                return false;
        }
    for (interval_record& rec : held)
        if (!rec.load(r)) return false;
    for (int o = 0; o < path_ring; ++o) {
        path_origin[o] = r.i64();
        if (path_origin[o] == none) continue;
        if (!hour_ok(path_origin[o], newest) || path_origin[o] % path_ring != o ||
            newest - path_origin[o] >= path_ring)
            return false;
        for (std::int64_t k = newest - path_origin[o] + 1; k <= path_leads; ++k)
            if (!load_path_value(r, path_given[o][k - 1]) || !load_bool(r, path_banded[o][k - 1]))
                return false;
    }
    if (!leads.load(r)) return false;
    damping.set(hp.phi);
    if (last != none) {  // else nothing was taken in, and they hold nothing
        refresh_ahead();
        refresh_means();
    }
    return r.ok();
}

std::int64_t forecaster::last_hour() const {
    return st_->last == none ? none : st_->last * 3600;
}

namespace {

// The time zone as the seasons see it: the offsets from UTC at the last hour and half a year
// before it, enough to tell another zone or other daylight-saving rules.
std::string zone_text(std::int64_t last) {
    if (last == none) return "none";
    std::string out;
    for (std::int64_t t : {last * 3600, (last - 4380) * 3600}) {
        const auto tt = static_cast<std::time_t>(t);
        std::tm tm{};
        localtime_r(&tt, &tm);
        if (!out.empty()) out += ' ';
        out += std::to_string(tm.tm_gmtoff);
    }
    return out;
}

// The next line of `text` from `at` (without its newline), or false at the end or for a last
// line without one.
bool next_line(std::string_view text, std::size_t& at, std::string_view& line) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    line = text.substr(at, end - at);
    at = end + 1;
    return true;
}

// "NAME VALUE": the value, when the line names NAME.
bool field(std::string_view line, std::string_view name, std::string_view& value) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
        line[name.size()] != ' ')
        return false;
    value = line.substr(name.size() + 1);
    return true;
}

}  // namespace

std::string forecaster::state() const {
    const state_type& s = *st_;
    state_writer w;
    w.i64(s.last);
    for (int i = 0; i < ring_hours; ++i) {
        // The hours of the ring, once for the three directions (whose rings hold the same
        // hours): the bytes of each direction and the seconds captured.
        const std::int64_t hn = s.dirs[0].raw_stamp[i];
        w.i64(hn);
        if (hn == none) continue;
        w.f64(s.dirs[0].raw[i]);
        w.f64(s.dirs[1].raw[i]);
        w.u32(s.seconds[i]);
    }
    for (const series& ser : s.dirs) ser.save(w, s.last);
    w.i64(s.shown);
    w.u64(s.shown_for);
    w.u8(static_cast<std::uint8_t>(s.shown_direction));
    w.i64(s.shown_begin);
    char when[32] = "none";
    if (s.last != none) format_utc(when, sizeof when, s.last * 3600);
    std::string text = std::string(state_magic) + " " + std::to_string(state_version) + "\n";
    text += "last-hour " + std::string(when) + "\n";
    text += "zone " + zone_text(s.last) + "\n";
    text += "bytes " + std::to_string(w.bytes().size()) + "\n";
    text += base64_lines(w.bytes());
    char check[32];
    std::snprintf(check, sizeof check, "crc32 %08x\n", static_cast<unsigned>(crc32(text)));
    return text + check;
}

bool forecaster::restore(std::string_view blob, std::string& why) {
    std::size_t at = 0;
    std::string_view line, v;
    const std::string magic = std::string(state_magic) + " ";
    if (!next_line(blob, at, line) || line.compare(0, magic.size(), magic) != 0) {
        why = "not a forecaster state";
        return false;
    }
    if (line.substr(magic.size()) != std::to_string(state_version)) {
        why = "a forecaster state of version " + std::string(line.substr(magic.size())) + ", not " +
              std::to_string(state_version);
        return false;
    }
    // The checksum's line is the last; it covers everything before it.
    const std::size_t check_at = blob.rfind("crc32 ", blob.size() >= 15 ? blob.size() - 15 : 0);
    char want[32];
    const std::string_view body = blob.substr(0, check_at == std::string_view::npos ? 0 : check_at);
    std::snprintf(want, sizeof want, "crc32 %08x\n", static_cast<unsigned>(crc32(body)));
    if (check_at == std::string_view::npos || blob.substr(check_at) != want) {
        why = "damaged (its checksum does not match)";
        return false;
    }
    auto inconsistent = [&](const char* what) {
        why = std::string("inconsistent (") + what + ")";
        return false;
    };
    std::string_view when, zone, size;
    if (!next_line(body, at, line) || !field(line, "last-hour", when) ||
        !next_line(body, at, line) || !field(line, "zone", zone) || !next_line(body, at, line) ||
        !field(line, "bytes", size))
        return inconsistent("its header");
    std::string bytes;
    if (!from_base64_lines(body.substr(at), bytes) || std::to_string(bytes.size()) != size)
        return inconsistent("its data");
    auto fresh = std::make_unique<state_type>();
    fresh->set = st_->set;
    state_reader r(bytes);
    fresh->last = r.i64();
    if (!r.ok() || !hour_ok(fresh->last, INT64_MAX / 3600)) return inconsistent("its last hour");
    char named[32] = "none";
    if (fresh->last != none) format_utc(named, sizeof named, fresh->last * 3600);
    if (when != named) return inconsistent("the last hour it names");
    if (zone != zone_text(fresh->last)) {
        why = "made in another time zone";
        return false;
    }
    for (int i = 0; i < ring_hours; ++i) {
        const std::int64_t hn = r.i64();
        if (hn != none && (!hour_ok(hn, fresh->last) || hn % ring_hours != i))
            return inconsistent("the hours it keeps");
        double raws[direction_count] = {};
        std::uint32_t seconds = 0;
        if (hn != none) {
            raws[0] = r.f64();
            raws[1] = r.f64();
            raws[2] = raws[0] + raws[1];
            seconds = r.u32();
            if (!finite({raws[0], raws[1]}) || raws[0] < 0 || raws[1] < 0 || seconds > 3600)
                return inconsistent("the hours it keeps");
        }
        fresh->seconds[i] = seconds;
        const bool usable = seconds >= usable_seconds;
        const double scale = usable ? 3600.0 / seconds : 0;
        const slot sl = hn == none ? slot{} : local_slot(hn * 3600);
        for (int d = 0; d < direction_count; ++d) {
            series& ser = fresh->dirs[d];
            ser.raw_stamp[i] = hn;
            ser.raw[i] = raws[d];
            ser.slots[i] = sl;
            ser.stamp[i] = hn != none && usable ? hn : none;
            ser.val[i] = raws[d] * scale;
        }
    }
    for (series& ser : fresh->dirs)
        if (!ser.load(r, fresh->last)) return inconsistent("a direction's scores and errors");
    fresh->shown = r.i64();
    fresh->shown_for = r.u64();
    const std::uint8_t shown_direction = r.u8();
    fresh->shown_begin = r.i64();
    if (shown_direction >= direction_count) return inconsistent("its quota date");
    fresh->shown_direction = static_cast<direction>(shown_direction);
    if (!r.ok() || !r.at_end()) return inconsistent("its length");
    delete st_;
    st_ = fresh.release();
    make_forecasts();
    return true;
}

// The billing period holding the moment t: local midnight of day `start`, to a month later.
void billing_period(std::int64_t t, int start, std::int64_t& begin, std::int64_t& end) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::tm b{};
    b.tm_year = tm.tm_year;
    b.tm_mon = tm.tm_mon - (tm.tm_mday < start ? 1 : 0);
    b.tm_mday = start;
    b.tm_isdst = -1;
    std::tm e = b;
    e.tm_mon += 1;
    begin = static_cast<std::int64_t>(std::mktime(&b));
    end = static_cast<std::int64_t>(std::mktime(&e));
}

forecasts forecast_all(const settings& s, const hour_record* hours, std::size_t n) {
    forecaster f(s);
    for (std::size_t i = 0; i < n; ++i) f.add(hours[i]);
    return f.current();
}

}  // namespace trafcast::forecast
