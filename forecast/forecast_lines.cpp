// forecast_lines.cpp: the forecasts as people and scripts read them: the lines of forecast.txt
// with their header, and the console line of an hour close.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include "forecast/forecast.h"

namespace trafcast::forecast {

namespace {

// The fields written by snprintf rather than strftime, whose locale machinery (eras, alternative
// digits) would take 14 KB of a static router build for this one fixed format.
void local_text(char* buf, std::size_t cap, std::int64_t t) {
    // The text is in the zone of TZ, unlike format_utc, which the lines of forecast.txt use.
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const int n = std::snprintf(buf, cap, "%04lld-%02d-%02d %02d:%02d",
                                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min);
    // A failed or cut-off date is replaced whole by "?", so a reader doesn't take half a date for
    // a real one.
    if (n < 0 || static_cast<std::size_t>(n) >= cap) std::snprintf(buf, cap, "?");
}

// Appends to buf (holding n of cap bytes) as snprintf would; n stays what snprintf returns.
template <class... Args>
void append(char* buf, std::size_t cap, int& n, const char* format, Args... args) {
    // A negative n is an earlier snprintf failure. It is kept through later calls, so the caller
    // can test once at the end.
    if (n < 0) return;
    // n counts the text wanted, so it can pass cap. With cap 10 and n 14, at is 10 and the size
    // given is 0: nothing is written, yet 5 more characters still make n 19.
    const std::size_t at = static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap;
    const int more = std::snprintf(buf + at, cap - at, format, args...);
    n = more < 0 ? more : n + more;
}

// The quota horizon falls through to the period's value, so callers after the quota's dates must
// read f.quota themselves.
const value& value_of(const forecasts& f, horizon h, int d) {
    return h == horizon::next_hour  ? f.next_hour[d]
           : h == horizon::next_day ? f.next_day[d]
                                    : f.period[d];
}

}  // namespace

// The quota shares index 2 with the period, as its date is read off the period's path.
int learning_needed(horizon h) {
    return learning_days[h == horizon::next_hour ? 0 : h == horizon::next_day ? 1 : 2];
}

// days_seen is counted on the sum, so the three directions leave learning together. Having exactly
// the days needed counts as ready.
bool learning(const forecasts& f, horizon h) {
    return f.days_seen < learning_needed(h);
}

// With 3 days seen, the next 24 hours give "learning-3-of-7-days". The hyphens keep it one field
// for scripts that split a line at spaces.
int format_state(char* buf, std::size_t cap, const forecasts& f, horizon h) {
    if (!learning(f, h)) return std::snprintf(buf, cap, "ready");
    return std::snprintf(buf, cap, "learning-%d-of-%d-days", f.days_seen, learning_needed(h));
}

const char* const forecast_file_header =
    "# made_at horizon direction point lo80 hi80 lo95 hi95 method state\n"
    "# made_at quota_used direction used_bytes quota_bytes used_percent left_bytes days_left\n";

// For the quota horizon d supplies just the name printed, while the dates come from f.quota. The
// caller has to pass the settings' quota_direction for the two to agree.
int format_forecast_line(char* buf, std::size_t cap, const forecasts& f, horizon h,
                         forecast_direction d) {
    char when[32], state[40];
    format_utc(when, sizeof when, f.made_at);
    format_state(state, sizeof state, f, h);
    if (h == horizon::quota) {
        const value& q = f.quota;
        char t[5][32];
        // The order follows the columns named in forecast_file_header. Scripts read by position,
        // so both must change together.
        const double v[5] = {q.point, q.lo80, q.hi80, q.lo95, q.hi95};
        for (int i = 0; i < 5; ++i) {
            // Each of the five is tested alone, so one line can mix times and words: a lo80 within
            // the period beside a point of 0, which prints as not-before-period-end.
            if (v[i] > 0)
                format_utc(t[i], sizeof t[i], static_cast<std::int64_t>(v[i]));
            else
                std::snprintf(t[i], sizeof t[i], "not-before-period-end");
        }
        return std::snprintf(buf, cap, "%s quota %s %s %s %s %s %s %s %s", when, direction_name(d),
                             t[0], t[1], t[2], t[3], t[4], method_name(q.chosen), state);
    }
    const value& v = value_of(f, h, static_cast<int>(d));
    return std::snprintf(buf, cap, "%s %s %s %.0f %.0f %.0f %.0f %.0f %s %s", when, horizon_name(h),
                         direction_name(d), v.point, v.lo80, v.hi80, v.lo95, v.hi95,
                         method_name(v.chosen), state);
}

// Works from the counted bytes and the period's bounds alone, so it doesn't depend on any
// forecast. With 250 GB used of 200 GB, percent is 125, left stays at 0 and passed is true.
quota_progress progress_of(const forecasts& f, const forecast_settings& s) {
    quota_progress p;
    p.quota = static_cast<double>(s.quota);
    p.used = f.period_so_far[static_cast<int>(s.quota_direction)];
    // A quota of 0 means none is set: the test avoids a division by zero, and the one for passed
    // keeps 0 used of 0 from counting as reached.
    p.percent = p.quota > 0 ? 100 * p.used / p.quota : 0;
    p.left = p.used < p.quota ? p.quota - p.used : 0;
    // Measured from the last closed hour rather than the clock, in days of 86400 seconds, so 36
    // hours give 1.5.
    p.days_left = static_cast<double>(f.period_end - f.made_at) / 86400;
    p.passed = p.quota > 0 && p.used >= p.quota;
    return p;
}

int format_quota_used_line(char* buf, std::size_t cap, const forecasts& f,
                           const forecast_settings& s) {
    char when[32];
    format_utc(when, sizeof when, f.made_at);
    const quota_progress p = progress_of(f, s);
    return std::snprintf(buf, cap, "%s quota_used %s %.0f %.0f %.1f %.0f %.1f", when,
                         direction_name(s.quota_direction), p.used, p.quota, p.percent, p.left,
                         p.days_left);
}

void format_forecast_lines(std::string& out, const forecasts& f, const forecast_settings& s) {
    char line[256];
    auto put = [&](int n) {
        // Nothing is added after a failed snprintf, not even the newline, so no blank line gets
        // into the file.
        if (n <= 0) return;
        // snprintf returns the length it wanted, which can exceed what line holds. The limit stops
        // the append from reading past the buffer, and a cut line still gets its newline.
        out.append(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
        out += '\n';
    };
    for (horizon h : {horizon::next_hour, horizon::next_day, horizon::period})
        for (forecast_direction d :
             {forecast_direction::up, forecast_direction::down, forecast_direction::sum})
            put(format_forecast_line(line, sizeof line, f, h, d));
    if (!s.quota) return;
    put(format_forecast_line(line, sizeof line, f, horizon::quota, s.quota_direction));
    put(format_quota_used_line(line, sizeof line, f, s));
}

int format_bytes(char* buf, std::size_t cap, double bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    int u = 0;
    // The limit is 999.5 rather than 1000 because three digits would round 999.7 up to 1000. So
    // 999700 bytes become 999.7 kB, then 0.9997 MB, printed as "1 MB".
    while (bytes >= 999.5 && u < 5) {
        bytes /= 1000;
        ++u;
    }
    return std::snprintf(buf, cap, u ? "%.3g %s" : "%.0f %s", bytes, units[u]);
}

int format_quota_text(char* buf, std::size_t cap, const forecasts& f, const forecast_settings& s) {
    const quota_progress p = progress_of(f, s);
    char used[16], quota[16], left[16], a[32], b[32], c[32];
    format_bytes(used, sizeof used, p.used);
    format_bytes(quota, sizeof quota, p.quota);
    format_bytes(left, sizeof left, p.left);
    int n =
        std::snprintf(buf, cap, "quota %s %.1f %% used (%s of %s, %s left, %.1f days left), ",
                      direction_name(s.quota_direction), p.percent, used, quota, left, p.days_left);
    const value& q = f.quota;
    // Tested first because a quota already passed has a known hour, to be told as a fact and not
    // as a range.
    if (p.passed) {
        local_text(a, sizeof a, static_cast<std::int64_t>(q.point));
        append(buf, cap, n, "reached at %s", a);
    } else if (!q.reached) {
        append(buf, cap, n, "not before the period ends");
    } else if (q.point > 0) {
        local_text(a, sizeof a, static_cast<std::int64_t>(q.point));
        local_text(b, sizeof b, static_cast<std::int64_t>(q.lo80));
        // An upper end of 0 means the slow side of the range doesn't reach the quota in the
        // period, so words replace what would print as a date in 1970.
        if (q.hi80 > 0)
            local_text(c, sizeof c, static_cast<std::int64_t>(q.hi80));
        else
            std::snprintf(c, sizeof c, "after the period ends");
        append(buf, cap, n, "reached around %s (80 %%: %s to %s)", a, b, c);
    } else {
        // Here reached is true but the point is 0: the expected path stays under the quota and the
        // upper 80 % bound alone gets there, so lo80 is the one date to give.
        local_text(b, sizeof b, static_cast<std::int64_t>(q.lo80));
        append(buf, cap, n, "reached after the period ends at this rate, possibly from %s (80 %%)",
               b);
    }
    if (learning(f, horizon::quota))
        append(buf, cap, n, ", learning (%d of %d days)", f.days_seen,
               learning_needed(horizon::quota));
    return n;
}

int format_console_line(char* buf, std::size_t cap, const forecasts& f,
                        const forecast_settings& s) {
    // Before the first hour made_at and period_end are still 0 and would print as dates in 1970.
    if (!f.valid) return std::snprintf(buf, cap, "forecast: no hours yet");
    char at[32], end[32], so[16];
    local_text(at, sizeof at, f.made_at);
    local_text(end, sizeof end, f.period_end);
    const int sum = static_cast<int>(forecast_direction::sum);
    format_bytes(so, sizeof so, f.period_so_far[sum]);
    int n = std::snprintf(buf, cap, "forecast at %s: ", at);
    // The last name ends in a space because the period's end date is printed straight after it.
    const struct {
        horizon h;
        const char* name;
    } shown[] = {{horizon::next_hour, "next hour"},
                 {horizon::next_day, "next 24 h"},
                 {horizon::period, "period to "}};
    for (const auto& sh : shown) {
        const value& v = value_of(f, sh.h, sum);
        char point[16], lo[16], hi[16];
        format_bytes(point, sizeof point, v.point);
        format_bytes(lo, sizeof lo, v.lo80);
        format_bytes(hi, sizeof hi, v.hi80);
        // The "80 %: " label is given once, at the first range, and holds for the later ones too.
        // It is passed as an argument, not as part of the format, so its percent sign isn't
        // doubled.
        append(buf, cap, n, "%s%s%s %s (%s%s to %s, %s", sh.h == horizon::next_hour ? "" : ", ",
               sh.name, sh.h == horizon::period ? end : "", point,
               sh.h == horizon::next_hour ? "80 %: " : "", lo, hi, method_name(v.chosen));
        if (learning(f, sh.h))
            append(buf, cap, n, ", learning (%d of %d days)", f.days_seen, learning_needed(sh.h));
        // The other two formats have no place for so; printf-style functions evaluate and ignore
        // surplus arguments.
        append(buf, cap, n, sh.h == horizon::period ? "; %s so far)" : ")", so);
    }
    if (s.quota) {
        // A longer quota text would be cut to fit q, and n then counts the cut text.
        char q[320];
        format_quota_text(q, sizeof q, f, s);
        append(buf, cap, n, ", %s", q);
    }
    return n;
}

}  // namespace trafcast::forecast
