// history_views.h: trafcast-report's views of an hourly history: its traffic by hour, day,
// billing month or year, each period's upload, download and total with the hours captured,
// and for the period in progress the estimate of its total with 80 % and 95 % bounds, by the
// forecaster of the monitor and trafcast-forecast. As a table, JSON or one line for scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forecast/forecast.h"

namespace trafcast::readers {

enum class history_view : std::uint8_t { none, hours, days, months, years };

struct view_options {
    history_view view = history_view::none;
    bool json = false, oneline = false;
    forecast::forecast_settings settings;  // --quota, --quota-direction, --period-start
    bool quota_given = false;
};

// Takes the views' options (--hours, --days, --months, --years, --json, --oneline, --quota SIZE,
// --quota-direction D, --period-start DAY) out of argv, before the rest is read, leaving argc
// and argv without them (up to "--"). Returns -1 to go on, or 1 once a one-line error about
// them is on standard error.
int take_view_options(int& argc, char** argv, const char* program, view_options& out);

// One period of a view: its start (UTC epoch seconds) and end, the bytes of the hours of the
// history in it, how many hours it spans and how many of them were captured. The period in
// progress (`running`) spans what has passed of it; its `estimate` is of its whole total, per
// direction (up, down, sum), with the learning state of the forecast it comes from.
struct view_period {
    std::int64_t start = 0, end = 0;
    double bytes[forecast::direction_count] = {};
    int hours = 0, captured = 0;
    int seconds = 0;  // captured, in all (an hour's tells how much of it was)
    bool running = false;
    forecast::value estimate[forecast::direction_count];
    std::string state;  // "ready" or "learning-N-of-M-days"
};

// The periods of a view of `hours` (ascending, as read_history gives them), the last `count`
// of them, the running one last (0: all of them). The running period is the one holding the end
// of the last hour; months are billing periods from s.period_start.
std::vector<view_period> make_view(const std::vector<forecast::hour_record>& hours,
                                   history_view view, const forecast::forecast_settings& s,
                                   int count);

// The view as text: a table, one JSON object, or one line
// "VIEW;START;UPLOAD;DOWNLOAD;TOTAL;CAPTURED_HOURS;HOURS;ESTIMATE;LO80;HI80;LO95;HI95;STATE" of
// the running period (local start "YYYY-MM-DD HH:MM", bytes as whole numbers).
std::string format_view(const std::string& name, const std::vector<view_period>& periods,
                        history_view view, const view_options& o);

// Reads the history at `path` and prints its view on standard output: the last 24 hours with the
// one in progress, 30 days, 12 billing periods, every year. Returns the exit status: 0, or 1
// once a one-line error is on standard error.
int print_history_view(const char* program, const std::string& path, const view_options& o);

}  // namespace trafcast::readers
