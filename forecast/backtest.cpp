// backtest.cpp: the rolling-origin backtest: the forecaster fed one hour at a time, each of its
// forecasts scored once the hours it was about have been seen.
#include "forecast/backtest.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace trafcast::forecast {

namespace {

// Each count becomes a double before the two are added, so the sum can't wrap as an integer. A
// direction that is neither up nor down gets both.
double bytes_of(const hour_record& h, forecast_direction d) {
    const double up = static_cast<double>(h.up), down = static_cast<double>(h.down);
    return d == forecast_direction::up ? up : d == forecast_direction::down ? down : up + down;
}

// Local midnight `days` days after local midnight of day `day` of the month holding t's.
std::int64_t local_day(int year, int month, int day, int days) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = month;
    // mktime normalises days past the month's end and months outside 0 to 11. Day 15 plus 20 is
    // day 35, which after a 31-day month is the 4th of the next.
    tm.tm_mday = day + days;
    // With -1 mktime works out itself whether summer time holds on that date. Adding days times
    // 86400 seconds would miss midnight across a clock change.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// A billing period wholly inside the history, with its real total and the hour its running
// total reached 90 % of it, and the quota date the backtest showed for it the day before.
struct period {
    std::int64_t begin, end;
    double total;
    std::int64_t quota_hour;
    std::int64_t shown = 0;  // 0: not before the period ends
    // -1 until a first date is shown for this period. It keeps "nothing shown yet" apart from
    // shown = 0, which is itself an answer.
    std::int64_t shown_day = -1;
};

// The end of day `day` of a period (local midnight), where its forecasts are checked.
struct checkpoint {
    std::int64_t at;
    // An index into scored::periods, not a pointer, because that vector still grows while
    // checkpoints are being added.
    std::size_t period;
    int day;
};

}  // namespace

namespace {

// One direction's part of a backtest: its values, its periods' checkpoints, its forecasts.
struct scored {
    forecast_direction d = forecast_direction::sum;
    backtest_result* r = nullptr;
    std::vector<double> val, raw;  // the values by hour (NaN: no value), and the bytes counted
    std::vector<period> periods;
    std::vector<checkpoint> checks;
    // Only moves forward, which is why checks must be sorted by time before the run.
    std::size_t next_check = 0;
    struct made {
        double point, lo80, hi80, lo95, hi95, naive, seasonal;
    };
    std::vector<made> hour_ahead, day_ahead;  // each origin's, kept until its hours are seen
    struct bounds {
        double lo80, hi80, lo95, hi95;
    };
    std::vector<bounds> leads;  // the path's at backtest_leads, backtest_lead_count per origin
};

// The periods wholly inside the history, all hours there, and their checkpoints.
void find_checkpoints(scored& sc, const std::vector<char>& seen, std::int64_t first,
                      std::int64_t last, const forecast_settings& s, bool every_start) {
    const auto t0 = static_cast<std::time_t>(first * 3600);
    std::tm tm{};
    localtime_r(&t0, &tm);
    // Start days stop at 28 so that each month has the day.
    for (int start = 1; start <= 28; ++start) {
        if (!every_start && start != s.period_start) continue;
        // m may run past 11 into later years, which local_day allows. The loop ends at the first
        // period that reaches beyond the last hour's end.
        for (int m = tm.tm_mon - 1;; ++m) {
            const std::int64_t b = local_day(tm.tm_year, m, start, 0);
            const std::int64_t e = local_day(tm.tm_year, m + 1, start, 0);
            if (e > (last + 1) * 3600) break;
            if (b < first * 3600) continue;
            double total = 0;
            bool whole = true;
            for (std::int64_t t = b / 3600; t < e / 3600; ++t)
                whole = whole && seen[static_cast<std::size_t>(t - first)],
                total += sc.raw[static_cast<std::size_t>(t - first)];
            // One hour without a record drops the period, as its real total would be unknown. A
            // total of 0 is dropped too, since errors are later divided by it.
            if (!whole || total <= 0) continue;
            std::int64_t qh = 0;
            double cum = 0;
            // With hours of 50, 30 and 20 bytes the total is 100 and the running sum 50, 80, 100,
            // so the third hour is the first at 90 or more and its start is kept. 0 means not
            // found yet.
            for (std::int64_t t = b / 3600; t < e / 3600 && !qh; ++t) {
                cum += sc.raw[static_cast<std::size_t>(t - first)];
                if (cum >= 0.9 * total) qh = t * 3600;
            }
            sc.periods.push_back({b, e, total, qh});
            for (int day = 1;; ++day) {
                const std::int64_t at = local_day(tm.tm_year, m, start, day);
                // The period's own end is no checkpoint: nothing would be left to project.
                if (at >= e) break;
                sc.checks.push_back({at, sc.periods.size() - 1, day});
            }
        }
    }
    // With several start days the periods overlap, so their checkpoints are not in time order as
    // they are added.
    std::sort(sc.checks.begin(), sc.checks.end(),
              [](const checkpoint& x, const checkpoint& y) { return x.at < y.at; });
}

// Runs the forecaster once over the hours and scores each of the n directions.
void run_backtest(const forecast_settings& s, const std::vector<hour_record>& hours,
                  bool every_start, scored* dirs, int n) {
    // Done before the check for an empty history, so the caller then gets zeroed results and not
    // old ones.
    for (int k = 0; k < n; ++k) *dirs[k].r = backtest_result{};
    if (hours.empty()) return;
    // The hours must be in ascending order of start: the first and last records fix the size and
    // the offset of the arrays indexed below.
    const std::int64_t first = hours.front().start / 3600, last = hours.back().start / 3600;
    const auto span = static_cast<std::size_t>(last - first + 1);
    std::vector<char> seen(span, 0), made_at(span, 0);
    for (int k = 0; k < n; ++k) {
        scored& sc = dirs[k];
        sc.r->hours = hours.size();
        sc.r->scored_from = (first + 336) * 3600;
        sc.val.assign(span, std::nan(""));
        sc.raw.assign(span, 0);
        sc.hour_ahead.resize(span);
        sc.day_ahead.resize(span);
        sc.leads.resize(span * backtest_lead_count);
        for (const hour_record& h : hours) {
            const auto i = static_cast<std::size_t>(h.start / 3600 - first);
            sc.raw[i] = bytes_of(h, sc.d);
            seen[i] = 1;
            // Scaled to a full hour: 10 MB seen in 1800 s count as 20 MB. A shorter hour stays NaN
            // and spoils each window it falls in, while its bytes still count in raw for the
            // period totals.
            if (h.seconds >= 900) sc.val[i] = sc.raw[i] * 3600.0 / h.seconds;
        }
        find_checkpoints(sc, seen, first, last, s, every_start);
    }

    forecaster f(s);
    std::vector<value> path;
    for (const hour_record& h : hours) {
        // The forecaster has been given nothing later than h when its forecasts are read, so they
        // can't draw on the hours they are scored against.
        f.add(h);
        const forecasts& now = f.current();
        const auto i = static_cast<std::size_t>(h.start / 3600 - first);
        made_at[i] = 1;
        for (int k = 0; k < n; ++k) {
            scored& sc = dirs[k];
            const int di = static_cast<int>(sc.d);
            // `at` picks the horizon of the candidates, 0 for the next hour and 1 for the next
            // day. The last index is the method: 0 naive, 1 seasonal-day. The values are copied
            // because the next add makes new forecasts.
            auto keep = [&](const value& v, int at) {
                return scored::made{v.point,
                                    v.lo80,
                                    v.hi80,
                                    v.lo95,
                                    v.hi95,
                                    now.candidates[di][at][0],
                                    now.candidates[di][at][1]};
            };
            sc.hour_ahead[i] = keep(now.next_hour[di], 0);
            sc.day_ahead[i] = keep(now.next_day[di], 1);
            f.path(sc.d, backtest_leads[backtest_lead_count - 1], path);
            for (int l = 0; l < backtest_lead_count && !path.empty(); ++l) {
                // Element 0 of the path is one hour ahead, so lead 24 is element 23.
                const value& v = path[static_cast<std::size_t>(backtest_leads[l] - 1)];
                sc.leads[i * backtest_lead_count + static_cast<std::size_t>(l)] = {v.lo80, v.hi80,
                                                                                   v.lo95, v.hi95};
            }
            // Checkpoints that no added hour ended at exactly are passed over. Otherwise the
            // cursor would stay on the first of them and the later ones would never be reached.
            while (sc.next_check < sc.checks.size() && sc.checks[sc.next_check].at < now.made_at)
                ++sc.next_check;
            for (; sc.next_check < sc.checks.size() && sc.checks[sc.next_check].at == now.made_at;
                 ++sc.next_check) {
                const checkpoint& c = sc.checks[sc.next_check];
                period& p = sc.periods[c.period];
                // Summed from the bytes counted, not the scaled values, to match how the period's
                // total was made.
                double so_far = 0;
                for (std::int64_t t = p.begin / 3600; t < now.made_at / 3600; ++t)
                    so_far += sc.raw[static_cast<std::size_t>(t - first)];
                const int remaining = static_cast<int>((p.end - now.made_at) / 3600);
                // Days 7, 14 and 21 give 0, 1 and 2, and other days -1. Day 28 is a multiple of 7
                // too, but there is no fourth slot for it.
                const int w = c.day % 7 == 0 && c.day <= 21 ? c.day / 7 - 1 : -1;
                if (w >= 0) {
                    const value rest = f.rest_of_period(sc.d, remaining);
                    const double total = so_far + rest.point;
                    // With 40 so far, 70 projected for the rest and a real total of 100, the error
                    // is |110 - 100| / 100 = 0.1. The bounds below are shifted by so_far in the
                    // same way.
                    sc.r->period_error[w].push_back(std::fabs(total - p.total) / p.total);
                    sc.r->period_hits80[w] +=
                        p.total >= so_far + rest.lo80 && p.total <= so_far + rest.hi80;
                    sc.r->period_hits95[w] +=
                        p.total >= so_far + rest.lo95 && p.total <= so_far + rest.hi95;
                }
                // quota_hour is the start of an hour, so if it lies before made_at that hour is
                // already in so_far. If the two are equal, the crossing is in the hour to come and
                // is still forecast.
                if (p.quota_hour < now.made_at) continue;  // reached already
                const value q = f.quota_dates(sc.d, so_far, 0.9 * p.total, remaining);
                // The first date of a period is taken as forecast. After that the previous one
                // stands while the new range holds it, the rule make_forecasts uses for the date
                // it shows.
                const std::int64_t shown =
                    p.shown_day < 0
                        ? (q.reached && q.point > 0 ? static_cast<std::int64_t>(q.point) : 0)
                        : steady_quota_date(p.shown, q);
                const std::int64_t at = shown ? shown : p.end;
                if (w >= 0)
                    sc.r->quota_error_hours[w].push_back(
                        std::fabs(static_cast<double>(at - p.quota_hour)) / 3600.0);
                // Only two days in a row are compared. A change to or from "not before the period
                // ends" is measured from the period's end, and a shift of exactly 86400 s is not a
                // move.
                if (c.day >= 8 && p.shown_day == c.day - 1) {
                    const std::int64_t before = p.shown ? p.shown : p.end;
                    ++sc.r->quota_days;
                    sc.r->quota_moves += std::llabs(at - before) > 86400;
                }
                p.shown = shown;
                p.shown_day = c.day;
            }
        }
    }
    for (int k = 0; k < n; ++k) {
        scored& sc = dirs[k];
        auto score = [&](backtest_horizon& out, const std::vector<scored::made>& fc,
                         std::size_t hours_ahead) {
            // The whole window must lie inside the history: the next hour needs at least 338 hours
            // of span, the next day 361.
            for (std::size_t o = 336; o + hours_ahead < span; ++o) {
                if (!made_at[o]) continue;
                double actual = 0;
                bool whole = true;
                for (std::size_t t = o + 1; t <= o + hours_ahead && whole; ++t) {
                    whole = !std::isnan(sc.val[t]);
                    actual += whole ? sc.val[t] : 0;
                }
                // The origin is dropped for the three methods alike, so their error sums cover the
                // same origins and can be divided by one another.
                if (!whole) continue;
                const scored::made& m = fc[o];
                out.chosen += std::fabs(actual - m.point);
                out.naive += std::fabs(actual - m.naive);
                out.seasonal += std::fabs(actual - m.seasonal);
                out.actual += actual;
                out.hits80 += actual >= m.lo80 && actual <= m.hi80;
                out.hits95 += actual >= m.lo95 && actual <= m.hi95;
                ++out.origins;
            }
        };
        score(sc.r->next_hour, sc.hour_ahead, 1);
        score(sc.r->next_day, sc.day_ahead, 24);
        for (int l = 0; l < backtest_lead_count; ++l) {
            const auto ahead = static_cast<std::size_t>(backtest_leads[l]);
            backtest_lead& out = sc.r->leads[l];
            for (std::size_t o = 336; o + ahead < span; ++o) {
                // A single hour is scored here, not a sum: origin 336 with lead 6 looks at hour
                // 342 alone, and gaps between the two don't matter.
                const double actual = sc.val[o + ahead];
                if (!made_at[o] || std::isnan(actual)) continue;
                const scored::bounds& b =
                    sc.leads[o * backtest_lead_count + static_cast<std::size_t>(l)];
                out.hits80 += actual >= b.lo80 && actual <= b.hi80;
                out.hits95 += actual >= b.lo95 && actual <= b.hi95;
                ++out.origins;
            }
        }
    }
}

}  // namespace

backtest_result backtest(const forecast_settings& s, const std::vector<hour_record>& hours,
                         forecast_direction d, bool every_start) {
    backtest_result r;
    scored one;
    one.d = d;
    one.r = &r;
    run_backtest(s, hours, every_start, &one, 1);
    return r;
}

void backtest(const forecast_settings& s, const std::vector<hour_record>& hours, bool every_start,
              backtest_result (&out)[direction_count]) {
    scored dirs[direction_count];
    for (int d = 0; d < direction_count; ++d) {
        // The enum's values serve as indexes from 0 to direction_count - 1, here and in the
        // forecasts' arrays.
        dirs[d].d = static_cast<forecast_direction>(d);
        dirs[d].r = &out[d];
    }
    run_backtest(s, hours, every_start, dirs, direction_count);
}

namespace {

void append_ratio(std::string& out, double num, double den, bool any) {
    char buf[16];
    // Both branches write a space and at least seven characters, which keeps the columns under the
    // header.
    if (any && den > 0 && std::isfinite(num / den))
        std::snprintf(buf, sizeof buf, " %7.3f", num / den);
    else
        std::snprintf(buf, sizeof buf, " %7s", "-");
    out += buf;
}

}  // namespace

std::string format_score_table(const backtest_result& r, forecast_direction d) {
    std::string out;
    char line[160], from[32];
    format_utc(from, sizeof from, r.scored_from);
    std::snprintf(line, sizeof line, "backtest of %s: %" PRIu64 " hours, origins from %s\n",
                  direction_name(d), r.hours, from);
    out += line;
    std::snprintf(line, sizeof line, "%-10s %-13s %8s %7s %7s %7s %7s %7s\n", "horizon", "method",
                  "origins", "rel_n", "rel_s", "wape", "cov80", "cov95");
    out += line;
    const backtest_horizon* rows[2] = {&r.next_hour, &r.next_day};
    for (int h = 0; h < 2; ++h) {
        const backtest_horizon& b = *rows[h];
        const bool any = b.origins > 0;
        const double n = static_cast<double>(b.origins);
        const double e[3] = {b.chosen, b.naive, b.seasonal};
        const char* methods[3] = {"chosen", "naive", "seasonal-day"};
        for (int m = 0; m < 3; ++m) {
            std::snprintf(line, sizeof line, "%-10s %-13s %8" PRIu64, h ? "next_24h" : "next_hour",
                          methods[m], b.origins);
            out += line;
            // Sums stand in for means, as the origins are the same. Errors of 30 chosen, 40 naive
            // and 60 seasonal on an actual 200 give the chosen row 0.750, 0.500 and 0.150, and
            // naive's own rel_n is 1.000.
            append_ratio(out, e[m], b.naive, any);
            append_ratio(out, e[m], b.seasonal, any);
            append_ratio(out, e[m], b.actual, any);
            // Hits are counted for the chosen method alone. The zero denominator makes the other
            // rows print "-".
            append_ratio(out, m == 0 ? b.hits80 : 0, m == 0 ? n : 0, any);
            append_ratio(out, m == 0 ? b.hits95 : 0, m == 0 ? n : 0, any);
            out += '\n';
        }
    }
    return out;
}

}  // namespace trafcast::forecast
