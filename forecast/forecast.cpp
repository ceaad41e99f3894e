// forecast.cpp: the forecaster: its methods over the last five weeks of hours, their running
// scores, the choice per horizon, the intervals from each method's own past errors.
#include "forecast/forecast.h"
#include "forecast/methods.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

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
    static const char* const names[method_count] = {"naive",       "seasonal-day", "seasonal-week",
                                                    "profile",     "holt-winters", "level",
                                                    "combination", "level-day"};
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

double hw_forecast(const hw_state& st, const hw_params& p, std::int64_t steps, int hod) {
    double damp = 0, f = 1;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(steps, 200); ++i) {
        f *= p.phi;
        damp += f;
    }
    return clean(std::expm1(std::min(st.l + damp * st.b + st.s[hod], 41.0)));
}

void interval_from_errors(float* v, int n, double point, double c, double widen, value& out) {
    auto q = [&](double p) {
        const auto i = static_cast<int>(std::lround(p * (n - 1)));
        std::nth_element(v, v + i, v + n);
        return static_cast<double>(v[i]) * widen;
    };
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
    errors_[i][pos_[i]] = static_cast<float>(std::log((actual + c) / (given.point + c)));
    pos_[i] = (pos_[i] + 1) % error_count;
    n_[i] = std::min(n_[i] + 1, error_count);
    if (banded) held_[i].check(actual, given.lo80, given.hi80, given.lo95, given.hi95);
}

bool path_errors::bounds(int k, double point, double c, const float* fallback, int n,
                         value& out) const {
    const int i = k - 1;
    out.point = point;
    held_[i].coverage(out);
    const bool own = n_[i] >= min_errors;
    if (!own && n < min_errors) {
        out.lo80 = out.hi80 = out.lo95 = out.hi95 = point;
        return false;
    }
    if (own) n = n_[i];
    float e[error_count];
    std::copy(own ? errors_[i] : fallback, (own ? errors_[i] : fallback) + n, e);
    const double spread = own ? 1.0 : std::sqrt(static_cast<double>(k));
    value wide;
    interval_from_errors(e, n, point, c, spread * (own ? held_[i].widen95 : 1.0), wide);
    interval_from_errors(e, n, point, c, spread * (own ? held_[i].widen80 : 1.0), out);
    out.lo95 = std::min(wide.lo95, out.lo80);
    out.hi95 = std::max(wide.hi95, out.hi80);
    return true;
}

namespace {

constexpr int ring_hours = 840;  // five weeks of hours
constexpr int week_hours = 168;
constexpr int depth = 5;           // the newest entries kept per hour of the week
constexpr int error_len = 336;     // the past errors kept per method and horizon
constexpr int min_scored = 24;     // evaluations before a score chooses
constexpr int simple_hours = 336;  // two weeks of hours before every method competes
constexpr double decay = 0.998;    // weight of a score's past per new evaluation
constexpr int horizon_hours[scored_horizons] = {1, 24, 168};
constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
constexpr int path_ring = path_leads + 1;  // the origins whose paths still wait for an hour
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

double median_of(double* v, int n) {
    std::sort(v, v + n);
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
    hw_state hw;
    double level_a = 0.6, level = 0, day_a = 0.6, day_level = 0;
    bool level_ready = false;
    std::int64_t tuned = none;
    // Forecasts waiting for their actual values, by origin hour (mod week_hours).
    std::int64_t origin[week_hours];
    double pending[week_hours][scored_horizons][method_count];
    band bands[week_hours][scored_horizons];
    score scores[scored_horizons][method_count];
    float errors[scored_horizons][method_count][error_len];
    int error_n[scored_horizons][method_count] = {}, error_pos[scored_horizons][method_count] = {};
    interval_record held[scored_horizons];  // how often each horizon's intervals held
    method chosen[scored_horizons] = {method::naive, method::naive, method::naive};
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

    bool has(std::int64_t hn) const { return stamp[hn % ring_hours] == hn; }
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
                double p;
                if (profile_at(s.how, last + 13, p)) return clean(p * factor);
                return predict(method::seasonal_day, target, s, k);
            }
            case method::holt_winters: {
                if (hw.hn == none) return last_val;
                return hw_forecast(hw, hp, target - hw.hn, s.hod);
            }
            case method::level: {
                if (!level_ready) return last_val;
                const double damp = std::pow(0.9, static_cast<double>(k - 1));
                return clean(shape(s, last + 13) + level * damp);
            }
            case method::level_day: {
                if (!level_ready) return last_val;
                const double damp = std::pow(0.9, static_cast<double>(k - 1));
                return clean(day_shape(s) + day_level * damp);
            }
            case method::combination: {
                double v[3] = {predict(method::seasonal_week, target, s, k),
                               predict(method::profile, target, s, k),
                               predict(method::holt_winters, target, s, k)};
                return median_of(v, 3);
            }
        }
        return last_val;
    }

    void note_error(int h, int m, double actual, double forecast) {
        score& sc = scores[h][m];
        sc.abs_error = sc.abs_error * decay + std::fabs(actual - forecast);
        sc.actual = sc.actual * decay + actual;
        sc.abs_error_total += std::fabs(actual - forecast);
        sc.actual_total += actual;
        ++sc.count;
        const double c = cushion(horizon_hours[h]);
        errors[h][m][error_pos[h][m]] = static_cast<float>(std::log((actual + c) / (forecast + c)));
        error_pos[h][m] = (error_pos[h][m] + 1) % error_len;
        error_n[h][m] = std::min(error_n[h][m] + 1, error_len);
    }

    // Scores every forecast whose target has now been seen in full.
    void evaluate(std::int64_t hn) {
        for (int h = 0; h < scored_horizons; ++h) {
            const int n = horizon_hours[h];
            const std::int64_t o = hn - n;
            if (o < 0 || origin[o % week_hours] != o) continue;
            double actual = 0;
            bool whole = true;
            for (std::int64_t t = o + 1; t <= hn && whole; ++t) {
                whole = has(t);
                if (whole) actual += at(t);
            }
            if (!whole) continue;
            for (int m = 0; m < method_count; ++m)
                note_error(h, m, actual, pending[o % week_hours][h][m]);
            const band& b = bands[o % week_hours][h];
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
        leads.bounds(std::min(k, path_leads), point, cushion(1), errors[0][use], error_n[0][use],
                     v);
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
        double best = std::numeric_limits<double>::infinity();
        hw_state best_state;
        for (double a : alphas)
            for (double b : betas)
                for (double g : gammas)
                    for (double ph : phis) {
                        const hw_params p{a, b, g, ph};
                        hw_state st;
                        const double err = hw_run(p, from, st);
                        if (err < best) {
                            best = err;
                            best_state = st;
                            hp = p;
                        }
                    }
        if (best_state.hn != none) hw = best_state;
        // The level model's smoothing, by its one-step error on the same span.
        level_a = tune_level(from, [&](std::int64_t t, double& p) {
            p = shape(slots[t % ring_hours], last + 13);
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

    // Runs the Holt-Winters from hour `from` to the last: its first day sets level and season.
    double hw_run(const hw_params& p, std::int64_t from, hw_state& st) const {
        double first[24] = {}, sum = 0;
        int seen[24] = {}, n = 0;
        std::int64_t t = from;
        for (; t <= last && t < from + 24; ++t) {
            if (!has(t)) continue;
            const double y = std::log1p(at(t));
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
            err += std::fabs(hw_step(st, p, std::log1p(at(t)), slots[t % ring_hours].hod));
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
            method pick = count >= simple_hours ? (h == 0 ? method::level : method::combination)
                          : count >= 24         ? (h == 0 ? method::level : method::seasonal_day)
                                                : method::naive;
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
        int use = static_cast<int>(m);
        if (error_n[h][use] < min_errors) return false;
        float v[error_len];
        const int n = error_n[h][use];
        std::copy(errors[h][use], errors[h][use] + n, v);
        value wide;
        interval_from_errors(v, n, point, c, widen * held[h].widen95, wide);
        interval_from_errors(v, n, point, c, widen * held[h].widen80, out);
        out.lo95 = std::min(wide.lo95, out.lo80);
        out.hi95 = std::max(wide.hi95, out.hi80);
        return true;
    }

    value horizon_value(int h, double point) const {
        value v;
        v.point = point;
        v.chosen = chosen[h];
        if (!bounds(h, chosen[h], point, cushion(horizon_hours[h]), 1.0, v))
            v.lo80 = v.hi80 = v.lo95 = v.hi95 = point;
        held[h].coverage(v);
        return v;
    }
};

struct forecaster::state {
    settings set;
    series dirs[direction_count];
    std::int64_t last = none;
    std::vector<slot> ahead;  // the local slots of the hours after the last, from the next one
};

forecaster::forecaster(const settings& s) : st_(new state) {
    st_->set = s;
}
forecaster::~forecaster() {
    delete st_;
}

namespace {

// The billing period holding the moment t: local midnight of day `start`, to a month later.
void period_of(std::int64_t t, int start, std::int64_t& begin, std::int64_t& end) {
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

}  // namespace

void forecaster::add(const hour_record& hour) {
    state& s = *st_;
    const std::int64_t hn = hour.start >= 0 ? hour.start / 3600 : (hour.start - 3599) / 3600;
    if (s.last != none && hn <= s.last) return;
    if (hn < 0) return;
    s.last = hn;
    const slot sl = local_slot(hn * 3600);
    const double raws[direction_count] = {
        static_cast<double>(hour.up), static_cast<double>(hour.down),
        static_cast<double>(hour.up) + static_cast<double>(hour.down)};
    // An hour the capture ran less than a quarter of says too little about the traffic.
    const bool usable = hour.seconds >= 900;
    const double scale = usable ? 3600.0 / hour.seconds : 0;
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
        ser.update_factor();
        if (ser.count >= 24 && (ser.tuned == none || hn - ser.tuned >= 24)) ser.tune();
        ser.choose();
    }
    forecasts& f = now_;
    f.valid = true;
    f.made_at = (hn + 1) * 3600;
    period_of(f.made_at, s.set.period_start, f.period_begin, f.period_end);
    const int remaining = static_cast<int>((f.period_end - f.made_at + 3599) / 3600);
    const int span = std::max(remaining, 168);
    s.ahead.resize(static_cast<std::size_t>(span));
    for (int k = 1; k <= span; ++k)
        s.ahead[static_cast<std::size_t>(k - 1)] = local_slot((hn + k) * 3600);
    f.simple = s.dirs[2].count < simple_hours;
    for (int d = 0; d < direction_count; ++d) {
        series& ser = s.dirs[d];
        const int o = static_cast<int>(hn % week_hours);
        if (ser.count == 0) {
            ser.origin[o] = none;
            f.next_hour[d] = f.next_day[d] = f.period[d] = value{};
            continue;
        }
        ser.origin[o] = hn;
        double path_points[path_leads] = {};
        for (int m = 0; m < method_count; ++m) {
            double total = 0;
            for (int k = 1; k <= 168; ++k) {
                const double p = ser.predict(static_cast<method>(m), hn + k,
                                             s.ahead[static_cast<std::size_t>(k - 1)], k);
                total += p;
                if (k <= path_leads && m == static_cast<int>(ser.chosen[1])) path_points[k - 1] = p;
                if (k == 1) ser.pending[o][0][m] = total;
                if (k == 24) ser.pending[o][1][m] = total;
            }
            ser.pending[o][2][m] = total;
            f.candidates[d][0][m] = ser.pending[o][0][m];
            f.candidates[d][1][m] = ser.pending[o][1][m];
        }
        for (int h = 0; h < scored_horizons; ++h) {
            const value v =
                ser.horizon_value(h, ser.pending[o][h][static_cast<int>(ser.chosen[h])]);
            band& b = ser.bands[o][h];
            b.set = v.lo95 < v.hi95 || v.coverage80 >= 0 || ser.error_n[h][0] >= 20;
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
        // The period: what was counted since it began, and what the period's method expects.
        double so_far = 0;
        for (std::int64_t t = f.period_begin / 3600; t <= hn; ++t)
            if (t >= 0 && ser.raw_stamp[t % ring_hours] == t) so_far += ser.raw[t % ring_hours];
        f.period_so_far[d] = so_far;
        const int h = remaining <= 1 ? 0 : remaining <= 24 ? 1 : 2;
        const double rest = projection(static_cast<direction>(d), remaining);
        value pv;
        pv.chosen = ser.chosen[h];
        if (!ser.bounds(h, ser.chosen[h], rest, ser.cushion(std::max(remaining, 1)), 1.0, pv))
            pv.lo80 = pv.hi80 = pv.lo95 = pv.hi95 = rest;
        pv.point = so_far + rest;
        pv.lo80 += so_far;
        pv.hi80 += so_far;
        pv.lo95 += so_far;
        pv.hi95 += so_far;
        ser.held[2].coverage(pv);
        f.period[d] = pv;
    }
    if (s.set.quota) {
        const int d = static_cast<int>(s.set.quota_direction);
        const value& pv = f.period[d];
        const double so_far = f.period_so_far[d];
        const double q = static_cast<double>(s.set.quota);
        value qv;
        qv.chosen = pv.chosen;
        const double rest = pv.point - so_far;
        // Already passed: the hour in which the bytes counted reached it.
        std::int64_t passed = 0;
        if (so_far >= q) {
            const series& ser = s.dirs[d];
            double cum = 0;
            for (std::int64_t t = std::max<std::int64_t>(f.period_begin / 3600, 0);
                 t <= hn && !passed; ++t)
                if (ser.raw_stamp[t % ring_hours] == t && (cum += ser.raw[t % ring_hours]) >= q)
                    passed = t * 3600;
        }
        auto when = [&](double total) -> double {
            // The path scaled to reach `total` at the period's end.
            if (so_far >= q) return static_cast<double>(passed);
            if (total < q) return 0;
            const double k = rest > 0 ? (total - so_far) / rest : 0;
            return static_cast<double>(quota_hour(static_cast<direction>(d), so_far,
                                                  so_far + (q - so_far) / (k > 0 ? k : 1),
                                                  remaining));
        };
        qv.point = when(pv.point);
        qv.lo95 = when(pv.hi95);
        qv.lo80 = when(pv.hi80);
        qv.hi80 = when(pv.lo80);
        qv.hi95 = when(pv.lo95);
        qv.reached = qv.point > 0;
        f.quota = qv;
    }
}

double forecaster::projection(direction d, int hours) const {
    const state& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    if (ser.count == 0 || hours <= 0) return 0;
    const method m = ser.chosen[hours <= 1 ? 0 : hours <= 24 ? 1 : 2];
    double total = 0;
    for (int k = 1; k <= hours; ++k) {
        const slot sl = static_cast<std::size_t>(k - 1) < s.ahead.size()
                            ? s.ahead[static_cast<std::size_t>(k - 1)]
                            : local_slot((s.last + k) * 3600);
        total += ser.predict(m, s.last + k, sl, k);
    }
    return total;
}

std::int64_t forecaster::quota_hour(direction d, double so_far, double quota, int hours) const {
    const state& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    if (so_far >= quota) return s.last * 3600;
    if (ser.count == 0) return 0;
    const method m = ser.chosen[hours <= 1 ? 0 : hours <= 24 ? 1 : 2];
    double total = so_far;
    for (int k = 1; k <= hours; ++k) {
        const slot sl = static_cast<std::size_t>(k - 1) < s.ahead.size()
                            ? s.ahead[static_cast<std::size_t>(k - 1)]
                            : local_slot((s.last + k) * 3600);
        total += ser.predict(m, s.last + k, sl, k);
        if (total >= quota) return (s.last + k) * 3600;
    }
    return 0;
}

void forecaster::path(direction d, int n, std::vector<value>& out) const {
    out.clear();
    const state& s = *st_;
    const series& ser = s.dirs[static_cast<int>(d)];
    if (ser.count == 0 || s.last == none) return;
    const int r = static_cast<int>(s.last % path_ring);
    const bool kept = ser.path_origin[r] == s.last;
    for (int k = 1; k <= n; ++k) {
        if (kept && k <= path_leads) {
            out.push_back(ser.path_given[r][k - 1]);  // as given, and scored when its hour comes
            continue;
        }
        const slot sl = static_cast<std::size_t>(k - 1) < s.ahead.size()
                            ? s.ahead[static_cast<std::size_t>(k - 1)]
                            : local_slot((s.last + k) * 3600);
        const method m = ser.chosen[k == 1 ? 0 : 1];
        out.push_back(k == 1 ? now_.next_hour[static_cast<int>(d)]
                             : ser.lead_value(k, m, ser.predict(m, s.last + k, sl, k)));
    }
}

forecasts forecast_all(const settings& s, const hour_record* hours, std::size_t n) {
    forecaster f(s);
    for (std::size_t i = 0; i < n; ++i) f.add(hours[i]);
    return f.current();
}

int format_forecast_line(char* buf, std::size_t cap, const forecasts& f, horizon h, direction d) {
    char when[32];
    format_utc(when, sizeof when, f.made_at);
    const int di = static_cast<int>(d);
    if (h == horizon::quota) {
        const value& q = f.quota;
        char t[5][32];
        const double v[5] = {q.point, q.lo80, q.hi80, q.lo95, q.hi95};
        for (int i = 0; i < 5; ++i) {
            if (v[i] > 0)
                format_utc(t[i], sizeof t[i], static_cast<std::int64_t>(v[i]));
            else
                std::snprintf(t[i], sizeof t[i], "not-before-period-end");
        }
        return std::snprintf(buf, cap, "%s quota %s %s %s %s %s %s %s", when, direction_name(d),
                             t[0], t[1], t[2], t[3], t[4], method_name(q.chosen));
    }
    const value& v = h == horizon::next_hour  ? f.next_hour[di]
                     : h == horizon::next_day ? f.next_day[di]
                                              : f.period[di];
    return std::snprintf(buf, cap, "%s %s %s %.0f %.0f %.0f %.0f %.0f %s%s", when, horizon_name(h),
                         direction_name(d), v.point, v.lo80, v.hi80, v.lo95, v.hi95,
                         method_name(v.chosen), f.simple ? " simple" : "");
}

namespace {

// The fields written by snprintf rather than strftime, whose locale machinery (eras, alternative
// digits) would take 14 KB of a static router build for this one fixed format.
void local_text(char* buf, std::size_t cap, std::int64_t t) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int n = std::snprintf(buf, cap, "%04lld-%02d-%02d %02d:%02d",
                                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min);
    if (n < 0 || static_cast<std::size_t>(n) >= cap) std::snprintf(buf, cap, "?");
}

}  // namespace

int format_bytes(char* buf, std::size_t cap, double bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    int u = 0;
    while (bytes >= 999.5 && u < 5) {
        bytes /= 1000;
        ++u;
    }
    return std::snprintf(buf, cap, u ? "%.3g %s" : "%.0f %s", bytes, units[u]);
}

int format_console_line(char* buf, std::size_t cap, const forecasts& f, const settings& s) {
    if (!f.valid) return std::snprintf(buf, cap, "forecast: no hours yet");
    char at[32], h1[16], h1lo[16], h1hi[16], d1[16], d1lo[16], d1hi[16], pe[16], so[16], end[32];
    local_text(at, sizeof at, f.made_at);
    const int sum = static_cast<int>(direction::sum);
    format_bytes(h1, sizeof h1, f.next_hour[sum].point);
    format_bytes(h1lo, sizeof h1lo, f.next_hour[sum].lo80);
    format_bytes(h1hi, sizeof h1hi, f.next_hour[sum].hi80);
    format_bytes(d1, sizeof d1, f.next_day[sum].point);
    format_bytes(d1lo, sizeof d1lo, f.next_day[sum].lo80);
    format_bytes(d1hi, sizeof d1hi, f.next_day[sum].hi80);
    format_bytes(pe, sizeof pe, f.period[sum].point);
    format_bytes(so, sizeof so, f.period_so_far[sum]);
    local_text(end, sizeof end, f.period_end);
    int n = std::snprintf(buf, cap,
                          "forecast at %s: next hour %s (80 %%: %s to %s, %s), next 24 h %s (%s to "
                          "%s, %s), period to %s %s (%s so far, %s)",
                          at, h1, h1lo, h1hi, method_name(f.next_hour[sum].chosen), d1, d1lo, d1hi,
                          method_name(f.next_day[sum].chosen), end, pe, so,
                          method_name(f.period[sum].chosen));
    if (s.quota && n >= 0 && static_cast<std::size_t>(n) < cap) {
        char q[32];
        if (f.quota.reached) local_text(q, sizeof q, static_cast<std::int64_t>(f.quota.point));
        n += std::snprintf(buf + n, cap - static_cast<std::size_t>(n), ", quota %s reached %s%s",
                           direction_name(s.quota_direction), f.quota.reached ? "around " : "",
                           f.quota.reached ? q : "not before the period ends");
    }
    if (f.simple && n >= 0 && static_cast<std::size_t>(n) < cap)
        n += std::snprintf(buf + n, cap - static_cast<std::size_t>(n),
                           " [under two weeks of history: simpler methods]");
    return n;
}

}  // namespace trafcast::forecast
