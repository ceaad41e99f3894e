// forecast.h: forecasts of hourly traffic (the next hour, the next 24 hours, the billing period
// and the quota date) made from a history of closed hours, each method scored on its own past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace trafcast::forecast {

// One closed hour of the history. Hours the capture did not run at all are absent; an hour it ran
// only part of carries the seconds it ran.
struct hour_record {
    std::int64_t start = 0;     // UTC start of the hour, epoch seconds, a multiple of 3600
    std::uint64_t up = 0;       // upload: bytes sent to the station
    std::uint64_t down = 0;     // download: bytes the station sent
    std::uint32_t seconds = 0;  // seconds of the hour the capture ran, 0 to 3600
};

// up: the upload (bytes to the station), down: the download (bytes from it), sum: both.
enum class forecast_direction : std::uint8_t { up, down, sum };
inline constexpr int direction_count = 3;
const char* direction_name(forecast_direction d);  // "up", "down", "sum"

enum class horizon : std::uint8_t { next_hour, next_day, period, quota };
inline constexpr int horizon_count = 4;
const char* horizon_name(horizon h);  // "next_hour", "next_24h", "period", "quota"

// What the forecasts are asked for. Seasons are local hours of the day and of the week in the
// time zone of TZ (the C library's localtime).
struct forecast_settings {
    int period_start = 1;     // the day of the month a billing period begins, 1 to 28
    std::uint64_t quota = 0;  // bytes per period; 0: no quota
    forecast_direction quota_direction = forecast_direction::sum;
};

// The quota's size is read by the one parse_size of every program (accounting/vocabulary.h).
bool parse_direction(const char* text, forecast_direction& d);  // "sum", "up", "down"
bool parse_period_start(const char* text, int& day);            // 1 to 28

// The methods, by the names the output gives them.
enum class forecast_method : std::uint8_t {
    naive,          // the last hour again
    seasonal_day,   // the same local hour of the day before
    seasonal_week,  // the same local hour of the week before
    profile,        // the median of the same hour of the week over 4 weeks times a level factor
    holt_winters,   // damped Holt-Winters on log(1 + bytes), a daily season
    level,          // the shape of the last weeks plus a smoothed deviation from it
    combination,    // the median of seasonal_week, profile and holt_winters
    level_day,      // the shape of the day before plus a smoothed deviation from it
    blend,          // the mean of holt_winters, level and combination
    mean,           // the mean of the same hour of the week over 4 weeks (the period's)
};
inline constexpr int forecast_method_count = 9;  // the methods that compete for the next hours
const char* method_name(forecast_method m);

// One forecast: a point and its 80 % and 95 % intervals, from the errors the method made at this
// horizon so far; coverage is the share of those past intervals that held the actual value
// (negative while none could be checked). For the quota horizon the five values are epoch
// seconds of the hour the quota is reached (point; lo bounds the earliest, hi the latest), and
// `reached` is false when it is "not before the period ends" (then the values are 0).
struct value {
    double point = 0, lo80 = 0, hi80 = 0, lo95 = 0, hi95 = 0;
    double coverage80 = -1, coverage95 = -1;
    forecast_method chosen = forecast_method::naive;
    bool reached = true;  // the quota horizon only
};

// The running score of one method at one horizon (1 h, 24 h, the week used for the period).
struct score {
    double abs_error = 0;  // the sum of absolute errors (bytes), recent ones weighing more
    double actual = 0;     // the sum of the actual values over the same forecasts
    std::uint64_t count = 0;
    // The same two sums with every forecast weighing alike, as a running total for the metrics.
    double abs_error_total = 0, actual_total = 0;
};
inline constexpr int scored_horizons = 2;  // the next hour and the next 24 hours
inline constexpr int path_leads = 24;      // the hours of a path whose errors are kept per lead

// What the daily tuning chose for one direction: the damped Holt-Winters' smoothing of level,
// trend and season and its damping, and the smoothing of the level methods' deviation (of the
// weeks' shape, of the day before's).
struct tuning {
    double alpha = 0, beta = 0, gamma = 0, phi = 0;
    double level = 0, level_day = 0;
};

// The days of hours with a value a horizon needs before its forecasts are more than a first
// guess: the next hour 2, the next 24 hours 7, the period and its quota 14. Until then each is
// "learning (N of M days)", whatever its figures.
inline constexpr int learning_days[3] = {2, 7, 14};

struct forecasts {
    bool valid = false;        // false until at least one hour has been seen
    std::int64_t made_at = 0;  // the end of the last closed hour, epoch seconds
    std::int64_t period_begin = 0, period_end = 0;  // epoch seconds, local midnight of the day
    double period_so_far[direction_count] = {};     // bytes counted since period_begin
    bool simple = false;  // under two weeks of history: the simpler methods only
    int days_seen = 0;    // whole days of hours with a value, of the sum
    value next_hour[direction_count];
    value next_day[direction_count];
    value period[direction_count];
    value quota;  // with settings.quota only, in settings.quota_direction
    score scores[direction_count][scored_horizons][forecast_method_count];
    // Every method's point forecast for the next hour [0] and the next 24 hours [1].
    double candidates[direction_count][2][forecast_method_count] = {};
    tuning tuned[direction_count];
};

// The forecaster: fed the closed hours in order, it keeps the last five weeks per direction and
// its scores, and remakes every forecast at each hour. Hours not after the last one are ignored,
// and so are hours before 1970 or after the year 9999.
class forecaster {
  public:
    explicit forecaster(const forecast_settings& s);
    ~forecaster();
    forecaster(const forecaster&) = delete;
    forecaster& operator=(const forecaster&) = delete;

    void add(const hour_record& hour);
    const forecasts& current() const { return now_; }
    // The next n hours' forecasts of one direction: n values of out, the first (the next hour's
    // forecast) for the hour starting at current().made_at, the others by the next 24 hours'
    // method. Hour k's intervals come from the errors of the paths given k hours before (hours
    // past path_leads: that lead's), and coverage is how often those paths' intervals held.
    void path(forecast_direction d, int n, std::vector<value>& out) const;
    // What the next `hours` hours bring in all, in one direction, by the mean of the same hour
    // over the last weeks: the total and its 80 % and 95 % bounds, from the spread of the daily
    // totals seen about those means.
    value rest_of_period(forecast_direction d, int hours) const;
    // The same totals hour by hour: out[k - 1] the total of the next k hours and its bounds.
    void cumulative_path(forecast_direction d, int hours, std::vector<value>& out) const;
    // Where a quota is reached on the cumulative path of those means, with `so_far` counted
    // already: the starts of the hours in which the path (point), its upper bounds (lo80, lo95:
    // the earliest) and its lower bounds (hi80, hi95: the latest) reach `quota`, 0 where that is
    // not within `hours` hours; `reached` when the upper 80 % bound does. Already passed: the
    // last hour for all five.
    value quota_dates(forecast_direction d, double so_far, double quota, int hours) const;

    // The start of the last hour taken in (epoch seconds), or INT64_MIN before the first.
    std::int64_t last_hour() const;
    // The whole state (every method's scores and errors, the hours it still needs, the levels,
    // the calibration, the tuning) as text: a versioned header that names the last hour taken
    // in, the state as base64 lines, a CRC-32. A forecaster restored from it forecasts as this
    // one does, from now on, to the bit; the settings are not in it (they are the restoring
    // forecaster's own) and neither are hours the state no longer needs.
    std::string state() const;
    // Takes such a text's state in place of its own, and remakes current() from it with its own
    // settings. False, with `why` set and the forecaster left as it was, for a text that is
    // damaged, of another version or another time zone, or inconsistent.
    bool restore(std::string_view blob, std::string& why);

    struct state_type;

  private:
    void make_forecasts();
    state_type* st_;
    forecasts now_;
};

// The quota date to show after `shown` (0: not before the period ends) given the new dates q:
// kept while q's 80 % range still holds it, else q's point; 0 when not even the range's earliest
// date is within the period.
std::int64_t steady_quota_date(std::int64_t shown, const value& q);

// Whether horizon h (the quota's is the period's) is still learning, and the days it has and
// needs.
bool learning(const forecasts& f, horizon h);
int learning_needed(horizon h);

// The billing period holding the moment t: from local midnight of day `start_day` (1 to 28) of
// its month to the same a month later, epoch seconds.
void billing_period(std::int64_t t, int start_day, std::int64_t& begin, std::int64_t& end);

// Every forecast after the given hours (ascending), as the monitor makes them at its hour close.
forecasts forecast_all(const forecast_settings& s, const hour_record* hours, std::size_t n);

// forecast.txt: the header of a new file (two lines naming the columns of its two kinds of
// line), then at each hour close the lines format_forecast_lines gives.
extern const char* const forecast_file_header;
// One line, without the newline: "2024-03-01T13:00:00Z next_hour sum POINT LO80 HI80 LO95 HI95
// METHOD STATE", STATE "ready" or "learning-N-of-M-days"; the quota's gives UTC times of hours
// or "not-before-period-end". Returns the length (as snprintf).
int format_forecast_line(char* buf, std::size_t cap, const forecasts& f, horizon h,
                         forecast_direction d);
// The quota's progress: bytes used and the quota, percent used, bytes left, days left in the
// period; the line "2024-03-01T13:00:00Z quota_used sum USED QUOTA PERCENT LEFT DAYS_LEFT".
struct quota_progress {
    double used = 0, quota = 0, percent = 0, left = 0, days_left = 0;
    bool passed = false;  // used reached the quota
};
quota_progress progress_of(const forecasts& f, const forecast_settings& s);
int format_quota_used_line(char* buf, std::size_t cap, const forecasts& f,
                           const forecast_settings& s);
// Every line of an hour close, each with its newline: the three horizons of the three
// directions, then with a quota its dates and its progress.
void format_forecast_lines(std::string& out, const forecasts& f, const forecast_settings& s);
// "ready" or "learning-N-of-M-days" (as snprintf).
int format_state(char* buf, std::size_t cap, const forecasts& f, horizon h);
// The English console line of an hour close, without the newline; the quota's part alone
// ("quota sum 12.0 % used (...), reached around ...").
int format_console_line(char* buf, std::size_t cap, const forecasts& f, const forecast_settings& s);
int format_quota_text(char* buf, std::size_t cap, const forecasts& f, const forecast_settings& s);

// The history file: "YYYY-MM-DDTHH:00:00Z UPLOAD_BYTES DOWNLOAD_BYTES SECONDS_CAPTURED" a line
// per closed hour, ascending; lines starting with '#' are comments.
int format_history_line(char* buf, std::size_t cap, const hour_record& h);
// One line (without its newline); false when it is not a well-formed hour line.
bool parse_history_line(const char* line, std::size_t len, hour_record& out);
// Reads a whole history file. Comments and blank lines are skipped; a malformed line, a line not
// after the one before, or a last line without its newline (torn by a power cut) is left out and
// told once in `problem` (empty when there was none). False when the file cannot be read.
bool read_history(std::FILE* in, std::vector<hour_record>& out, std::string& problem);
// The same for the file at `path`; false with `error` set to "cannot read PATH" and the reason.
bool read_history_file(const std::string& path, std::vector<hour_record>& out, std::string& problem,
                       std::string& error);

// Bytes as people read them: B, kB, MB, GB, TB, PB (powers of 1000), three significant digits.
int format_bytes(char* buf, std::size_t cap, double bytes);

// UTC "YYYY-MM-DDTHH:MM:SSZ" of epoch seconds.
int format_utc(char* buf, std::size_t cap, std::int64_t t);

}  // namespace trafcast::forecast
