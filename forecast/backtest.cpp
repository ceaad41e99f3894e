// backtest.cpp: the rolling-origin backtest: the forecaster fed one hour at a time, each of its
// forecasts scored once the hours it was about have been seen.
#include "forecast/backtest.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace trafcast::forecast {

namespace {

double bytes_of(const hour_record& h, direction d) {
    const double up = static_cast<double>(h.up), down = static_cast<double>(h.down);
    return d == direction::up ? up : d == direction::down ? down : up + down;
}

// Local midnight `days` days after local midnight of day `day` of the month holding t's.
std::int64_t local_day(int year, int month, int day, int days) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = month;
    tm.tm_mday = day + days;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

struct checkpoint {
    std::int64_t at;  // the moment the projection is made (an hour's end)
    std::int64_t end;
    double total;             // the period's real total
    std::int64_t quota_hour;  // the start of the hour its running total reached 90 %
    int which;                // day 7, 14, 21 as 0, 1, 2
    std::int64_t begin;
};

}  // namespace

backtest_result backtest(const settings& s, const std::vector<hour_record>& hours, direction d,
                         bool every_start) {
    backtest_result r;
    r.hours = hours.size();
    if (hours.empty()) return r;
    const std::int64_t first = hours.front().start / 3600, last = hours.back().start / 3600;
    const auto span = static_cast<std::size_t>(last - first + 1);
    // The values by hour (NaN: no value), and the bytes counted.
    std::vector<double> val(span, std::nan("")), raw(span, 0);
    std::vector<char> seen(span, 0);
    for (const hour_record& h : hours) {
        const auto i = static_cast<std::size_t>(h.start / 3600 - first);
        raw[i] = bytes_of(h, d);
        seen[i] = 1;
        if (h.seconds >= 900) val[i] = raw[i] * 3600.0 / h.seconds;
    }
    // The periods wholly inside the history, all hours there, and their checkpoints.
    std::vector<checkpoint> checks;
    const auto t0 = static_cast<std::time_t>(first * 3600);
    std::tm tm{};
    localtime_r(&t0, &tm);
    for (int start = 1; start <= 28; ++start) {
        if (!every_start && start != s.period_start) continue;
        for (int m = tm.tm_mon - 1;; ++m) {
            const std::int64_t b = local_day(tm.tm_year, m, start, 0);
            const std::int64_t e = local_day(tm.tm_year, m + 1, start, 0);
            if (e > (last + 1) * 3600) break;
            if (b < first * 3600) continue;
            double total = 0;
            bool whole = true;
            for (std::int64_t t = b / 3600; t < e / 3600; ++t)
                whole = whole && seen[static_cast<std::size_t>(t - first)],
                total += raw[static_cast<std::size_t>(t - first)];
            if (!whole || total <= 0) continue;
            std::int64_t qh = 0;
            double cum = 0;
            for (std::int64_t t = b / 3600; t < e / 3600 && !qh; ++t) {
                cum += raw[static_cast<std::size_t>(t - first)];
                if (cum >= 0.9 * total) qh = t * 3600;
            }
            for (int w = 0; w < 3; ++w)
                checks.push_back(
                    {local_day(tm.tm_year, m, start, 7 * (w + 1)), e, total, qh, w, b});
        }
    }
    std::sort(checks.begin(), checks.end(),
              [](const checkpoint& a, const checkpoint& b) { return a.at < b.at; });
    std::size_t next_check = 0;

    // Each origin's forecasts, kept until their hours have been seen.
    struct made {
        double point, lo80, hi80, lo95, hi95, naive, seasonal;
    };
    std::vector<made> hour_ahead(span), day_ahead(span);
    std::vector<char> made_at(span, 0);
    forecaster f(s);
    const int di = static_cast<int>(d);
    r.scored_from = (first + 336) * 3600;
    for (const hour_record& h : hours) {
        f.add(h);
        const forecasts& now = f.current();
        const auto i = static_cast<std::size_t>(h.start / 3600 - first);
        auto keep = [&](const value& v, int at) {
            return made{v.point,
                        v.lo80,
                        v.hi80,
                        v.lo95,
                        v.hi95,
                        now.candidates[di][at][0],
                        now.candidates[di][at][1]};
        };
        hour_ahead[i] = keep(now.next_hour[di], 0);
        day_ahead[i] = keep(now.next_day[di], 1);
        made_at[i] = 1;
        while (next_check < checks.size() && checks[next_check].at < now.made_at) ++next_check;
        for (; next_check < checks.size() && checks[next_check].at == now.made_at; ++next_check) {
            const checkpoint& c = checks[next_check];
            double so_far = 0;
            for (std::int64_t t = c.begin / 3600; t < now.made_at / 3600; ++t)
                so_far += raw[static_cast<std::size_t>(t - first)];
            const int remaining = static_cast<int>((c.end - now.made_at) / 3600);
            const double projected = so_far + f.projection(d, remaining);
            r.period_error[c.which].push_back(std::fabs(projected - c.total) / c.total);
            if (c.quota_hour >= now.made_at) {
                std::int64_t q = f.quota_hour(d, so_far, 0.9 * c.total, remaining);
                if (!q) q = c.end;
                r.quota_error_hours[c.which].push_back(
                    std::fabs(static_cast<double>(q - c.quota_hour)) / 3600.0);
            }
        }
    }
    auto score = [&](backtest_horizon& out, const std::vector<made>& fc, std::size_t n) {
        for (std::size_t o = 336; o + n < span; ++o) {
            if (!made_at[o]) continue;
            double actual = 0;
            bool whole = true;
            for (std::size_t t = o + 1; t <= o + n && whole; ++t) {
                whole = !std::isnan(val[t]);
                actual += whole ? val[t] : 0;
            }
            if (!whole) continue;
            const made& m = fc[o];
            out.chosen += std::fabs(actual - m.point);
            out.naive += std::fabs(actual - m.naive);
            out.seasonal += std::fabs(actual - m.seasonal);
            out.actual += actual;
            out.hits80 += actual >= m.lo80 && actual <= m.hi80;
            out.hits95 += actual >= m.lo95 && actual <= m.hi95;
            ++out.origins;
        }
    };
    score(r.next_hour, hour_ahead, 1);
    score(r.next_day, day_ahead, 24);
    return r;
}

}  // namespace trafcast::forecast
