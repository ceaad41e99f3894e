// forecast_series.h: what the forecaster keeps of one direction (the hours of the last five
// weeks, the methods' state, their scores and errors, the forecasts waiting for their hours) and
// of all three (forecaster::state_type): the forecaster's own insides, shared by its sources
// (forecast.cpp: the forecasts; forecast_state.cpp: the saved state), included by nothing else
// but their tests.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "forecast/forecast.h"
#include "forecast/forecast_methods.h"

namespace trafcast::forecast {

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

inline slot local_slot(std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    slot s;
    s.hod = static_cast<std::uint8_t>(tm.tm_hour);
    s.how = static_cast<std::uint8_t>(((tm.tm_wday + 6) % 7) * 24 + tm.tm_hour);
    return s;
}

struct season_entry {
    double v = 0;
    std::int64_t hn = none;  // the hour number (start / 3600) it was seen at
};

struct interval_band {
    double lo80 = 0, hi80 = 0, lo95 = 0, hi95 = 0;
    bool set = false;
};

// The powers 0.9^i for i < 1024, each the double nearest the exact power of the double 0.9:
// worked in double-double arithmetic (a value kept as the unevaluated sum hi + lo, some 106 bits),
// one exact product after another, so that every C library gets the same table, whatever its pow
// rounds to. Made at the first call: as constants, it would be 8 KB of a router's program.
inline std::array<double, 1024> damping_powers() {
    std::array<double, 1024> t{};
    double hi = 1, lo = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = hi;  // the nearest double to hi + lo
        const double p = hi * 0.9;
        const double e = std::fma(hi, 0.9, -p) + lo * 0.9;  // hi * 0.9 - p exactly, and lo's share
        hi = p + e;
        lo = e - (hi - p);
    }
    return t;
}

// 0.9^k, the level methods' damping k hours past the next one.
inline double level_damping(int k) {
    static const std::array<double, 1024> table = damping_powers();
    return k >= 0 && k < static_cast<int>(table.size()) ? table[static_cast<std::size_t>(k)]
                                                        : std::pow(0.9, static_cast<double>(k));
}

inline double median_of(double* v, int n) {
    // At most a few values: sorted in place by insertion.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One direction's history and everything scored on it.
struct series {
    double raw[ring_hours], val[ring_hours];
    std::int64_t stamp[ring_hours];      // the hour whose value is there (none: no value)
    std::int64_t raw_stamp[ring_hours];  // the hour whose bytes are there
    slot slots[ring_hours];
    season_entry by_how[week_hours][depth];
    season_entry by_hod[24];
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
    double pending[path_ring][scored_horizons][forecast_method_count];
    interval_band bands[path_ring][scored_horizons];
    score scores[scored_horizons][forecast_method_count];
    error_window errors[scored_horizons][forecast_method_count];
    interval_record held[scored_horizons];  // how often each horizon's intervals held
    forecast_method chosen[scored_horizons] = {forecast_method::naive, forecast_method::naive};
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
        for (const season_entry& e : by_how[how])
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

    double predict(forecast_method m, std::int64_t target, const slot& s, int k) const {
        switch (m) {
            case forecast_method::naive:
                return last_val;
            case forecast_method::seasonal_day:
                return by_hod[s.hod].hn != none ? by_hod[s.hod].v : last_val;
            case forecast_method::seasonal_week: {
                const season_entry& e = by_how[s.how][0];
                if (e.hn != none && e.hn > last - 2 * week_hours) return e.v;
                return predict(forecast_method::seasonal_day, target, s, k);
            }
            case forecast_method::profile: {
                if (ahead_ok[s.how]) return clean(ahead[s.how] * factor);
                return predict(forecast_method::seasonal_day, target, s, k);
            }
            case forecast_method::holt_winters: {
                if (hw.hn == none) return last_val;
                return hw_forecast(hw, damping, target - hw.hn, s.hod);
            }
            case forecast_method::level: {
                if (!level_ready) return last_val;
                return clean(shape_ahead(s) + level * level_damping(k - 1));
            }
            case forecast_method::level_day: {
                if (!level_ready) return last_val;
                return clean(day_shape(s) + day_level * level_damping(k - 1));
            }
            case forecast_method::combination: {
                double v[3] = {predict(forecast_method::seasonal_week, target, s, k),
                               predict(forecast_method::profile, target, s, k),
                               predict(forecast_method::holt_winters, target, s, k)};
                return median_of(v, 3);
            }
            case forecast_method::blend:
                return (predict(forecast_method::holt_winters, target, s, k) +
                        predict(forecast_method::level, target, s, k) +
                        predict(forecast_method::combination, target, s, k)) /
                       3;
            case forecast_method::mean:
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
            for (int m = 0; m < forecast_method_count; ++m)
                note_error(h, m, actual, pending[o % path_ring][h][m]);
            const interval_band& b = bands[o % path_ring][h];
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
    value lead_value(int k, forecast_method m, double point) const {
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
        season_entry* e = by_how[s.how];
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
        // From the first hour with a value in them: the first day of the span sets the
        // Holt-Winters' level and season, so a history shorter than four weeks (or one whose
        // four weeks begin with a gap) starts it from its own first hours.
        std::int64_t from = std::max<std::int64_t>(last - 4 * week_hours + 1, 0);
        while (from < last && !has(from)) ++from;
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

    bool allowed(forecast_method m) const {
        if (count >= simple_hours) return true;
        return m == forecast_method::naive || m == forecast_method::seasonal_day ||
               m == forecast_method::level || m == forecast_method::level_day;
    }

    void choose() {
        for (int h = 0; h < scored_horizons; ++h) {
            // Until the scores can tell: the last hour again for the next one (a method of
            // shapes learnt from one day misses more than that), the day before for the day.
            forecast_method pick =
                h == 1 && count >= 24 ? forecast_method::seasonal_day : forecast_method::naive;
            if (scores[h][0].count >= static_cast<std::uint64_t>(min_scored)) {
                double best = std::numeric_limits<double>::infinity();
                for (int m = 0; m < forecast_method_count; ++m) {
                    if (!allowed(static_cast<forecast_method>(m))) continue;
                    if (scores[h][m].abs_error < best) {
                        best = scores[h][m].abs_error;
                        pick = static_cast<forecast_method>(m);
                    }
                }
            }
            chosen[h] = pick;
        }
    }

    // The quantiles of a method's past log-ratio errors at a horizon, as 80 % and 95 % bounds
    // around `point` (whose cushion is c); false while there are too few errors.
    // Both are drawn wider by the horizon's calibration, and by `widen`.
    bool bounds(int h, forecast_method m, double point, double c, double widen, value& out) const {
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
    forecast_settings set;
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
    forecast_direction shown_direction = forecast_direction::sum;
    std::int64_t shown_begin = 0;
    // The seconds each hour of the ring was captured, by ring position.
    std::uint32_t seconds[ring_hours] = {};
};

}  // namespace trafcast::forecast
