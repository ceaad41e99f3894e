// plot_forecast.h: trafcast-plot's forecast panel: the last two weeks of an hourly history and
// the next 24 hours that the forecaster expects after it, with their 80 % and 95 % bands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forecast/forecast.h"

namespace trafcast::readers {

// Hours of the history the panel draws, and hours of forecast after them.
inline constexpr int forecast_history_hours = 14 * 24;
inline constexpr int forecast_hours = 24;

// What the panel draws: the history's last two weeks, and each direction's path.
struct forecast_plot {
    std::vector<forecast::hour_record> hours;  // the closed hours drawn, ascending
    std::vector<forecast::value> path[forecast::direction_count];  // the next hours; may be empty
    forecast::value next_hour, next_day;  // of the sum: the methods and coverage of the bands
    bool simple = false;                  // under two weeks of history: the simpler methods
    std::int64_t made_at = 0;             // the end of the last closed hour, the first forecast
    double top = 0;                       // the largest value drawn, bytes per hour
};

// The data files' columns. history.dat: a line per hour, START (UTC epoch seconds), the local
// time's seconds east of UTC then, upload, download and their sum in bytes; a blank line where
// hours are missing, so no line is drawn across them. forecast.dat: a line per hour ahead,
// START and the offset, then point, 80 % and 95 % bounds (lo80 hi80 lo95 hi95) of upload,
// download and the sum.
enum forecast_value : int { fc_point, fc_lo80, fc_hi80, fc_lo95, fc_hi95, fc_values };

// Reads the history at PATH and forecasts after its last hour with the forecaster of the monitor
// and trafcast-forecast. A problem the history's reader tells (malformed or torn lines) joins
// `notes`; false with `error` set when the file cannot be read or holds no hour.
bool load_forecast(const std::string& path, forecast_plot& plot, std::string& notes,
                   std::string& error);

// history.dat and forecast.dat in DIR; false with `error` set when writing fails.
bool write_forecast_data(const std::string& dir, const forecast_plot& plot, std::string& error);

// The panel's gnuplot commands, drawn wherever the multiplot puts it; it leaves the x axis in
// time mode.
std::string forecast_panel(const forecast_plot& plot);

}  // namespace trafcast::readers
