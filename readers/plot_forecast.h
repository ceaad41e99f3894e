// plot_forecast.h: trafcast-plot's forecast panels: the last two weeks of an hourly history and
// the next 24 hours that the forecaster expects after it, with their 80 % and 95 % bands; with
// a quota, the billing period's cumulative use, the quota and the projected path beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forecast/forecast.h"

namespace trafcast::readers {

// Hours of the history the panel draws, and hours of forecast after them.
inline constexpr int forecast_history_hours = 14 * 24;
inline constexpr int forecast_hours = 24;

// What the panels draw: the history's last two weeks, and each direction's path.
struct forecast_plot {
    std::vector<forecast::hour_record> hours;  // the closed hours drawn, ascending
    std::vector<forecast::value> path[forecast::direction_count];  // the next hours; may be empty
    forecast::forecasts now{};             // what the forecaster says after the last hour
    forecast::forecast_settings settings;  // its quota and period
    std::int64_t made_at = 0;              // the end of the last closed hour, the first forecast
    double top = 0;                        // the largest value of the sum drawn, bytes per hour
    // The top of the axis: the largest hour of the sum seen or forecast, and half again; bands
    // reaching past it are cut there (`clipped`), so a first day's wide bands leave the
    // traffic readable.
    double clip = 0;
    bool clipped = false;
    // No closed hour yet: the first hour is in progress, and the panel says so.
    bool in_progress = false;
    // With a quota: the bytes used in the period by the end of each closed hour from its
    // start (`used[i]` at period begin + i + 1 hours; hours not captured add nothing), and the
    // projected total from made_at to the period's end, hour by hour, with its bounds.
    std::vector<double> used;
    std::vector<forecast::value> projected;
};

// The data files' columns. history.dat: a line per hour, START (UTC epoch seconds), the local
// time's seconds east of UTC then, upload, download and their sum in bytes; a blank line where
// hours are missing, so no line is drawn across them. forecast.dat: a line per hour ahead,
// START and the offset, then point, 80 % and 95 % bounds (lo80 hi80 lo95 hi95) of upload,
// download and the sum. used.dat: END and the offset, the bytes used by then; projected.dat:
// END and the offset, point and bounds of the total by then.
enum forecast_value : int { fc_point, fc_lo80, fc_hi80, fc_lo95, fc_hi95, fc_values };

// Reads the history at PATH and forecasts after its last hour with the forecaster of the monitor
// and trafcast-forecast, with settings `s`. A problem the history's reader tells (malformed or
// torn lines) joins `notes`, and so does a history without any hour yet (then `in_progress`);
// false with `error` set when the file cannot be read.
bool load_forecast(const std::string& path, const forecast::forecast_settings& s,
                   forecast_plot& plot, std::string& notes, std::string& error);

// The data files in DIR; false with `error` set when writing fails.
bool write_forecast_data(const std::string& dir, const forecast_plot& plot, std::string& error);

// The panels' gnuplot commands for a row of the figure `height` (a share of it) high from its
// bottom: the forecast panel across it, or with a quota that panel and the quota's beside it.
// It leaves the x axis in time mode.
std::string forecast_panels(const forecast_plot& plot, double height);

// One panel alone, for tests: the forecast's, and the quota's.
std::string forecast_panel(const forecast_plot& plot);
std::string quota_panel(const forecast_plot& plot);

}  // namespace trafcast::readers
