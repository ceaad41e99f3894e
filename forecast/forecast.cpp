// forecast.cpp: the forecaster: the hours taken in, every method's forecasts of the next hour
// and the next 24 hours and the choice among them, the period's total and the quota date from
// the means of the weeks, the path of the next hours.
#include "forecast/forecast.h"
#include "forecast/forecast_series.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

namespace trafcast::forecast {

const char* direction_name(forecast_direction d) {
    switch (d) {
        case forecast_direction::up:
            return "up";
        case forecast_direction::down:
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

const char* method_name(forecast_method m) {
    static const char* const names[forecast_method_count + 1] = {
        "naive", "seasonal-day", "seasonal-week", "profile", "holt-winters",
        "level", "combination",  "level-day",     "blend",   "mean"};
    return names[static_cast<int>(m)];
}

forecaster::forecaster(const forecast_settings& s) : st_(new state_type) {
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
    double points[forecast_method_count][path_leads];
    for (int m = 0; m < forecast_method_count; ++m) {
        double total = 0;
        for (int k = 1; k <= path_leads; ++k) {
            double p;
            if (static_cast<forecast_method>(m) == forecast_method::combination) {
                // The members' forecasts of this hour, made above.
                double v[3] = {points[static_cast<int>(forecast_method::seasonal_week)][k - 1],
                               points[static_cast<int>(forecast_method::profile)][k - 1],
                               points[static_cast<int>(forecast_method::holt_winters)][k - 1]};
                p = median_of(v, 3);
            } else if (static_cast<forecast_method>(m) == forecast_method::blend) {
                p = (points[static_cast<int>(forecast_method::holt_winters)][k - 1] +
                     points[static_cast<int>(forecast_method::level)][k - 1] +
                     points[static_cast<int>(forecast_method::combination)][k - 1]) /
                    3;
            } else {
                p = ser.predict(static_cast<forecast_method>(m), hn + k, next[k - 1], k);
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
        interval_band& b = ser.bands[o][h];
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
        for (int m = 0; m < forecast_method_count; ++m) f.scores[d][h][m] = ser.scores[h][m];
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
            for (int m = 0; m < forecast_method_count; ++m) {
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
        value pv = rest_of_period(static_cast<forecast_direction>(d), remaining);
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
        value qv = quota_dates(static_cast<forecast_direction>(d), so_far, q, remaining);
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

value forecaster::rest_of_period(forecast_direction d, int hours) const {
    const state_type& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    value v;
    v.chosen = forecast_method::mean;
    if ((ser.count == 0 && !ser.guessed) || hours <= 0) return v;
    double total = 0;
    for (int k = 1; k <= hours; ++k) total += ser.mean_of(s.ahead.peek(s.last + k));
    spread_bounds(total, hours, ser.day_var, ser.day_count, v);
    ser.keep_rest_plausible(hours, v);
    return v;
}

void forecaster::cumulative_path(forecast_direction d, int hours, std::vector<value>& out) const {
    out.clear();
    const state_type& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    if ((ser.count == 0 && !ser.guessed) || hours <= 0) return;
    out.reserve(static_cast<std::size_t>(hours));
    double total = 0;
    for (int k = 1; k <= hours; ++k) {
        total += ser.mean_of(s.ahead.peek(s.last + k));
        value b;
        b.chosen = forecast_method::mean;
        spread_bounds(total, k, ser.day_var, ser.day_count, b);
        ser.keep_rest_plausible(k, b);
        out.push_back(b);
    }
}

value forecaster::quota_dates(forecast_direction d, double so_far, double quota, int hours) const {
    const state_type& s = *st_;
    value q;
    q.chosen = forecast_method::mean;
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

void forecaster::path(forecast_direction d, int n, std::vector<value>& out) const {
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
        const forecast_method m = ser.chosen[k == 1 ? 0 : 1];
        out.push_back(k == 1 ? now_.next_hour[static_cast<int>(d)]
                             : ser.lead_value(k, m, ser.predict(m, s.last + k, sl, k)));
    }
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

forecasts forecast_all(const forecast_settings& s, const hour_record* hours, std::size_t n) {
    forecaster f(s);
    for (std::size_t i = 0; i < n; ++i) f.add(hours[i]);
    return f.current();
}

}  // namespace trafcast::forecast
